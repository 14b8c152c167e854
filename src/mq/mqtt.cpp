#include "mq/mqtt.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "common/logger.h"
#include "common/metrics.h"
#include "mq/handler_pool.h"
#include "mq/mqtt_link.h"

namespace udpdrv::mq {
namespace {

using namespace std::chrono_literals;

// Bound on sending one buffered message; the link is up when it is tried.
constexpr auto kDrainSendTimeout = 10s;
// Bound on subscribe and unsubscribe waits when the caller gave no deadline.
constexpr auto kDefaultWait = 60s;
constexpr auto kDisconnectGrace = 250ms;
constexpr size_t kHandlerThreads = 4;
// Topics named in a line about lost messages, at most.
constexpr size_t kTopicsShown = 5;

// "a, b, c, ..." of the first few messages' topics.
template <class Messages>
std::string topicsOf(const Messages& messages) {
  std::string out;
  size_t n = 0;
  for (const auto& m : messages) {
    if (n == kTopicsShown) {
      out += ", ...";
      break;
    }
    if (n++ > 0) out += ", ";
    out += m.topic;
  }
  return out;
}

class MqttConnector final : public MQ, public MqttLink::Listener {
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
  Result<void> UnSubscription(const Context& ctx,
                              const std::vector<std::string>& topicParts) override;

  // MqttLink::Listener: the link's network thread, with the link's lock held.
  void linkUp() override;
  void linkDown(std::string cause, std::vector<MqttLink::Unwritten> unwritten) override;
  void message(std::string_view topic, std::span<const uint8_t> payload) override;
  void written() override { published_.inc(); }

 private:
  using Message = MqttLink::Unwritten;
  struct Route {
    std::string filter;
    int splitCount;
    Handler handler;
  };
  struct Event {
    bool connected;  // else lost
    uint64_t generation;
    std::string cause;
    size_t requeued = 0;                // unwritten messages put back into the buffer
    std::vector<Message> dropped = {};  // unwritten messages the full buffer could not take
  };

  void eventLoop();
  void runCallbacks(bool connected);
  void reportLoss(const Event& ev);
  // Sends the front of the offline buffer; mu_ held on entry and exit.
  void drainOne(std::unique_lock<std::mutex>& lock);
  Result<void> bufferLocked(Message msg);
  Result<void> failed(Error e) {
    publishFailed_.inc();
    return fail(std::move(e));
  }
  Context::Clock::time_point waitDeadline(const Context& ctx) const;

  const MQTTConfig settings_;

  // Registered callbacks; written by Callback, read by the event thread,
  // always in write mode (also while they run).
  std::shared_mutex callbacksMu_;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;

  // Link state and offline buffer, shared by the link's network thread
  // (link up and down), publishers and the event thread; all guarded by
  // mu_. Never held while calling into the link.
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;       // link up and its Connect callbacks done
  uint64_t generation_ = 0;  // bumped on every link up and down
  uint64_t processed_ = 0;   // last generation the event thread handled
  std::deque<Event> events_;
  std::deque<Message> offline_;
  uint64_t nextSeq_ = 1;  // publish order
  bool stopping_ = false;
  bool closed_ = false;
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
  // A message counts as published once it is written to the socket whole,
  // and as failed when it is refused or lost: a Publish that returned
  // success may be counted later (or as failed, when the buffer could not
  // keep it). Other connectors count as Publish returns (mq.cpp).
  metrics::Counter& published_ = metrics::global().counter(
      "udp_driver_mq_publish_total", "Messages handed to the message queue, by outcome.",
      {{"connector", "mqtt"}, {"result", "ok"}});
  metrics::Counter& publishFailed_ = metrics::global().counter(
      "udp_driver_mq_publish_total", "", {{"connector", "mqtt"}, {"result", "error"}});
  metrics::Counter& requeued_ = metrics::global().counter(
      "udp_driver_mq_offline_requeued_total",
      "Messages published but not yet written when the link broke, put back into the offline "
      "buffer.",
      {{"connector", "mqtt"}});

  // Subscriptions by filter; read by the link's network thread.
  std::shared_mutex routesMu_;
  std::vector<std::shared_ptr<const Route>> routes_;

