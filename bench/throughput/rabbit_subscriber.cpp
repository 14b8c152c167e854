/*
 * Sets up the AMQP side on the caller's thread (login, channel, queue, binding, consume), then
 * leaves a thread of its own to read deliveries and count those whose routing key has the wanted
 * prefix. The connection has one user at a time: starting the thread hands it over, and joining
 * the thread hands it back to the destructor. The stop flag is how the destructor ends the reading
 * loop.
 */
#include "rabbit_subscriber.h"

#include <atomic>
#include <thread>

#include <fmt/format.h>

namespace udpdrv::bench {
namespace {

constexpr amqp_channel_t kChannel = 1;

class RabbitSubscriber final : public Subscriber {
 public:
  RabbitSubscriber(const FrameLayout& layout, std::string keyPrefix)
      : Subscriber(layout), keyPrefix_(std::move(keyPrefix)) {}
  // The join must come before the close, since read() uses the connection until it returns. The
  // thread is not joinable when start() failed before creating it.
  ~RabbitSubscriber() override {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
    amqpClose(conn_);
  }

  // Declares and binds the queue and starts consuming on the caller's
  // thread, then hands the connection to the reading thread.
  Result<void> start(const RabbitLogin& login);

 private:
  void read();

  const std::string keyPrefix_;
  // The bench's thread until start() returns, the reading thread after.
  amqp_connection_state_t conn_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

Result<void> RabbitSubscriber::start(const RabbitLogin& login) {
  std::string error;
  conn_ = amqpLogin(login.address, error);
  if (conn_ == nullptr) return fail(errorf("subscriber: {}", error));
  // Asks again for the reply of the last RPC, so it must be called before another one goes out on
  // the connection.
  auto failed = [&](const char* what) -> Result<void> {
    return fail(errorf("subscriber: {}: {}", what, amqpReplyText(amqp_get_rpc_reply(conn_))));
  };
  amqp_channel_open(conn_, kChannel);
  if (amqp_get_rpc_reply(conn_).reply_type != AMQP_RESPONSE_NORMAL) return failed("open a channel");
  const amqp_queue_declare_ok_t* declared =
      amqp_queue_declare(conn_, kChannel, amqp_empty_bytes, /*passive=*/0, /*durable=*/0,
                         /*exclusive=*/1, /*auto_delete=*/1, amqp_empty_table);
  if (declared == nullptr) return failed("declare a queue");
  // An owned copy: the declare reply lives in the connection's buffers, and the name is needed for
  // two more calls.
  const std::string queue = amqpText(declared->queue);
  amqp_queue_bind(conn_, kChannel, amqpBytes(queue), amqpBytes(login.exchange),
                  amqp_cstring_bytes("#"), amqp_empty_table);
  if (amqp_get_rpc_reply(conn_).reply_type != AMQP_RESPONSE_NORMAL) {
    return failed(fmt::format("bind a queue to {}", login.exchange).c_str());
  }
  amqp_basic_consume(conn_, kChannel, amqpBytes(queue), amqp_empty_bytes, /*no_local=*/0,
                     /*no_ack=*/1, /*exclusive=*/1, amqp_empty_table);
  if (amqp_get_rpc_reply(conn_).reply_type != AMQP_RESPONSE_NORMAL) return failed("consume");
  // Last, once the broker has confirmed the consume: what is published after start() returns finds
  // the queue bound.
  thread_ = std::thread([this] { read(); });
  return {};
}

void RabbitSubscriber::read() {
  while (!stopping_.load(std::memory_order_relaxed)) {
    // Frees memory of earlier deliveries, which would otherwise pile up over a long run.
    amqp_maybe_release_buffers(conn_);
    amqp_envelope_t envelope{};
    // Short, so that the destructor is not kept waiting.
    timeval wait{0, 100'000};
    const amqp_rpc_reply_t r = amqp_consume_message(conn_, &envelope, &wait, 0);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
      // The key and body are views into the envelope, so onMessage must be done with them before
      // it is destroyed below.
      const std::string_view key(static_cast<const char*>(envelope.routing_key.bytes),
                                 envelope.routing_key.len);
      if (key.starts_with(keyPrefix_)) {
        onMessage(key, std::string_view(static_cast<const char*>(envelope.message.body.bytes),
                                        envelope.message.body.len));
      }
      amqp_destroy_envelope(&envelope);
      continue;
    }
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
      // Nothing came within 100 ms: back to the loop's check of the stop flag.
      if (r.library_error == AMQP_STATUS_TIMEOUT) continue;
      if (r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
        // A frame other than a delivery; nothing the bench asked for.
        amqp_frame_t frame{};
        // The frame is already queued, hence no waiting. It must be taken off, or the next consume
        // would meet it again.
        timeval none{0, 0};
        if (amqp_simple_wait_frame_noblock(conn_, &frame, &none) == AMQP_STATUS_OK) continue;
      }
    }
    // The counts stop growing; the bench reports the step as lost.
    fmt::print(stderr, "throughput_bench: the AMQP subscriber stopped: {}\n", amqpReplyText(r));
    return;
  }
}

}  // namespace

Result<std::unique_ptr<Subscriber>> startRabbitSubscriber(const RabbitLogin& login,
                                                          const std::string& keyPrefix,
                                                          const FrameLayout& layout) {
  auto s = std::make_unique<RabbitSubscriber>(layout, keyPrefix);
  if (auto r = s->start(login); !r) return fail(r.error());
  return s;
}

}  // namespace udpdrv::bench
