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
#include "mq/buffered_publisher.h"
#include "mq/handler_pool.h"
#include "mq/mqtt_link.h"

namespace udpdrv::mq {
namespace {

using namespace std::chrono_literals;

// Bound on subscribe and unsubscribe waits when the caller gave no deadline.
constexpr auto kDefaultWait = 60s;
constexpr auto kDisconnectGrace = 250ms;
constexpr size_t kHandlerThreads = 4;

// What the MQTT connector counts; registered with the first connector. The
// offline buffer's series are the publisher's (buffered_publisher.h).
struct ConnectorMetrics {
  metrics::Gauge& linkUp;
  metrics::Counter& linkLosses;
  // A message counts as published once the link reports it delivered
  // (QoS 0: written to the socket whole; QoS 1: acknowledged by the
  // broker), and as failed when it is refused or lost: a Publish that
  // returned success may be counted later (or as failed, when the buffer
  // could not keep it). Other connectors count as Publish returns (mq.cpp).
  metrics::Counter& published;
  metrics::Counter& publishFailed;

  static ConnectorMetrics& get() {
    auto& r = metrics::global();
    static ConnectorMetrics m{
        r.gauge("udp_driver_mq_connected", "1 while the link to the broker is up.",
                {{"connector", "mqtt"}}),
        r.counter("udp_driver_mq_link_losses_total", "Times the link to the broker was lost.",
                  {{"connector", "mqtt"}}),
        r.counter("udp_driver_mq_publish_total",
                  "Messages handed to the message queue, by outcome.",
                  {{"connector", "mqtt"}, {"result", "ok"}}),
        r.counter("udp_driver_mq_publish_total", "", {{"connector", "mqtt"}, {"result", "error"}}),
    };
    return m;
  }
};

// The connector behind NewMQTTClient: an MqttLink, a BufferedPublisher for
// what is published while the link is not ready, the connection callbacks
// and the routing of incoming messages.
//
// Threads: the link's network thread calls the Listener methods (with the
// link's lock held); the event thread (eventLoop) reports link changes and
// runs the callbacks, after which the publisher's sender sends what waits;
// the handler pool runs message handlers; Publish, Consume, UnSubscription
// and Callback come from any thread, callbacks included.
//
// Locks: mu_, routesMu_ and the publisher's lock are taken last, with
// nothing else taken under them, so the link may call in with its own lock
// held; none is held while calling into the link. callbacksMu_ is held
// while callbacks run, which is why a callback must not register another.
// closeMu_ is close()'s alone and held across the whole teardown.
class MqttConnector final : public MQ, public MqttLink::Listener, public PublishLink {
 public:
  MqttConnector(const MQTTConfig& settings, std::optional<Spool::Options> spool)
      : settings_(settings), spool_(std::move(spool)) {}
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
  DrainResult drain(std::chrono::steady_clock::time_point deadline) override {
    return publisher_->drain(deadline);
  }

  // MqttLink::Listener: the link's network thread, with the link's lock held.
  void linkUp() override;
  void linkDown(std::string cause, std::vector<MqttLink::Unwritten> unwritten) override;
  void message(std::string_view topic, std::span<const uint8_t> payload) override;
  void delivered(uint64_t seq) override {
    metrics_.published.inc();
    publisher_->settled(seq);
  }
  bool messagesWaiting() override { return publisher_->waiting() > 0; }

  // PublishLink: the publisher, from a publishing thread or its sender.
  Result<Sent> send(uint64_t seq, const LinkFence& fence, const std::string& topic,
                    std::span<const uint8_t> payload,
                    std::optional<Clock::time_point> deadline) override;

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
    size_t requeued = 0;  // unwritten messages put back into the buffer
  };
  // close() goes through these in order, under mu_, and never back.
  enum class Lifecycle {
    Open,
    // Publish fails as closed; the event thread still runs while the link
    // closes.
    Closing,
    // The link is closed; the event thread leaves without handling what is
    // left.
    Closed,
  };

  void eventLoop();
  void runCallbacks(bool connected);
  void reportLoss(const Event& ev);
  Result<void> failed(Error e) {
    metrics_.publishFailed.inc();
    return fail(std::move(e));
  }
  Context::Clock::time_point waitDeadline(const Context& ctx) const;

  const MQTTConfig settings_;
  const std::optional<Spool::Options> spool_;
  ConnectorMetrics& metrics_ = ConnectorMetrics::get();

  // Registered callbacks: appended by Callback, run in order by the event
  // thread. Always taken in write mode, also while they run.
  std::shared_mutex callbacksMu_;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;  // guarded by callbacksMu_

