#include "mq/kafka.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/logger.h"
#include "common/metrics.h"
#include "mq/buffered_publisher.h"
#include "mq/kafka_conf.h"
#include "mq/kafka_consumer.h"
#include "mq/kafka_producer.h"

namespace udpdrv::mq {
namespace {

using namespace std::chrono_literals;

// Pause between the end of a subscription and the Lost/Connect notice.
constexpr auto kNoticeDelay = 1s;

using kafka::Subscription;

// Set while this thread is in Publish. Only a publishing caller's deadline
// bounds the wait for a delivery report: the publisher's sender gives each
// waiting message 10 s, as long as librdkafka's own message time-out, and
// would give up on a message just before librdkafka reports it, losing
// one that was only late. librdkafka reports every message it was given.
thread_local bool tPublishing = false;

// What the connector counts itself; the publisher counts what it refuses
// or drops (result "error") under the same names.
struct PublishCounters {
  metrics::Counter& ok;
  metrics::Counter& error;

  static PublishCounters& get() {
    auto& r = metrics::global();
    static PublishCounters m{
        r.counter("udp_driver_mq_publish_total",
                  "Messages handed to the message queue, by outcome.",
                  {{"connector", "kafka"}, {"result", "ok"}}),
        r.counter("udp_driver_mq_publish_total", "", {{"connector", "kafka"}, {"result", "error"}}),
    };
    return m;
  }
};

// Threading: every MQ call may come from any thread, handlers and
// callbacks included; the publisher's sender calls send(), librdkafka's
// poll thread and the link's probing thread report the link (linkDown,
// linkUp), taking only the publisher's lock. mu_ guards the client and
// producer state, subsMu_ the subscription lists and closing_ (subsCv_
// cuts a supervisor's pause short at clean-up); the two are never held
// together. callbacksMu_ is held while the callbacks run, so it is taken
// outside the others (a Connect may Publish or Consume) and a callback
// must not call Callback. closeMu_ only serialises close(). publisher_ is
// set by connect() before the connector is shared and kept until it is
// destroyed.
class KafkaConnector final : public MQ,
                             public PublishLink,
                             private kafka::SubscriptionOwner,
                             private kafka::Link::Listener {
 public:
  KafkaConnector(const KafkaConfig& settings, size_t offlineBuffer,
                 std::optional<Spool::Options> spool)
      : config_(settings), offlineBuffer_(offlineBuffer), spool_(std::move(spool)) {}
  ~KafkaConnector() override { close(); }

  Result<void> connect();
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
    return publisher_ ? publisher_->drain(deadline) : DrainResult{};
  }

  // PublishLink: the publisher, from a publishing thread or its sender.
  // `topic` is "<Kafka topic>/<key>".
  // Each send waits for its delivery report, so nothing is in flight across
  // a link change and the fence does not apply.
  Result<Sent> send(uint64_t seq, const LinkFence& fence, const std::string& topic,
                    std::span<const uint8_t> payload,
                    std::optional<Clock::time_point> deadline) override;

 private:
  // kafka::SubscriptionOwner, on a subscription's supervising thread.
  void forget(const std::shared_ptr<Subscription>& sub) override;
  void noticeLoss() override;
  // kafka::Link::Listener: librdkafka's poll thread, the link's probing thread.
  void linkDown(const std::string& cause) override;
  void linkUp() override;

  void notice();
  void reapLocked(std::vector<std::shared_ptr<Subscription>>& finished);
  // The client with its producer started; nullptr once closed.
  Result<std::shared_ptr<kafka::Client>> producer();
  Result<void> failed(Error e) {
    counters_.error.inc();
    return fail(std::move(e));
  }

  const KafkaConfig config_;
  const size_t offlineBuffer_;
  const std::optional<Spool::Options> spool_;
  kafka::ClientProps props_;  // written by connect() only
  PublishCounters& counters_ = PublishCounters::get();
  std::unique_ptr<BufferedPublisher> publisher_;

  // Client and producer: written under the write lock, read under the read lock.
  std::shared_mutex mu_;
  std::shared_ptr<kafka::Client> client_;
  bool producerStarted_ = false;

  // Callbacks: registered and run under the write lock. Separate from mu_ so
  // that a callback may Publish or Consume.
  std::shared_mutex callbacksMu_;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;

