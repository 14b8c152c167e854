#include "framework/config.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/service_process.h"

namespace udpdrv {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One load of the configuration with a file, an environment and flags of
// the test's own; the process environment is never consulted.
class ConfigTest : public ::testing::Test {
 protected:
  void writeFile(const std::string& text, const std::string& name = "config.yaml") {
    std::ofstream(dir_.path() / name) << text;
  }

  // Loads with `args` after "--config <temp dir>".
  std::expected<void, InitFailure> load(std::vector<std::string> args = {}) {
    InitInput in;
    in.args = {"--config", dir_.path().string()};
    in.args.insert(in.args.end(), args.begin(), args.end());
    in.env = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    in.envNames = [this] {
      std::vector<std::string> names;
      for (const auto& [name, value] : env_) names.push_back(name);
      return names;
    };
    settings_ = Settings();
    cfg_ = Config();
    return LoadConfig(in, settings_, cfg_);
  }

  testing::TempDir dir_{"config-test"};
  std::map<std::string, std::string> env_;
  Settings settings_;
  Config cfg_;
};

TEST_F(ConfigTest, NoFileIsFatalEvenWithEveryValueGiven) {
  env_ = {{"DRIVER.ID", "d1"}, {"DRIVER.NAME", "n1"}, {"MQ.MQTT.PASSWORD", "pw"}};
  auto r = load({"--serviceId", "s1", "--project", "p1", "--groupId", "g1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().exitCode, 2);
  EXPECT_THAT(r.error().output,
              StartsWith("读取配置错误: Config File \"config\" Not Found in \"["));
  EXPECT_THAT(r.error().output, HasSubstr(dir_.path().string()));
}

TEST_F(ConfigTest, EmptyFileGivesEveryDefault) {
  writeFile("");
  ASSERT_TRUE(load());
  EXPECT_EQ(cfg_.Project, "default");
  EXPECT_EQ(cfg_.ServiceID, "");
  EXPECT_EQ(cfg_.GroupID.load(), "");
  EXPECT_EQ(cfg_.Driver.ID, "");
  EXPECT_EQ(cfg_.Log.Level, 4u);
  EXPECT_EQ(cfg_.Log.Format, "json");
  EXPECT_EQ(cfg_.Log.Output, "stdout");
  EXPECT_EQ(cfg_.MQ.Type, "mqtt");
  EXPECT_EQ(cfg_.MQ.Timeout, 60s);
  EXPECT_EQ(cfg_.MQ.MQTT.Host, "mqtt");
  EXPECT_EQ(cfg_.MQ.MQTT.Port, 1883);
  EXPECT_EQ(cfg_.MQ.MQTT.Username, "admin");
  EXPECT_EQ(cfg_.MQ.MQTT.Password, "");
  EXPECT_EQ(cfg_.MQ.MQTT.KeepAlive, 60u);
  EXPECT_EQ(cfg_.MQ.MQTT.ConnectTimeout, 20u);
  EXPECT_EQ(cfg_.MQ.MQTT.ProtocolVersion, 4u);
  EXPECT_EQ(cfg_.MQ.MQTT.OfflineBuffer, 10000u);
  EXPECT_EQ(cfg_.MQ.offlineBuffer(), 10000u);
  EXPECT_EQ(cfg_.MQ.Spool.Dir, "");
  EXPECT_EQ(cfg_.MQ.Spool.MaxBytes, 1ull << 30);
  EXPECT_EQ(cfg_.MQ.Spool.Sync, 100ms);
  EXPECT_EQ(cfg_.MQ.Rabbit.Host, "rabbit");
  EXPECT_EQ(cfg_.MQ.Rabbit.Port, 5672);
  EXPECT_EQ(cfg_.MQ.Rabbit.Username, "admin");
  EXPECT_EQ(cfg_.MQ.Kafka.Brokers, std::vector<std::string>{"kafka:9092"});
  EXPECT_FALSE(cfg_.MQ.Kafka.Partition);
  EXPECT_FALSE(cfg_.MQ.Kafka.AutoCommit);
  EXPECT_EQ(cfg_.DriverGrpc.Host, "driver");
  EXPECT_EQ(cfg_.DriverGrpc.Port, 9224);
  EXPECT_EQ(cfg_.DriverGrpc.Health.RequestTime, 10s);
  EXPECT_EQ(cfg_.DriverGrpc.Health.Retry, 3);
  EXPECT_EQ(cfg_.DriverGrpc.WaitTime, 5s);
  EXPECT_EQ(cfg_.DriverGrpc.Timeout, 600s);
  EXPECT_EQ(cfg_.DriverGrpc.Limit, 100);
  EXPECT_FALSE(cfg_.Pprof.Enable);
}

TEST_F(ConfigTest, ServiceIdFromTheEnvironmentAlone) {
  writeFile("project: p1\n");
  env_ = {{"SERVICEID", "s-env"}};
  ASSERT_TRUE(load());
  EXPECT_EQ(cfg_.ServiceID, "s-env");
}

// Every key reaches the environment, also those without a default, flag or
// file entry: secrets are given there, with no line in the file; the
// start-up line still masks them.
TEST_F(ConfigTest, EnvironmentReachesKeysWithoutDefault) {
  writeFile("driver:\n  name: n-file\n");
  env_ = {{"DRIVER.ID", "d-env"},
          {"DRIVER.NAME", "n-env"},
          {"MQ.MQTT.PASSWORD", "mqtt-secret"},
          {"MQ.RABBIT.PASSWORD", "rabbit-secret"},
          {"MQ.RABBIT.EXCHANGE", "ex-env"},
          {"MQ.RABBIT.VHOST", "v-env"},
          {"MQ.RABBIT.QUEUE", "q-env"},
          {"MQ.KAFKA.PARTITION", "3"},
          {"LOG.OUTPUTFILE", "/tmp/x.log"},
          {"PPROF.PORT", "6061"},
          // Not keys: no dot, lower case, an empty part, an empty value.
          {"PATH", "/bin"},
          {"mq.rabbit.username", "lower"},
          {"MQ..HOST", "x"},
          {"MQ.RABBIT.HOST", ""}};
  ASSERT_TRUE(load());
  EXPECT_EQ(cfg_.Driver.ID, "d-env");
  EXPECT_EQ(cfg_.Driver.Name, "n-env");
  EXPECT_EQ(cfg_.MQ.MQTT.Password, "mqtt-secret");
  EXPECT_EQ(cfg_.MQ.Rabbit.Password, "rabbit-secret");
  EXPECT_EQ(cfg_.MQ.Rabbit.Exchange, "ex-env");
  EXPECT_EQ(cfg_.MQ.Rabbit.VHost, "v-env");
  EXPECT_EQ(cfg_.MQ.Rabbit.Queue, "q-env");
  EXPECT_EQ(cfg_.MQ.Kafka.Partition, 3);
  EXPECT_EQ(cfg_.Log.OutputFile, "/tmp/x.log");
  EXPECT_EQ(cfg_.Pprof.Port, "6061");
  EXPECT_EQ(cfg_.MQ.Rabbit.Username, "admin");
  EXPECT_EQ(cfg_.MQ.Rabbit.Host, "rabbit");
  const json::Json all = settings_.allSettings();
  EXPECT_FALSE(all.contains("path"));
  EXPECT_FALSE(all.at("mq").contains(""));

  const std::string line = DescribeConfig(cfg_);
  EXPECT_THAT(line, HasSubstr("Password:******"));
  EXPECT_THAT(line, ::testing::Not(HasSubstr("secret")));

  // A flag still wins over the environment.
  env_ = {{"SERVICEID", "s-env"}};
  ASSERT_TRUE(load({"--serviceId", "s-flag"}));
  EXPECT_EQ(cfg_.ServiceID, "s-flag");
}

TEST_F(ConfigTest, PrecedenceFlagEnvironmentFileDefault) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::map<std::string, std::string> env;
    std::string file;
    std::string wantService, wantProject;
    int wantPort;
  };
  const Case cases[] = {
      {"defaults", {}, {}, "", "", "default", 1883},
      {"file over default",
       {},
       {},
       "serviceId: s-file\nproject: p-file\nmq:\n  mqtt:\n    port: 1884\n",
       "s-file",
       "p-file",
       1884},
      {"environment over file",
       {},
       {{"SERVICEID", "s-env"}, {"PROJECT", "p-env"}, {"MQ.MQTT.PORT", "1885"}},
       "serviceId: s-file\nproject: p-file\nmq:\n  mqtt:\n    port: 1884\n",
       "s-env",
       "p-env",
       1885},
      {"flag over environment",
       {"--serviceId=s-flag", "--project", "p-flag"},
       {{"SERVICEID", "s-env"}, {"PROJECT", "p-env"}},
       "serviceId: s-file\nproject: p-file\n",
       "s-flag",
       "p-flag",
       1883},
      {"an empty environment variable counts as unset",
       {},
       {{"SERVICEID", ""}},
       "serviceId: s-file\n",
       "s-file",
       "default",
       1883},
      {"a flag given empty still wins", {"--project="}, {}, "project: p-file\n", "", "", 1883},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_ = c.env;
    writeFile(c.file);
    auto r = load(c.flags);
    ASSERT_TRUE(r) << r.error().output;
    EXPECT_EQ(cfg_.ServiceID, c.wantService);
    EXPECT_EQ(cfg_.Project, c.wantProject);
    EXPECT_EQ(cfg_.MQ.MQTT.Port, c.wantPort);
  }
}

// The directory is the flag's alone; CONFIG in the environment does not move it.
TEST_F(ConfigTest, ConfigDirectoryComesOnlyFromTheFlag) {
  writeFile("serviceId: from-flag-dir\n");
  env_ = {{"CONFIG", "/nonexistent"}};
  ASSERT_TRUE(load());
  EXPECT_EQ(cfg_.ServiceID, "from-flag-dir");
}

TEST_F(ConfigTest, FileNamesAreReadAsYaml) {
  for (std::string name : {"config.yaml", "config.yml", "config"}) {
    testing::TempDir dir("config-name");
    std::ofstream(dir.path() / name) << "serviceId: s-" << name << "\n";
    InitInput in;
    in.args = {"--config", dir.path().string()};
    in.env = [](const std::string&) { return std::nullopt; };
    Settings s;
    Config c;
    auto r = LoadConfig(in, s, c);
    ASSERT_TRUE(r) << name << ": " << r.error().output;
    EXPECT_EQ(c.ServiceID, "s-" + name);
  }
}

TEST_F(ConfigTest, KeysIgnoreCaseAndTextsKeepTheirForm) {
  writeFile(
      "SERVICEID: s1\n"
      "DriverGRPC:\n  PORT: '9000'\n  Health: {requestTime: 1m30s, RETRY: 5}\n"
      "mq:\n  timeout: 1.5s\n"
      "  kafka:\n    version: 2.10\n    brokers: [a:1, b:2]\n    partition: 3\n"
      "    autoCommit: false\n"
      "  mqtt: {password: 0123}\n"
      "log:\n  syslog: {serviceName: from-file}\n"
      "pprof: {enable: true, port: 6060}\n");
  ASSERT_TRUE(load());
  EXPECT_EQ(cfg_.ServiceID, "s1");
  EXPECT_EQ(cfg_.DriverGrpc.Port, 9000);
  EXPECT_EQ(cfg_.DriverGrpc.Health.RequestTime, 90s);
  EXPECT_EQ(cfg_.DriverGrpc.Health.Retry, 5);
  EXPECT_EQ(cfg_.MQ.Timeout, 1500ms);
  EXPECT_EQ(cfg_.MQ.Kafka.Version, "2.10");
  EXPECT_EQ(cfg_.MQ.Kafka.Brokers, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(cfg_.MQ.Kafka.Partition, 3);
  EXPECT_EQ(cfg_.MQ.Kafka.AutoCommit, false);
  EXPECT_EQ(cfg_.MQ.MQTT.Password, "0123");
  EXPECT_EQ(cfg_.Log.Syslog.ServiceName, "from-file");
  EXPECT_TRUE(cfg_.Pprof.Enable);
  EXPECT_EQ(cfg_.Pprof.Port, "6060");
}

TEST_F(ConfigTest, EnvironmentTextsAreConvertedToTheKeysType) {
  writeFile("");
  env_ = {{"MQ.KAFKA.BROKERS", "x:1,y:2"},
          {"MQ.TIMEOUT", "2m"},
          {"PPROF.ENABLE", "true"},
          {"LOG.LEVEL", "5"}};
  ASSERT_TRUE(load());
  EXPECT_EQ(cfg_.MQ.Kafka.Brokers, (std::vector<std::string>{"x:1", "y:2"}));
  EXPECT_EQ(cfg_.MQ.Timeout, 120s);
  EXPECT_TRUE(cfg_.Pprof.Enable);
  EXPECT_EQ(cfg_.Log.Level, 5u);
}

// Three keys whose values nest 100 levels each, the second holding the
// first by alias and the third the second: 300 levels from a text 100 deep.
std::string aliasChain() {
  std::string out;
  const char* names[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) {
    out += fmt::format("{}: &{} {}{}{}\n", names[i], names[i], std::string(100, '['),
                       i == 0 ? std::string("1") : fmt::format("*{}", names[i - 1]),
                       std::string(100, ']'));
  }
  return out;
}

TEST_F(ConfigTest, BadFilesAndValuesEndTheProcess) {
  struct Case {
    std::string file;
    std::map<std::string, std::string> env;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"serviceId: [unclosed\n", {}, "读取配置错误: While parsing config: yaml: "},
      {"- just\n- a list\n", {}, "读取配置错误: While parsing config: "},
      {"mq:\n  mqtt:\n    port: abc\n", {}, "配置解析错误: 'mq.mqtt.port' expected type 'int32'"},
      {"", {{"DRIVERGRPC.PORT", "99999999999"}}, "配置解析错误: 'driverGrpc.port'"},
      {"mq:\n  timeout: 60\n", {}, "配置解析错误: 'mq.timeout' time: missing unit in duration"},
      {"mq:\n  mqtt:\n    keepAlive: -1\n", {}, "配置解析错误: 'mq.mqtt.keepAlive'"},
      {"pprof:\n  enable: yes\n", {}, "配置解析错误: 'pprof.enable' expected type 'bool'"},
      {"driver: [a, b]\n", {}, "配置解析错误: 'driver' expected type 'map'"},
      {"mq:\n  spool:\n    sync: -1s\n", {}, "配置解析错误: 'mq.spool.sync' must not be negative"},
      {"mq:\n  spool:\n    maxBytes: 0\n", {}, "配置解析错误: 'mq.spool.maxBytes' must be above 0"},
      {"", {{"MQ.OFFLINEBUFFER", "-5"}}, "配置解析错误: 'mq.offlineBuffer'"},
      {"mq:\n  mqtt:\n    qos: 2\n", {}, "配置解析错误: 'mq.mqtt.qos' must be 0 or 1, got 2"},
      {"mq:\n  mqtt:\n    qos: 0x80\n", {}, "配置解析错误: 'mq.mqtt.qos' must be 0 or 1, got 128"},
      {"", {{"MQ.MQTT.QOS", "-1"}}, "配置解析错误: 'mq.mqtt.qos' must be 0 or 1, got -1"},
      {"mq:\n  mqtt:\n    qos: once\n",
       {},
       "配置解析错误: 'mq.mqtt.qos' expected type 'int32', got string \"once\""},
      // Nesting past json::kMaxDepth: written out, through an alias that
      // holds itself, or through aliases that each nest a little.
      {"x: " + std::string(256, '[') + std::string(256, ']') + "\n",
       {},
       "读取配置错误: While parsing config: yaml: line 1: exceeded max depth of 256"},
      {"x: &self [*self]\n",
       {},
       "读取配置错误: While parsing config: yaml: line 1: exceeded max depth of 256"},
      {aliasChain(),
       {},
       "读取配置错误: While parsing config: yaml: line 1: exceeded max depth of 256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.substr(0, 80));
    writeFile(c.file);
    env_ = c.env;
    auto r = load();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().exitCode, 2);
    EXPECT_THAT(r.error().output, StartsWith(c.wantPrefix));
  }
}

// A file as deep as a JSON text may be is read, aliases included.
TEST_F(ConfigTest, NestingUpToTheLimitIsRead) {
  auto depthOf = [](const json::Json& root) {
    size_t deepest = 0;
    std::vector<std::pair<const json::Json*, size_t>> todo{{&root, 0}};
    while (!todo.empty()) {
      auto [v, depth] = todo.back();
      todo.pop_back();
      if (!v->is_array() && !v->is_object()) continue;
      deepest = std::max(deepest, depth + 1);
      for (const auto& e : *v) todo.emplace_back(&e, depth + 1);
    }
    return deepest;
  };
  // The file's own mapping is the first level.
  const std::string half = std::string(127, '[') + "1" + std::string(127, ']');
  const struct {
    std::string file;
    size_t depthOfX;
  } cases[] = {
      {"x: " + std::string(255, '[') + std::string(255, ']') + "\n", 255},
      {"a: &a " + half + "\nx: [*a, *a]\n", 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.substr(0, 80));
    writeFile("serviceId: s1\ndriver:\n  id: d1\n  name: udp\n" + c.file);
    auto r = load();
    ASSERT_TRUE(r) << r.error().output;
    auto x = settings_.get("x");
    ASSERT_TRUE(x);
    EXPECT_EQ(depthOf(*x), c.depthOfX);
  }
}

// "mq.offlineBuffer" applies to every connector; "mq.mqtt.offlineBuffer",
// its old home, still counts when it is not set.
TEST_F(ConfigTest, OfflineBufferForEveryConnectorWithTheMqttKeyAsAlias) {
  writeFile("mq:\n  mqtt:\n    offlineBuffer: 77\n");
  ASSERT_TRUE(load());
  EXPECT_EQ(cfg_.MQ.offlineBuffer(), 77u);
  writeFile("mq:\n  offlineBuffer: 5\n  mqtt:\n    offlineBuffer: 77\n");
  ASSERT_TRUE(load());
  EXPECT_EQ(cfg_.MQ.offlineBuffer(), 5u);
}

// "mq.mqtt.qos" is 0 unless set, from the file or the environment (which
// wins), and shown in the start-up line; other values are refused above.
TEST_F(ConfigTest, MqttQosFromFileOrEnvironment) {
  struct Case {
    std::string name;
    std::string file;
    std::map<std::string, std::string> env;
    int want;
  };
  const Case cases[] = {
      {"default", "", {}, 0},
      {"file 0", "mq:\n  mqtt:\n    qos: 0\n", {}, 0},
      {"file 1", "mq:\n  mqtt:\n    qos: 1\n", {}, 1},
      {"environment", "", {{"MQ.MQTT.QOS", "1"}}, 1},
      {"environment over file", "mq:\n  mqtt:\n    qos: 1\n", {{"MQ.MQTT.QOS", "0"}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(c.file);
    env_ = c.env;
    auto r = load();
    ASSERT_TRUE(r) << r.error().output;
    EXPECT_EQ(cfg_.MQ.MQTT.QoS, c.want);
    EXPECT_THAT(
        DescribeConfig(cfg_),
        HasSubstr(fmt::format("ProtocolVersion:4 QoS:{} OfflineBuffer:10000 TLS:", c.want)));
  }
}

TEST_F(ConfigTest, FlagErrorsShowTheUsage) {
  writeFile("");
  struct Case {
    std::vector<std::string> args;
    std::string wantFirstLine;
  };
  const Case cases[] = {
      {{"--unknown", "x"}, "unknown flag: --unknown"},
      {{"--serviceId"}, "flag needs an argument: --serviceId"},
      {{"--serviceid", "s1"}, "unknown flag: --serviceid"},
      {{"-s", "s1"}, "unknown shorthand flag: 's' in -s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = load(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().exitCode, 2);
    EXPECT_THAT(r.error().output, StartsWith(c.wantFirstLine + "\n"));
    EXPECT_THAT(r.error().output,
                HasSubstr("      --project string     项目id (default \"default\")\n"));
  }
}

TEST_F(ConfigTest, HelpIsTheUsageWithStatusZero) {
  writeFile("");
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    InitInput input;
    input.args = {"--serviceId", "s1", flag};
    input.commands = "Commands:\n  script ...\n";
    Settings settings;
    Config cfg;
    auto r = LoadConfig(input, settings, cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().exitCode, 0);
    EXPECT_EQ(r.error().output, Usage("udp-driver") + "\nCommands:\n  script ...\n");
  }
}

TEST_F(ConfigTest, ArgumentsThatAreNotFlagsAreIgnored) {
  writeFile("");
  ASSERT_TRUE(load({"extra", "--serviceId", "s1", "-", "--", "--unknown"}));
  EXPECT_EQ(cfg_.ServiceID, "s1");
}

TEST(ConfigUsage, ListsEveryFlagWithItsHelpAndDefault) {
  EXPECT_EQ(Usage("prog"),
            "Usage of prog:\n"
            "      --config string      配置文件 (default \"./etc/\")\n"
            "      --groupId string     组id\n"
            "      --project string     项目id (default \"default\")\n"
            "      --serviceId string   服务id\n");
}

using ConfigInitDeathTest = ConfigTest;

TEST_F(ConfigInitDeathTest, InitExitsWithStatusTwoOrForHelpZero) {
  // Forked at the statement: the child's exit skips destructors, and the
  // temp dir stays the parent's to remove.
  GTEST_FLAG_SET(death_test_style, "fast");
  std::string dir = dir_.path().string();
  std::vector<std::string> help{"udp-driver", "--help"};
  std::vector<std::string> noFile{"udp-driver", "--config", dir};
  auto run = [](std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Init(static_cast<int>(args.size()), argv.data());
  };
  EXPECT_EXIT(run(help), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(run(noFile), ::testing::ExitedWithCode(2), "读取配置错误: ");
}

// ---- the loaded settings, for the process's own keys --------------------------

TEST_F(ConfigTest, ProcessKeysAndSectionsAreReadable) {
  writeFile(
      "server:\n  port: 8125\n"
      "etcd:\n  Endpoints: [127.0.0.1:2379]\n  DialTimeout: 5s\n  Username: root\n"
      "grpcClient:\n  metadata: {region: a}\n");
  env_ = {{"ETCD.USERNAME", "env-user"}, {"CONFIG_PORT", "9000"}};
  ASSERT_TRUE(load());

  uint16_t port = 0;
  ASSERT_TRUE(settings_.decodeKey("server.port", port));
  EXPECT_EQ(port, 8125);

  struct Etcd {
    std::vector<std::string> Endpoints;
    std::chrono::nanoseconds DialTimeout{};
    std::string Username;
  } etcd;
  auto etcdSection = settings_.get("etcd");
  ASSERT_TRUE(etcdSection);
  RecordDecoder d(*etcdSection, "etcd");
  d.field("endpoints", etcd.Endpoints)
      .field("dialTimeout", etcd.DialTimeout)
      .field("username", etcd.Username);
  ASSERT_TRUE(d.result());
  EXPECT_EQ(etcd.Endpoints, std::vector<std::string>{"127.0.0.1:2379"});
  EXPECT_EQ(etcd.DialTimeout, 5s);
  EXPECT_EQ(etcd.Username, "env-user");

  std::map<std::string, std::string> metadata;
  ASSERT_TRUE(settings_.decodeKey("grpcClient.metadata", metadata));
  EXPECT_EQ(metadata, (std::map<std::string, std::string>{{"region", "a"}}));
  EXPECT_FALSE(settings_.get("nothing.here"));
}

// The process's own keys and sections see variables nothing else knows.
TEST_F(ConfigTest, ProcessKeysAndSectionsSeeTheEnvironment) {
  writeFile("");
  env_ = {{"SERVER.PORT", "8200"}, {"GRPCCLIENT.SK", "sk-env"}};
  ASSERT_TRUE(load());
  EXPECT_EQ(settings_.get("server.port"), json::Json("8200"));
  EXPECT_EQ(settings_.get("server"), json::Json::parse(R"({"port":"8200"})"));
  EXPECT_EQ(settings_.get("grpcClient"), json::Json::parse(R"({"sk":"sk-env"})"));

  // An environment given without its names overrides known keys only.
  Settings known;
  known.setEnvLookup([](const std::string& name) -> std::optional<std::string> {
    if (name == "SERVER.PORT") return "8300";
    return std::nullopt;
  });
  EXPECT_EQ(known.get("server.port"), json::Json("8300"));
  EXPECT_FALSE(known.get("server"));
}

TEST_F(ConfigTest, MergedMapsSitAboveTheFileAndBelowTheEnvironment) {
  writeFile("serviceId: s-file\nproject: p-file\nmq:\n  mqtt:\n    host: h-file\n    port: 1\n");
  env_ = {{"PROJECT", "p-env"}};
  ASSERT_TRUE(load());
  settings_.mergeConfigMap(json::Json::parse(
      R"({"serviceId":"s-doc","project":"p-doc","MQ":{"mqtt":{"host":"h-doc"}},"App":{"API":{"ak":"k"}}})"));
  Config c;
  ASSERT_TRUE(DecodeConfig(settings_.allSettings(), c));
  EXPECT_EQ(c.ServiceID, "s-doc");
  EXPECT_EQ(c.Project, "p-env");
  EXPECT_EQ(c.MQ.MQTT.Host, "h-doc");
  EXPECT_EQ(c.MQ.MQTT.Port, 1);  // the rest of the section stays
  EXPECT_EQ(settings_.get("app.api"), json::Json::parse(R"({"ak":"k"})"));
}

TEST(ConfigDescribe, NamesEveryFieldAndMasksPasswords) {
  Settings s;
  s.setEnvLookup([](const std::string&) { return std::nullopt; });
  RegisterDefaults(s);
  s.setFileTree(json::Json::parse(
      R"({"serviceId":"s1","groupId":"g1","mq":{"mqtt":{"password":"secret-1","tls":{"enable":true,"caFile":"/ca.pem","keyPassword":"secret-3"}},"rabbit":{"password":"secret-2"},"kafka":{"sasl":{"mechanism":"PLAIN","username":"u","password":"secret-4"}}}})"));
  Config c;
  ASSERT_TRUE(DecodeConfig(s.allSettings(), c));
  std::string text = DescribeConfig(c);
  EXPECT_THAT(text, StartsWith("{ServiceID:s1 GroupID:g1 Project: Driver:{ID: Name:} "
                               "DriverGrpc:{Host:driver Port:9224 Health:{RequestTime:10s Retry:3} "
                               "WaitTime:5s Timeout:10m0s Limit:100} Log:{Level:4 Format:json"));
  EXPECT_THAT(text, HasSubstr("MQ:{Type:mqtt Timeout:1m0s MQTT:{Host:mqtt Port:1883 Username:admin "
                              "Password:****** KeepAlive:60"));
  EXPECT_THAT(text, HasSubstr("OfflineBuffer:10000 TLS:{Enable:true CAFile:/ca.pem CertFile: "
                              "KeyFile: KeyPassword:****** ServerName: InsecureSkipVerify:false}} "
                              "Rabbit:{"));
  EXPECT_THAT(text, HasSubstr("Kafka:{Brokers:[kafka:9092] Version: GroupID: ClientID: "
                              "MaxOpenRequests:0 Balancer: Partition:<nil> AutoCommit:<nil> "
                              "TLS:{Enable:false CAFile: CertFile: KeyFile: KeyPassword: "
                              "ServerName: InsecureSkipVerify:false} "
                              "SASL:{Mechanism:PLAIN Username:u Password:******}} "
                              "OfflineBuffer:10000 Spool:{Dir: MaxBytes:1073741824 Sync:100ms}}"));
  EXPECT_THAT(text, ::testing::EndsWith("Pprof:{Enable:false Host: Port:}}"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("secret")));
}

TEST(ConfigGroupId, ReplacedWhileOthersRead) {
  Config c;
  c.GroupID.store("g-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto v = c.GroupID.load();
        if (v != "g-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" && v != "g-b") ++torn;
      }
    });
  }
  for (int i = 0; i < 20000; ++i) {
    c.GroupID.store(i % 2 ? "g-b" : "g-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

// ---- conversions ------------------------------------------------------------------

TEST(WeakDecode, ConvertsTextsAndRefusesWhatDoesNotFit) {
  auto i32 = [](json::Json v) -> Result<int32_t> {
    int32_t out = -7;
    if (auto r = weakDecode(v, out, "k"); !r) return fail(r.error());
    return out;
  };
  EXPECT_EQ(i32("42"), 42);
  EXPECT_EQ(i32("-42"), -42);
  EXPECT_EQ(i32("0x10"), 16);
  EXPECT_EQ(i32("010"), 8);
  EXPECT_EQ(i32("0b11"), 3);
  EXPECT_EQ(i32(""), 0);
  EXPECT_EQ(i32(true), 1);
  EXPECT_EQ(i32(3.0), 3);
  EXPECT_EQ(i32(json::Json()), -7);  // null leaves it
  EXPECT_FALSE(i32("2147483648"));
  EXPECT_FALSE(i32(3.5));
  EXPECT_FALSE(i32("4x"));
  EXPECT_FALSE(i32(json::Json::array()));

  uint32_t u = 0;
  EXPECT_FALSE(weakDecode(json::Json("-1"), u, "k"));
  EXPECT_FALSE(weakDecode(json::Json(-1), u, "k"));
  EXPECT_TRUE(weakDecode(json::Json("4294967295"), u, "k"));
  EXPECT_EQ(u, 4294967295u);

  std::string s;
  ASSERT_TRUE(weakDecode(json::Json(12), s, "k"));
  EXPECT_EQ(s, "12");
  std::vector<std::string> list;
  ASSERT_TRUE(weakDecode(json::Json("one"), list, "k"));
  EXPECT_EQ(list, std::vector<std::string>{"one"});
  ASSERT_TRUE(weakDecode(json::Json(""), list, "k"));
  EXPECT_TRUE(list.empty());
  std::optional<int32_t> o = 5;
  ASSERT_TRUE(weakDecode(json::Json(), o, "k"));
  EXPECT_FALSE(o);
}

TEST(Duration, ParsesAndFormatsLikeTheConfigurationWritesThem) {
  struct Case {
    std::string text;
    std::chrono::nanoseconds want;
    std::string formatted;
  };
  const Case cases[] = {
      {"5s", 5s, "5s"},          {"60s", 60s, "1m0s"},    {"600s", 600s, "10m0s"},
      {"1h", 1h, "1h0m0s"},      {"1m30s", 90s, "1m30s"}, {"1.5s", 1500ms, "1.5s"},
      {"300ms", 300ms, "300ms"}, {"2us", 2us, "2µs"},     {"7ns", 7ns, "7ns"},
      {"0", 0s, "0s"},           {"-1s", -1s, "-1s"},
  };
  for (const auto& c : cases) {
    auto d = parseDuration(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(*d, c.want) << c.text;
    EXPECT_EQ(formatDuration(c.want), c.formatted) << c.text;
  }
  for (std::string bad : {"", "60", "5x", "s", "1..5s", "-"}) {
    EXPECT_FALSE(parseDuration(bad)) << bad;
  }
}

}  // namespace
}  // namespace udpdrv
