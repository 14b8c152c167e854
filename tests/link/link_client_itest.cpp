// The link client against an in-process driver manager over loopback.
#include "link/link_client.h"

#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "grpc_tsan_suppressions.h"
#include "manager_server.h"
#include "support/fake_app.h"
#include "support/log_capture.h"
#include "support/service_process.h"

namespace udpdrv {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace dm = devmanager;

// Upper bound for a single wait. The waits return as soon as their condition holds, so a passing
// run rarely spends it; raising it only makes a failing run slower.
constexpr auto kWait = 10s;

// Polls a condition the link offers no notification for.
template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds timeout = kWait) {
  // The steady clock keeps the limit right when the system time is changed during a run.
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // zero timeout, and one that becomes true during the last sleep still counts.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::string textOf(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A driver whose behaviour the request chooses: "fail", "throw" and
// "throw-int" as a command or debug data; a start configuration with id
// "throw" throws and one with id "hold" waits for release(). Calls are
// recorded in order. Thread-safe.
class FakeDriver : public Driver {
 public:
  Result<std::string> Schema(const Context&, App&) override {
    record("schema");
    return std::string("say \"hi\"\nnow");
  }
  Result<void> Start(const Context& ctx, App&, const Bytes& config) override {
    // A configuration that does not parse, or has no id, yields an empty id and so takes the plain
    // success path.
    const std::string id =
        json::parse(textOf(config)).value_or(json::Json::object()).value("id", "");
    record("start-begin:" + id);
    {
      // The text is stored before the checks that can fail, so a start that throws still shows up
      // in startConfigs(). The lock ends with this block: holding it during the "hold" wait would
      // block record() and calls() for the other streams.
      std::lock_guard lock(mu_);
      startConfigs_.push_back(textOf(config));
    }
    // This turns a missing deadline into a refused start, so each successful start answer also
    // shows that the link passed a context with a deadline.
    if (!ctx.deadline()) return fail(Error("start without a deadline"));
    if (id == "throw") throw std::runtime_error("start boom");
    // A promise hands out its future once, so one FakeDriver can hold a single start; a second
    // "hold" would throw std::future_error. Calling release() before the wait begins also works,
    // because the promise remembers it.
    if (id == "hold") release_.get_future().wait();
    record("start-end:" + id);
    return {};
  }
  AnyResult Run(const Context&, App&, const Command& cmd) override {
    record("run:" + textOf(cmd.Command));
    return command(textOf(cmd.Command), json::Json{{"table", cmd.Table},
                                                   {"id", cmd.Id},
                                                   {"serialNo", cmd.SerialNo},
                                                   {"command", textOf(cmd.Command)}});
  }
  AnyResult WriteTag(const Context& ctx, App& app, const Command& cmd) override {
    // Goes through Run, so a tag write is recorded as "run:" plus its command and obeys the same
    // "fail" and "throw" words.
    return Run(ctx, app, cmd);
  }
  AnyResult BatchRun(const Context&, App&, const BatchCommand& cmd) override {
    record("batchRun");
    return json::Json{{"table", cmd.Table}, {"ids", cmd.Ids}};
  }
  AnyResult Debug(const Context&, App&, const Bytes& data) override {
    record("debug:" + textOf(data));
    return command(textOf(data), textOf(data));
  }
  AnyResult HttpProxy(const Context&, App&, const std::string& type,
                      const std::map<std::string, std::vector<std::string>>& header,
                      const Bytes&) override {
    // Recording the type lets a test show that a request never got as far as the driver.
    record("httpProxy:" + type);
    return json::Json{{"type", type}, {"header", header}};
  }
  Result<void> Stop(const Context&, App&) override { return {}; }

  void release() { release_.set_value(); }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> startConfigs() {
    std::lock_guard lock(mu_);
    return startConfigs_;
  }

 private:
  // Offers the three ways a driver can fail: a returned error, a std::exception, and a thrown int
  // that a handler for std::exception alone would miss. Other words give back `value`, which the
  // caller has already built.
  static AnyResult command(const std::string& what, json::Json value) {
    if (what == "fail") return fail(Error("refused"));
    if (what == "throw") throw std::runtime_error("boom");
    if (what == "throw-int") throw 42;
    return value;
  }
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  std::mutex mu_;
  std::vector<std::string> calls_;         // guarded by mu_
  std::vector<std::string> startConfigs_;  // guarded by mu_
  std::promise<void> release_;
};

// Fixture with one manager and at most one link per test. SetUp only prepares cfg_, so a test can
// still change it or script the manager before the link starts. After that the two sides run on
// their own threads, and tests observe them by waiting on manager statistics, answers and log
// records.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = dm::ManagerServer::start({});
    ASSERT_TRUE(m) << m.error().message();
    manager_ = std::move(*m);
    cfg_.ServiceID = "s1";
    cfg_.Project = "p1";
    cfg_.Driver = {"d1", "udp"};
    cfg_.DriverGrpc.Host = "127.0.0.1";
    // The port is known only once the manager runs, so the manager has to be started before the
    // configuration is completed.
    cfg_.DriverGrpc.Port = manager_->port();
    cfg_.DriverGrpc.Health = {2s, 3};
    cfg_.DriverGrpc.WaitTime = 50ms;
    cfg_.DriverGrpc.Timeout = 10s;
    cfg_.DriverGrpc.Limit = 4;
  }
  // The link stops before its manager, otherwise it would see its streams break and begin to
  // reconnect. Both pointers may be null when SetUp failed early, and a test may already have
  // called Stop(), so Stop() has to accept a second call.
  void TearDown() override {
    if (client_) client_->Stop();
    if (manager_) manager_->shutdown();
    if (HasFailure()) {
      for (const auto& line : logs_.lines()) std::cerr << line;
    }
  }

  // Waits for the manager's view of the streams; the client's own streamCount() can lag behind, so
  // tests that depend on it wait for it separately. A failed ASSERT leaves only this helper, and
  // the test body carries on.
  void connect() {
    client_ = GrpcManagerLink::Start(app_, driver_, cfg_);
    ASSERT_TRUE(manager_->waitFor([](const dm::Stats& s) { return s.allOpen(); }, kWait));
  }
  bool waitStats(const std::function<bool(const dm::Stats&)>& pred) {
    return manager_->waitFor(pred, kWait);
  }
  // A timeout becomes a visible text, so the comparison in the test fails with a readable
  // difference instead of dereferencing an empty result.
  std::string answer(dm::Stream s, const std::string& id) {
    auto a = manager_->awaitAnswer(s, id, kWait);
    return a ? a->payload : "<no answer>";
  }
  size_t logged(std::string_view msg) { return logs_.recordsWithMessage(msg).size(); }
  // Counts all records since the capture began, not just new ones. To wait for a further record,
  // pass the earlier count plus one.
  bool waitLogged(std::string_view msg, size_t n = 1) {
    return waitUntil([&] { return logged(msg) >= n; });
  }
  std::shared_ptr<const DeviceCaches> caches() { return client_->deviceCaches(); }

  testing::LogCapture logs_{5};  // first: outlives every thread of the link
  // The link works on these very objects: a start request changes cfg_.GroupID, and driver_
  // records the calls. Members are destroyed in reverse order, so client_ stays last in the list
  // and goes before everything it uses.
  Config cfg_;
  testing::FakeApp app_;
  FakeDriver driver_;
  std::unique_ptr<dm::ManagerServer> manager_;
  std::unique_ptr<GrpcManagerLink> client_;
};