  // Running subscriptions by topic string (UnSubscription stops them), and
  // every subscription whose threads are still to be joined.
  std::mutex subsMu_;
  std::condition_variable subsCv_;
  std::map<std::string, std::vector<std::shared_ptr<Subscription>>> consumerTopicContext_;
  std::vector<std::shared_ptr<Subscription>> subscriptions_;
  bool closing_ = false;
  std::mutex closeMu_;  // serialises close()
};

Result<void> KafkaConnector::connect() {
  auto props = kafka::clientProps(config_);
  if (!props) return fail(props.error());
  props_ = std::move(*props);

  std::unique_lock lock(mu_);
  // A consumer setting librdkafka refuses should fail here, not on Consume.
  if (auto c = kafka::makeConf(RdKafka::Conf::CONF_GLOBAL, props_.consumer); !c) {
    return fail(wrapf(c.error(), "创建kafka客户端错误:{}", c.error()));
  }
  auto client =
      kafka::Client::create(props_.producer, props_.producerTopic, config_.Balancer, *this);
  if (!client) return fail(wrapf(client.error(), "创建kafka客户端错误:{}", client.error()));
  client_ = std::move(*client);
  lock.unlock();
  auto publisher = BufferedPublisher::open(
      {.label = "kafka", .name = "Kafka", .memory = offlineBuffer_, .spool = spool_}, *this);
  if (!publisher) return fail(publisher.error());
  publisher_ = std::move(*publisher);
  // The client's metadata request has just proved a broker answers: what
  // an earlier process left in the spool goes out now.
  publisher_->linkReady(publisher_->linkChanged());
  return {};
}

void KafkaConnector::close() {
  std::lock_guard closeLock(closeMu_);
  std::shared_ptr<kafka::Client> client;
  {
    std::unique_lock lock(mu_);
    client = std::move(client_);
    producerStarted_ = false;
  }
  std::vector<std::shared_ptr<Subscription>> subs;
  {
    std::lock_guard lock(subsMu_);
    if (closing_ && !client) return;
    closing_ = true;
    subs = std::move(subscriptions_);
    subscriptions_.clear();
    consumerTopicContext_.clear();
    subsCv_.notify_all();
  }
  if (!client && subs.empty()) return;
  logger::Infof("关闭kafka客户端");
  for (auto& s : subs) s->cancel(Subscription::CancelReason::Requested);
  for (auto& s : subs) s->joinSupervisor();
  // The sender stops before the client: what it was sending comes back
  // purged and waits with the rest, for the spool.
  if (publisher_) publisher_->beginClose();
  if (client) {
    int left = client->shutdown();
    if (left > 0) logger::Errorf("关闭kafka客户端错误:{}条消息未得到发送结果", left);
  }
  if (publisher_) publisher_->finishClose();
}

Result<void> KafkaConnector::Publish(const Context& ctx, const std::vector<std::string>& topicParts,
                                     std::span<const uint8_t> payload) {
  if (topicParts.empty()) return failed(Error("topic为空"));
  const std::string& name = topicParts.front();
  // Waiting messages are known by one string, "<topic>/<key>", split again
  // at its first "/"; a Kafka topic name never has one (letters, digits,
  // ".", "_" and "-" only), and the cluster would refuse it anyway.
  if (name.find('/') != std::string::npos) {
    Error invalid = errorf("无效的kafka topic: {}", name);
    return failed(wrapf(invalid, "发送消息错误:{}", invalid));
  }
  {
    std::shared_lock lock(mu_);
    if (!client_) return failed(Error("客户端为空"));
  }
  // Joined into storage kept by the publishing thread: no allocation per
  // message once it has grown. The key is the other parts, or the topic
  // itself when alone.
  thread_local std::string topic;
  if (topicParts.size() == 1) {
    topic.assign(name).append("/").append(name);
  } else {
    joinTopic(topicParts, "/", topic);
  }
  tPublishing = true;
  auto r = publisher_->publish(topic, payload, ctx.deadline());
  tPublishing = false;
  return r;
}

Result<std::shared_ptr<kafka::Client>> KafkaConnector::producer() {
  {
    std::shared_lock lock(mu_);
    if (!client_ || producerStarted_) return client_;
  }
  std::unique_lock lock(mu_);
  if (client_ && !producerStarted_) {
    if (auto r = client_->startProducer(); !r) {
      return fail(wrapf(r.error(), "创建生产者错误:{}", r.error()));
    }
    producerStarted_ = true;
  }
  return client_;
}

Result<PublishLink::Sent> KafkaConnector::send(uint64_t /*seq*/, const LinkFence& /*fence*/,
                                               const std::string& topic,
                                               std::span<const uint8_t> payload,
                                               std::optional<Clock::time_point> deadline) {
  auto client = producer();
  if (!client) return fail(client.error());
  // Closed: what the sender still held goes back to wait for the spool.
  if (!*client) return Sent::NotConnected;
  const std::string_view whole(topic);
  const size_t slash = whole.find('/');
  const std::string_view name = whole.substr(0, slash);
  const std::string_view key =
      slash == std::string_view::npos ? std::string_view() : whole.substr(slash + 1);
  auto sent =
      (*client)->send(name, key, payload, config_.Partition, tPublishing ? deadline : std::nullopt);
  if (!sent) return fail(wrapf(sent.error(), "发送消息错误:{}", sent.error()));
  if (*sent == kafka::Client::Delivery::NotDelivered) return Sent::NotConnected;
  counters_.ok.inc();
  return Sent::Delivered;
}

void KafkaConnector::linkDown(const std::string& cause) {
  // From here on publishes are kept without asking the client.
  publisher_->linkChanged();
  logger::Errorf("kafka 无法连接broker, 消息暂存离线缓存: {}", cause);
}

void KafkaConnector::linkUp() {
  logger::Infof("kafka 已重新连接broker, 发送离线缓存中的消息");
  publisher_->linkReady(publisher_->linkChanged());
}

void KafkaConnector::reapLocked(std::vector<std::shared_ptr<Subscription>>& finished) {
  auto done = std::partition(subscriptions_.begin(), subscriptions_.end(),
                             [](const auto& s) { return !s->finished(); });
  finished.insert(finished.end(), done, subscriptions_.end());
  subscriptions_.erase(done, subscriptions_.end());
}

Result<void> KafkaConnector::Consume(const Context& ctx, const std::vector<std::string>& topicParts,
                                     int splitCount, Handler handler) {
  if (topicParts.empty()) return fail(Error("topic为空"));
  {
    std::shared_lock lock(mu_);
    if (!client_) return fail(Error("客户端为空"));
  }
  auto opened = Subscription::open(topicParts, splitCount, std::move(handler), ctx.deadline(),
                                   props_.consumer);
  if (!opened) return fail(wrapf(opened.error(), "创建消费者错误:{}", opened.error()));
  std::shared_ptr<Subscription> sub = std::move(*opened);

  std::vector<std::shared_ptr<Subscription>> finished;
  {
    std::lock_guard lock(subsMu_);
    if (closing_) {
      sub->discard();
      return fail(Error("客户端为空"));
    }
    reapLocked(finished);
    if (auto r = sub->start(*this); !r) {
      return fail(wrapf(r.error(), "创建消费者错误:{}", r.error()));
    }
    consumerTopicContext_[sub->topicString()].push_back(sub);
    subscriptions_.push_back(sub);
  }
  for (auto& s : finished) s->joinSupervisor();
  return {};
}

Result<void> KafkaConnector::UnSubscription(const Context& ctx,
                                            const std::vector<std::string>& topicParts) {
  if (topicParts.empty()) return fail(Error("topic为空"));
  std::vector<std::shared_ptr<Subscription>> subs;
  {
    std::lock_guard lock(subsMu_);
    auto it = consumerTopicContext_.find(joinTopic(topicParts, "/"));
    if (it == consumerTopicContext_.end()) return {};
    subs = std::move(it->second);
    consumerTopicContext_.erase(it);
  }
  for (auto& s : subs) s->cancel(Subscription::CancelReason::Requested);
  // Once this returns the handlers are not called again, unless it was
  // called from one of them (the session cannot wait for itself).
  for (auto& s : subs) s->awaitSessionEnd(ctx.deadline());
  return {};
}

void KafkaConnector::forget(const std::shared_ptr<Subscription>& sub) {
  std::lock_guard lock(subsMu_);
  auto it = consumerTopicContext_.find(sub->topicString());
  if (it != consumerTopicContext_.end()) {
    std::erase(it->second, sub);
    if (it->second.empty()) consumerTopicContext_.erase(it);
  }
}

void KafkaConnector::noticeLoss() {
  std::unique_lock lock(subsMu_);
  bool closing = subsCv_.wait_for(lock, kNoticeDelay, [&] { return closing_; });
  lock.unlock();
  if (!closing) notice();
}

void KafkaConnector::notice() {
  {
    std::unique_lock lock(callbacksMu_);
    logger::Infof("lost callback");
    for (const auto& cb : callbacks_) {
      if (auto r = cb->Lost(*this); !r) logger::Fatalf("lost callback err, {}", r.error());
    }
  }
  {
    std::unique_lock lock(callbacksMu_);
    logger::Infof("connect callback");
    for (const auto& cb : callbacks_) {
      if (auto r = cb->Connect(*this); !r) logger::Fatalf("connect callback err, {}", r.error());
    }
  }
}

}  // namespace

Result<Connection> NewKafkaClient(const KafkaConfig& settings, size_t offlineBuffer,
                                  std::optional<Spool::Options> spool) {
  auto connector = std::make_shared<KafkaConnector>(settings, offlineBuffer, std::move(spool));
  if (auto r = connector->connect(); !r) return fail(r.error());
  return Connection{connector, [connector] { connector->close(); }};
}

}  // namespace udpdrv::mq
