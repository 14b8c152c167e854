#include "mq/mqtt.h"

#include <MQTTAsync.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>

#include <mqtt/async_client.h>

#include "common/logger.h"
#include "common/metrics.h"
#include "mq/publish_batch.h"

namespace udpdrv::mq {
namespace {

using namespace std::chrono_literals;

// Bound on sending one buffered message; the link is up when it is tried.
constexpr auto kDrainSendTimeout = 10s;
// Bound on subscribe and unsubscribe waits when the caller gave no deadline.
constexpr auto kDefaultWait = 60s;
constexpr auto kDisconnectGrace = 250ms;
constexpr size_t kHandlerThreads = 4;
// Messages handed to the client and not yet written: beyond this many,
// Publish waits (within its deadline) so a stalled broker cannot make the
// client's queue grow without bound.
constexpr size_t kMaxInFlight = 4096;
// Room in the client's command queue: the messages in flight and the few
// subscribe/unsubscribe commands beside them.
constexpr size_t kClientQueue = kMaxInFlight + 256;

// Runs message handlers off the client's receive thread, several at a time,
// so a slow handler neither stalls the keep-alive nor the other handlers.
class HandlerPool {
 public:
  HandlerPool() {
    for (size_t i = 0; i < kHandlerThreads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~HandlerPool() { stop(); }

  void post(std::function<void()> task) {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
    cv_.notify_one();
  }
  // Finishes the handlers that are running; queued ones are dropped.
  void stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
      tasks_.clear();
      cv_.notify_all();
    }
    for (auto& t : threads_) t.join();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      if (stopping_) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::vector<std::thread> threads_;
};

// Paho only waits in whole milliseconds.
bool waitFor(const mqtt::token_ptr& token, std::chrono::nanoseconds left) {
  if (left <= std::chrono::nanoseconds::zero()) return false;
  return token->wait_for(std::chrono::ceil<std::chrono::milliseconds>(left));
}

std::string randomClientId() {
  std::random_device rd;
  return fmt::format("udpdrv-{:08x}{:08x}", rd(), rd());
}

class MqttConnector final : public MQ,
                            public HeldSink,
                            public std::enable_shared_from_this<MqttConnector> {
 public:
  explicit MqttConnector(const MQTTConfig& settings) : settings_(settings) {}
  ~MqttConnector() override { close(); }

  Result<void> connect();
  // Disconnects (allowing work in progress a short grace) and stops the
  // connector's threads. Idempotent; later calls fail as not connected.
  void close();

  void Callback(std::shared_ptr<mq::Callback> callback) override {
    std::unique_lock lock(callbacksMu_);
    callbacks_.push_back(std::move(callback));
  }
  Result<void> Consume(const Context& ctx, const std::vector<std::string>& topicParts,
                       int splitCount, Handler handler) override;
  Result<void> Publish(const Context& ctx, const std::vector<std::string>& topicParts,
                       std::span<const uint8_t> payload) override;
  using MQ::Publish;
  void sendHeld(HeldMessage&& message) noexcept override;
  Result<void> UnSubscription(const Context& ctx,
                              const std::vector<std::string>& topicParts) override;

 private:
  struct Message {
    std::string topic;
    std::string payload;
    uint64_t seq = 0;  // publish order
  };
  // Completion of a message handed to the client without waiting.
  class PublishListener : public mqtt::iaction_listener {
   public:
    explicit PublishListener(MqttConnector& owner) : owner_(owner) {}
    void on_success(const mqtt::token&) override { owner_.released(); }
    void on_failure(const mqtt::token& tok) override { owner_.publishFailed(tok); }

   private:
    MqttConnector& owner_;
  };
  struct Route {
    std::string filter;
    int splitCount;
    Handler handler;
  };
  struct Event {
    bool connected;  // else lost
    uint64_t generation;
    std::string cause;
  };
  enum class Sent { Ok, Disconnected, TimedOut, Failed };
  struct SendOutcome {
    Sent kind;
    Error error;
  };

  // Paho threads.
  void onConnected();
  void onLost(const std::string& cause);
  void onMessage(mqtt::const_message_ptr msg);

  void eventLoop();
  void runCallbacks(bool connected);
  SendOutcome send(const std::string& topic, std::string_view payload,
                   std::optional<Context::Clock::time_point> deadline);
  Result<void> bufferLocked(Message msg);
  // Hands `msg` to the client without waiting for the write, or buffers it
  // while the link is down.
  Result<void> handOver(Message msg, std::optional<Context::Clock::time_point> deadline);
  // In-flight accounting of messages handed to the client.
  bool awaitRoom(std::optional<Context::Clock::time_point> deadline);
  void released();
  // A message the client could not write goes back into the offline buffer,
  // in publish order, to be sent once the link is back.
  void publishFailed(const mqtt::token& tok);
  Result<void> waitToken(const mqtt::token_ptr& token, const Context& ctx);

  const MQTTConfig settings_;

  // Registered callbacks; written by Callback, read by the event thread,
  // always in write mode (also while they run).
  std::shared_mutex callbacksMu_;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;

  // Link state and offline buffer, shared by the Paho threads (link up and
  // down), publishers and the event thread; all guarded by mu_.
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;       // link up and its Connect callbacks done
  uint64_t generation_ = 0;  // bumped on every link up and down
  uint64_t processed_ = 0;   // last generation the event thread handled
  std::deque<Event> events_;
  std::deque<Message> offline_;
  bool stopping_ = false;
  // Reported with every change of offline_, under mu_.
  metrics::Gauge& offlineDepth_ = metrics::global().gauge(
      "udp_driver_mq_offline_buffered", "Messages waiting in the offline buffer for the link.",
      {{"connector", "mqtt"}});
  metrics::Counter& offlineOverflows_ = metrics::global().counter(
      "udp_driver_mq_offline_overflows_total",
      "Messages refused because the offline buffer was full.", {{"connector", "mqtt"}});
  metrics::Counter& offlineRefused_ = metrics::global().counter(
      "udp_driver_mq_offline_refused_total",
      "Buffered messages the broker refused when they were sent after a reconnection.",
      {{"connector", "mqtt"}});
  metrics::Gauge& linkUp_ = metrics::global().gauge(
      "udp_driver_mq_connected", "1 while the link to the broker is up.", {{"connector", "mqtt"}});
  metrics::Counter& linkLosses_ =
      metrics::global().counter("udp_driver_mq_link_losses_total",
                                "Times the link to the broker was lost.", {{"connector", "mqtt"}});
  bool closed_ = false;

  // Subscriptions by filter; read by the Paho receive thread.
  std::shared_mutex routesMu_;
  std::vector<std::shared_ptr<const Route>> routes_;

  std::unique_ptr<HandlerPool> pool_;
  std::thread eventThread_;
  std::mutex closeMu_;  // serialises close()
  std::mutex inFlightMu_;
  std::condition_variable inFlightCv_;
  size_t inFlight_ = 0;   // guarded by inFlightMu_
  uint64_t nextSeq_ = 1;  // guarded by mu_
  metrics::Counter& heldFailures_ = metrics::global().counter(
      "udp_driver_mq_held_failures_total",
      "Messages held back for a batched hand-over that could then be neither sent nor buffered.",
      {{"connector", "mqtt"}});
  metrics::Counter& requeued_ = metrics::global().counter(
      "udp_driver_mq_offline_requeued_total",
      "Messages the client failed to write after accepting them, put back into the offline "
      "buffer.",
      {{"connector", "mqtt"}});
  // Declared before the client: it outlives every token the client holds.
  PublishListener listener_{*this};
  std::unique_ptr<mqtt::async_client> client_;
};

Result<void> MqttConnector::connect() {
  // MQTT 3.1 brokers refuse an empty client id; 3.1.1 ones assign one.
  std::string clientId = settings_.ProtocolVersion == 3 ? randomClientId() : std::string();
  int version = settings_.ProtocolVersion == 3   ? MQTTVERSION_3_1
                : settings_.ProtocolVersion == 4 ? MQTTVERSION_3_1_1
                                                 : MQTTVERSION_DEFAULT;
  mqtt::connect_options opts;
  try {
    // The client's own queue must take every message in flight: its default
    // (100) also refuses publishes while connected. Messages published while
    // the link is down are kept by the connector's offline buffer, not here.
    mqtt::create_options create;
    create.set_max_buffered_messages(static_cast<int>(kClientQueue));
    create.set_send_while_disconnected(false);
    client_ = std::make_unique<mqtt::async_client>(settings_.DNS(), clientId, create);
    opts.set_user_name(settings_.Username);
    opts.set_password(settings_.Password);
    opts.set_clean_session(true);
    opts.set_automatic_reconnect(std::chrono::seconds(1), std::chrono::minutes(10));
    opts.set_keep_alive_interval(std::chrono::seconds(settings_.KeepAlive));
    opts.set_connect_timeout(std::chrono::seconds(settings_.ConnectTimeout));
    opts.set_mqtt_version(version);
  } catch (const std::exception& e) {
    client_.reset();
    return fail(Error(e.what()));
  }

  pool_ = std::make_unique<HandlerPool>();
  eventThread_ = std::thread([this] { eventLoop(); });
  client_->set_connected_handler([this](const std::string&) { onConnected(); });
  client_->set_connection_lost_handler([this](const std::string& cause) { onLost(cause); });
  client_->set_message_callback([this](mqtt::const_message_ptr msg) { onMessage(std::move(msg)); });

  try {
    client_->connect(opts)->wait();
  } catch (const std::exception& e) {
    Error err(e.what());
    close();
    return fail(std::move(err));
  }
  // The link-up event may still be on its way; publishing goes straight to
  // the broker once it has been handled.
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::seconds(std::max<uint32_t>(settings_.ConnectTimeout, 1)),
               [&] { return generation_ > 0 && processed_ == generation_; });
  return {};
}

void MqttConnector::close() {
  std::lock_guard closeLock(closeMu_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  if (client_) {
    try {
      // Also ends automatic reconnection when the link is down right now.
      waitFor(client_->disconnect(kDisconnectGrace), kDisconnectGrace * 4);
    } catch (const std::exception&) {
      // Already down: nothing to release.
    }
  }
  size_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped = offline_.size();
    offline_.clear();
    offlineDepth_.set(0);
    cv_.notify_all();
  }
  if (eventThread_.joinable()) eventThread_.join();
  if (pool_) pool_->stop();
  if (dropped > 0) logger::Warnf("MQTT 关闭: 离线缓存中{}条消息未发送", dropped);
}

void MqttConnector::onConnected() {
  std::lock_guard lock(mu_);
  ++generation_;
  ready_ = false;
  events_.push_back({true, generation_, {}});
  cv_.notify_all();
}

void MqttConnector::onLost(const std::string& cause) {
  std::lock_guard lock(mu_);
  ++generation_;
  ready_ = false;
  events_.push_back({false, generation_, cause.empty() ? "connection lost" : cause});
  cv_.notify_all();
}

void MqttConnector::onMessage(mqtt::const_message_ptr msg) {
  if (!msg) return;
  std::vector<std::shared_ptr<const Route>> matched;
  {
    std::shared_lock lock(routesMu_);
    for (const auto& r : routes_) {
      if (filterMatches(r->filter, msg->get_topic())) matched.push_back(r);
    }
  }
  for (auto& route : matched) {
    pool_->post([route, msg] {
      const std::string& topic = msg->get_topic();
      const std::string& payload = msg->get_payload_ref().str();
      try {
        route->handler(topic, splitTopic(topic, route->splitCount),
                       std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()),
                                                payload.size()));
      } catch (const std::exception& e) {
        logger::Errorf("MQTT 消息处理异常: topic={}, {}", topic, e.what());
      } catch (...) {
        logger::Errorf("MQTT 消息处理异常: topic={}", topic);
      }
    });
  }
}

