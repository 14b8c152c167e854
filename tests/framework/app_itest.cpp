// The application object against a real mosquitto broker: start-up, the
// published messages, the lifecycle in process and, in a process of its
// own, the exit statuses.
#include "framework/app.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "link/link_client.h"
#include "support/child_process.h"
#include "support/mosquitto.h"
#include "support/mq_inbox.h"
#include "support/service_process.h"

// The tests judge the application from outside: by what a second subscriber receives from the
// broker, by captured log text and by exit status. Order matters in the fixture: the broker must
// run before the configuration file is written, because the file carries its address, and the file
// must exist before the application starts. In-process tests collect log lines in a mutex-guarded
// string and poll it to learn how far the application has got. The last test spawns APP_EXIT_CHILD
// instead and reads its output from files, since real signals and standard error belong to a whole
// process.
extern char** environ;

namespace udpdrv {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Inbox;
using testing::Mosquitto;
using ::testing::Not;
using testing::waitUntil;
namespace fs = std::filesystem;

constexpr auto kWait = 20s;

// A file that cannot be opened yields an empty string, so callers may poll a child's output before
// anything has been written.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Tag tagOf(std::string id) {
  Tag t;
  t.ID = std::move(id);
  return t;
}

// A driver that records its Stop calls.
class StopDriver : public Driver {
 public:
  AnyResult BatchRun(const Context&, App&, const BatchCommand&) override { return json::Json(); }
  AnyResult Debug(const Context&, App&, const Bytes&) override { return json::Json(); }
  AnyResult HttpProxy(const Context&, App&, const std::string&,
                      const std::map<std::string, std::vector<std::string>>&,
                      const Bytes&) override {
    return json::Json();
  }
  AnyResult Run(const Context&, App&, const Command&) override { return json::Json(); }
  Result<std::string> Schema(const Context&, App&) override { return std::string("{}"); }
  Result<void> Start(const Context&, App&, const Bytes&) override { return {}; }
  Result<void> Stop(const Context& ctx, App&) override {
    // Counted before the error return, so a Stop that fails is still recorded.
    ++stops;
    stopHadDeadline = ctx.deadline().has_value();
    if (stopError) return fail(Error(*stopError));
    return {};
  }
  AnyResult WriteTag(const Context&, App&, const Command&) override { return json::Json(); }

  std::atomic<int> stops{0};
  std::atomic<bool> stopHadDeadline{false};
  // Not atomic, unlike its neighbours: a test sets it before creating the thread that calls run,
  // and thread creation orders the write before the read.
  std::optional<std::string> stopError;
};

// What the tests vary in the configuration file.
struct ConfigText {
  std::string driverId = "d1";
  std::string driverName = "n1";
  std::string mqType = "mqtt";
  // Lands after the driverGrpc block, so it has to start at column zero with a top-level key, as
  // in "server:\n  drainTimeout: -1s\n".
  std::string extra;  // appended YAML
};

