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
// How often a drain looks at what is still held.
constexpr auto kDrainPoll = 10ms;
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

// What the MQTT connector counts; registered with the first connector.
struct ConnectorMetrics {
  // Reported with every change of the offline buffer, under the connector's mu_.
  metrics::Gauge& offlineDepth;
  metrics::Counter& offlineOverflows;
  metrics::Counter& offlineRefused;
  metrics::Gauge& linkUp;
  metrics::Counter& linkLosses;
  // A message counts as published once it is written to the socket whole,
  // and as failed when it is refused or lost: a Publish that returned
  // success may be counted later (or as failed, when the buffer could not
  // keep it). Other connectors count as Publish returns (mq.cpp).
  metrics::Counter& published;
  metrics::Counter& publishFailed;
  metrics::Counter& requeued;

  static ConnectorMetrics& get() {
    auto& r = metrics::global();
    static ConnectorMetrics m{
        r.gauge("udp_driver_mq_offline_buffered",
                "Messages waiting in the offline buffer for the link.", {{"connector", "mqtt"}}),
        r.counter("udp_driver_mq_offline_overflows_total",
                  "Messages refused because the offline buffer was full.", {{"connector", "mqtt"}}),
        r.counter("udp_driver_mq_offline_refused_total",
                  "Buffered messages the broker refused when they were sent after a reconnection.",
                  {{"connector", "mqtt"}}),
        r.gauge("udp_driver_mq_connected", "1 while the link to the broker is up.",
                {{"connector", "mqtt"}}),
        r.counter("udp_driver_mq_link_losses_total", "Times the link to the broker was lost.",
                  {{"connector", "mqtt"}}),
        r.counter("udp_driver_mq_publish_total",
                  "Messages handed to the message queue, by outcome.",
                  {{"connector", "mqtt"}, {"result", "ok"}}),
        r.counter("udp_driver_mq_publish_total", "", {{"connector", "mqtt"}, {"result", "error"}}),
        r.counter("udp_driver_mq_offline_requeued_total",
                  "Messages published but not yet written when the link broke, put back into the "
                  "offline buffer.",
                  {{"connector", "mqtt"}}),
    };
    return m;
  }
};

// The connector behind NewMQTTClient: an MqttLink, plus the offline buffer,
// the connection callbacks and the routing of incoming messages.
//
// Threads: the link's network thread calls the Listener methods (with the
// link's lock held); the event thread (eventLoop) reports link changes, runs
// the callbacks and sends the offline buffer; the handler pool runs message
// handlers; Publish, Consume, UnSubscription and Callback come from any
// thread, callbacks included.
//
// Locks: mu_ and routesMu_ are taken last, with nothing else taken under
// them, so the link may call in with its own lock held; neither is held while
// calling into the link. callbacksMu_ is held while callbacks run, which is
// why a callback must not register another. closeMu_ is close()'s alone and
// held across the whole teardown.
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
  DrainResult drain(std::chrono::steady_clock::time_point deadline) override;

  // MqttLink::Listener: the link's network thread, with the link's lock held.
  void linkUp() override;
  void linkDown(std::string cause, std::vector<MqttLink::Unwritten> unwritten) override;
  void message(std::string_view topic, std::span<const uint8_t> payload) override;
  void written() override { metrics_.published.inc(); }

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
  // close() goes through these in order, under mu_, and never back.
  enum class Lifecycle {
    Open,
    // Publish fails as closed, and what a breaking link leaves unwritten is
    // dropped rather than buffered; the event thread still runs while the
    // link closes.
    Closing,
    // The link is closed and the offline buffer emptied; the event thread
    // leaves without handling what is left.
    Closed,
  };

  void eventLoop();
  void runCallbacks(bool connected);
  void reportLoss(const Event& ev);
  // Sends the front of the offline buffer; mu_ held on entry and exit.
  void drainOne(std::unique_lock<std::mutex>& lock);
  // Adds to the offline buffer in publish order, or refuses when it is
  // full; mu_ held.
  Result<void> bufferLocked(Message msg);
  Result<void> failed(Error e) {
    metrics_.publishFailed.inc();
    return fail(std::move(e));
  }
  Context::Clock::time_point waitDeadline(const Context& ctx) const;

  const MQTTConfig settings_;
  ConnectorMetrics& metrics_ = ConnectorMetrics::get();

  // Registered callbacks: appended by Callback, run in order by the event
  // thread. Always taken in write mode, also while they run.
  std::shared_mutex callbacksMu_;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;  // guarded by callbacksMu_

  // Link state and offline buffer, guarded by mu_: shared by the link's
  // network thread (link up and down), publishers, the event thread and
  // close(). mu_ is never held while calling into the link.
  std::mutex mu_;
  struct LinkState {
    // Wakes the event thread (an event, a buffer to send, closing) and
    // connect() (an event handled).
    std::condition_variable cv;
    Lifecycle lifecycle = Lifecycle::Open;
    bool ready = false;           // link up and its Connect callbacks done
    uint64_t generation = 0;      // bumped on every link up and down
    uint64_t processed = 0;       // last generation the event thread handled
    std::deque<Event> events;     // for the event thread, oldest first
    std::deque<Message> offline;  // by publish order; sent by the event thread while ready
    uint64_t nextSeq = 1;         // publish order
  } state_;                       // guarded by mu_

  // Subscriptions by filter; read by the link's network thread for every
  // incoming message.
  std::shared_mutex routesMu_;
  std::vector<std::shared_ptr<const Route>> routes_;  // guarded by routesMu_

  // Set up by connect() before the connector is shared, torn down by
  // close(), which closeMu_ serialises.
  std::mutex closeMu_;
  std::unique_ptr<HandlerPool> pool_;
  std::thread eventThread_;
  // Destroyed first (declared last): its network thread calls into the
  // members above.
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
  state_.cv.wait_for(
      lock, std::chrono::seconds(std::max<uint32_t>(settings_.ConnectTimeout, 1)),
      [&] { return state_.generation > 0 && state_.processed == state_.generation; });
  return {};
}