// The identity is sent when a stream opens, so cfg_ is changed before connect().
TEST_F(LinkTest, StreamsCarryTheHexEncodedIdentity) {
  cfg_.ServiceID = "abc";
  cfg_.Driver = {"驱动", ""};
  connect();

  auto opens = manager_->streamOpens();
  ASSERT_EQ(opens.size(), dm::kStreamKinds);
  for (const auto& o : opens) {
    SCOPED_TRACE(dm::streamName(o.stream));
    EXPECT_EQ(o.headers.at("serviceid"), "616263");
    // "p1" is the bytes 0x70 and 0x31, hence "7031".
    EXPECT_EQ(o.headers.at("projectid"), "7031");
    EXPECT_EQ(o.headers.at("driverid"), "e9a9b1e58aa8");
    // The name was configured empty, and the header must still be sent with an empty value rather
    // than left out.
    EXPECT_EQ(o.headers.count("drivername"), 1u);
    EXPECT_EQ(o.headers.at("drivername"), "");
  }
  // front() needs at least one recorded request, and the health check runs independently of the
  // stream opening that connect() waited for.
  ASSERT_TRUE(waitStats([](const dm::Stats& s) { return s.healthRequests > 0; }));
  auto health = manager_->healthRequests().front();
  EXPECT_EQ(health.service(), "abc");
  EXPECT_EQ(health.projectid(), "p1");
  // Protobuf string fields carry UTF-8 as it is, so the health request holds the plain id where
  // the stream headers need hex.
  EXPECT_EQ(health.driverid(), "驱动");
  EXPECT_TRUE(waitUntil([&] { return client_->streamCount() == kStreamTotal; }));

  // The client's count is read without waiting, so Stop() must have brought it to zero by the time
  // it returns. The manager notices the closed streams in its own time and is therefore polled.
  client_->Stop();
  EXPECT_TRUE(waitStats([](const dm::Stats& s) { return s.openTotal() == 0; }));
  EXPECT_EQ(client_->streamCount(), 0);
  EXPECT_EQ(logged("停止驱动管理连接"), 1u);
}

