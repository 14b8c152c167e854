// The few rabbitmq-c steps the bench's own AMQP clients share (the bare
// publisher, the counting subscriber, the setup of the broker): log in, and
// say what a refused step means. Header only, so that the bare publisher
// links nothing of the project but rabbitmq-c, as the bare loop links only
// libmosquitto.
//
// A connection state is used by one thread at a time: rabbitmq-c has no
// locks of its own.
#pragma once

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>

#include <string>

#include <fmt/format.h>

namespace udpdrv::bench {

struct AmqpAddress {
  std::string host = "127.0.0.1";
  int port = 5672;
  std::string user;
  std::string password;  // never printed
  std::string vhost = "/";
};

inline std::string amqpText(amqp_bytes_t b) {
  return std::string(static_cast<const char*>(b.bytes), b.len);
}

inline amqp_bytes_t amqpBytes(const std::string& s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

// What went wrong with a step, "" when nothing did.
inline std::string amqpReplyText(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return {};
    case AMQP_RESPONSE_NONE:
      return "no reply";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        const auto* m = static_cast<const amqp_connection_close_t*>(r.reply.decoded);
        return fmt::format("connection closed by the broker: {} {}", m->reply_code,
                           amqpText(m->reply_text));
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        const auto* m = static_cast<const amqp_channel_close_t*>(r.reply.decoded);
        return fmt::format("channel closed by the broker: {} {}", m->reply_code,
                           amqpText(m->reply_text));
      }
      return fmt::format("broker method 0x{:08X}", r.reply.id);
  }
  return "unknown reply";
}

// A logged-in connection without heartbeats (the bench's clients live for
// seconds to minutes and rabbitmq-c serves heartbeats only while it reads),
// or nullptr with `error` set. The password does not appear in `error`.
inline amqp_connection_state_t amqpLogin(const AmqpAddress& a, std::string& error) {
  amqp_connection_state_t conn = amqp_new_connection();
  if (conn == nullptr) {
    error = "out of memory";
    return nullptr;
  }
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  if (socket == nullptr) {
    amqp_destroy_connection(conn);
    error = "out of memory";
    return nullptr;
  }
  if (int s = amqp_socket_open(socket, a.host.c_str(), a.port); s != AMQP_STATUS_OK) {
    amqp_destroy_connection(conn);
    error = fmt::format("connect to {}:{}: {}", a.host, a.port, amqp_error_string2(s));
    return nullptr;
  }
  const amqp_rpc_reply_t r =
      amqp_login(conn, a.vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, /*heartbeat=*/0,
                 AMQP_SASL_METHOD_PLAIN, a.user.c_str(), a.password.c_str());
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    error = fmt::format("log in to {}:{} as {}: {}", a.host, a.port, a.user, amqpReplyText(r));
    amqp_destroy_connection(conn);
    return nullptr;
  }
  return conn;
}

// Closes what amqpLogin opened; errors on the way out change nothing.
inline void amqpClose(amqp_connection_state_t conn) {
  if (conn == nullptr) return;
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
}

}  // namespace udpdrv::bench
