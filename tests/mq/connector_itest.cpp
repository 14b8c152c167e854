// What every connector does alike, run against each connector's real broker
// over loopback: mosquitto, a RabbitMQ node and librdkafka's mock cluster.
// A connector's own behaviour is tested in its own file.
#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "broker_fixtures.h"
#include "mq/mq.h"
#include "mq/rabbit.h"
#include "support/mosquitto.h"

namespace udpdrv::mq {
namespace {

using itest::Inbox;

// Each connector as the cases below need it: how its broker is started and
// its settings made, and where the connectors legitimately differ.
//
//   kSeparator        joins topic parts in the broker's topics
//   kOneLevel         the filter wildcard for one level ("#" is the rest for all)
//   kConsumersShare   consumers of one connector share the messages of a
//                     topic (Kafka: members of one group), so a consumer
//                     that is to see everything needs a connector of its own
//   kUnSubscriptionWaitsForHandlers
//                     once UnSubscription returns, its handler is not called
//                     again, not even for messages received before
//   kClosedPublish/ConsumeError
//                     what Publish (to closed/x) and Consume give after clean-up

// mosquitto, one for the suite.
struct Mqtt {
  static constexpr const char* kName = "Mqtt";
  static constexpr std::string_view kType = "mqtt";
  static constexpr char kSeparator = '/';
  static constexpr const char* kOneLevel = "+";
  static constexpr bool kConsumersShare = false;
  static constexpr bool kUnSubscriptionWaitsForHandlers = false;
  static constexpr const char* kClosedPublishError = "MQTT 连接已关闭: topic=closed/x";
  static constexpr const char* kClosedConsumeError = "MQTT 未连接";

  static void start() {
    auto bin = testing::Mosquitto::binary();
    if (!bin) return;
    auto b = testing::Mosquitto::start(*bin);
    if (!b) {
      startError_ = b.error().message();
      return;
    }
    broker_ = std::move(*b);
  }
  static void stop() {
    broker_.reset();
    startError_.clear();
  }
  static void require() {
    auto bin = testing::Mosquitto::binary();
    UDPDRV_REQUIRE_BINARY(bin, "mosquitto");
    ASSERT_TRUE(broker_) << startError_;
  }
  static Config config(const std::string& /*group*/) {
    Config c;
    c.Type = kType;
    c.MQTT = itest::mqttSettings(*broker_);
    return c;
  }
  static Context consumeContext(const std::string& /*name*/) { return Context(); }
  static Context publishContext() { return Context(); }

 private:
  static inline std::unique_ptr<testing::Mosquitto> broker_;
  static inline std::string startError_;
};

// A RabbitMQ node for the suite. Everything goes through one topic
// exchange; each consumer has a queue of its own, named after it.
struct Rabbit {
  static constexpr const char* kName = "Rabbit";
  static constexpr std::string_view kType = "rabbit";
  static constexpr char kSeparator = '.';
  static constexpr const char* kOneLevel = "*";
  static constexpr bool kConsumersShare = false;
  static constexpr bool kUnSubscriptionWaitsForHandlers = false;
  static constexpr const char* kClosedPublishError = "RabbitMQ 连接已关闭";
  static constexpr const char* kClosedConsumeError = "RabbitMQ 连接已关闭";

  static void start() { itest::RabbitNode::start(); }
  static void stop() { itest::RabbitNode::stop(); }
  static void require() { itest::RabbitNode::require(); }
  static Config config(const std::string& /*group*/) {
    Config c;
    c.Type = kType;
    c.Rabbit = itest::RabbitNode::settings();
    return c;
  }
  static Context consumeContext(const std::string& name) {
    return withQueue(publishContext(), "q.shared." + name);
  }
  static Context publishContext() { return withExchange(Context(), "ex.shared"); }
};

// A mock cluster for the suite, with a topic per case.
struct Kafka {
  static constexpr const char* kName = "Kafka";
  static constexpr std::string_view kType = "kafka";
  static constexpr char kSeparator = '/';
  static constexpr const char* kOneLevel = "+";
  static constexpr bool kConsumersShare = true;
  static constexpr bool kUnSubscriptionWaitsForHandlers = true;
  static constexpr const char* kClosedPublishError = "客户端为空";
  static constexpr const char* kClosedConsumeError = "客户端为空";