// All cases share one connection and one driver, so the records checked at the end are the sum of
// the whole table, in table order. Payloads are compared as exact text, which fixes key order and
// escaping as well as values.
TEST_F(LinkTest, EveryRequestKindIsAnsweredWithItsResult) {
  connect();
  auto runRequest = [](std::string id, std::string command) {
    driver::RunRequest r;
    r.set_request(std::move(id));
    r.set_tableid("t1");
    r.set_id("d1");
    r.set_serialno("sn1");
    r.set_command(std::move(command));
    return r;
  };
  auto proxy = [](std::string id, std::string type, std::string headers) {
    driver::HttpProxyRequest r;
    r.set_request(std::move(id));
    r.set_type(std::move(type));
    r.set_headers(std::move(headers));
    r.set_data("body");
    return r;
  };
  auto debug = [](std::string id, std::string data) {
    driver::Debug r;
    r.set_request(std::move(id));
    r.set_data(std::move(data));
    return r;
  };
  std::map<std::string, std::vector<std::string>> badHeader;
  // The expected message is taken from the decoder itself by decoding the same text into the same
  // type, so the case checks how the link wraps the error and not the decoder's wording.
  const std::string headerError = json::decodeText("[1]", badHeader).error().message();

  // `send` issues the request, and `stream` with `id` finds its answer. `payload` is the complete
  // answer text.
  struct Case {
    const char* name;
    dm::Stream stream;
    std::string id;
    std::function<Result<void>(dm::ManagerServer&)> send;
    std::string payload;
  };
  const Case cases[] = {
      {"schema text escaped inside the result", dm::Stream::Schema, "s1",
       [](auto& m) { return m.sendSchema("s1"); },
       R"({"code":200,"error":"","result":"say \"hi\"\nnow"})"},
      {"an empty request id comes back empty", dm::Stream::Schema, "",
       [](auto& m) { return m.sendSchema(""); },
       R"({"code":200,"error":"","result":"say \"hi\"\nnow"})"},
      {"start", dm::Stream::Start, "st1",
       [](auto& m) { return m.sendStart("st1", R"({"id":"i1"})"); },
       R"({"code":200,"error":"","result":null})"},
      {"start that throws", dm::Stream::Start, "st2",
       [](auto& m) { return m.sendStart("st2", R"({"id":"throw"})"); },
       R"({"code":400,"error":"start boom","result":null})"},
      {"run", dm::Stream::Run, "r1",
       [&](auto& m) { return m.sendRun(dm::Stream::Run, runRequest("r1", "ping")); },
       R"({"code":200,"error":"","result":{"command":"ping","id":"d1","serialNo":"sn1","table":"t1"}})"},
      {"run that throws", dm::Stream::Run, "r2",
       [&](auto& m) { return m.sendRun(dm::Stream::Run, runRequest("r2", "throw")); },
       R"({"code":400,"error":"boom","result":null})"},
      {"write-tag refused", dm::Stream::WriteTag, "w1",
       [&](auto& m) { return m.sendRun(dm::Stream::WriteTag, runRequest("w1", "fail")); },
       R"({"code":400,"error":"refused","result":null})"},
      {"batch run", dm::Stream::BatchRun, "b1",
       [](auto& m) {
         driver::BatchRunRequest r;
         r.set_request("b1");
         r.set_tableid("t1");
         r.add_id("d1");
         r.add_id("d2");
         // The two ids come back as a list in the order they were added here.
         return m.sendBatchRun(r);
       },
       R"({"code":200,"error":"","result":{"ids":["d1","d2"],"table":"t1"}})"},
      {"debug", dm::Stream::Debug, "g1", [&](auto& m) { return m.sendDebug(debug("g1", "hello")); },
       R"({"code":200,"error":"","result":"hello"})"},
      {"debug throwing a non-exception", dm::Stream::Debug, "g2",
       [&](auto& m) { return m.sendDebug(debug("g2", "throw-int")); },
       R"({"code":400,"error":"exception of type int","result":null})"},
      {"http proxy", dm::Stream::HttpProxy, "h1",
       [&](auto& m) {
         return m.sendHttpProxy(proxy("h1", "GET", R"({"Content-Type":["application/json"]})"));
       },
       R"({"code":200,"error":"","result":{"header":{"Content-Type":["application/json"]},"type":"GET"}})"},
      {"http proxy without headers", dm::Stream::HttpProxy, "h2",
       [&](auto& m) { return m.sendHttpProxy(proxy("h2", "POST", "")); },
       R"({"code":200,"error":"","result":{"header":{},"type":"POST"}})"},
      {"http proxy headers not an object", dm::Stream::HttpProxy, "h3",
       [&](auto& m) { return m.sendHttpProxy(proxy("h3", "NOT-CALLED", "[1]")); },
       encodeGrpcResult(errorResult("httpProxy流错误:" + headerError))},
      {"http proxy headers not JSON", dm::Stream::HttpProxy, "h4",
       [&](auto& m) { return m.sendHttpProxy(proxy("h4", "NOT-CALLED", "{x}")); },
       R"({"code":400,"error":"httpProxy流错误:invalid character 'x' looking for beginning of object key string at offset 1","result":null})"},
  };
  // Each answer is awaited before the next request goes out, which keeps the recorded order of
  // calls predictable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.send(*manager_));
    EXPECT_EQ(answer(c.stream, c.id), c.payload);
  }
  // Headers that do not decode are answered before the driver is reached, so the type "NOT-CALLED"
  // must not appear. Three cases raise: start "throw", run "throw" and debug "throw-int". The
  // refused tag write returns its error and adds no exception record.
  auto calls = driver_.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "httpProxy:NOT-CALLED"), 0);
  EXPECT_EQ(driver_.startConfigs(),
            (std::vector<std::string>{R"({"id":"i1"})", R"({"id":"throw"})"}));
  // Raised failures are logged, not only answered.
  EXPECT_EQ(logged("驱动操作异常"), 3u);
}

