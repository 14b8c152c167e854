// RabbitMQ connector (rabbitmq-c, AMQP 0-9-1).
//
// Topic parts joined with "." are routing keys on a topic exchange. The
// exchange (Publish, Consume) and queue (Consume) come from the operation's
// context (withExchange / withQueue); a context that names none falls back
// to the configured exchange and queue.
//
// rabbitmq-c connections are not thread-safe, so one connection thread owns
// the connection: operations are handed to it and waited for, and between
// operations it writes what publishers handed over, reads confirms and
// deliveries, and keeps heartbeats going.
//
// Publishing goes through a BufferedPublisher (buffered_publisher.h) onto
// one long-lived channel in confirm mode (rabbit_confirms.h says how a
// refusal still fails its own publish). A message is taken once the
// connection thread has it, and counted as published when the broker
// confirms it. While the connection is down, messages wait in memory (and
// on disk, with a spool) and go out in order once it is back; what was
// written and not confirmed when it broke goes back in front of them.
//
// A lost connection is not fatal: the connection thread reconnects on its
// own at once, then with a back-off from 0.1 s doubling up to 0.5 s while
// messages wait (10 s while nothing does), and starts the consumers again
// on the new connection. Each consumer has a long-lived channel and a
// delivery thread of its own (rabbit_consumer.h). Callback is a no-op:
// this connector reports no connection changes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "mq/mq.h"
#include "mq/spool.h"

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
// "创建AMQP客户端错误: ..." and no connector. `offlineBuffer` messages wait in
// memory while the broker is away, then the spool's, when there is one.
Result<Connection> NewRabbitClient(const RabbitMQConfig& settings, size_t offlineBuffer = 10000,
                                   std::optional<Spool::Options> spool = std::nullopt);

}  // namespace udpdrv::mq
