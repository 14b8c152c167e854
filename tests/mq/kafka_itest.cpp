// The Kafka connector against librdkafka's mock cluster: several brokers
// on loopback TCP, topics with several partitions.
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <librdkafka/rdkafkacpp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "broker_fixtures.h"
#include "common/metrics.h"
#include "mq/kafka.h"
#include "mq/mq.h"
#include "support/log_capture.h"
#include "support/service_process.h"

namespace udpdrv::mq {
namespace {

using namespace std::chrono_literals;
using itest::Inbox;
using itest::KafkaCluster;
using itest::kWait;
using itest::PublishCounts;

struct Record {
  int32_t partition;
  std::string key;
  std::string value;
};

std::unique_ptr<RdKafka::KafkaConsumer> plainConsumer(const std::string& bootstraps,
                                                      const std::string& group) {
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string err;
  conf->set("bootstrap.servers", bootstraps, err);
  conf->set("group.id", group, err);
  conf->set("enable.auto.commit", "false", err);
  conf->set("log_level", "0", err);
  return std::unique_ptr<RdKafka::KafkaConsumer>(RdKafka::KafkaConsumer::create(conf.get(), err));
}

// Every message of `topic` from the beginning, read with a plain consumer
// assigned to all its partitions, until `count` have arrived.
std::vector<Record> readAll(const std::string& bootstraps, const std::string& topic, int partitions,
                            size_t count) {
  auto consumer = plainConsumer(bootstraps, "reader");
  std::vector<RdKafka::TopicPartition*> assignment;
  for (int p = 0; p < partitions; ++p) {
    assignment.push_back(
        RdKafka::TopicPartition::create(topic, p, RdKafka::Topic::OFFSET_BEGINNING));
  }
  consumer->assign(assignment);
  RdKafka::TopicPartition::destroy(assignment);
  std::vector<Record> out;
  auto until = std::chrono::steady_clock::now() + kWait;
  while (out.size() < count && std::chrono::steady_clock::now() < until) {
    std::unique_ptr<RdKafka::Message> m(consumer->consume(200));
    if (!m || m->err() != RdKafka::ERR_NO_ERROR) continue;
    out.push_back({m->partition(), m->key() ? *m->key() : std::string(),
                   std::string(static_cast<const char*>(m->payload()), m->len())});
  }
  consumer->close();
  return out;
}

class CountingCallback final : public Callback {
 public:
  Result<void> Lost(MQ&) override {
    std::lock_guard lock(mu_);
    order_ += 'L';
    cv_.notify_all();
    return {};
  }
  Result<void> Connect(MQ&) override {
    std::lock_guard lock(mu_);
    order_ += 'C';
    cv_.notify_all();
    return {};
  }
  bool waitOrder(const std::string& want) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return order_.size() >= want.size(); }) &&
           order_ == want;
  }
  std::string order() {
    std::lock_guard lock(mu_);
    return order_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string order_;
};

class KafkaTest : public ::testing::Test {
 protected:
  // Skipped under ThreadSanitizer (see KafkaCluster).
  void SetUp() override { KafkaCluster::require(); }
  static void SetUpTestSuite() {
    KafkaCluster::start({{"data", 3},
                         {"logs", 3},
                         {"b3", 3},
                         {"b7", 7},
                         {"rr7", 7},
                         {"sub", 3},
                         {"unsub", 3},
                         {"deadline", 2},
                         {"rebal", 3}});
  }
  static void TearDownTestSuite() { KafkaCluster::stop(); }
  void TearDown() override {
    for (auto& c : connections_) c.cleanup();
    if (HasFailure()) {
      for (const auto& l : log_.lines()) std::cerr << l << "\n";
    }
  }