  static void start() {
    itest::KafkaCluster::start(
        {{"case", 3}, {"empty", 3}, {"split", 3}, {"unsub", 3}, {"closed", 3}});
  }
  static void stop() { itest::KafkaCluster::stop(); }
  static void require() { itest::KafkaCluster::require(); }
  static Config config(const std::string& group) {
    Config c;
    c.Type = kType;
    c.Kafka = itest::KafkaCluster::settings("", group);
    return c;
  }
  static Context consumeContext(const std::string& /*name*/) { return Context(); }
  static Context publishContext() { return Context(); }
};

struct ConnectorName {
  template <class C>
  static std::string GetName(int) {
    return C::kName;
  }
};

// The payload that primes consumers; the cases leave it out of what they check.
const std::string kPrimer = "primer";

std::string payloadsOf(const std::vector<itest::Received>& items) {
  std::vector<std::string> payloads;
  for (const auto& r : items) payloads.push_back(r.payload);
  return joinTopic(payloads, ", ");
}

template <class C>
class ConnectorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { C::start(); }
  static void TearDownTestSuite() { C::stop(); }
  void SetUp() override { C::require(); }
  void TearDown() override {
    for (auto& c : connections_) c.cleanup();
  }

  // A connection made by NewMQ with `type` and the connector's settings
  // (a Kafka group of its own), closed at the end of the test.
  Result<Connection> open(std::string_view type = C::kType) {
    Config config = C::config(
        fmt::format("g-{}-{}", ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                    connections_.size()));
    config.Type = type;
    auto c = NewMQ(config);
    if (c) connections_.push_back(*c);
    return c;
  }
  std::shared_ptr<MQ> connect(std::string_view type = C::kType) {
    auto c = open(type);
    EXPECT_TRUE(c) << type << ": " << (c ? "" : c.error().message());
    return c ? c->mq : nullptr;
  }
  // The connector the test publishes with.
  std::shared_ptr<MQ> publisher() {
    if (!publisher_) publisher_ = connect();
    return publisher_;
  }
  // Where one more consumer subscribes that is to see every message of its
  // filter.
  std::shared_ptr<MQ> subscriber() { return C::kConsumersShare ? connect() : publisher(); }

  Result<void> consume(const std::shared_ptr<MQ>& mq, const std::string& name,
                       const std::vector<std::string>& parts, int splitCount, Inbox& inbox) {
    if (!mq) return fail(Error("not connected"));
    return mq->Consume(C::consumeContext(name), parts, splitCount, inbox.handler());
  }
  Result<void> publish(const std::vector<std::string>& parts, const std::string& payload) {
    return publisher()->Publish(C::publishContext(), parts, payload);
  }
  bool prime(const std::vector<std::string>& parts, std::initializer_list<Inbox*> inboxes) {
    return itest::primeUntilReceived(*publisher(), C::publishContext(), parts, kPrimer, inboxes);
  }

  // A topic or part written with "/" between levels, in the broker's own form.
  static std::string local(std::string text) {
    std::ranges::replace(text, '/', C::kSeparator);
    return text;
  }
  static std::vector<std::string> local(std::vector<std::string> parts) {
    for (auto& p : parts) p = local(p);
    return parts;
  }