// Each test gets a fresh fixture with its own broker, directory and log. The application is a
// local of the test body, so it is gone before TearDown and before the members that its log
// callback and configuration refer to.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bin = Mosquitto::binary();
    UDPDRV_REQUIRE_BINARY(bin, "mosquitto");
    auto b = Mosquitto::start(*bin);
    // A fatal failure here leaves broker_ null; googletest then skips the test body but still runs
    // TearDown, which therefore must not touch broker_.
    ASSERT_TRUE(b) << b.error().message();
    broker_ = std::move(*b);
    writeConfig();
  }
  void TearDown() override {
    // newApp blocked the termination signals on this thread; processes
    // started later (the next test's broker) would inherit that and ignore
    // SIGTERM.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Changes only the calling thread's mask, which suffices because the test body that called
    // newApp ran on this same thread.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    // newApp installed a logger writing into this fixture.
    logger::Config cfg;
    cfg.Level = 4;
    cfg.Output = "stderr";
    logger::InitLogger(cfg);
  }

  // The configuration file; the manager's port has nobody listening.
  void writeConfig(const ConfigText& t = {}) {
    // Truncates any earlier file, so a test can call this again before each start; the temporary
    // stream closes at the end of the statement, leaving the file complete. The id and name are
    // quoted so that an empty one reaches the parser as an empty string, not a YAML null. The
    // syslog name "ignored" and the password are planted for the start-up line test to look for.
    std::ofstream(dir_.path() / "config.yaml") << fmt::format(
        "serviceId: s1\n"
        "driver:\n  id: \"{}\"\n  name: \"{}\"\n"
        "log:\n  level: 5\n  syslog:\n    serviceName: ignored\n"
        "mq:\n  type: {}\n  timeout: 10s\n"
        "  mqtt:\n    host: {}\n    port: {}\n    password: secret-pw\n"
        "driverGrpc:\n  host: 127.0.0.1\n  port: {}\n  waitTime: 100ms\n  timeout: 5s\n"
        "{}",
        t.driverId, t.driverName, t.mqType, broker_->host(), broker_->port(),
        testing::freeTcpPort(), t.extra);
  }

  std::expected<std::unique_ptr<Application>, InitFailure> start(std::vector<std::string> args = {
                                                                     "--project", "p1"}) {
    AppOptions o;
    o.input.args = {"--config", dir_.path().string()};
    o.input.args.insert(o.input.args.end(), args.begin(), args.end());
    // Reports every variable as unset, so the environment of the machine running the tests cannot
    // alter the settings.
    o.input.env = [](const std::string&) { return std::nullopt; };
    o.startLink = &GrpcManagerLink::Start;
    o.logOutput = [this](std::string_view line) {
      // Lines can arrive from the thread inside run while the test thread is polling log().
      std::lock_guard lock(logMu_);
      log_ += line;
    };
    // Reset so that a test which starts several times, as the refusal loop does, carries nothing
    // over from the previous attempt. log_ is not cleared and keeps growing.
    settings_ = Settings();
    config_ = Config();
    return newApp(o, settings_, config_);
  }

  std::string log() {
    std::lock_guard lock(logMu_);
    return log_;
  }
  // The log lines that contain `text`.
  std::vector<std::string> logLines(std::string_view text) {
    std::vector<std::string> out;
    // Splits the copy returned by log(), so the mutex is not held during the search.
    std::istringstream lines(log());
    for (std::string line; std::getline(lines, line);) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  // A subscriber of its own on the broker.
  mq::Connection subscribe(Inbox& inbox, std::vector<std::vector<std::string>> filters) {
    mq::Config c;
    c.Type = "mqtt";
    c.MQTT.Host = broker_->host();
    c.MQTT.Port = broker_->port();
    c.MQTT.KeepAlive = 60;
    c.MQTT.ConnectTimeout = 20;
    c.MQTT.ProtocolVersion = 4;
    auto conn = mq::NewMQ(c);
    EXPECT_TRUE(conn) << conn.error().message();
    // ASSERT macros cannot be used in a function that returns a value, so failure gives an empty
    // Connection and the caller has to check its mq member.
    if (!conn) return {};
    for (const auto& f : filters) {
      EXPECT_TRUE(conn->mq->Consume(Context().withTimeout(kWait), f, -1, inbox.handler()));
    }
    return std::move(*conn);
  }

  testing::TempDir dir_{"app-itest"};
  std::unique_ptr<Mosquitto> broker_;
  Settings settings_;
  Config config_;
  std::mutex logMu_;
  std::string log_;
};

TEST_F(AppTest, PublishesPointsWarningsAndLogsThroughTheBroker) {
  auto app = start();
  ASSERT_TRUE(app) << app.error().output;
  Inbox inbox;
  // Subscribing precedes publishing because a broker does not replay ordinary messages to late
  // subscribers. "#" matches all remaining topic levels, so {"data", "#"} catches data/p1/t1/d1.
  auto sub = subscribe(inbox, {{"data", "#"}, {"warningStorage", "#"}, {"logs", "#"}});
  ASSERT_TRUE(sub.mq);

  Point p;
  p.Table = "t1";
  p.ID = "d1";
  Tag scaled = tagOf("t1");
  scaled.TagValue.emplace();
  // Raw 0..100 maps to 0..10, so the raw 125 below becomes 125 / 100 * 10 = 12.5. It lies beyond
  // both maxima, which also shows that the result is not clamped.
  scaled.TagValue->MinValue = 0;
  scaled.TagValue->MaxValue = 10;
  scaled.TagValue->MinRaw = 0;
  scaled.TagValue->MaxRaw = 100;
  p.Fields = std::vector<Field>{{scaled, int64_t{125}}, {tagOf("t2"), Bytes{0x0A, 0xFF}}};
  p.UnixTime = 1700000000000;
  ASSERT_TRUE((*app)->WritePoints(Context(), p));

  Warn w;
  w.ID = "w1";
  w.TableId = "t1";
  w.TableDataId = "d1";
  w.Time = ZonedTime::utc(std::chrono::system_clock::from_time_t(1714523400));
  ASSERT_TRUE((*app)->WriteWarning(Context(), w));
  (*app)->LogError("t1", "d1", "boom");

  auto got = inbox.waitFor(3);
  // Fatal, because the checks below index three elements. Sorting by topic then fixes their order
  // as data, logs, warningStorage.
  ASSERT_EQ(got.size(), 3u);
  // The subscriber's handlers run on several threads: arrival order is not
  // publish order here.
  std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.topic < b.topic; });
  EXPECT_EQ(got[0].topic, "data/p1/t1/d1");
  EXPECT_EQ(got[0].payload,
            R"({"id":"d1","cid":"","source":"device","fields":{"t1":12.5,"t2":"hex__0aff"},)"
            R"("time":1700000000000,"fieldTypes":null})");
  EXPECT_EQ(got[1].topic, "logs/p1/error/t1/d1");
  // Only the start is compared, because the test does not choose the time of a log message as it
  // does for the point and the warning.
  EXPECT_THAT(got[1].payload, HasSubstr(R"({"message":"boom","time":")"));
  EXPECT_EQ(got[2].topic, "warningStorage/p1/t1/d1");
  EXPECT_EQ(got[2].payload,
            R"({"id":"w1","table":{"id":"t1"},"tableData":{"table":"","id":"d1","data":null},)"
            R"("level":"","ruleid":"","fields":null,"type":null,"processed":"",)"
            R"("time":"2024-05-01T00:30:00Z","alert":false,"status":"","handle":false,"desc":""})");

  // Refused points never reach the broker.
  Point empty = p;
  // Table and id stay valid, so the refusal can only come from the field without a value.
  empty.Fields = std::vector<Field>{{tagOf("t1"), std::monostate{}}};
  EXPECT_EQ((*app)->WritePoints(Context(), empty).error().message(), "数据点为空值");
  sub.cleanup();
}

