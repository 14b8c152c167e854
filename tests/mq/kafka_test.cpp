// Rules of the Kafka connector that need no broker.
#include <gtest/gtest.h>

#include "mq/kafka.h"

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

}  // namespace
}  // namespace udpdrv::mq
