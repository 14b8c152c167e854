// What the RabbitMQ tests do to the broker behind the connector's back, over
// a plain rabbitmq-c connection of their own: delete an exchange, keep
// messages in a queue that survives a restart of the node, and read them.
#pragma once

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mq/config.h"

namespace udpdrv::mq::itest {

class AmqpProbe {
 public:
  // Logs in as `s` names; fails the test when it cannot.
  explicit AmqpProbe(const RabbitMQConfig& s) {
    conn_ = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(conn_);
    if (amqp_socket_open(socket, s.Host.c_str(), s.Port) != AMQP_STATUS_OK) {
      ADD_FAILURE() << "probe: cannot connect";
      return;
    }
    const std::string vhost = s.VHost.empty() ? "/" : s.VHost;
    ok_ = expect(amqp_login(conn_, vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, 0,
                            AMQP_SASL_METHOD_PLAIN, s.Username.c_str(), s.Password.c_str()),
                 "login") &&
          (amqp_channel_open(conn_, 1), expect(amqp_get_rpc_reply(conn_), "channel"));
  }
  ~AmqpProbe() {
    if (ok_) {
      amqp_channel_close(conn_, 1, AMQP_REPLY_SUCCESS);
      amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    }
    amqp_destroy_connection(conn_);
  }
  AmqpProbe(const AmqpProbe&) = delete;
  AmqpProbe& operator=(const AmqpProbe&) = delete;

  bool ok() const { return ok_; }

  void declareTopicExchange(const std::string& name) {
    amqp_exchange_declare(conn_, 1, amqp_cstring_bytes(name.c_str()), amqp_cstring_bytes("topic"),
                          0, /*durable=*/1, 0, 0, amqp_empty_table);
    expect(amqp_get_rpc_reply(conn_), "exchange.declare");
  }
  void deleteExchange(const std::string& name) {
    amqp_exchange_delete(conn_, 1, amqp_cstring_bytes(name.c_str()), 0);
    expect(amqp_get_rpc_reply(conn_), "exchange.delete");
  }
  // A quorum queue bound to `exchange` with "#": it keeps every message
  // across a restart of the node, transient ones too.
  void declareLastingQueue(const std::string& queue, const std::string& exchange) {
    amqp_table_entry_t type{amqp_cstring_bytes("x-queue-type"), {}};
    type.value.kind = AMQP_FIELD_KIND_UTF8;
    type.value.value.bytes = amqp_cstring_bytes("quorum");
    amqp_queue_declare(conn_, 1, amqp_cstring_bytes(queue.c_str()), 0, /*durable=*/1, 0, 0,
                       amqp_table_t{1, &type});
    expect(amqp_get_rpc_reply(conn_), "queue.declare");
    amqp_queue_bind(conn_, 1, amqp_cstring_bytes(queue.c_str()),
                    amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes("#"),
                    amqp_empty_table);
    expect(amqp_get_rpc_reply(conn_), "queue.bind");
  }
  // Every message in `queue`, oldest first, taken off it.
  std::vector<std::string> takeAll(const std::string& queue) {
    std::vector<std::string> out;
    while (ok_) {
      amqp_rpc_reply_t r = amqp_basic_get(conn_, 1, amqp_cstring_bytes(queue.c_str()), 1);
      if (!expect(r, "basic.get") || r.reply.id == AMQP_BASIC_GET_EMPTY_METHOD) break;
      amqp_message_t message;
      if (!expect(amqp_read_message(conn_, 1, &message, 0), "read")) break;
      out.emplace_back(static_cast<const char*>(message.body.bytes), message.body.len);
      amqp_destroy_message(&message);
      amqp_maybe_release_buffers(conn_);
    }
    return out;
  }

 private:
  bool expect(const amqp_rpc_reply_t& r, const char* what) {
    if (r.reply_type == AMQP_RESPONSE_NORMAL) return true;
    ADD_FAILURE() << "probe: " << what << " failed (" << r.reply_type << ")";
    ok_ = false;
    return false;
  }

  amqp_connection_state_t conn_ = nullptr;
  bool ok_ = false;
};

}  // namespace udpdrv::mq::itest