  std::unique_ptr<HandlerPool> pool_;
  std::thread eventThread_;
  std::mutex closeMu_;  // serialises close()
  // Set once by connect() before the connector is shared; destroyed first.
  std::unique_ptr<MqttLink> link_;
};

Result<void> MqttConnector::connect() {
  pool_ = std::make_unique<HandlerPool>(kHandlerThreads);
  auto link = MqttLink::open(settings_, *this);
  if (!link) {
    pool_->stop();
    return fail(link.error());
  }
  link_ = std::move(*link);
  eventThread_ = std::thread([this] { eventLoop(); });
  // Publishing goes straight to the broker once the first link-up has been
  // handled.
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
  std::vector<Message> dropped;
  if (link_) dropped = link_->close(kDisconnectGrace);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.insert(dropped.end(), std::make_move_iterator(offline_.begin()),
                   std::make_move_iterator(offline_.end()));
    offline_.clear();
    offlineDepth_.set(0);
    cv_.notify_all();
  }
  if (eventThread_.joinable()) eventThread_.join();
  if (pool_) pool_->stop();
  if (!dropped.empty()) {
    publishFailed_.inc(dropped.size());
    logger::Warnf("MQTT 关闭: 离线缓存中{}条消息未发送, topic: {}", dropped.size(),
                  topicsOf(dropped));
  }
}

void MqttConnector::linkUp() {
  std::lock_guard lock(mu_);
  ++generation_;
  ready_ = false;
  events_.push_back({true, generation_, {}});
  cv_.notify_all();
}

void MqttConnector::linkDown(std::string cause, std::vector<Message> unwritten) {
  std::lock_guard lock(mu_);
  ++generation_;
  ready_ = false;
  Event ev{false, generation_, std::move(cause)};
  for (auto& msg : unwritten) {
    if (closed_ || offline_.size() >= settings_.OfflineBuffer) {
      if (!closed_) offlineOverflows_.inc();
      ev.dropped.push_back(std::move(msg));
    } else {
      (void)bufferLocked(std::move(msg));
      ++ev.requeued;
    }
  }
  events_.push_back(std::move(ev));
  cv_.notify_all();
}

void MqttConnector::message(std::string_view topic, std::span<const uint8_t> payload) {
  std::vector<std::shared_ptr<const Route>> matched;
  {
    std::shared_lock lock(routesMu_);
    for (const auto& r : routes_) {
      if (filterMatches(r->filter, topic)) matched.push_back(r);
    }
  }
  if (matched.empty()) return;
  auto msg = std::make_shared<const Message>(
      Message{0, std::string(topic), std::string(payload.begin(), payload.end())});
  for (auto& route : matched) {
    pool_->post([route, msg] {
      try {
        route->handler(
            msg->topic, splitTopic(msg->topic, route->splitCount),
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg->payload.data()),
                                     msg->payload.size()));
      } catch (const std::exception& e) {
        logger::Errorf("MQTT 消息处理异常: topic={}, {}", msg->topic, e.what());
      } catch (...) {
        logger::Errorf("MQTT 消息处理异常: topic={}", msg->topic);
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

void MqttConnector::reportLoss(const Event& ev) {
  linkUp_.set(0);
  linkLosses_.inc();
  logger::Errorf("MQTT Lost错误: {}", ev.cause);
  if (ev.requeued > 0) {
    requeued_.inc(ev.requeued);
    logger::Warnf("MQTT 连接断开时{}条消息未写出, 已放回离线缓存", ev.requeued);
  }
  if (!ev.dropped.empty()) {
    publishFailed_.inc(ev.dropped.size());
    logger::Errorf("MQTT 连接断开时{}条消息未写出, 离线缓存已满({}条), 消息丢失, topic: {}",
                   ev.dropped.size(), settings_.OfflineBuffer, topicsOf(ev.dropped));
  }
}

void MqttConnector::eventLoop() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return stopping_ || !events_.empty() || (ready_ && !offline_.empty()); });
    if (stopping_) return;
    if (events_.empty()) {
      drainOne(lock);
      continue;
    }
    Event ev = std::move(events_.front());
    events_.pop_front();
    lock.unlock();
    if (ev.connected) {
      linkUp_.set(1);
      logger::Infof("MQTT 已连接");
    } else {
      reportLoss(ev);
    }
    runCallbacks(ev.connected);
    lock.lock();
    processed_ = ev.generation;
    // Buffered messages go out only after the Connect callbacks (which
    // may re-subscribe) and only while this link is still the current one.
    if (ev.connected && ev.generation == generation_) ready_ = true;
    cv_.notify_all();
  }
}