// Makes the manager end a health call with a gRPC status instead of a reply, which the link treats
// as a failed request.
dm::HealthAnswer failing() {
  dm::HealthAnswer a;
  a.failWith = grpc::StatusCode::UNAVAILABLE;
  return a;
}
// A health reply that arrives normally and carries the given serving status.
dm::HealthAnswer status(driver::ServingStatus s) {
  dm::HealthAnswer a;
  a.status = s;
  return a;
}

// Sends several starts over one connection and checks after each what was replaced and what was
// kept. The answer is awaited first each time, because the start is handled on another thread.
TEST_F(LinkTest, StartRefillsCachesGroupAndLogLevel) {
  connect();
  ASSERT_TRUE(manager_->sendStart("1", R"({"id":"i1","debug":false,"groupId":"g7","tables":[
      {"id":"A","devices":[{"id":"d1"}]},{"id":"B","devices":[{"id":"d1"},{"id":"d2"}]}]})"));
  ASSERT_EQ(answer(dm::Stream::Start, "1"), R"({"code":200,"error":"","result":null})");
  // d1 is listed in A and then in B: the single-table cache keeps the later one, B, while the set
  // keeps both.
  EXPECT_EQ(caches()->cacheConfig.at("d1"), "B");
  EXPECT_EQ(caches()->cacheConfigNum.at("d1"), (std::set<std::string>{"A", "B"}));
  EXPECT_EQ(cfg_.GroupID.load(), "g7");
  EXPECT_FALSE(logger::IsLevelEnabled(5));

  // Not JSON: answered with the decoder's text; nothing else changes.
  const std::string bad = R"({"debug":true,"tables":)";
  // The text is 23 characters long and ends where a value should follow, hence offset 23. Its
  // "debug":true comes before the break, so the level check below shows that nothing is applied
  // from a configuration that fails to decode.
  ASSERT_TRUE(manager_->sendStart("2", bad));
  EXPECT_EQ(answer(dm::Stream::Start, "2"),
            R"({"code":400,"error":"unexpected end of JSON input at offset 23","result":null})");
  EXPECT_EQ(caches()->cacheConfig.at("d1"), "B");
  EXPECT_FALSE(logger::IsLevelEnabled(5));
  // Still one entry: the driver was not called for the broken configuration.
  EXPECT_EQ(driver_.startConfigs().size(), 1u);

  ASSERT_TRUE(
      manager_->sendStart("3", R"({"debug":true,"tables":[{"id":"C","devices":[{"id":"d3"}]}]})"));
  ASSERT_EQ(answer(dm::Stream::Start, "3"), R"({"code":200,"error":"","result":null})");
  EXPECT_TRUE(logger::IsLevelEnabled(5));
  // The caches are replaced, not merged: d1 and d2 of the first start are gone and only d3
  // remains.
  EXPECT_EQ(caches()->cacheConfig.size(), 1u);
  EXPECT_EQ(caches()->cacheConfig.at("d3"), "C");
  EXPECT_EQ(cfg_.GroupID.load(), "g7");  // an empty groupId keeps the group

  // "debug" null or absent leaves the level alone.
  for (const char* config : {R"({"debug":null})", R"({})"}) {
    ASSERT_TRUE(manager_->sendStart("4", config));
    ASSERT_EQ(answer(dm::Stream::Start, "4"), R"({"code":200,"error":"","result":null})");
    EXPECT_TRUE(logger::IsLevelEnabled(5)) << config;
    // Neither configuration names a table, so a start without tables empties the caches.
    EXPECT_TRUE(caches()->cacheConfig.empty());
  }
  // Log lines after the start carry the new group, the connect loop's and
  // the health check's of the next connection too.
  auto received = logs_.recordsWithMessage("start: 接收到开始请求");
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back().value("group", ""), "g7");
  // The count is taken before the reconnect is provoked; otherwise the record of the first
  // connection would satisfy the wait.
  const size_t connects = logged("连接driver");
  // The next health request gets this answer, which makes the link drop the connection and build a
  // new one.
  manager_->scriptHealth({status(driver::SERVICE_UNKNOWN)});
  ASSERT_TRUE(waitLogged("连接driver", connects + 1));
  ASSERT_TRUE(waitLogged("健康检查: 启动", 2));
  for (const char* msg : {"连接driver", "健康检查: 启动"}) {
    auto records = logs_.recordsWithMessage(msg);
    // The first connection logged the same messages before any group was set, so only the newest
    // record is checked.
    EXPECT_EQ(records.back().value("group", ""), "g7") << msg;
  }
}

