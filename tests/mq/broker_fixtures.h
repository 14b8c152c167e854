// What the connectors' integration tests have in common: an inbox for what
// handlers receive, the priming of consumers that have just subscribed, and
// the brokers the suites start (a RabbitMQ node per suite, as it takes a
// while to boot; a Kafka mock cluster per suite; mosquitto starts in a
// moment, so its suites start it as they need).
#pragma once

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/metrics.h"
#include "mq/config.h"
#include "mq/mq.h"
#include "support/mosquitto.h"
#include "support/rabbitmq.h"

namespace udpdrv::mq::itest {

inline constexpr std::chrono::seconds kWait{60};

// One connector's publish counters, from the moment this is made: a kept
// message counts as ok only once the broker has it, a refused one as an
// error.
class PublishCounts {
 public:
  explicit PublishCounts(const std::string& connector)
      : ok_(metrics::global().counter("udp_driver_mq_publish_total", "",
                                      {{"connector", connector}, {"result", "ok"}})),
        error_(metrics::global().counter("udp_driver_mq_publish_total", "",
                                         {{"connector", connector}, {"result", "error"}})) {}
  uint64_t ok() const { return ok_.value() - ok0_; }
  uint64_t error() const { return error_.value() - error0_; }

 private:
  metrics::Counter& ok_;
  metrics::Counter& error_;
  const uint64_t ok0_ = ok_.value();
  const uint64_t error0_ = error_.value();
};

struct Received {
  std::string topic;
  std::vector<std::string> parts;
  std::string payload;
};

// What a handler received; handlers may run on several threads. The handler
// shares the state, so a subscription still running after the test body
// (until clean-up) finds it alive.
class Inbox {
 public:
  Handler handler() {
    return [st = state_](const std::string& topic, const std::vector<std::string>& parts,
                         std::span<const uint8_t> payload) {
      std::lock_guard lock(st->mu);
      if (st->closed) ADD_FAILURE() << "handler called after UnSubscription: " << topic;
      st->items.push_back({topic, parts, std::string(payload.begin(), payload.end())});
      st->cv.notify_all();
    };
  }
  // Everything received, once there are `n` messages or after `wait`.
  std::vector<Received> waitCount(size_t n, std::chrono::milliseconds wait = kWait) {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, wait, [&] { return state_->items.size() >= n; });
    return state_->items;
  }
  bool waitFor(const std::function<bool(const std::vector<Received>&)>& pred) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, kWait, [&] { return pred(state_->items); });
  }
  bool waitPayload(const std::string& payload, std::chrono::milliseconds wait = kWait) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, wait, [&] {
      return std::ranges::any_of(state_->items,
                                 [&](const auto& r) { return r.payload == payload; });
    });
  }
  std::vector<Received> items() {
    std::lock_guard lock(state_->mu);
    return state_->items;
  }
  std::vector<Received> itemsExcept(const std::string& payload) {
    std::vector<Received> out;
    for (auto& r : items()) {
      if (r.payload != payload) out.push_back(r);
    }
    return out;
  }
  // From now on a delivery is a failure.
  void close() {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Received> items;
    bool closed = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A consumer that has just subscribed may not see what is published at once
// (a new Kafka group starts at the newest offset, which it looks up only
// after its partitions are assigned): publishes `payload` to `parts` until
// every inbox has received it.
inline bool primeUntilReceived(MQ& publisher, const Context& ctx,
                               const std::vector<std::string>& parts, const std::string& payload,
                               std::initializer_list<Inbox*> inboxes) {
  std::vector<Inbox*> waiting(inboxes);
  auto until = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < until) {
    if (!publisher.Publish(ctx, parts, payload)) return false;
    std::erase_if(waiting, [&](Inbox* in) {
      return in->waitPayload(payload, std::chrono::milliseconds(200));
    });
    if (waiting.empty()) return true;
  }
  return false;
}

// MQTT settings for a test's own mosquitto.
inline MQTTConfig mqttSettings(const testing::Mosquitto& broker) {
  MQTTConfig s;
  s.Host = broker.host();
  s.Port = broker.port();
  s.Username = "admin";
  s.Password = "secret";
  s.KeepAlive = 60;
  s.ConnectTimeout = 20;
  s.ProtocolVersion = 4;
  s.OfflineBuffer = 10000;
  return s;
}