void MqttConnector::runCallbacks(bool connected) {
  std::unique_lock lock(callbacksMu_);
  for (const auto& cb : callbacks_) {
    auto r = connected ? cb->Connect(*this) : cb->Lost(*this);
    if (!r) {
      if (connected) logger::Fatalf("connect callback err, {}", r.error());
      logger::Fatalf("lost callback err, {}", r.error());
    }
  }
}

void MqttConnector::eventLoop() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return stopping_ || !events_.empty() || (ready_ && !offline_.empty()); });
    if (stopping_) return;
    if (!events_.empty()) {
      Event ev = std::move(events_.front());
      events_.pop_front();
      lock.unlock();
      if (ev.connected) {
        linkUp_.set(1);
        logger::Infof("MQTT 已连接");
      } else {
        linkUp_.set(0);
        linkLosses_.inc();
        logger::Errorf("MQTT Lost错误: {}", ev.cause);
      }
      runCallbacks(ev.connected);
      lock.lock();
      processed_ = ev.generation;
      // Buffered messages go out only after the Connect callbacks (which
      // may re-subscribe) and only while this link is still the current one.
      if (ev.connected && ev.generation == generation_) ready_ = true;
      cv_.notify_all();
      continue;
    }
    // Only this thread removes from the buffer, so the front stays put while
    // the lock is released; publishers only append.
    Message msg = offline_.front();
    uint64_t gen = generation_;
    lock.unlock();
    SendOutcome out = send(msg.topic, msg.payload, Context::Clock::now() + kDrainSendTimeout);
    lock.lock();
    switch (out.kind) {
      case Sent::Ok:
        offline_.pop_front();
        offlineDepth_.set(static_cast<int64_t>(offline_.size()));
        break;
      case Sent::Disconnected:
        // Wait for the next link-up; the lost event is on its way.
        if (gen == generation_) ready_ = false;
        break;
      case Sent::TimedOut:
        // Kept and tried again: a link that stalls this long is about to be
        // reported lost, and a duplicate beats a gap.
        break;
      case Sent::Failed:
        // A message the broker will never take must not block the rest.
        offline_.pop_front();
        offlineDepth_.set(static_cast<int64_t>(offline_.size()));
        offlineRefused_.inc();
        lock.unlock();
        logger::Errorf("MQTT 离线消息发送失败: topic={}, {}", msg.topic, out.error);
        lock.lock();
        break;
    }
  }
}

