// Opening an AMQP connection with rabbitmq-c, and the small conversions
// between its types and ours that the RabbitMQ connector shares.
//
// The TCP connection is dialled here rather than by rabbitmq-c, whose
// errors say only "hostname lookup failed" or "a socket error occurred":
// a failure names the host or address and the system's reason ("lookup
// rabbit: no such host", "connect to 127.0.0.1:5672: connection refused",
// "login to 127.0.0.1:5672: ...").
//
// With mq.rabbit.tls enabled the link is AMQPS through rabbitmq-c's SSL
// socket, which dials by itself (same 30 s bound, TCP and handshake
// together); the broker's certificate is verified against caFile (empty:
// the system's trust store) and the name serverName (empty: the host; an IP
// address is matched against the certificate's IP addresses). Addresses in
// its errors are "amqps://...", and a refusal says OpenSSL's reason
// ("connect to amqps://rabbit:5671: certificate verify failed: hostname
// mismatch", "login to amqps://10.0.0.5:5671: a SSL error occurred: tlsv13
// alert certificate required"). rabbitmq-c always sends the dialled host as
// the SNI name, also when serverName differs.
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
// The caller owns the connection (amqp_destroy_connection). A TLS setting
// that cannot be applied (a key that does not load) fails with
// "TLS 配置错误: mq.rabbit.tls...." before anything is dialled.
// Any thread; the connection is then used by one thread at a time.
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
