// The message-queue settings as the real executable reads them: secrets and
// keys given only in the environment, what start-up says about the RabbitMQ
// exchange, and the start-up failures of a wrong login or an unknown type.
// The processes stop at the etcd client (no endpoints), after the message
// queue is connected, which is all these cases need.
#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/rabbitmq.h"
#include "support/service_process.h"

namespace udpdrv {
namespace {

using testing::Child;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kPassword = "rabbit-secret-pw";

class MqSettingsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto bin = testing::RabbitMQ::binary();
    if (!bin) return;
    auto b = testing::RabbitMQ::start(*bin);
    if (!b) {
      startError_ = b.error().message();
      return;
    }
    broker_ = std::move(*b);
    Result<void> r = broker_->addUser("driver", kPassword, {"/"});
    if (!r) startError_ = r.error().message();
  }
  static void TearDownTestSuite() { broker_.reset(); }

  void SetUp() override {
    auto bin = testing::RabbitMQ::binary();
    UDPDRV_REQUIRE_BINARY(bin, "rabbitmq-server");
    ASSERT_TRUE(broker_ && startError_.empty()) << startError_;
    // Nothing in the file about the password, the exchange or the virtual host.
    std::ofstream(dir_.path() / "config.yaml") << fmt::format(
        "serviceId: s1\n"
        "driver:\n  id: d1\n  name: udp\n"
        "mq:\n  type: rabbit\n  rabbit:\n    host: {}\n    port: {}\n    username: driver\n"
        "server:\n  port: 8125\n"
        "etcd:\n  endpoints: []\n",
        broker_->host(), broker_->port());
  }

  Child run(const std::map<std::string, std::string>& env) {
    return Child::spawn(UDP_DRIVER_BINARY, {"--config", dir_.path().string(), "--project", "p1"},
                        dir_.path(), env, {"CONFIG_PORT"});
  }

  static inline std::unique_ptr<testing::RabbitMQ> broker_;
  static inline std::string startError_;
  testing::TempDir dir_{"mq-settings"};
};

TEST_F(MqSettingsTest, PasswordAndExchangeFromTheEnvironmentAlone) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string logged;  // a line start-up writes about the exchange
  } cases[] = {
      {"no exchange",
       {{"MQ.RABBIT.PASSWORD", kPassword}},
       "RabbitMQ 未配置交换机 mq.rabbit.exchange, 每次发布都将失败: context exchange not found"},
      {"an exchange the broker lacks",
       {{"MQ.RABBIT.PASSWORD", kPassword},
        {"MQ.RABBIT.EXCHANGE", "ex.absent"},
        {"MQ.RABBIT.VHOST", "/"}},
       "RabbitMQ 交换机 'ex.absent' 不存在 (mq.rabbit.exchange)"},
  };
  for (const auto& c : cases) {
    Child child = run(c.env);
    ASSERT_GT(child.pid, 0) << c.name;
    // Connected: start-up goes on to the etcd client, which fails.
    EXPECT_EQ(child.wait(), 1) << c.name << "\n" << child.stdoutText() << child.stderrText();
    const std::string out = child.stdoutText();
    EXPECT_THAT(out, HasSubstr(c.logged)) << c.name;
    EXPECT_THAT(out, HasSubstr("Rabbit:{Host:127.0.0.1")) << c.name;
    EXPECT_THAT(out, HasSubstr("Username:driver Password:******")) << c.name;
    EXPECT_THAT(out + child.stderrText(), Not(HasSubstr(kPassword))) << c.name;
  }
}

TEST_F(MqSettingsTest, StartUpFailuresSayWhatFailed) {
  Child refused = run({{"MQ.RABBIT.PASSWORD", "wrong"}});
  ASSERT_GT(refused.pid, 0);
  EXPECT_EQ(refused.wait(), 2);
  EXPECT_THAT(refused.stderrText(),
              StartsWith(fmt::format("初始化消息队列错误: 创建AMQP客户端错误: login to {}:{}: "
                                     "server connection error 403, message: ACCESS_REFUSED",
                                     broker_->host(), broker_->port())));

  Child unknown = run({{"MQ.TYPE", "RabbitMQ"}});
  ASSERT_GT(unknown.pid, 0);
  EXPECT_EQ(unknown.wait(), 2);
  EXPECT_EQ(unknown.stderrText(),
            "初始化消息队列错误: 未知mq类型\n"
            "mq.type \"RabbitMQ\" 不是已知的类型, 可选: mqtt, rabbit, kafka (不区分大小写)\n");
}

}  // namespace
}  // namespace udpdrv