MqttConnector::SendOutcome MqttConnector::send(const std::string& topic, std::string_view payload,
                                               std::optional<Context::Clock::time_point> deadline) {
  try {
    auto token = client_->publish(topic, payload.data(), payload.size(), 0, false);
    if (deadline) {
      auto left = *deadline - Context::Clock::now();
      if (!waitFor(token, left)) {
        return {Sent::TimedOut, errorf("MQTT 发布超时: topic={}", topic)};
      }
    } else {
      token->wait();
    }
    return {Sent::Ok, {}};
  } catch (const mqtt::exception& e) {
    if (e.get_return_code() == MQTTASYNC_DISCONNECTED) return {Sent::Disconnected, Error(e.what())};
    return {Sent::Failed, Error(e.what())};
  } catch (const std::exception& e) {
    return {Sent::Failed, Error(e.what())};
  }
}

Result<void> MqttConnector::bufferLocked(Message msg) {
  if (offline_.size() >= settings_.OfflineBuffer) {
    offlineOverflows_.inc();
    return fail(
        errorf("MQTT 未连接且离线缓存已满({}条): topic={}", settings_.OfflineBuffer, msg.topic));
  }
  // Usually the newest; a message put back after a failed write is older
  // than some already here.
  auto at = offline_.end();
  while (at != offline_.begin() && std::prev(at)->seq > msg.seq) --at;
  offline_.insert(at, std::move(msg));
  offlineDepth_.set(static_cast<int64_t>(offline_.size()));
  cv_.notify_all();
  return {};
}

