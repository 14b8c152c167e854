#include "mq/rabbit.h"

#include <gtest/gtest.h>

namespace udpdrv::mq {
namespace {

TEST(RabbitMQConfigDNS, EscapesCredentialsAndVirtualHost) {
  struct Case {
    RabbitMQConfig settings;
    std::string want;
  };
  const Case cases[] = {
      {{"rabbit", 5672, "admin", "secret", "", "", ""}, "amqp://admin:secret@rabbit:5672/"},
      {{"h", 1, "u@s:e/r", "p@ss:w/rd %", "v/h", "", ""},
       "amqp://u%40s%3Ae%2Fr:p%40ss%3Aw%2Frd%20%25@h:1/v%2Fh"},
      {{"h", 1, "a-b_c.d~e", "中", "/", "", ""}, "amqp://a-b_c.d~e:%E4%B8%AD@h:1/%2F"},
      {{"::1", 5672, "u", "p", "", "", ""}, "amqp://u:p@[::1]:5672/"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.settings.DNS(), c.want);
}

TEST(RabbitContext, NamesExchangeAndQueue) {
  Context ctx = withQueue(withExchange(Context(), "ex"), "q");
  ASSERT_NE(ctx.value(kExchangeKey), nullptr);
  EXPECT_EQ(*ctx.value(kExchangeKey), "ex");
  EXPECT_EQ(*ctx.value(kQueueKey), "q");
  EXPECT_EQ(Context().value(kExchangeKey), nullptr);
}

}  // namespace
}  // namespace udpdrv::mq