void MqttConnector::close() {
  std::lock_guard closeLock(closeMu_);
  {
    std::lock_guard lock(mu_);
    if (state_.lifecycle != Lifecycle::Open) return;
    state_.lifecycle = Lifecycle::Closing;
  }
  std::vector<Message> dropped;
  if (link_) dropped = link_->close(kDisconnectGrace);
  {
    std::lock_guard lock(mu_);
    state_.lifecycle = Lifecycle::Closed;
    dropped.insert(dropped.end(), std::make_move_iterator(state_.offline.begin()),
                   std::make_move_iterator(state_.offline.end()));
    state_.offline.clear();
    metrics_.offlineDepth.set(0);
    state_.cv.notify_all();
  }
  if (eventThread_.joinable()) eventThread_.join();
  if (pool_) pool_->stop();
  if (!dropped.empty()) {
    metrics_.publishFailed.inc(dropped.size());
    logger::Warnf("MQTT 关闭: 离线缓存中{}条消息未发送, topic: {}", dropped.size(),
                  topicsOf(dropped));
  }
}

DrainResult MqttConnector::drain(std::chrono::steady_clock::time_point deadline) {
  // The event thread sends the offline buffer while the link is up and the
  // network thread writes what the socket could not take: this only waits
  // for both, without holding mu_ while asking the link.
  auto held = [this] {
    size_t offline = 0;
    {
      std::lock_guard lock(mu_);
      if (state_.lifecycle != Lifecycle::Open) return size_t{0};
      offline = state_.offline.size();
    }
    return offline + (link_ ? link_->unwritten() : 0);
  };
  const size_t before = held();
  size_t now = before;
  while (now > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        kDrainPoll, deadline - std::chrono::steady_clock::now()));
    now = held();
  }
  return {before > now ? before - now : 0, now};
}

void MqttConnector::linkUp() {
  std::lock_guard lock(mu_);
  ++state_.generation;
  state_.ready = false;
  state_.events.push_back({true, state_.generation, {}});
  state_.cv.notify_all();
}

void MqttConnector::linkDown(std::string cause, std::vector<Message> unwritten) {
  std::lock_guard lock(mu_);
  ++state_.generation;
  state_.ready = false;
  Event ev{false, state_.generation, std::move(cause)};
  const bool open = state_.lifecycle == Lifecycle::Open;
  for (auto& msg : unwritten) {
    if (!open || state_.offline.size() >= settings_.OfflineBuffer) {
      if (open) metrics_.offlineOverflows.inc();
      ev.dropped.push_back(std::move(msg));
    } else {
      (void)bufferLocked(std::move(msg));
      ++ev.requeued;
    }
  }
  state_.events.push_back(std::move(ev));
  state_.cv.notify_all();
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
  metrics_.linkUp.set(0);
  metrics_.linkLosses.inc();
  logger::Errorf("MQTT Lost错误: {}", ev.cause);
  if (ev.requeued > 0) {
    metrics_.requeued.inc(ev.requeued);
    logger::Warnf("MQTT 连接断开时{}条消息未写出, 已放回离线缓存", ev.requeued);
  }
  if (!ev.dropped.empty()) {
    metrics_.publishFailed.inc(ev.dropped.size());
    logger::Errorf("MQTT 连接断开时{}条消息未写出, 离线缓存已满({}条), 消息丢失, topic: {}",
                   ev.dropped.size(), settings_.OfflineBuffer, topicsOf(ev.dropped));
  }
}

