// Rules of the Kafka connector that need no broker.
#include <gtest/gtest.h>

#include "mq/kafka.h"
#include "mq/kafka_errors.h"

namespace udpdrv::mq {
namespace {

TEST(KafkaFilter, MatchesTopicAndKeyByRegularExpression) {
  struct Case {
    std::string filter;
    std::string topic;
    bool match;
  };
  std::vector<Case> cases = {
      {"data/+/+/+", "data/p1/t1/d1", true},
      {"data/+/+/+", "data/p1/t1", false},
      {"data/+/+/+", "data/p1/t1/d1/x", false},
      {"data/+", "data/", false},  // + needs at least one character
      {"data/#", "data/", true},
      {"data/#", "data/p1/t1", true},
      {"data/#", "data", false},    // unlike MQTT, the parent level is not matched
      {"+/x", "$sys/x", true},      // no special case for $ topics
      {"da.a/#", "daXa/k", true},   // other characters are regular-expression text
      {"data/(", "data/(", false},  // does not compile: matches nothing
      {"data/p1", "xdata/p1", false},
      {"data/p1", "data/p1x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kafkaFilterMatches(c.filter, c.topic), c.match) << c.filter << " " << c.topic;
  }
}

TEST(KafkaVersion, AcceptsOldFourAndNewThreeNumberForms) {
  struct Case {
    std::string text;
    std::optional<std::array<int, 4>> want;
  };
  std::vector<Case> cases = {
      {"0.10.2.0", std::array{0, 10, 2, 0}},
      {"0.8.2.2", std::array{0, 8, 2, 2}},
      {"2.8.0", std::array{2, 8, 0, 0}},
      {"3.4.1", std::array{3, 4, 1, 0}},
      {"0.10.2", std::nullopt},
      {"2.8.0.0", std::nullopt},
      {"2.8", std::nullopt},
      {"2..0", std::nullopt},
      {"2.8.x", std::nullopt},
      {"", std::nullopt},
      {" 2.8.0", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = parseKafkaVersion(c.text);
    if (c.want) {
      ASSERT_TRUE(v) << c.text;
      EXPECT_EQ(*v, *c.want) << c.text;
    } else {
      EXPECT_FALSE(v) << c.text;
    }
  }
}

// Which delivery errors keep a message to send again: only those that mean
// no broker took it, and our own purges.
TEST(KafkaFailure, OnlyUnreachableClustersAndOurPurgesKeepTheMessage) {
  using kafka::Failure;
  struct Case {
    RdKafka::ErrorCode code;
    Failure want;
  };
  const Case cases[] = {
      {RdKafka::ERR__MSG_TIMED_OUT, Failure::Unreachable},
      {RdKafka::ERR__TIMED_OUT, Failure::Unreachable},
      {RdKafka::ERR__TRANSPORT, Failure::Unreachable},
      {RdKafka::ERR__ALL_BROKERS_DOWN, Failure::Unreachable},
      {RdKafka::ERR__RESOLVE, Failure::Unreachable},
      {RdKafka::ERR_NETWORK_EXCEPTION, Failure::Unreachable},
      {RdKafka::ERR_REQUEST_TIMED_OUT, Failure::Unreachable},
      {RdKafka::ERR_LEADER_NOT_AVAILABLE, Failure::Unreachable},
      {RdKafka::ERR_NOT_LEADER_FOR_PARTITION, Failure::Unreachable},
      {RdKafka::ERR_BROKER_NOT_AVAILABLE, Failure::Unreachable},
      {RdKafka::ERR__PURGE_QUEUE, Failure::Withdrawn},
      {RdKafka::ERR__PURGE_INFLIGHT, Failure::Withdrawn},
      {RdKafka::ERR__DESTROY, Failure::Withdrawn},
      {RdKafka::ERR_MSG_SIZE_TOO_LARGE, Failure::Refused},
      {RdKafka::ERR__UNKNOWN_TOPIC, Failure::Refused},
      {RdKafka::ERR_UNKNOWN_TOPIC_OR_PART, Failure::Refused},
      {RdKafka::ERR_TOPIC_EXCEPTION, Failure::Refused},
      {RdKafka::ERR_TOPIC_AUTHORIZATION_FAILED, Failure::Refused},
      {RdKafka::ERR__AUTHENTICATION, Failure::Refused},
      {RdKafka::ERR__QUEUE_FULL, Failure::Refused},
      {RdKafka::ERR__FATAL, Failure::Refused},
      {RdKafka::ERR_NOT_ENOUGH_REPLICAS, Failure::Refused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kafka::classify(c.code), c.want) << RdKafka::err2str(c.code);
  }
}

}  // namespace
}  // namespace udpdrv::mq