bool MqttConnector::awaitRoom(std::optional<Context::Clock::time_point> deadline) {
  std::unique_lock lock(inFlightMu_);
  auto room = [&] { return inFlight_ < kMaxInFlight; };
  if (deadline) {
    if (!inFlightCv_.wait_until(lock, *deadline, room)) return false;
  } else {
    inFlightCv_.wait(lock, room);
  }
  ++inFlight_;
  return true;
}

void MqttConnector::released() {
  bool wake = false;
  {
    std::lock_guard lock(inFlightMu_);
    wake = inFlight_-- == kMaxInFlight;
  }
  if (wake) inFlightCv_.notify_all();
}

void MqttConnector::publishFailed(const mqtt::token& tok) {
  auto* delivery = dynamic_cast<const mqtt::delivery_token*>(&tok);
  mqtt::const_message_ptr msg = delivery ? delivery->get_message() : nullptr;
  if (msg) {
    Message back{msg->get_topic(), msg->to_string(),
                 static_cast<uint64_t>(reinterpret_cast<uintptr_t>(tok.get_user_context()))};
    std::unique_lock lock(mu_);
    Result<void> kept = closed_ ? fail(Error("the connection is closed")) : bufferLocked(back);
    lock.unlock();
    if (kept) {
      requeued_.inc();
      logger::Warnf("MQTT 消息发送失败, 已放回离线缓存: topic={}, code={}", back.topic,
                    tok.get_return_code());
    } else {
      logger::Errorf("MQTT 消息发送失败: topic={}, code={}, {}", back.topic, tok.get_return_code(),
                     kept.error());
    }
  }
  released();
}