  KafkaConfig settings(std::string balancer = "", std::string group = "g") {
    return KafkaCluster::settings(std::move(balancer), std::move(group));
  }
  std::shared_ptr<MQ> connect(const KafkaConfig& s) {
    Config cfg;
    cfg.Type = "Kafka";
    cfg.Kafka = s;
    auto c = NewMQ(cfg);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    if (!c) return nullptr;
    connections_.push_back(*c);
    return c->mq;
  }
  // The consumer has its partitions: messages published from now on reach it.
  bool waitSetUp(const std::string& partsText) {
    std::string line = "kafka handler setup,topic:" + partsText;
    auto until = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < until) {
      if (!log_.recordsWithMessage(line).empty()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // A new group starts at the newest offset, which it looks up only after
  // its partitions are assigned: publish `parts` until one has arrived.
  bool primeUntilReceived(MQ& mq, const std::vector<std::string>& parts, Inbox& inbox,
                          const std::string& payload) {
    return itest::primeUntilReceived(mq, Context(), parts, payload, {&inbox});
  }

  testing::LogCapture log_;
  std::vector<Connection> connections_;
};

TEST_F(KafkaTest, SettingsRefusedBeforeConnecting) {
  struct Case {
    std::vector<std::string> brokers;
    std::string version;
    std::string error;
  };
  std::vector<Case> cases = {
      {{}, "", "kafka地址为空"},
      {{"127.0.0.1:9"}, "2.8", "解析kafka的version错误:无效的kafka版本: 2.8"},
      {{"127.0.0.1:9"}, "0.10.2", "解析kafka的version错误:无效的kafka版本: 0.10.2"},
      {{"127.0.0.1:9"}, "v2.8.0", "解析kafka的version错误:无效的kafka版本: v2.8.0"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Type = "KAFKA";
    cfg.Kafka.Brokers = c.brokers;
    cfg.Kafka.Version = c.version;
    auto r = NewMQ(cfg);
    ASSERT_FALSE(r) << c.version;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST_F(KafkaTest, VersionsSpokenAndClientFailure) {
  // (The mock cluster serves no protocol older than 0.10.)
  for (std::string v : {"", "0.10.2.0", "2.8.0"}) {
    auto s = settings();
    s.Version = v;
    s.ClientID = "udpdrv-test";
    auto mq = connect(s);
    ASSERT_TRUE(mq) << v;
    std::string value = "v" + v;
    auto r = mq->Publish(Context(), {"logs", "version"}, value);
    EXPECT_TRUE(r) << v << ": " << (r ? "" : r.error().message());
  }
  auto s = settings();
  s.MaxOpenRequests = -1;
  Config cfg;
  cfg.Type = "kafka";
  cfg.Kafka = s;
  auto r = NewMQ(cfg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("创建kafka客户端错误:")) << r.error().message();
}

TEST_F(KafkaTest, TopicIsFirstPartKeyIsTheRest) {
  auto mq = connect(settings());
  ASSERT_TRUE(mq);
  ASSERT_TRUE(mq->Publish(Context(), {"data", "p1", "t1", "d1"}, "m1"));
  ASSERT_TRUE(mq->Publish(Context(), {"data"}, "m2"));
  ASSERT_TRUE(mq->Publish(Context(), {"data", "", "t1"}, "m3"));
  ASSERT_TRUE(mq->Publish(Context(), {"data", ""}, "m4"));
  std::map<std::string, std::string> keys;
  for (const auto& r : readAll(KafkaCluster::bootstraps(), "data", 3, 4)) keys[r.value] = r.key;
  EXPECT_EQ(keys, (std::map<std::string, std::string>{
                      {"m1", "p1/t1/d1"}, {"m2", "data"}, {"m3", "/t1"}, {"m4", ""}}));

  for (auto op : {0, 1, 2}) {
    Result<void> r = op == 0   ? mq->Publish(Context(), {}, "x")
                     : op == 1 ? mq->Consume(Context(), {}, 1, [](auto&, auto&, auto) {})
                               : mq->UnSubscription(Context(), {});
    ASSERT_FALSE(r) << op;
    EXPECT_EQ(r.error().message(), "topic为空");
  }
}

TEST_F(KafkaTest, BalancersChooseThePartition) {
  struct Case {
    std::string balancer;
    std::string topic;
    std::vector<std::string> keyParts;
    int32_t partition;
  };
  // Expected values worked out independently of the connector's code.
  std::vector<Case> cases = {
      {"Hash", "b7", {"a"}, 6},  // FNV-1a negative as int32: remainder negated
      {"Hash", "b7", {"p1", "t1", "d1"}, 2},
      {"Hash", "b7", {"p1", "t1"}, 4},  // positive hash
      {"Hash", "b3", {"p2", "t9", "d77"}, 2},
      {"", "b7", {"a"}, 6},         // unknown names hash as "Hash"
      {"hash", "b7", {"data"}, 3},  // names are case-sensitive
      {"CRC32Balancer", "b7", {"a"}, 4},
      {"CRC32Balancer", "b7", {"p1", "t1", "d1"}, 3},
      {"CRC32Balancer", "b3", {"data"}, 2},
      {"CRC32Balancer", "b7", {"p1", "t1"}, 6},
      {"ReferenceHash", "b7", {"a"}, 3},  // sign bit cleared
      {"ReferenceHash", "b3", {"p1", "t1", "d1"}, 1},
      {"ReferenceHash", "b7", {"data"}, 6},
      {"ReferenceHash", "b7", {"p2", "t9", "d77"}, 4},
  };
  std::map<std::string, std::shared_ptr<MQ>> byBalancer;
  std::map<std::string, int32_t> want;
  std::map<std::string, size_t> perTopic;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto& mq = byBalancer[c.balancer];
    if (!mq) {
      auto s = settings(c.balancer);
      // Carried in the message, but the balancer still places it.
      if (c.balancer == "CRC32Balancer") s.Partition = 0;
      mq = connect(s);
    }
    ASSERT_TRUE(mq);
    std::vector<std::string> parts{c.topic};
    parts.insert(parts.end(), c.keyParts.begin(), c.keyParts.end());
    std::string value = "case" + std::to_string(i);
    ASSERT_TRUE(mq->Publish(Context(), parts, value)) << value;
    want[value] = c.partition;
    ++perTopic[c.topic];
    int32_t n = c.topic == "b3" ? 3 : 7;
    EXPECT_EQ(kafkaKeyPartition(c.balancer, joinTopic(c.keyParts, "/"), n), c.partition) << value;
  }
  std::map<std::string, int32_t> got;
  for (const auto& [topic, count] : perTopic) {
    for (const auto& r : readAll(KafkaCluster::bootstraps(), topic, topic == "b3" ? 3 : 7, count)) {
      got[r.value] = r.partition;
    }
  }
  EXPECT_EQ(got, want);

  // Round robin ignores the key.
  auto rr = connect(settings("Murmur2Balancer"));
  ASSERT_TRUE(rr);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(rr->Publish(Context(), {"rr7", "same"}, std::to_string(i)));
  }
  std::map<std::string, int32_t> rrGot;
  for (const auto& r : readAll(KafkaCluster::bootstraps(), "rr7", 7, 8))
    rrGot[r.value] = r.partition;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(rrGot[std::to_string(i)], i % 7) << i;
}

// The offline buffer's gauge of the Kafka connectors.
int64_t bufferedInMemory() {
  return metrics::global()
      .gauge("udp_driver_mq_offline_buffered", "", {{"connector", "kafka"}})
      .value();
}

// What no retry can mend fails the publish, and says nothing about the
// link: the next message goes straight out, nothing is kept.
TEST_F(KafkaTest, RefusedMessagesFailThePublishAndLeaveTheLinkUp) {
  auto mq = connect(settings());
  ASSERT_TRUE(mq);
  ASSERT_TRUE(mq->Publish(Context(), {"logs", "first"}, "first"));
  struct Case {
    std::vector<std::string> parts;
    std::string payload;
    std::string error;
  };
  const Case cases[] = {
      {{"logs", "big"}, std::string(1000001, 'x'), "发送消息错误:Broker: Message size too large"},
      // Never a Kafka topic name; the connector's "<topic>/<key>" could
      // not be split again.
      {{"lo/gs", "k"}, "slash", "发送消息错误:无效的kafka topic: lo/gs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = mq->Publish(Context(), c.parts, c.payload);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    ASSERT_TRUE(mq->Publish(Context(), {"logs", "after"}, "after"));
    EXPECT_EQ(bufferedInMemory(), 0);
  }
  EXPECT_TRUE(log_.recordsWithMessage("kafka 无法连接broker").empty());
}

// What a subscription delivers (filter, topic, parts) is the shared suite's
// (connector_itest.cpp); here: what it reads is committed, delivered or not.
TEST_F(KafkaTest, SubscriptionMarksEverythingItReads) {
  auto mq = connect(settings("", "g-sub"));
  ASSERT_TRUE(mq);
  Inbox inbox;
  ASSERT_TRUE(mq->Consume(Context(), {"sub", "+", "+", "+"}, 4, inbox.handler()));
  ASSERT_TRUE(waitSetUp("[sub + + +]"));
  ASSERT_TRUE(primeUntilReceived(*mq, {"sub", "w", "w", "w"}, inbox, "primer"));
  ASSERT_TRUE(mq->Publish(Context(), {"sub", "p1", "t1"}, "skipped"));
  ASSERT_TRUE(mq->Publish(Context(), {"sub", "p1", "t1", "d1"}, "wanted"));
  ASSERT_TRUE(inbox.waitPayload("wanted"));

  // Every partition ends up committed up to its end, the partition of the
  // skipped message included.
  auto probe = plainConsumer(KafkaCluster::bootstraps(), "g-sub");
  auto allCommitted = [&] {
    std::vector<RdKafka::TopicPartition*> tps;
    for (int p = 0; p < 3; ++p) tps.push_back(RdKafka::TopicPartition::create("sub", p));
    probe->committed(tps, 5000);
    bool all = true;
    for (auto* tp : tps) {
      int64_t low = 0;
      int64_t high = 0;
      probe->query_watermark_offsets("sub", tp->partition(), &low, &high, 5000);
      if (high > low && tp->offset() != high) all = false;
    }
    RdKafka::TopicPartition::destroy(tps);
    return all;
  };
  auto until = std::chrono::steady_clock::now() + kWait;
  while (!allCommitted() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(allCommitted());
  probe->close();

  auto setup = log_.recordsWithMessage("kafka handler setup,topic:[sub + + +],MemberID:");
  ASSERT_FALSE(setup.empty());
  EXPECT_EQ(setup[0]["msg"].get<std::string>().find("GenerationID:-1"), std::string::npos)
      << setup[0]["msg"].get<std::string>();
}

// That delivery stops is the shared suite's (connector_itest.cpp); here:
// how an unsubscribed subscription ends.
TEST_F(KafkaTest, UnSubscriptionGivesNoNotice) {
  auto mq = connect(settings("", "g-unsub"));
  ASSERT_TRUE(mq);
  auto callback = std::make_shared<CountingCallback>();
  mq->Callback(callback);

  Inbox stopped;
  ASSERT_TRUE(mq->Consume(Context(), {"unsub", "#"}, -1, stopped.handler()));
  ASSERT_TRUE(waitSetUp("[unsub #]"));
  ASSERT_TRUE(mq->UnSubscription(Context(), {"unsub", "#"}));
  EXPECT_FALSE(log_.recordsWithMessage("订阅数据,发起停止,topic:[unsub #]").empty());

  // A subscription that ends on its own (here: its context's deadline) is
  // followed by one Lost/Connect notice; the one stopped above gave none,
  // which it would have announced first.
  Inbox deadline;
  ASSERT_TRUE(mq->Consume(Context().withTimeout(200ms), {"deadline", "#"}, 1, deadline.handler()));
  EXPECT_TRUE(callback->waitOrder("LC")) << callback->order();
  EXPECT_TRUE(log_.recordsWithMessage("订阅数据,通知重连,topic:[unsub #]").empty());
  EXPECT_FALSE(log_.recordsWithMessage("订阅数据,通知重连,topic:[deadline #]").empty());
}

TEST_F(KafkaTest, SubscriptionsOutliveRebalances) {
  auto mq = connect(settings("", "g-rebal"));
  ASSERT_TRUE(mq);
  auto callback = std::make_shared<CountingCallback>();
  mq->Callback(callback);
  Inbox first;
  Inbox second;
  ASSERT_TRUE(mq->Consume(Context(), {"rebal", "#"}, 1, first.handler()));
  ASSERT_TRUE(waitSetUp("[rebal #]"));
  // Joining the same group rebalances the partitions between the two.
  ASSERT_TRUE(mq->Consume(Context(), {"rebal", "+", "+"}, 1, second.handler()));
  ASSERT_TRUE(waitSetUp("[rebal + +]"));

  // One key per partition (Hash over 3 partitions: 0, 1, 2), until each
  // has reached one of the two members.
  std::vector<std::vector<std::string>> keys = {{"p1", "t1"}, {"t9", "d77"}, {"x", "y"}};
  auto seen = [&] {
    std::set<std::string> got;
    for (auto* inbox : {&first, &second}) {
      for (const auto& r : inbox->items()) got.insert(r.payload);
    }
    return got;
  };
  auto until = std::chrono::steady_clock::now() + kWait;
  while (seen().size() < keys.size() && std::chrono::steady_clock::now() < until) {
    for (const auto& k : keys) {
      std::vector<std::string> parts{"rebal"};
      parts.insert(parts.end(), k.begin(), k.end());
      ASSERT_TRUE(mq->Publish(Context(), parts, joinTopic(k, "/")));
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(seen().size(), keys.size());
  EXPECT_FALSE(first.items().empty());
  EXPECT_FALSE(second.items().empty());
  EXPECT_EQ(callback->order(), "");
  EXPECT_TRUE(log_.recordsWithMessage("订阅数据,发起停止").empty());
}

// What calls give after clean-up is the shared suite's (connector_itest.cpp).
TEST_F(KafkaTest, CleanupIsLogged) {
  auto mq = connect(settings());
  ASSERT_TRUE(mq);
  ASSERT_TRUE(mq->Publish(Context(), {"logs", "x"}, "before close"));
  EXPECT_TRUE(log_.recordsWithMessage("关闭kafka客户端").empty());
  connections_.back().cleanup();
  EXPECT_FALSE(log_.recordsWithMessage("关闭kafka客户端").empty());
}

// A mock cluster of the test's own, whose brokers the test takes down and
// brings back.
class DownableCluster {
 public:
  DownableCluster() {
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    char err[256];
    rd_kafka_conf_set(conf, "log_level", "0", err, sizeof(err));
    handle_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof(err));
    cluster_ = rd_kafka_mock_cluster_new(handle_, 3);
  }
  ~DownableCluster() {
    rd_kafka_mock_cluster_destroy(cluster_);
    rd_kafka_destroy(handle_);
  }
  DownableCluster(const DownableCluster&) = delete;
  DownableCluster& operator=(const DownableCluster&) = delete;

  std::string bootstraps() const { return rd_kafka_mock_cluster_bootstraps(cluster_); }
  void createTopic(const std::string& name, int partitions) {
    ASSERT_EQ(rd_kafka_mock_topic_create(cluster_, name.c_str(), partitions, 1),
              RD_KAFKA_RESP_ERR_NO_ERROR);
  }
  // Every broker drops its connections and refuses new ones, or takes
  // them again.
  void down() {
    ASSERT_EQ(rd_kafka_mock_broker_set_down(cluster_, -1), RD_KAFKA_RESP_ERR_NO_ERROR);
  }
  void up() { ASSERT_EQ(rd_kafka_mock_broker_set_up(cluster_, -1), RD_KAFKA_RESP_ERR_NO_ERROR); }

 private:
  rd_kafka_t* handle_ = nullptr;
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
};

// Publishing while every broker is away: messages are kept (in memory,
// then in the spool) and sent in publish order once the brokers are back.
// All go to one partition (one key), so their order there is publish order.
class KafkaOutageTest : public ::testing::Test {
 protected:
  static inline const std::vector<std::string> kParts = {"outage", "p1", "t1", "d1"};
  static constexpr int kPartitions = 3;

  void SetUp() override {
    KafkaCluster::require();
    if (IsSkipped()) return;
    cluster_ = std::make_unique<DownableCluster>();
    cluster_->createTopic("outage", kPartitions);
  }
  void TearDown() override {
    for (auto& c : connections_) c.cleanup();
    connections_.clear();
    cluster_.reset();
    if (HasFailure()) {
      for (const auto& l : log_.lines()) std::cerr << l << "\n";
    }
  }

  // A connector made by NewMQ with `offlineBuffer` and, with `spoolDir`, a
  // spool there.
  std::shared_ptr<MQ> connect(uint32_t offlineBuffer, const std::filesystem::path& spoolDir = {}) {
    Config cfg;
    cfg.Type = "kafka";
    cfg.Kafka.Brokers = {cluster_->bootstraps()};
    cfg.Kafka.GroupID = "g";
    cfg.OfflineBuffer = offlineBuffer;
    cfg.Spool.Dir = spoolDir.string();
    auto c = NewMQ(cfg);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    if (!c) return nullptr;
    connections_.push_back(*c);
    return c->mq;
  }
  Result<void> publish(MQ& mq, int n) { return mq.Publish(Context(), kParts, std::to_string(n)); }
  // The payloads of the topic in its partitions' order, once `count` are there.
  std::vector<std::string> received(size_t count) {
    std::vector<std::string> out;
    for (const auto& r : readAll(cluster_->bootstraps(), "outage", kPartitions, count)) {
      EXPECT_EQ(r.key, "p1/t1/d1");
      out.push_back(r.value);
    }
    return out;
  }
  static std::vector<std::string> numbers(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
    return out;
  }
  bool waitLine(const std::string& text) {
    auto until = std::chrono::steady_clock::now() + kWait;
    while (log_.recordsWithMessage(text).empty()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  bool waitOk(const PublishCounts& counts, uint64_t n) {
    auto until = std::chrono::steady_clock::now() + kWait;
    while (counts.ok() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    return counts.ok() == n;
  }

  testing::LogCapture log_;
  std::unique_ptr<DownableCluster> cluster_;
  std::vector<Connection> connections_;
};

TEST_F(KafkaOutageTest, NothingPublishedWhileTheBrokersAreDownIsLost) {
  testing::TempDir dir("kafka-spool");
  PublishCounts counts("kafka");
  auto mq = connect(10, dir.path());
  ASSERT_TRUE(mq);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(publish(*mq, i)) << i;

  // Published at once after the brokers went: the first ones find the link
  // still up until librdkafka says every broker is down, then come back
  // from its queue and are kept like the rest.
  cluster_->down();
  for (int i = 5; i < 205; ++i) {
    auto r = publish(*mq, i);
    ASSERT_TRUE(r) << i << ": " << r.error().message();
  }
  EXPECT_FALSE(log_.recordsWithMessage("kafka 无法连接broker").empty());
  // With a spool everything waits on disk, none in memory.
  EXPECT_EQ(bufferedInMemory(), 0);
  EXPECT_EQ(
      metrics::global().gauge("udp_driver_mq_spool_messages", "", {{"connector", "kafka"}}).value(),
      200);
  EXPECT_EQ(counts.ok(), 5u);

  // Shutdown's drain waits until the link is back and what waits is out.
  cluster_->up();
  auto drained = mq->drain(std::chrono::steady_clock::now() + kWait);
  EXPECT_EQ(drained.sent, 200u);
  EXPECT_EQ(drained.held, 0u);
  EXPECT_FALSE(log_.recordsWithMessage("kafka 已重新连接broker").empty());
  ASSERT_TRUE(publish(*mq, 205));
  EXPECT_EQ(received(206), numbers(0, 205));
  EXPECT_TRUE(waitOk(counts, 206)) << counts.ok();
  EXPECT_EQ(counts.error(), 0u);
}

TEST_F(KafkaOutageTest, AFullBufferWithoutSpoolFailsThePublish) {
  PublishCounts counts("kafka");
  auto mq = connect(3);
  ASSERT_TRUE(mq);
  ASSERT_TRUE(publish(*mq, 0));
  cluster_->down();
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(publish(*mq, i)) << i;
  auto full = publish(*mq, 4);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "Kafka 未连接且离线缓存已满(3条): topic=outage/p1/t1/d1");
  EXPECT_EQ(counts.error(), 1u);

  cluster_->up();
  ASSERT_TRUE(waitLine("kafka 已重新连接broker"));
  ASSERT_TRUE(publish(*mq, 5));
  EXPECT_EQ(received(5), (std::vector<std::string>{"0", "1", "2", "3", "5"}));
  EXPECT_TRUE(waitOk(counts, 5)) << counts.ok();
}

// What waits at clean-up goes to the spool; the next connector sends it
// before anything published after it, without waiting for a publish.
TEST_F(KafkaOutageTest, WhatWaitsAtCleanupIsSentFirstByTheNextConnector) {
  testing::TempDir dir("kafka-spool");
  auto mq = connect(5, dir.path());
  ASSERT_TRUE(mq);
  ASSERT_TRUE(publish(*mq, 0));
  cluster_->down();
  for (int i = 1; i <= 20; ++i) ASSERT_TRUE(publish(*mq, i)) << i;
  connections_.back().cleanup();
  EXPECT_FALSE(log_.recordsWithMessage("磁盘缓存中共20条消息等待下次启动后发送").empty());
  // Destroyed before the next one opens the directory: a directory has
  // one spool at a time.
  connections_.pop_back();
  mq.reset();

  cluster_->up();
  auto next = connect(5, dir.path());
  ASSERT_TRUE(next);
  EXPECT_EQ(received(21), numbers(0, 20));
  ASSERT_TRUE(publish(*next, 21));
  EXPECT_EQ(received(22), numbers(0, 21));
}

}  // namespace
}  // namespace udpdrv::mq