TEST_F(AppTest, StartUpLineMasksPasswordsAndUsesTheCompositeServiceName) {
  auto app = start();
  ASSERT_TRUE(app) << app.error().output;
  const std::string text = log();
  EXPECT_THAT(text, HasSubstr("启动配置={ServiceID:s1 GroupID: Project:p1 Driver:{ID:d1 Name:n1}"));
  EXPECT_THAT(text, HasSubstr("Syslog:{ServiceName:p1-s1-d1 ProjectId:p1}"));
  EXPECT_THAT(text, Not(HasSubstr("secret-pw")));
  EXPECT_THAT(text, Not(HasSubstr("ignored")));
  // The composed name, project-service-driver, is written back into the caller's config_ and not
  // merely printed.
  EXPECT_EQ(config_.Log.Syslog.ServiceName, "p1-s1-d1");
  EXPECT_EQ((*app)->GetProjectId(), "p1");
}

TEST_F(AppTest, StartUpRefusals) {
  struct Case {
    std::vector<std::string> args;
    ConfigText config;
    std::string message;
  };
  // An empty config member means the working defaults, so each case breaks one thing. The file
  // always has serviceId s1, so the second case shows that an explicitly empty flag overrides the
  // file instead of falling back to it.
  const Case cases[] = {
      {{"--project", ""}, {}, "项目id未配置或未传参"},
      {{"--project", "p1", "--serviceId="}, {}, "服务id未配置或未传参"},
      {{"--project", "p1"}, ConfigText{"d1", "", "mqtt", ""}, "驱动id或name不能为空"},
      {{"--project", "p1"}, ConfigText{"", "n1", "mqtt", ""}, "驱动id或name不能为空"},
      {{"--project", "p1"},
       ConfigText{"d1", "n1", "amqp", ""},
       "初始化消息队列错误: 未知mq类型\n"
       "mq.type \"amqp\" 不是已知的类型, 可选: mqtt, rabbit, kafka (不区分大小写)"},
      {{"--project", "p1"},
       ConfigText{.extra = "server:\n  drainTimeout: -1s\n"},
       "读取 server 配置失败, 配置解析错误: 'server.drainTimeout' must not be negative, got -1s"},
  };
  for (const auto& c : cases) {
    writeConfig(c.config);
    auto app = start(c.args);
    ASSERT_FALSE(app) << c.message;
    EXPECT_EQ(app.error().output, c.message);
    EXPECT_EQ(app.error().exitCode, 2);
  }
}

