// RabbitMQ connector (rabbitmq-c, AMQP 0-9-1).
//
// Topic parts joined with "." are routing keys on a topic exchange. The
// exchange (Publish, Consume) and queue (Consume) come from the operation's
// context (withExchange / withQueue); a context that names none falls back
// to the configured exchange and queue.
//
// rabbitmq-c connections are not thread-safe, so one connection thread owns
// the connection: every operation is handed to it and waited for, and
// between operations it reads deliveries and keeps heartbeats going. Each
// publish uses a channel of its own that is closed again; each consumer has
// a long-lived channel and a delivery thread that runs its handler, so
// handlers of different consumers run concurrently and the deliveries of
// one consumer one after another.
//
// A lost connection is not fatal: the next operation reconnects (after a
// failed attempt, further attempts wait a back-off growing from 0.5 s to
// 10 s; operations in between fail at once), and the consumers are started
// again on the new connection. While consumers exist the connection thread
// also reconnects on its own. Callback is a no-op: this connector reports no
// connection changes.
#pragma once

#include <string>
#include <string_view>

#include "mq/mq.h"

namespace udpdrv::mq {

// Context keys of the exchange and queue names.
inline constexpr std::string_view kExchangeKey = "exchange";
inline constexpr std::string_view kQueueKey = "queue";

inline Context withExchange(const Context& ctx, std::string exchange) {
  return ctx.withValue(std::string(kExchangeKey), std::move(exchange));
}
inline Context withQueue(const Context& ctx, std::string queue) {
  return ctx.withValue(std::string(kQueueKey), std::move(queue));
}

// Connects before returning; a failed first connection gives
// "创建AMQP客户端错误: ..." and no connector.
Result<Connection> NewRabbitClient(const RabbitMQConfig& settings);

}  // namespace udpdrv::mq