void MqttConnector::eventLoop() {
  std::unique_lock lock(mu_);
  while (true) {
    state_.cv.wait(lock, [&] {
      return state_.lifecycle == Lifecycle::Closed || !state_.events.empty() ||
             (state_.ready && !state_.offline.empty());
    });
    if (state_.lifecycle == Lifecycle::Closed) return;
    if (state_.events.empty()) {
      drainOne(lock);
      continue;
    }
    Event ev = std::move(state_.events.front());
    state_.events.pop_front();
    lock.unlock();
    if (ev.connected) {
      metrics_.linkUp.set(1);
      logger::Infof("MQTT 已连接");
    } else {
      reportLoss(ev);
    }
    runCallbacks(ev.connected);
    lock.lock();
    state_.processed = ev.generation;
    // Buffered messages go out only after the Connect callbacks (which
    // may re-subscribe) and only while this link is still the current one.
    if (ev.connected && ev.generation == state_.generation) state_.ready = true;
    state_.cv.notify_all();
  }
}

void MqttConnector::drainOne(std::unique_lock<std::mutex>& lock) {
  // Only this thread removes from the front; publishers append, and a
  // broken link puts its unwritten messages back by publish order, so a
  // copy of this message may come back in front of it (and is sent again).
  Message msg = state_.offline.front();
  uint64_t gen = state_.generation;
  lock.unlock();
  auto sent =
      link_->publish(msg.seq, msg.topic,
                     std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.payload.data()),
                                              msg.payload.size()),
                     Context::Clock::now() + kDrainSendTimeout);
  lock.lock();
  if (!sent) {
    // A message the library will never take must not block the rest.
    state_.offline.pop_front();
    metrics_.offlineDepth.set(static_cast<int64_t>(state_.offline.size()));
    metrics_.offlineRefused.inc();
    metrics_.publishFailed.inc();
    lock.unlock();
    logger::Errorf("MQTT 离线消息发送失败: topic={}, {}", msg.topic, sent.error());
    lock.lock();
    return;
  }
  switch (*sent) {
    case MqttLink::Accepted::Yes:
      state_.offline.pop_front();
      metrics_.offlineDepth.set(static_cast<int64_t>(state_.offline.size()));
      break;
    case MqttLink::Accepted::NotConnected:
      // Wait for the next link-up; the loss is on its way.
      if (gen == state_.generation) state_.ready = false;
      break;
    case MqttLink::Accepted::TimedOut:
      // Kept and tried again: the socket is still behind.
      break;
  }
}

Result<void> MqttConnector::bufferLocked(Message msg) {
  if (state_.offline.size() >= settings_.OfflineBuffer) {
    metrics_.offlineOverflows.inc();
    return fail(
        errorf("MQTT 未连接且离线缓存已满({}条): topic={}", settings_.OfflineBuffer, msg.topic));
  }
  // Usually the newest; a message put back after a broken link is older
  // than some already here.
  auto at = state_.offline.end();
  while (at != state_.offline.begin() && std::prev(at)->seq > msg.seq) --at;
  state_.offline.insert(at, std::move(msg));
  metrics_.offlineDepth.set(static_cast<int64_t>(state_.offline.size()));
  state_.cv.notify_all();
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
    if (!kept) metrics_.publishFailed.inc();
    return kept;
  };
  {
    std::lock_guard lock(mu_);
    if (state_.lifecycle != Lifecycle::Open) {
      return failed(errorf("MQTT 连接已关闭: topic={}", topic));
    }
    seq = state_.nextSeq++;
    if (!state_.ready || !state_.offline.empty()) return buffer();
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
  if (state_.lifecycle != Lifecycle::Open) {
    return failed(errorf("MQTT 连接已关闭: topic={}", topic));
  }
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
