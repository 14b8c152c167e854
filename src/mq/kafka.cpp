#include "mq/kafka.h"

#include <algorithm>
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
#include "mq/kafka_conf.h"
#include "mq/kafka_consumer.h"
#include "mq/kafka_producer.h"

namespace udpdrv::mq {
namespace {

using namespace std::chrono_literals;

// Pause between the end of a subscription and the Lost/Connect notice.
constexpr auto kNoticeDelay = 1s;

using kafka::Subscription;

// Threading: every MQ call may come from any thread, handlers and
// callbacks included. mu_ guards the client and producer state, subsMu_ the
// subscription lists and closing_ (subsCv_ cuts a supervisor's pause short
// at clean-up); the two are never held together. callbacksMu_ is held while
// the callbacks run, so it is taken outside the others (a Connect may
// Publish or Consume) and a callback must not call Callback. closeMu_ only
// serialises close().
class KafkaConnector final : public MQ, private kafka::SubscriptionOwner {
 public:
  explicit KafkaConnector(const KafkaConfig& settings) : config_(settings) {}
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

 private:
  // kafka::SubscriptionOwner, on a subscription's supervising thread.
  void forget(const std::shared_ptr<Subscription>& sub) override;
  void noticeLoss() override;

  void notice();
  void reapLocked(std::vector<std::shared_ptr<Subscription>>& finished);

  const KafkaConfig config_;
  kafka::ClientProps props_;  // written by connect() only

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
  auto client = kafka::Client::create(props_.producer, props_.producerTopic, config_.Balancer);
  if (!client) return fail(wrapf(client.error(), "创建kafka客户端错误:{}", client.error()));
  client_ = std::move(*client);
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
  if (client) {
    int left = client->shutdown();
    if (left > 0) logger::Errorf("关闭kafka客户端错误:{}条消息未得到发送结果", left);
  }
}

Result<void> KafkaConnector::Publish(const Context& ctx, const std::vector<std::string>& topicParts,
                                     std::span<const uint8_t> payload) {
  if (topicParts.empty()) return fail(Error("topic为空"));
  const std::string& topic = topicParts.front();
  std::string key =
      topicParts.size() == 1
          ? topic
          : joinTopic(std::vector<std::string>(topicParts.begin() + 1, topicParts.end()), "/");
  std::shared_ptr<kafka::Client> client;
  bool started = false;
  {
    std::shared_lock lock(mu_);
    client = client_;
    started = producerStarted_;
  }
  if (!client) return fail(Error("客户端为空"));
  if (!started) {
    std::unique_lock lock(mu_);
    if (!client_) return fail(Error("客户端为空"));
    if (!producerStarted_) {
      if (auto r = client_->startProducer(); !r) {
        return fail(wrapf(r.error(), "创建生产者错误:{}", r.error()));
      }
      producerStarted_ = true;
    }
  }
  if (auto r = client->send(topic, key, payload, config_.Partition, ctx.deadline()); !r) {
    return fail(wrapf(r.error(), "发送消息错误:{}", r.error()));
  }
  return {};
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

Result<Connection> NewKafkaClient(const KafkaConfig& settings) {
  auto connector = std::make_shared<KafkaConnector>(settings);
  if (auto r = connector->connect(); !r) return fail(r.error());
  return Connection{connector, [connector] { connector->close(); }};
}

}  // namespace udpdrv::mq