Result<void> MqttConnector::Publish(const Context& ctx, const std::vector<std::string>& topicParts,
                                    std::span<const uint8_t> payload) {
  std::string topic = joinTopic(topicParts, "/");
  if (ctx.expired()) return fail(errorf("MQTT 发布超时: topic={}", topic));
  Message msg{std::move(topic), std::string(payload.begin(), payload.end()), 0};
  {
    std::lock_guard lock(mu_);
    msg.seq = nextSeq_++;
    if (!closed_ && (!ready_ || !offline_.empty())) return bufferLocked(std::move(msg));
  }
  if (PublishBatch* batch = PublishBatch::current(); batch != nullptr) {
    batch->hold(shared_from_this(),
                {std::move(msg.topic), std::move(msg.payload), msg.seq, ctx.deadline()});
    return {};
  }
  return handOver(std::move(msg), ctx.deadline());
}

void MqttConnector::sendHeld(HeldMessage&& held) noexcept {
  auto r = handOver({std::move(held.topic), std::move(held.payload), held.seq}, held.deadline);
  if (!r) {
    heldFailures_.inc();
    logger::Errorf("MQTT 发布失败: {}", r.error());
  }
}

Result<void> MqttConnector::handOver(Message msg,
                                     std::optional<Context::Clock::time_point> deadline) {
  {
    // The link may have gone down since the message was checked.
    std::lock_guard lock(mu_);
    if (!closed_ && (!ready_ || !offline_.empty())) return bufferLocked(std::move(msg));
  }
  // Handed to the client without waiting for the write: the receive task
  // goes on with the next datagram while the client's thread sends, in
  // order. Failures come back through the listener.
  if (!awaitRoom(deadline)) return fail(errorf("MQTT 发布超时: topic={}", msg.topic));
  try {
    client_->publish(msg.topic, msg.payload.data(), msg.payload.size(), 0, false,
                     reinterpret_cast<void*>(static_cast<uintptr_t>(msg.seq)), listener_);
    return {};
  } catch (const mqtt::exception& e) {
    released();
    // After close() the client itself reports that it is not connected.
    if (e.get_return_code() == MQTTASYNC_DISCONNECTED) {
      std::lock_guard lock(mu_);
      if (!closed_) return bufferLocked(std::move(msg));
    }
    return fail(errorf("{}: topic={}", e.what(), msg.topic));
  } catch (const std::exception& e) {
    released();
    return fail(errorf("{}: topic={}", e.what(), msg.topic));
  }
}

Result<void> MqttConnector::waitToken(const mqtt::token_ptr& token, const Context& ctx) {
  auto left = ctx.deadline() ? *ctx.deadline() - Context::Clock::now()
                             : std::chrono::duration_cast<Context::Clock::duration>(kDefaultWait);
  if (!waitFor(token, left)) {
    return fail(Error("MQTT 等待操作完成超时"));
  }
  return {};
}

Result<void> MqttConnector::Consume(const Context& ctx, const std::vector<std::string>& topicParts,
                                    int splitCount, Handler handler) {
  auto route = std::make_shared<const Route>(
      Route{joinTopic(topicParts, "/"), splitCount, std::move(handler)});
  // Routed before the subscription completes so that no early message is missed.
  {
    std::unique_lock lock(routesMu_);
    routes_.push_back(route);
  }
  auto unroute = [&] {
    std::unique_lock lock(routesMu_);
    std::erase(routes_, route);
  };
  try {
    auto r = waitToken(client_->subscribe(route->filter, 0), ctx);
    if (!r) unroute();
    return r;
  } catch (const std::exception& e) {
    unroute();
    return fail(Error(e.what()));
  }
}

Result<void> MqttConnector::UnSubscription(const Context& ctx,
                                           const std::vector<std::string>& topicParts) {
  std::string filter = joinTopic(topicParts, "/");
  {
    std::unique_lock lock(routesMu_);
    std::erase_if(routes_, [&](const auto& r) { return r->filter == filter; });
  }
  try {
    return waitToken(client_->unsubscribe(filter), ctx);
  } catch (const std::exception& e) {
    return fail(Error(e.what()));
  }
}

}  // namespace

Result<Connection> NewMQTTClient(const MQTTConfig& settings) {
  auto connector = std::make_shared<MqttConnector>(settings);
  if (auto r = connector->connect(); !r) return fail(r.error());
  return Connection{connector, [connector] { connector->close(); }};
}

}  // namespace udpdrv::mq