// The RabbitMQ node of a test suite, with a virtual host and a user whose
// names need escaping. start() and stop() from SetUpTestSuite and
// TearDownTestSuite, require() from SetUp.
class RabbitNode {
 public:
  static inline const std::string kUser = "u@s:e/r";
  static inline const std::string kPassword = "p@ss:w/rd";
  static inline const std::string kVHost = "v/h";

  static void start() {
    auto bin = testing::RabbitMQ::binary();
    if (!bin) return;
    auto b = testing::RabbitMQ::start(*bin);
    if (!b) {
      startError_ = b.error().message();
      return;
    }
    broker_ = std::move(*b);
    Result<void> r = broker_->addVHost(kVHost);
    if (r) r = broker_->addUser(kUser, kPassword, {"/", kVHost});
    if (!r) startError_ = r.error().message();
  }
  static void stop() {
    broker_.reset();
    startError_.clear();
  }
  // Skips the test without rabbitmq-server (fails it under CI=true), fails
  // it when the node did not start.
  static void require() {
    auto bin = testing::RabbitMQ::binary();
    UDPDRV_REQUIRE_BINARY(bin, "rabbitmq-server");
    ASSERT_TRUE(broker_ && startError_.empty()) << startError_;
  }

  static testing::RabbitMQ& broker() { return *broker_; }
  // Every connection uses the user whose name and password need escaping.
  static RabbitMQConfig settings() {
    RabbitMQConfig s;
    s.Host = broker_->host();
    s.Port = broker_->port();
    s.Username = kUser;
    s.Password = kPassword;
    return s;
  }
  // Channels the broker has open on all connections.
  static int channels() {
    auto out = broker_->ctl({"-q", "list_connections", "channels"});
    EXPECT_TRUE(out) << out.error().message();
    int sum = 0;
    std::stringstream lines(out ? *out : "");
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])))
        sum += std::stoi(line);
    }
    return sum;
  }

 private:
  static inline std::unique_ptr<testing::RabbitMQ> broker_;
  static inline std::string startError_;
};

// librdkafka's mock cluster: several brokers on loopback TCP, topics with
// several partitions. It lives inside a librdkafka handle of its own.
class MockCluster {
 public:
  static constexpr int kBrokers = 3;

  MockCluster() {
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    char err[256];
    rd_kafka_conf_set(conf, "log_level", "0", err, sizeof(err));
    handle_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof(err));
    cluster_ = rd_kafka_mock_cluster_new(handle_, kBrokers);
  }
  ~MockCluster() {
    rd_kafka_mock_cluster_destroy(cluster_);
    rd_kafka_destroy(handle_);
  }
  MockCluster(const MockCluster&) = delete;
  MockCluster& operator=(const MockCluster&) = delete;

  std::string bootstraps() const { return rd_kafka_mock_cluster_bootstraps(cluster_); }
  void createTopic(const std::string& name, int partitions) {
    ASSERT_EQ(rd_kafka_mock_topic_create(cluster_, name.c_str(), partitions, 1),
              RD_KAFKA_RESP_ERR_NO_ERROR);
  }

 private:
  rd_kafka_t* handle_ = nullptr;
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
};

// The mock cluster of a test suite, with the topics it needs. start() and
// stop() from SetUpTestSuite and TearDownTestSuite, require() from SetUp.
class KafkaCluster {
 public:
#if defined(__SANITIZE_THREAD__)
  // librdkafka starts its threads with C11 thrd_create, which glibc runs
  // without passing through ThreadSanitizer's pthread_create: the first
  // allocation on such a thread crashes the sanitizer's runtime. The other
  // builds cover the connector.
  static constexpr bool kRunnable = false;
#else
  static constexpr bool kRunnable = true;
#endif

  // `topics`: name and partition count of each.
  static void start(std::initializer_list<std::pair<const char*, int>> topics) {
    if (!kRunnable) return;
    cluster_ = std::make_unique<MockCluster>();
    for (const auto& [name, partitions] : topics) cluster_->createTopic(name, partitions);
  }
  static void stop() { cluster_.reset(); }
  static void require() {
    if (!kRunnable) GTEST_SKIP() << "librdkafka's threads are invisible to ThreadSanitizer";
  }

  static std::string bootstraps() { return cluster_->bootstraps(); }
  static KafkaConfig settings(std::string balancer = "", std::string group = "g") {
    KafkaConfig s;
    s.Brokers = {cluster_->bootstraps()};
    s.GroupID = std::move(group);
    s.Balancer = std::move(balancer);
    return s;
  }

 private:
  static inline std::unique_ptr<MockCluster> cluster_;
};

}  // namespace udpdrv::mq::itest
