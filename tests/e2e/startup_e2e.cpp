// Start-up of the real executable: the listening port, the etcd and
// platform clients, and the exit statuses the process ends with.
#include <signal.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/etcd_server.h"
#include "support/mosquitto.h"
#include "support/service_process.h"

namespace udpdrv {
namespace {

using testing::Child;
using ::testing::HasSubstr;
using ::testing::Not;

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bin = testing::Mosquitto::binary();
    UDPDRV_REQUIRE_BINARY(bin, "mosquitto");
    auto b = testing::Mosquitto::start(*bin);
    ASSERT_TRUE(b) << b.error().message();
    broker_ = std::move(*b);
  }

  // config.yaml with a reachable broker, an unreachable manager and `extra`.
  void writeConfig(const std::string& extra) {
    std::ofstream(dir_.path() / "config.yaml") << fmt::format(
        "serviceId: s1\n"
        "driver:\n  id: d1\n  name: udp\n"
        "mq:\n  type: mqtt\n  mqtt:\n    host: {}\n    port: {}\n"
        "driverGrpc:\n  host: 127.0.0.1\n  port: {}\n  waitTime: 100ms\n"
        "{}",
        broker_->host(), broker_->port(), testing::freeTcpPort(), extra);
  }

  Child run(std::optional<std::string> configPort) {
    std::map<std::string, std::string> env;
    std::vector<std::string> unset = {"CONFIG_PORT"};
    if (configPort) env["CONFIG_PORT"] = *configPort;
    return Child::spawn(UDP_DRIVER_BINARY,
                        {"--config", dir_.path().string(), "--project", "p1", "--groupId", "g1"},
                        dir_.path(), env, unset);
  }

  testing::TempDir dir_{"startup"};
  std::unique_ptr<testing::Mosquitto> broker_;
};

TEST_F(StartupTest, PortAndClientFailuresEndTheProcessWithStatusOne) {
  constexpr const char* kNoEtcd = "etcd:\n  endpoints: []\n  password: etcd-secret\n";
  struct Case {
    std::optional<std::string> configPort;
    std::string extra;
    std::string logged;  // the last line's message
  } cases[] = {
      {"abc", "",
       R"(解析环境变量监听端口 [CONFIG_PORT=abc] 失败, parsing \"abc\": invalid syntax)"},
      {"", "server:\n  port: 8125\n",
       R"(解析环境变量监听端口 [CONFIG_PORT=] 失败, parsing \"\": invalid syntax)"},
      {"0", "", "未找到驱动监听端口配置"},
      {"-1", "server:\n  port: 0\n", "未找到驱动监听端口配置"},
      {std::nullopt, "", "未找到驱动监听端口配置"},
      // A usable port moves on to the etcd client, which has no endpoints.
      {" 9000 ", kNoEtcd, "创建 etcd 客户端失败, config = {"},
      {"-1", std::string("server:\n  port: 8125\n") + kNoEtcd,
       "etcdclient: no available endpoints"},
  };
  for (const auto& c : cases) {
    writeConfig(c.extra);
    Child child = run(c.configPort);
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(child.wait(), 1) << child.stdoutText() << child.stderrText();
    const std::string out = child.stdoutText();
    const std::string label = c.configPort.value_or("unset");
    EXPECT_THAT(out, HasSubstr(c.logged)) << label;
    // The version comes first, even when the port is what fails.
    auto version = out.find("\"msg\":\"版本: v");
    ASSERT_NE(version, std::string::npos) << label;
    EXPECT_LT(version, out.find(c.logged)) << label;
    EXPECT_THAT(out, Not(HasSubstr("etcd-secret"))) << label;
    if (c.configPort) {
      EXPECT_THAT(out, HasSubstr("从环境变量读取到监听端口: " + *c.configPort)) << label;
    }
  }
}

TEST_F(StartupTest, StartsAgainstEtcdAndEndsWithStatusZeroOnSigterm) {
  auto bin = testing::EtcdServer::binary();
  UDPDRV_REQUIRE_BINARY(bin, "etcd");
  auto etcd = testing::EtcdServer::start(*bin);
  ASSERT_TRUE(etcd) << etcd.error().message();
  writeConfig(
      fmt::format("server:\n  port: 8125\netcd:\n  endpoints: [\"{}\"]\n", (*etcd)->endpoint()));
  Child child = run(std::nullopt);
  ASSERT_GT(child.pid, 0);
  // Up and dialling the (absent) manager.
  ASSERT_TRUE(testing::waitUntil([&] {
    return child.stdoutText().find("连接driver") != std::string::npos;
  })) << child.stdoutText()
      << child.stderrText();
  kill(child.pid, SIGTERM);
  EXPECT_EQ(child.wait(), 0) << child.stdoutText();
}

}  // namespace
}  // namespace udpdrv