// The first start is parked inside the driver while a second start and a debug request arrive. The
// debug answer must come through, and the second start must not begin until the first has ended.
TEST_F(LinkTest, StartRequestsAreHandledOneAtATime) {
  connect();
  ASSERT_TRUE(manager_->sendStart("r1", R"({"id":"hold"})"));
  // Waits until the driver has recorded "start-begin:hold", so that the next request really
  // arrives during a running start.
  ASSERT_TRUE(waitUntil([&] { return !driver_.calls().empty(); }));
  ASSERT_TRUE(manager_->sendStart("r2", R"({"id":"next"})"));
  // Other streams are served while a start is running.
  driver::Debug d;
  d.set_request("d");
  d.set_data("hello");
  ASSERT_TRUE(manager_->sendDebug(d));
  EXPECT_EQ(answer(dm::Stream::Debug, "d"), R"({"code":200,"error":"","result":"hello"})");
  // r1 cannot be answered before this call, so both start answers are awaited only afterwards.
  driver_.release();

  EXPECT_EQ(answer(dm::Stream::Start, "r1"), R"({"code":200,"error":"","result":null})");
  EXPECT_EQ(answer(dm::Stream::Start, "r2"), R"({"code":200,"error":"","result":null})");
  std::vector<std::string> starts;
  // The debug call is recorded in the same list and is left out here.
  for (const auto& c : driver_.calls()) {
    if (c.starts_with("start-")) starts.push_back(c);
  }
  // Overlapping starts would put "start-begin:next" before "start-end:hold".
  EXPECT_THAT(starts, ElementsAre("start-begin:hold", "start-end:hold", "start-begin:next",
                                  "start-end:next"));
}