void MqttConnector::drainOne(std::unique_lock<std::mutex>& lock) {
  // Only this thread removes from the front; publishers append, and a
  // broken link puts its unwritten messages back by publish order, so a
  // copy of this message may come back in front of it (and is sent again).
  Message msg = offline_.front();
  uint64_t gen = generation_;
  lock.unlock();
  auto sent =
      link_->publish(msg.seq, msg.topic,
                     std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.payload.data()),
                                              msg.payload.size()),
                     Context::Clock::now() + kDrainSendTimeout);
  lock.lock();
  if (!sent) {
    // A message the library will never take must not block the rest.
    offline_.pop_front();
    offlineDepth_.set(static_cast<int64_t>(offline_.size()));
    offlineRefused_.inc();
    publishFailed_.inc();
    lock.unlock();
    logger::Errorf("MQTT 离线消息发送失败: topic={}, {}", msg.topic, sent.error());
    lock.lock();
    return;
  }
  switch (*sent) {
    case MqttLink::Accepted::Yes:
      offline_.pop_front();
      offlineDepth_.set(static_cast<int64_t>(offline_.size()));
      break;
    case MqttLink::Accepted::NotConnected:
      // Wait for the next link-up; the loss is on its way.
      if (gen == generation_) ready_ = false;
      break;
    case MqttLink::Accepted::TimedOut:
      // Kept and tried again: the socket is still behind.
      break;
  }
}

Result<void> MqttConnector::bufferLocked(Message msg) {
  if (offline_.size() >= settings_.OfflineBuffer) {
    offlineOverflows_.inc();
    return fail(
        errorf("MQTT 未连接且离线缓存已满({}条): topic={}", settings_.OfflineBuffer, msg.topic));
  }
  // Usually the newest; a message put back after a broken link is older
  // than some already here.
  auto at = offline_.end();
  while (at != offline_.begin() && std::prev(at)->seq > msg.seq) --at;
  offline_.insert(at, std::move(msg));
  offlineDepth_.set(static_cast<int64_t>(offline_.size()));
  cv_.notify_all();
  return {};
}

Result<void> MqttConnector::Publish(const Context& ctx, const std::vector<std::string>& topicParts,
                                    std::span<const uint8_t> payload) {
  // Joined into storage kept by the publishing thread: one topic per
  // message, no allocation once it has grown.
  thread_local std::string topic;
  joinTopic(topicParts, "/", topic);
  if (ctx.expired()) return failed(errorf("MQTT 发布超时: topic={}", topic));
  uint64_t seq = 0;
  auto buffer = [&]() -> Result<void> {
    auto kept = bufferLocked({seq, topic, std::string(payload.begin(), payload.end())});
    if (!kept) publishFailed_.inc();
    return kept;
  };
  {
    std::lock_guard lock(mu_);
    if (closed_) return failed(errorf("MQTT 连接已关闭: topic={}", topic));
    seq = nextSeq_++;
    if (!ready_ || !offline_.empty()) return buffer();
  }
  auto sent = link_->publish(seq, topic, payload, ctx.deadline());
  if (!sent) return failed(sent.error());
  switch (*sent) {
    case MqttLink::Accepted::Yes:
      return {};  // counted as it is written
    case MqttLink::Accepted::TimedOut:
      return failed(errorf("MQTT 发布超时: topic={}", topic));
    case MqttLink::Accepted::NotConnected:
      break;
  }
  // The link went down since the state was checked.
  std::lock_guard lock(mu_);
  if (closed_) return failed(errorf("MQTT 连接已关闭: topic={}", topic));
  return buffer();
}

Context::Clock::time_point MqttConnector::waitDeadline(const Context& ctx) const {
  return ctx.deadline() ? *ctx.deadline()
                        : Context::Clock::now() +
                              std::chrono::duration_cast<Context::Clock::duration>(kDefaultWait);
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
  auto r = link_->subscribe(route->filter, waitDeadline(ctx));
  if (!r) {
    std::unique_lock lock(routesMu_);
    std::erase(routes_, route);
  }
  return r;
}

Result<void> MqttConnector::UnSubscription(const Context& ctx,
                                           const std::vector<std::string>& topicParts) {
  std::string filter = joinTopic(topicParts, "/");
  {
    std::unique_lock lock(routesMu_);
    std::erase_if(routes_, [&](const auto& r) { return r->filter == filter; });
  }
  return link_->unsubscribe(filter, waitDeadline(ctx));
}

}  // namespace

Result<Connection> NewMQTTClient(const MQTTConfig& settings) {
  auto connector = std::make_shared<MqttConnector>(settings);
  if (auto r = connector->connect(); !r) return fail(r.error());
  return Connection{connector, [connector] { connector->close(); }};
}

}  // namespace udpdrv::mq