  // Link events, guarded by mu_: shared by the link's network thread (link
  // up and down), the event thread, connect() and close().
  std::mutex mu_;
  struct LinkState {
    // Wakes the event thread (an event, closing) and connect() (an event
    // handled).
    std::condition_variable cv;
    Lifecycle lifecycle = Lifecycle::Open;
    uint64_t generation = 0;   // the publisher's, at the last link up or down
    uint64_t processed = 0;    // last generation the event thread handled
    std::deque<Event> events;  // for the event thread, oldest first
  } state_;                    // guarded by mu_

  // Subscriptions by filter; read by the link's network thread for every
  // incoming message.
  std::shared_mutex routesMu_;
  std::vector<std::shared_ptr<const Route>> routes_;  // guarded by routesMu_

  // Set up by connect() before the connector is shared, torn down by
  // close(), which closeMu_ serialises.
  std::mutex closeMu_;
  std::unique_ptr<HandlerPool> pool_;
  std::unique_ptr<BufferedPublisher> publisher_;
  std::thread eventThread_;
  // Destroyed first (declared last): its network thread calls into the
  // members above.
  std::unique_ptr<MqttLink> link_;
};

Result<void> MqttConnector::connect() {
  // Before the link: its first link-up reports to the publisher.
  auto publisher = BufferedPublisher::open(
      {.label = "mqtt", .name = "MQTT", .memory = settings_.OfflineBuffer, .spool = spool_}, *this);
  if (!publisher) return fail(publisher.error());
  publisher_ = std::move(*publisher);
  pool_ = std::make_unique<HandlerPool>(kHandlerThreads);
  auto link = MqttLink::open(settings_, *this);
  if (!link) {
    pool_->stop();
    publisher_->beginClose();
    publisher_->finishClose();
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
  if (publisher_) publisher_->beginClose();
  // What the link did not deliver is still in the publisher's outbox.
  if (link_) link_->close(kDisconnectGrace);
  {
    std::lock_guard lock(mu_);
    state_.lifecycle = Lifecycle::Closed;
    state_.cv.notify_all();
  }
  if (eventThread_.joinable()) eventThread_.join();
  if (pool_) pool_->stop();
  if (publisher_) publisher_->finishClose();
}

void MqttConnector::linkUp() {
  const uint64_t generation = publisher_->linkChanged();
  std::lock_guard lock(mu_);
  state_.generation = generation;
  state_.events.push_back({true, generation, {}});
  state_.cv.notify_all();
}

void MqttConnector::linkDown(std::string cause, std::vector<Message> /*unwritten*/) {
  // What the link did not deliver is still in the publisher's outbox,
  // which sends it again.
  const uint64_t generation = publisher_->linkChanged();
  const size_t requeued = publisher_->linkLost();
  std::lock_guard lock(mu_);
  state_.generation = generation;
  state_.events.push_back({false, generation, std::move(cause), requeued});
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
    logger::Warnf("MQTT 连接断开时{}条消息未写出, 已放回离线缓存", ev.requeued);
  }
}

void MqttConnector::eventLoop() {
  std::unique_lock lock(mu_);
  while (true) {
    state_.cv.wait(lock,
                   [&] { return state_.lifecycle == Lifecycle::Closed || !state_.events.empty(); });
    if (state_.lifecycle == Lifecycle::Closed) return;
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
    // Waiting messages go out only after the Connect callbacks (which may
    // re-subscribe) and only while this link is still the current one.
    if (ev.connected) publisher_->linkReady(ev.generation);
    lock.lock();
    state_.processed = ev.generation;
    state_.cv.notify_all();
  }
}

Result<PublishLink::Sent> MqttConnector::send(uint64_t seq, const LinkFence& fence,
                                              const std::string& topic,
                                              std::span<const uint8_t> payload,
                                              std::optional<Clock::time_point> deadline) {
  auto sent = link_->publish(seq, fence, topic, payload, deadline);
  if (!sent) return fail(sent.error());
  switch (*sent) {
    case MqttLink::Accepted::Yes:
      return Sent::Yes;  // counted as it is delivered
    case MqttLink::Accepted::TimedOut:
      return Sent::TimedOut;
    case MqttLink::Accepted::NotConnected:
      break;
  }
  return Sent::NotConnected;
}

Result<void> MqttConnector::Publish(const Context& ctx, const std::vector<std::string>& topicParts,
                                    std::span<const uint8_t> payload) {
  // Joined into storage kept by the publishing thread: one topic per
  // message, no allocation once it has grown.
  thread_local std::string topic;
  joinTopic(topicParts, "/", topic);
  if (ctx.expired()) return failed(errorf("MQTT 发布超时: topic={}", topic));
  return publisher_->publish(topic, payload, ctx.deadline());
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

Result<Connection> NewMQTTClient(const MQTTConfig& settings, std::optional<Spool::Options> spool) {
  auto connector = std::make_shared<MqttConnector>(settings, std::move(spool));
  if (auto r = connector->connect(); !r) return fail(r.error());
  return Connection{connector, [connector] { connector->close(); }};
}

}  // namespace udpdrv::mq