  std::vector<Connection> connections_;
  std::shared_ptr<MQ> publisher_;
};

using Connectors = ::testing::Types<Mqtt, Rabbit, Kafka>;
TYPED_TEST_SUITE(ConnectorTest, Connectors, ConnectorName);

// "mqtt", "MQTT", "Mqtt" and "MqTt" (and so on): the type in any case.
std::vector<std::string> spellings(std::string_view type) {
  std::string lower(type);
  std::string upper(type);
  std::string capital(type);
  std::string mixed(type);
  for (size_t i = 0; i < type.size(); ++i) {
    auto c = static_cast<unsigned char>(type[i]);
    lower[i] = static_cast<char>(std::tolower(c));
    upper[i] = static_cast<char>(std::toupper(c));
    capital[i] = i == 0 ? upper[i] : lower[i];
    mixed[i] = i % 2 == 0 ? upper[i] : lower[i];
  }
  return {lower, upper, capital, mixed};
}

TYPED_TEST(ConnectorTest, NewMQMatchesTheTypeWithoutRegardToCase) {
  Inbox inbox;
  ASSERT_TRUE(this->consume(this->subscriber(), "case", {"case", "#"}, -1, inbox));
  ASSERT_TRUE(this->prime({"case", "p"}, {&inbox}));
  for (const auto& type : spellings(TypeParam::kType)) {
    SCOPED_TRACE(type);
    auto mq = this->connect(type);
    ASSERT_TRUE(mq);
    ASSERT_TRUE(mq->Publish(TypeParam::publishContext(), {"case", type}, type));
    EXPECT_TRUE(inbox.waitPayload(type));
  }
  // A type no connector has, with this connector's settings all there.
  Config unknown = TypeParam::config("g");
  unknown.Type = "amqp";
  auto r = NewMQ(unknown);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "未知mq类型");
}

TYPED_TEST(ConnectorTest, ConsumersSplitTheTopicByTheirCount) {
  // Parts as "/"-separated text; the broker's separator replaces it.
  struct Case {
    int splitCount;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {4, {"split", "p1", "t1", "d1"}},
      {2, {"split", "p1/t1/d1"}},
      {0, {}},
      {-1, {"split", "p1", "t1", "d1"}},
  };
  const std::string one = TypeParam::kOneLevel;
  const std::vector<std::string> filter = {"split", one, one, one};
  std::vector<std::unique_ptr<Inbox>> inboxes;
  for (const auto& c : cases) {
    auto& inbox = *inboxes.emplace_back(std::make_unique<Inbox>());
    auto r = this->consume(this->subscriber(), fmt::format("split{}", c.splitCount), filter,
                           c.splitCount, inbox);
    ASSERT_TRUE(r) << "split " << c.splitCount << ": " << r.error().message();
  }
  ASSERT_TRUE(this->prime({"split", "w", "w", "w"}, {inboxes[0].get(), inboxes[1].get(),
                                                     inboxes[2].get(), inboxes[3].get()}));
  // One level short of the filter: nobody gets it.
  ASSERT_TRUE(this->publish({"split", "p1", "t1"}, "skipped"));
  const std::string payload = R"({"id":"d1"})";
  ASSERT_TRUE(this->publish({"split", "p1", "t1", "d1"}, payload));

  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(fmt::format("split {}", cases[i].splitCount));
    ASSERT_TRUE(inboxes[i]->waitPayload(payload));
    auto got = inboxes[i]->itemsExcept(kPrimer);
    ASSERT_EQ(got.size(), 1u) << "received: " << payloadsOf(got);
    EXPECT_EQ(got[0].topic, this->local("split/p1/t1/d1"));
    EXPECT_EQ(got[0].parts, this->local(cases[i].want));
    EXPECT_EQ(got[0].payload, payload);
  }
}

