// Input nested far deeper than anything the platform makes, through every
// door of the real executable: each is refused in the words its door uses
// for a malformed document, and the process neither dies of it nor stops
// serving. Copying, merging, writing and converting a tree recurse once per
// level, so 300,000 levels (600 KB of JSON, two bytes a level) used
// to overflow the stack of whichever thread met them.
#include <sys/wait.h>

#include "driver_fixture.h"

namespace udpdrv::e2e {
namespace {

constexpr size_t kHostileDepth = 300'000;

// `depth` arrays around nothing: [[[...]]].
std::string deepArrays(size_t depth = kHostileDepth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Where the input goes in.
enum class Door {
  StartRequest,    // a value in the instance the manager sends
  HandlerResult,   // what the parse script returns for a datagram
  DeviceRecords,   // the platform's answer to a start's table query
  ConfigDocument,  // the central configuration document in etcd
  ConfigFile,      // config.yaml
  InstanceFile,    // `script check --instance`
  RecordsFile,     // `script run --records`
  FramesFile,      // an expectation of `script run --file`
};

struct Hostile {
  std::string name;
  Door door;
  std::string input;  // see each door in the test
  std::string said;   // part of the refusal
};

// Test listings name the case, not its 600 KB of input.
void PrintTo(const Hostile& c, std::ostream* os) { *os << c.name; }

const std::string kTooDeepJson = "invalid character '[' exceeded max depth at offset ";

// Expressions here run in the handler as `deep` for a datagram that starts
// with byte 1.
const Hostile kCases[] = {
    {"StartRequestCommandValue", Door::StartRequest,
     R"([{"id":"c1","name":"reset","ops":[{"index":1,"Value":)" + deepArrays() + "}]}]",
     kTooDeepJson},
    {"HandlerResultValue", Door::HandlerResult,
     "(function () { var v = 1; for (var i = 0; i < 300000; i++) v = [v];"
     " return [{id: 'meter-1', values: {temperature: v}}] })()",
     "数据处理脚本未返回有效对象, json: unsupported value: nested deeper than 256 levels"},
    {"HandlerResultItself", Door::HandlerResult,
     "(function () { var v = []; for (var i = 0; i < 300000; i++) v = {k: v}; return [v] })()",
     "数据处理脚本未返回有效对象, json: unsupported value: nested deeper than 256 levels"},
    {"PlatformDeviceRecord", Door::DeviceRecords, R"([{"id":"m1","name":)" + deepArrays() + "}]",
     "查询设备表中所有设备的信息失败, 解析请求结果错误, " + kTooDeepJson + "273"},
    {"ConfigDocument", Door::ConfigDocument, R"({"mq":{"x":)" + deepArrays() + "}}",
     "创建 grpc 客户端失败, config = "},
    {"ConfigFileAliasHoldingItself", Door::ConfigFile, "x: &self [*self]\n",
     "读取配置错误: While parsing config: yaml: line 2: exceeded max depth of 256"},
    {"InstanceFileCommandValue", Door::InstanceFile,
     R"([{"id":"c1","ops":[{"Value":)" + deepArrays() + "}]}]",
     "解析驱动配置失败, " + kTooDeepJson},
    {"RecordsFileDeviceRecord", Door::RecordsFile,
     R"({"meters":[{"id":"m1","name":)" + deepArrays() + "}]}",
     "records.json: " + kTooDeepJson + "282"},
    {"FramesFileExpectedMessage", Door::FramesFile,
     "aa550001000009290258000186cd0000\nexpect message data/demo/meters/m1 " + deepArrays() + "\n",
     "frames.txt: line 2: the expected message is not JSON: " + kTooDeepJson + "256"},
};

class HostileInputE2E : public DriverFixture, public ::testing::WithParamInterface<Hostile> {
 protected:
  HostileInputE2E() {
    const Hostile& c = GetParam();
    if (c.door == Door::StartRequest) {
      // The manager's next start carries it; the fixture's first start is
      // the example.
      hostileInstance_ = withTableValue(instance_, "commands", c.input);
    } else if (c.door == Door::HandlerResult) {
      instance_ = withHandlerPrologue(instance_, " if (data[0] === 1) return " + c.input + ";");
    }
  }

  void SetUp() override {
    const Door door = GetParam().door;
    // The offline doors need neither brokers nor etcd.
    if (door == Door::StartRequest || door == Door::HandlerResult || door == Door::DeviceRecords ||
        door == Door::ConfigDocument) {
      DriverFixture::SetUp();
    }
  }

  // `instance` with `value` (JSON text) as member `key` of the first
  // table's device settings block.
  static std::string withTableValue(const std::string& instance, const std::string& key,
                                    const std::string& value) {
    auto doc = json::parse(instance);
    EXPECT_TRUE(doc);
    const std::string marker = "@@hostile@@";
    (*doc)["tables"][0]["device"][key] = marker;
    std::string text = doc->dump();
    text.replace(text.find('"' + marker + '"'), marker.size() + 2, value);
    return text;
  }

  // Runs `udp-driver script ...` and returns its exit status.
  int script(const std::vector<std::string>& args) {
    child_ = testing::Child::spawn(UDP_DRIVER_BINARY, args, dir_.path());
    const int status = child_.wait(60s);
    output_ = child_.stdoutText() + child_.stderrText();
    child_.pid = 0;  // it has exited: nothing for TearDown to stop
    return status;
  }

  // The driver still runs: a normal start is accepted and a known datagram
  // handled and answered.
  void expectServing(const std::string& request) {
    ASSERT_EQ(::waitpid(child_.pid, nullptr, WNOHANG), 0) << child_.stdoutText();
    ASSERT_THAT(startDriver(request), HasSubstr("\"code\":200")) << child_.stdoutText();
    Meter meter(udpPort_);
    EXPECT_THAT(meter.exchange(frame(1, 2450, 600), 10s), HasSubstr("ACK meter-1 #1"))
        << child_.stdoutText();
  }

  std::string hostileInstance_;
  std::string output_;
};

TEST_P(HostileInputE2E, IsRefusedAndNothingDies) {
  const Hostile& c = GetParam();
  const std::string instanceFile = (dir_.path() / "instance.json").string();
  switch (c.door) {
    case Door::StartRequest: {
      ASSERT_TRUE(manager_->waitFor([](const dm::Stats& s) { return s.allOpen(); }, 30s))
          << child_.stdoutText();
      ASSERT_TRUE(manager_->sendStart("hostile", hostileInstance_));
      auto answer = manager_->awaitAnswer(dm::Stream::Start, "hostile", 60s);
      ASSERT_TRUE(answer) << child_.stdoutText();
      EXPECT_THAT(answer->payload, HasSubstr("\"code\":400"));
      EXPECT_THAT(answer->payload, HasSubstr(c.said));
      expectServing("after-hostile");
      break;
    }
    case Door::HandlerResult: {
      ASSERT_THAT(startDriver("start-1"), HasSubstr("\"code\":200")) << child_.stdoutText();
      Meter meter(udpPort_);
      std::string hostile = frame(1, 2450, 600);
      hostile[0] = 1;
      EXPECT_EQ(meter.exchange(hostile, 0ms), "");
      EXPECT_TRUE(testing::waitUntil(
          [&] { return child_.stdoutText().find(c.said) != std::string::npos; }, 60s))
          << child_.stdoutText();
      // The next datagram is handled as if nothing had happened.
      EXPECT_THAT(meter.exchange(frame(1, 2450, 600), 10s), HasSubstr("ACK meter-1 #1"))
          << child_.stdoutText();
      break;
    }
    case Door::DeviceRecords: {
      // A table whose records cannot be read starts without them.
      platform_->setRawAnswer("meters", c.input);
      ASSERT_THAT(startDriver("start-1"), HasSubstr("\"code\":200")) << child_.stdoutText();
      EXPECT_THAT(child_.stdoutText(), HasSubstr(c.said));
      Meter meter(udpPort_);
      EXPECT_THAT(meter.exchange(frame(1, 2450, 600), 10s), HasSubstr("ACK meter-1 #1"))
          << child_.stdoutText();
      break;
    }
    case Door::ConfigDocument: {
      // The document is read at start-up: restart with it in place, once
      // the first run is up (a SIGTERM before that ends it by default).
      ASSERT_TRUE(manager_->waitFor([](const dm::Stats& s) { return s.allOpen(); }, 30s))
          << child_.stdoutText();
      kill(child_.pid, SIGTERM);
      ASSERT_EQ(child_.wait(), 0) << child_.stdoutText();
      auto etcd = etcd_->client();
      ASSERT_TRUE(etcd);
      ASSERT_TRUE((*etcd)->Put(Context(), "/velkor/config/pro.json", c.input));
      ASSERT_NO_FATAL_FAILURE(launch());
      EXPECT_EQ(child_.wait(60s), 1) << child_.stdoutText();
      const std::string out = child_.stdoutText();
      child_.pid = 0;
      EXPECT_THAT(out, HasSubstr(c.said));
      EXPECT_THAT(out, HasSubstr("加载配置中心错误, " + kTooDeepJson + "265"));
      break;
    }
    case Door::ConfigFile: {
      std::ofstream(dir_.path() / "config.yaml") << "serviceId: s1\n" << c.input;
      EXPECT_EQ(script({"--config", dir_.path().string(), "--project", "p1"}), 2) << output_;
      EXPECT_THAT(output_, HasSubstr(c.said));
      break;
    }
    case Door::InstanceFile: {
      std::ofstream(instanceFile) << withTableValue(instance_, "commands", c.input);
      // 2: an input file that cannot be decoded.
      EXPECT_EQ(script({"script", "check", "--instance", instanceFile}), 2) << output_;
      EXPECT_THAT(output_, HasSubstr(c.said));
      break;
    }
    case Door::RecordsFile: {
      const std::string records = (dir_.path() / "records.json").string();
      std::ofstream(records) << c.input;
      EXPECT_EQ(script({"script", "run", "--instance", EXAMPLES_DIR "/instance.json", "--records",
                        records, "--hex", "aa55"}),
                2)
          << output_;
      EXPECT_THAT(output_, HasSubstr(c.said));
      break;
    }
    case Door::FramesFile: {
      const std::string frames = (dir_.path() / "frames.txt").string();
      std::ofstream(frames) << c.input;
      EXPECT_EQ(
          script({"script", "run", "--instance", EXAMPLES_DIR "/instance.json", "--file", frames}),
          2)
          << output_;
      EXPECT_THAT(output_, HasSubstr(c.said));
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryDoor, HostileInputE2E, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Hostile>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace udpdrv::e2e
