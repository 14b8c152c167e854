#include "mq/mq.h"

#include <gtest/gtest.h>

namespace udpdrv::mq {
namespace {

using Parts = std::vector<std::string>;

TEST(SplitTopic, FollowsTheSplitCount) {
  struct Case {
    std::string topic;
    int n;
    Parts want;
  };
  const Case cases[] = {
      {"data/p1/t1/d1", 4, {"data", "p1", "t1", "d1"}},
      {"data/p1/t1/d1", 2, {"data", "p1/t1/d1"}},
      {"data/p1/t1/d1", 1, {"data/p1/t1/d1"}},
      {"data/p1/t1/d1", 0, {}},
      {"data/p1/t1/d1", -1, {"data", "p1", "t1", "d1"}},
      {"data/p1/t1/d1", 9, {"data", "p1", "t1", "d1"}},
      {"data//t1", -1, {"data", "", "t1"}},
      {"/a/", -1, {"", "a", ""}},
      {"", 3, {""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitTopic(c.topic, c.n), c.want) << c.topic << " n=" << c.n;
  }
}

TEST(JoinTopic, KeepsEmptyParts) {
  EXPECT_EQ(joinTopic({"data", "p1", "t1", "d1"}, "/"), "data/p1/t1/d1");
  EXPECT_EQ(joinTopic({"data", "", "t1"}, "/"), "data//t1");
  EXPECT_EQ(joinTopic({"data", "p1"}, "."), "data.p1");
  EXPECT_EQ(joinTopic({}, "/"), "");
}

TEST(FilterMatches, MqttWildcards) {
  struct Case {
    std::string filter, topic;
    bool want;
  };
  const Case cases[] = {
      {"data/+/+/+", "data/p1/t1/d1", true},
      {"data/+/+/+", "data/p1/t1", false},
      {"data/+/+/+", "data/p1/t1/d1/x", false},
      {"data/+/t1", "data//t1", true},
      {"data/#", "data/p1/t1", true},
      {"data/#", "data", true},
      {"data/#", "database", false},
      {"#", "a/b", true},
      {"#", "$SYS/broker", false},
      {"+/broker", "$SYS/broker", false},
      {"$SYS/#", "$SYS/broker", true},
      {"a/b", "a/b", true},
      {"a/b", "a", false},
      {"a", "a/b", false},
      {"a/+", "a/", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filterMatches(c.filter, c.topic), c.want) << c.filter << " vs " << c.topic;
  }
}

TEST(MQTTConfig, DNSIsATcpAddress) {
  MQTTConfig c;
  c.Host = "mqtt";
  c.Port = 1883;
  EXPECT_EQ(c.DNS(), "tcp://mqtt:1883");
}

// Types without a connector in this build fail before any network is touched.
TEST(NewMQ, UnknownTypesFail) {
  for (std::string type : {"amqp", "", "mqtt5", "rabbitmq"}) {
    Config c;
    c.Type = type;
    auto r = NewMQ(c);
    ASSERT_FALSE(r) << type;
    EXPECT_EQ(r.error().message(), "未知mq类型") << type;
    EXPECT_EQ(unknownTypeDetail(type),
              "mq.type \"" + type + "\" 不是已知的类型, 可选: mqtt, rabbit, kafka (不区分大小写)");
  }
  for (std::string type : {"mqtt", "RaBbIt", "KAFKA"})
    EXPECT_EQ(unknownTypeDetail(type), "") << type;
}

}  // namespace
}  // namespace udpdrv::mq