TYPED_TEST(ConnectorTest, EmptyTopicPartsAreKept) {
  // Topics and parts as "/"-separated text; the broker's separator replaces it.
  struct Case {
    std::vector<std::string> published;
    std::string topic;
    std::vector<std::string> everyLevel;  // split count -1
    std::vector<std::string> two;         // split count 2
  };
  const Case cases[] = {
      {{"empty", "", "t1"}, "empty//t1", {"empty", "", "t1"}, {"empty", "/t1"}},
      // An empty last part (for Kafka an empty key).
      {{"empty", ""}, "empty/", {"empty", ""}, {"empty", ""}},
  };
  Inbox everyLevel;
  Inbox two;
  ASSERT_TRUE(this->consume(this->subscriber(), "empty.all", {"empty", "#"}, -1, everyLevel));
  ASSERT_TRUE(this->consume(this->subscriber(), "empty.two", {"empty", "#"}, 2, two));
  ASSERT_TRUE(this->prime({"empty", "p"}, {&everyLevel, &two}));
  // Each message carries its topic as the payload.
  for (const auto& c : cases) ASSERT_TRUE(this->publish(c.published, c.topic)) << c.topic;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    for (auto [inbox, want] : {std::pair{&everyLevel, c.everyLevel}, std::pair{&two, c.two}}) {
      ASSERT_TRUE(inbox->waitPayload(c.topic));
      for (const auto& got : inbox->items()) {
        if (got.payload != c.topic) continue;
        EXPECT_EQ(got.topic, this->local(c.topic));
        EXPECT_EQ(got.parts, this->local(want));
      }
    }
  }
}

// One consumer is stopped, another one whose filter matches the same
// messages goes on (on the same connector where consumers do not share
// messages).
TYPED_TEST(ConnectorTest, UnSubscriptionStopsDeliveryToThatFilterOnly) {
  const std::string one = TypeParam::kOneLevel;
  auto stoppedOn = this->subscriber();
  auto stayingOn = this->subscriber();
  Inbox stopped;
  Inbox staying;
  ASSERT_TRUE(this->consume(stoppedOn, "unsub.stopped", {"unsub", "#"}, -1, stopped));
  ASSERT_TRUE(this->consume(stayingOn, "unsub.staying", {"unsub", one, one}, -1, staying));
  ASSERT_TRUE(itest::primeUntilReceived(*this->publisher(), TypeParam::publishContext(),
                                        {"unsub", "a", "1"}, "before", {&stopped, &staying}));

  ASSERT_TRUE(stoppedOn->UnSubscription(Context(), {"unsub", "#"}));
  if (TypeParam::kUnSubscriptionWaitsForHandlers) stopped.close();
  ASSERT_TRUE(this->publish({"unsub", "a", "2"}, "after"));
  ASSERT_TRUE(staying.waitPayload("after"));
  EXPECT_TRUE(stopped.itemsExcept("before").empty());
  // A filter nobody subscribed to: nothing to stop.
  EXPECT_TRUE(stoppedOn->UnSubscription(Context(), {"unsub", "never"}));
}

TYPED_TEST(ConnectorTest, CallsAfterCleanupFail) {
  auto conn = this->open();
  ASSERT_TRUE(conn) << conn.error().message();
  MQ& mq = *conn->mq;
  Inbox inbox;
  ASSERT_TRUE(
      mq.Consume(TypeParam::consumeContext("closed"), {"closed", "#"}, -1, inbox.handler()));
  ASSERT_TRUE(itest::primeUntilReceived(mq, TypeParam::publishContext(), {"closed", "open"}, "open",
                                        {&inbox}));

  conn->cleanup();
  conn->cleanup();  // runs once
  auto published = mq.Publish(TypeParam::publishContext(), {"closed", "x"}, "x");
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().message(), TypeParam::kClosedPublishError);
  Inbox unused;
  auto consumed =
      mq.Consume(TypeParam::consumeContext("closed.after"), {"closed", "#"}, -1, unused.handler());
  ASSERT_FALSE(consumed);
  EXPECT_EQ(consumed.error().message(), TypeParam::kClosedConsumeError);
}

}  // namespace
}  // namespace udpdrv::mq