TEST_F(LinkTest, ClosedRunStreamReopensAfterWaitTime) {
  // Longer than the fixture's 50 ms, so the gap with one stream missing lasts long enough for the
  // 1 ms polling to see it.
  cfg_.DriverGrpc.WaitTime = 300ms;
  cfg_.DriverGrpc.Health.Retry = 100;  // keeps the stream check out of the way
  connect();
  // The drop to one less is only meaningful once the client has counted all its streams.
  ASSERT_TRUE(waitUntil([&] { return client_->streamCount() == kStreamTotal; }));

  // Taken before the close, so the measured span includes the entire pause and cannot come out too
  // short.
  const auto closedAt = std::chrono::steady_clock::now();
  manager_->closeStream(dm::Stream::Run);
  EXPECT_TRUE(waitUntil([&] { return client_->streamCount() == kStreamTotal - 1; }));
  ASSERT_TRUE(waitStats([](const dm::Stats& s) {
    // `opened` counts every opening since the manager started and `open` the streams open now: the
    // second opening has happened and the first stream is gone.
    return s.of(dm::Stream::Run).opened == 2 && s.of(dm::Stream::Run).open == 1;
  }));
  // Only the lower bound is checked, as a busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - closedAt, cfg_.DriverGrpc.WaitTime);
  EXPECT_TRUE(waitUntil([&] { return client_->streamCount() == kStreamTotal; }));

  EXPECT_EQ(logged("执行指令: stream创建错误"), 1u);
  EXPECT_EQ(manager_->stats().of(dm::Stream::Schema).opened, 1);  // same connection
}

TEST_F(LinkTest, ServiceUnknownReconnectsWithoutRetry) {
  // Scripted before the link starts, so that the first health request already receives it.
  manager_->scriptHealth({status(driver::SERVICE_UNKNOWN)});
  client_ = GrpcManagerLink::Start(app_, driver_, cfg_);
  // A second connection with every stream open again.
  ASSERT_TRUE(waitLogged("健康检查: 启动", 2));
  EXPECT_TRUE(waitStats([](const dm::Stats& s) { return s.allOpen(); }));
  EXPECT_EQ(logged("健康检查: 服务端未找到本驱动服务"), 1u);
  // This is the beginning of the numbered failure message. Its absence shows that the link
  // reconnected at once instead of counting retries.
  EXPECT_EQ(logged("健康检查: 健康检查第"), 0u);
  EXPECT_EQ(logged("连接driver: 配置="), 2u);
}

