// Opening an AMQP connection with rabbitmq-c, and the small conversions
// between its types and ours that the RabbitMQ connector shares.
//
// The TCP connection is dialled here rather than by rabbitmq-c, whose
// errors say only "hostname lookup failed" or "a socket error occurred":
// a failure names the host or address and the system's reason ("lookup
// rabbit: no such host", "connect to 127.0.0.1:5672: connection refused",
// "login to 127.0.0.1:5672: ...").
#pragma once

#include <amqp.h>
#include <amqp_framing.h>
#include <sys/time.h>

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"
#include "mq/config.h"

namespace udpdrv::mq::rabbit {

// Connects and logs in to the address of settings.DNS(), with heartbeats
// every 10 s and the broker's consumer-cancel and authentication-failure
// notices asked for. Replies that take longer than `rpcTimeout` fail.
// The caller owns the connection (amqp_destroy_connection).
Result<amqp_connection_state_t> dial(const RabbitMQConfig& settings,
                                     std::chrono::milliseconds rpcTimeout);

// A reply as one line: the library's error, or the broker's code and text
// ("server channel error 404, message: NOT_FOUND - no exchange ...").
std::string replyText(const amqp_rpc_reply_t& r);

timeval toTimeval(std::chrono::microseconds d);
// A view for rabbitmq-c, which takes non-const bytes it does not write.
amqp_bytes_t bytesOf(std::string_view s);
std::string textOf(amqp_bytes_t b);

}  // namespace udpdrv::mq::rabbit