TEST_F(AppTest, RunStopsTheDriverWhileTheManagerIsUnreachable) {
  auto app = start();
  ASSERT_TRUE(app) << app.error().output;
  StopDriver driver;
  driver.stopError = "boom";
  int status = -1;
  // run blocks until a stop is requested, so it needs its own thread; status may be read only
  // after the join.
  std::thread runner([&] { status = (*app)->run(driver); });
  // Wait until the link tries to reach the manager, then stop as a signal would.
  ASSERT_TRUE(waitUntil([&] { return log().find("连接driver") != std::string::npos; }));
  // A group set later, as a start sets it, shows on the loop's next lines
  // and on the shutdown lines.
  config_.GroupID.store("g9");
  const std::string group = R"("group":"g9")";
  ASSERT_TRUE(waitUntil([&] {
    auto lines = logLines("连接driver");
    // Checks the newest line, since those logged before the store lack the group.
    return !lines.empty() && lines.back().find(group) != std::string::npos;
  }));
  (*app)->requestStop();
  runner.join();

  // The driver's "boom" is logged but does not change the exit status.
  EXPECT_EQ(status, 0);
  EXPECT_EQ(driver.stops, 1);
  EXPECT_FALSE(driver.stopHadDeadline);
  for (const char* text : {"驱动停止: boom", "关闭服务: 信号=stop requested", "停止驱动管理连接"}) {
    auto lines = logLines(text);
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_THAT(lines[0], HasSubstr(group)) << text;
  }
  // The message queue was released.
  Point p;
  p.Table = "t1";
  p.ID = "d1";
  // A field with a real value, so the write cannot be failing for emptiness as in the publishing
  // test.
  p.Fields = std::vector<Field>{{tagOf("a"), 1}};
  EXPECT_FALSE((*app)->WritePoints(Context(), p));
}

TEST_F(AppTest, ProfilingEndpointWhenEnabled) {
  const int port = testing::freeTcpPort();
  writeConfig(
      ConfigText{"d1", "n1", "mqtt",
                 fmt::format("pprof:\n  enable: true\n  host: \"::1\"\n  port: \"{}\"\n", port)});
  auto app = start();
  ASSERT_TRUE(app) << app.error().output;
  ASSERT_NE((*app)->pprof(), nullptr);
  // The IPv6 host is written bare in the file but appears in brackets in the address, keeping its
  // colons apart from the port's.
  EXPECT_THAT(log(), HasSubstr(fmt::format("pprof启动: 地址=[::1]:{}", port)));
  httplib::Client cli("::1", port);
  auto index = cli.Get("/debug/pprof/");
  ASSERT_TRUE(index) << httplib::to_string(index.error());
  EXPECT_EQ(index->status, 200);
}

// The process entry's view: status 2 with the message on standard error,
// and status 0 after a termination signal even without a manager.
TEST_F(AppTest, ChildProcessExitStatuses) {
  struct Refusal {
    std::vector<std::string> args;
    ConfigText config;
    std::string stderrText;
  };
  const Refusal refusals[] = {
      {{"--project", ""}, {}, "项目id未配置或未传参\n"},
      {{"--project", "p1"}, ConfigText{"d1", "", "mqtt", ""}, "驱动id或name不能为空\n"},
  };
  for (const auto& r : refusals) {
    writeConfig(r.config);
    std::vector<std::string> args = {"--config", dir_.path().string()};
    args.insert(args.end(), r.args.begin(), r.args.end());
    Child child = Child::spawn(APP_EXIT_CHILD, args, dir_.path());
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(child.wait(), 2) << readFile(child.err);
    // Exact equality also proves that nothing else, such as log output, goes to standard error on
    // a refusal.
    EXPECT_EQ(readFile(child.err), r.stderrText);
  }

  writeConfig();
  for (auto [sig, name] : {std::pair{SIGTERM, "terminated"}, std::pair{SIGINT, "interrupt"}}) {
    Child child =
        Child::spawn(APP_EXIT_CHILD, {"--config", dir_.path().string(), "--project", "p1"},
                     dir_.path(), {{"APP_CHILD_STOP_ERROR", "stop failed"}});
    ASSERT_GT(child.pid, 0);
    // Signal only once the link is trying to connect: before start-up has taken over signal
    // handling, the default action would kill the child and no exit status 0 would be seen.
    ASSERT_TRUE(waitUntil([&] {
      return readFile(child.out).find("连接driver") != std::string::npos;
    })) << readFile(child.out)
        << readFile(child.err);
    kill(child.pid, sig);
    EXPECT_EQ(child.wait(), 0) << readFile(child.out) << readFile(child.err);
    // The child's driver prints this line on each Stop, so an exact match means one call, without
    // a deadline. The logger writes to standard output, where the remaining texts are sought.
    EXPECT_EQ(readFile(child.err), "driver stopped, deadline=no\n");
    const std::string out = readFile(child.out);
    EXPECT_THAT(out, HasSubstr("驱动停止: stop failed"));
    EXPECT_THAT(out, HasSubstr(std::string("关闭服务: 信号=") + name));
  }
}

}  // namespace
}  // namespace udpdrv