// The fixture allows a Retry of 3, and exactly three failures come before the good reply, so this
// is the limit at which the connection must still be kept.
TEST_F(LinkTest, FailedHealthRequestsThenServingKeepTheConnection) {
  dm::HealthAnswer serving = status(driver::SERVING);
  // Errors listed in a serving reply are logged one by one but do not count as a failed check.
  serving.errors = {{driver::Error::Start, "启动失败"}, {driver::Error::Run, "x"}};
  manager_->scriptHealth({failing(), failing(), failing(), serving});
  connect();
  // A fifth request: the next pass ran on the same connection.
  ASSERT_TRUE(waitStats([](const dm::Stats& s) { return s.healthRequests >= 5; }));

  for (int n = 1; n <= 3; ++n) {
    auto recs = logs_.recordsWithMessage(fmt::format("健康检查: 健康检查第 {} 次错误", n));
    ASSERT_EQ(recs.size(), 1u) << n;
    EXPECT_EQ(recs[0].value("level", ""), "ERROR");
    EXPECT_THAT(recs[0].value("detail", ""), HasSubstr("code = Unavailable"));
  }
  EXPECT_EQ(logged("健康检查: 健康检查第 4 次错误"), 0u);
  // At least one, because later passes may already have logged it again.
  EXPECT_GE(logged("健康检查: 正常"), 1u);
  EXPECT_EQ(logged("健康检查: code=Start,错误=启动失败"), 1u);
  EXPECT_EQ(logged("健康检查: code=Run,错误=x"), 1u);
  // One health check start and one opening of the schema stream together mean that no reconnect
  // took place.
  EXPECT_EQ(logged("健康检查: 启动"), 1u);
  EXPECT_EQ(manager_->stats().of(dm::Stream::Schema).opened, 1);
}

TEST_F(LinkTest, MissingStreamAtTheStreamCheckReconnects) {
  // Refusing one of the seven streams leaves six, the numbers in the awaited message. connect() is
  // not used here because it waits for all streams to be open, which cannot happen now.
  manager_->refuseStream(dm::Stream::Debug, true);
  client_ = GrpcManagerLink::Start(app_, driver_, cfg_);
  ASSERT_TRUE(waitLogged("健康检查: 找到流数量不匹配,应为=7,实际为=6"));
  // The health check gave up: every stream is opened again on a new connection.
  EXPECT_TRUE(waitStats([](const dm::Stats& s) { return s.of(dm::Stream::Schema).opened >= 2; }));
  EXPECT_TRUE(waitLogged("健康检查: 启动", 2));
}

// Covers input checks, request contents, successful and refused replies, and the deadline. Replies
// are set per method name; calls without one, such as the event, get the manager's default
// success.
TEST_F(LinkTest, UnaryCallsCheckTheirInputAndReadTheAnswer) {
  connect();
  const Context ctx;
  auto calls = [&] { return manager_->unaryCalls(); };

  // Checks fail before any call.
  EXPECT_EQ(client_->FindDevice(ctx, "t1", "").error().message(), "设备ID为空");
  EXPECT_EQ(client_->WriteEvent(ctx, Event{"t1", "d1", "", 0, nullptr}).error().message(),
            "表、设备或事件ID为空");
  EXPECT_EQ(client_->RunLog(ctx, Log{}).error().message(), "流水号为空");
  EXPECT_EQ(client_->UpdateTableData(ctx, TableData{"t1", "", nullptr}).error().message(),
            "表或记录id为空");
  // None of the four rejected calls may have reached the manager.
  EXPECT_TRUE(calls().empty());

  driver::Response found;
  found.set_status(true);
  found.set_result(R"({"id":"d1","name":"n"})");
  manager_->setResponse("FindTableData", found);
  auto record = client_->FindDevice(ctx, "t1", "d1");
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ((*record)["name"], "n");
  const auto q = calls().back().tableData;
  // Joins project, service, driver, table and record id into one comparison. The driver and the
  // device are both "d1", so that text appears twice.
  EXPECT_EQ(q.projectid() + q.service() + q.driverid() + q.tableid() + q.tabledataid(),
            "p1s1d1t1d1");

  // The status stays true, so the call itself succeeds and only reading its result fails. The "n"
  // starts like null, and the "o" at offset 1 breaks it.
  found.set_result("not json");
  manager_->setResponse("FindTableData", found);
  EXPECT_EQ(client_->FindDevice(ctx, "t1", "d1").error().message(),
            "解析请求结果错误: invalid character 'o' in literal null (expecting 'u') at offset 1");

  ASSERT_TRUE(client_->WriteEvent(ctx, Event{"t1", "d1", "e1", 7, json::Json{{"v", 1}}}));
  EXPECT_EQ(calls().back().method, "Event");
  EXPECT_EQ(calls().back().request.project(), "p1");
  EXPECT_EQ(calls().back().request.data(),
            R"({"table":"t1","id":"d1","eventId":"e1","time":7,"data":{"v":1}})");

  // With a false status the info text becomes the error message; the code 500 does not appear in
  // it.
  driver::Response refused;
  refused.set_status(false);
  refused.set_code(500);
  refused.set_info("流水号不存在");
  manager_->setResponse("CommandLog", refused);
  EXPECT_EQ(client_->RunLog(ctx, Log{"sn1", "ok", 1, ""}).error().message(), "流水号不存在");

  auto updated = client_->UpdateTableData(ctx, TableData{"t1", "r1", json::Json{{"k", "v"}}});
  ASSERT_TRUE(updated) << updated.error().message();
  // No result was set for this method, and an empty result is a success, not a decoding error.
  EXPECT_TRUE(updated->empty());
  EXPECT_EQ(calls().back().request.data(), R"({"table":"t1","id":"r1","data":{"k":"v"}})");

  // The caller's deadline bounds the call.
  auto late = client_->FindDevice(Context().withTimeout(-1s), "t1", "d1");
  // A timeout of -1 s puts the deadline in the past, so the call must fail whatever the manager
  // would answer.
  ASSERT_FALSE(late);
  EXPECT_THAT(late.error().message(), HasSubstr("code = DeadlineExceeded"));
}

// Runs the manager as a separate process, which sends its requests unprompted once the link has
// connected. Its log is the only view of the answers from here.
TEST(DevManagerBinary, SendsSchemaAndStartOnceTheStreamsAreOpen) {
  testing::LogCapture logs;
  testing::TempDir dir("dev-manager");
  const std::string config = R"({"id":"i1","tables":[{"id":"A","devices":[{"id":"d1"}]}]})";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the process reads it.
  std::ofstream(dir.path() / "instance.json") << config;
  // Both the process arguments and the link configuration need the port, so it is chosen up front.
  const int port = testing::freeTcpPort();
  testing::ServiceProcess::Options o;
  o.binary = DEV_MANAGER_BINARY;
  o.args = {"--listen", fmt::format("127.0.0.1:{}", port), "--config",
            (dir.path() / "instance.json").string()};
  o.workDir = dir.path() / "run";
  o.port = port;
  auto manager = testing::ServiceProcess::start(o);
  ASSERT_TRUE(manager) << manager.error().message();

  Config cfg;
  cfg.ServiceID = "s1";
  cfg.Project = "p1";
  cfg.Driver = {"d1", "udp"};
  cfg.DriverGrpc = {"127.0.0.1", port, {2s, 3}, 50ms, 10s, 4};
  testing::FakeApp app;
  FakeDriver driver;
  auto client = GrpcManagerLink::Start(app, driver, cfg);
  // The payload is itself JSON inside a JSON log line, so its quotes appear escaped. The schema
  // text below stops after the request id and leaves its payload unchecked.
  const std::string started =
      R"({"event":"answer","stream":"start","request":"start-1","payload":"{\"code\":200,\"error\":\"\",\"result\":null}"})";
  const std::string schema = R"({"event":"answer","stream":"schema","request":"schema-1")";
  // The two answers may be logged in either order, so the whole log is searched for both on every
  // pass.
  EXPECT_TRUE(waitUntil([&] {
    const std::string log = (*manager)->log();
    return log.find(started) != std::string::npos && log.find(schema) != std::string::npos;
  })) << (*manager)->log();
  // One start, with the text exactly as written to the file: the manager process passes the
  // configuration on unchanged.
  EXPECT_EQ(driver.startConfigs(), std::vector<std::string>{config});
  EXPECT_EQ(client->deviceCaches()->cacheConfig.at("d1"), "A");
  client->Stop();
}

}  // namespace
}  // namespace udpdrv
