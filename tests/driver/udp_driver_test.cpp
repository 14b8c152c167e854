/*
 * Runs UdpDriver end to end: a test starts it with a JSON config, sends real datagrams over
 * loopback, and observes the values written to FakeApp and the captured log lines. FakeTables
 * stands in for the table service and supplies the records that scripts see through getDevice.
 * Datagrams are handled asynchronously, so tests wait for a write or poll the log before they
 * assert. Other tests cover refused starts, an occupied port, the write timeout rule and the
 * operations the driver declines.
 */
#include "driver/udp_driver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/schema.h"
#include "support/fake_app.h"
#include "support/log_capture.h"

namespace udpdrv {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Answers table-data queries from fixed records, or fails chosen tables.
class FakeTables : public TableDataSource {
 public:
  // The query is recorded before the failure check, so failed queries appear in the list too. A
  // table without records yields an empty list and no error, because the map lookup creates an
  // empty entry.
  Result<std::vector<json::Json>> QueryTableDataByTableId(const Context& ctx,
                                                          const std::string& projectId,
                                                          const std::string& tableId,
                                                          const json::Json& query) override {
    queries.push_back(fmt::format("{} {} {}", projectId, tableId, query.dump()));
    deadlineSet = deadlineSet && ctx.deadline().has_value();
    if (failing.contains(tableId)) return fail(Error("rpc error: code = Unavailable"));
    return records[tableId];
  }
  std::map<std::string, std::vector<json::Json>> records;
  std::set<std::string> failing;
  std::vector<std::string> queries;
  // Turns false at the first query whose context has no deadline and stays false. It is also true
  // when no query ran, so it means something only together with a check of queries.
  bool deadlineSet = true;
};

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// An instance with one table t1 (tags temp; devices d1, d2) and `script`.
std::string instance(std::string_view script, std::string_view settings = "") {
  // Brace depth decides the JSON type: {{"id", "temp"}} is an object, and one more pair of braces
  // around it makes an array holding that object. Keep this in mind when adding tags or devices.
  json::Json doc = {
      {"id", "inst"},
      {"device", {{"settings", {{"parseHandler", script}}}}},
      {"tables",
       {{{"id", "t1"},
         {"device", {{"tags", {{{"id", "temp"}}}}, {"settings", {{"fields", "name, serial"}}}}},
         {"devices", {{{"id", "d1"}}, {{"id", "d2"}}}}}}}};
  // Parsing an empty text would throw, hence the check. Extra settings are merged key by key and
  // replace a key that is already there, parseHandler included.
  if (!settings.empty()) {
    json::Json extra = json::Json::parse(settings);
    for (auto& [k, v] : extra.items()) doc["device"]["settings"][k] = v;
  }
  return doc.dump();
}

// The datagram's text is the device id. The script returns the name from the first record found
// for it, or 'no record', so one written value shows both the routing and the lookup.
constexpr std::string_view kScript = R"(
  function handler(client, data) {
    var id = data.toString();
    var found = client.getDevice(id);
    return [{id: id, values: {temp: found ? found[0].name : 'no record'}}];
  })";

// An unconnected socket, so one Sender can address whatever port the driver has at the moment. The
// result of sendto is ignored; a lost datagram shows up as a wait that runs out.
class Sender {
 public:
  Sender() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~Sender() { ::close(fd_); }
  void send(int port, std::string_view text) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_;
};

// Members are destroyed in reverse order, so driver_ goes before the app, the tables and the
// contexts it was given. Keep driver_ declared after them.
class UdpDriverTest : public ::testing::Test {
 protected:
  UdpDriverTest() {
    tables_ = std::make_shared<FakeTables>();
    contexts_ = script::ManagedContext::create(std::tmpfile());
    // Port 0 lets the system pick a free port, so tests do not collide on a fixed one; they ask
    // localPort() for the real number after the start.
    driver_ = std::make_unique<UdpDriver>(UdpDriver::Options{
        .port = 0, .client = tables_, .managedCtx = contexts_, .handlerTimeout = 2s});
  }
  Result<void> start(const std::string& config) {
    return driver_->Start(Context().withModule("启动驱动"), app_, bytes(config));
  }
  // Sends `id` and returns the value of temp written for it.
  std::string roundTrip(const std::string& id) {
    // The count is taken before sending, since the write may happen before the next line runs. One
    // more attempt then means this datagram was handled, provided no earlier one is still pending;
    // kScript writes a single field, so at(0) is temp.
    size_t before = app_.attempts().size();
    sender_.send(driver_->localPort(), id);
    if (!app_.waitForAttempts(before + 1)) return "<nothing written>";
    return formatFieldValue(app_.attempts().back().Fields->at(0).Value);
  }

  testing::LogCapture logs_;
  testing::FakeApp app_;
  std::shared_ptr<FakeTables> tables_;
  std::shared_ptr<script::ManagedContext> contexts_;
  std::unique_ptr<UdpDriver> driver_;
  Sender sender_;
};

TEST_F(UdpDriverTest, StartsAServerThatRunsTheScriptOverTheFetchedRecords) {
  // One record per case: a configured device, an id that is not a string, no id at all, and two
  // ids that the config does not list. d2 is configured but has no record.
  tables_->records["t1"] = {
      json::Json{{"id", "d1"}, {"name", "Pump"}},
      json::Json{{"id", 7}, {"name", "numeric id"}},
      json::Json{{"name", "no id"}},
      json::Json{{"id", "d9"}, {"name", "not configured"}},
      json::Json{{"id", "a9"}, {"name", "not configured, before d1"}},
  };
  // Both contexts exist before the start. The checks below expect the start to keep the general
  // one and drop the device one.
  contexts_->GetContext("kept");
  contexts_->GetDeviceContext("d1");
  ASSERT_TRUE(start(instance(kScript)));
  ASSERT_NE(driver_->localPort(), 0);

  EXPECT_EQ(roundTrip("d1"), "Pump");
  EXPECT_EQ(roundTrip("d2"), "no record");
  // The setting "name, serial" is split at the comma and trimmed, and each field becomes a 1 in
  // the projection. A single query after two round trips shows that records are fetched at the
  // start and not per datagram.
  EXPECT_THAT(tables_->queries, ElementsAre(R"(project t1 {"project":{"name":1,"serial":1}})"));
  EXPECT_TRUE(tables_->deadlineSet);
  EXPECT_THAT(contexts_->GetContextIds(), ElementsAre("kept"));
  EXPECT_TRUE(contexts_->GetDeviceContextIds().empty());

  // The id was given as the integer 7, yet the log line names its type float64.
  EXPECT_EQ(logs_.recordsWithMessage("设备编号的值 '7' 不是个字符串, float64").size(), 1u);
  // The record in the map form of every other line, not as JSON text.
  auto noId = logs_.recordsWithMessage("未在设备信息中找到 'id' 字段的值");
  ASSERT_EQ(noId.size(), 1u);
  EXPECT_EQ(noId[0]["msg"],
            "启动驱动: 设备表=t1. 未在设备信息中找到 'id' 字段的值, map[name:no id]");
  // Records of devices configured elsewhere are skipped, in one line.
  auto skipped = logs_.recordsWithMessage("的自定义标识");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["level"], "ERROR");
  // The records hold d9 before a9, but the line names a9 first and lists (a9, d9): the skipped ids
  // are sorted, and the first of them stands for the group.
  EXPECT_EQ(skipped[0]["msg"],
            "启动驱动: 设备表=t1. 将设备信息添加到设备管理器失败, 未在设备表 't1' 中找到设备 'a9' "
            "的自定义标识; 共跳过 2 条未配置设备的记录 (a9, d9)");
  auto started = logs_.recordsWithMessage("启动驱动: {");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["module"], "启动驱动");
  // The server's line has a context of its own, without module or group.
  auto listening = logs_.recordsWithMessage("服务已启动, listening on :");
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_FALSE(listening[0].contains("module")) << listening[0].dump();
  EXPECT_FALSE(listening[0].contains("group")) << listening[0].dump();
}

TEST_F(UdpDriverTest, AFailedQueryStillRegistersTheConfiguredDevices) {
  tables_->failing.insert("t1");
  // The negative writeTimeout must not refuse the start either; effectiveWriteTimeout maps it to
  // five seconds.
  ASSERT_TRUE(start(instance(kScript, R"({"writeTimeout": -3})")));
  // The value is written for d1, so the device is known from the config alone; only its record is
  // missing, which gives the script's fallback text.
  EXPECT_EQ(roundTrip("d1"), "no record");
  EXPECT_EQ(
      logs_.recordsWithMessage("启动驱动: 设备表=t1. 查询设备表中所有设备的信息失败, rpc error")
          .size(),
      1u);
}

TEST_F(UdpDriverTest, RefusedStartsLeaveNoServerRunning) {
  // The texts are prefixes or parts, because the parser's own message follows them. The second
  // case shows that a script of nothing but whitespace counts as empty.
  struct Case {
    std::string config;
    const char* error;  // start of the returned error
    const char* logged;
  } cases[] = {
      {"{not json", "解析驱动配置失败, ", "启动驱动: 解析驱动配置失败, config = {not json, "},
      {instance(" \n\t\r\n "), "数据处理脚本不能为空", "启动驱动: 驱动实例数据处理脚本不能为空"},
      {instance("function handler( {"), "解析数据处理脚本失败, SyntaxError",
       "启动驱动: 解析数据处理脚本失败, function handler( {,\r\n SyntaxError"},
  };
  for (const auto& c : cases) {
    // Each round goes from a good start through a restart to a refused one, so the refusal always
    // meets a running server that has to be shut down.
    ASSERT_TRUE(start(instance(kScript)));
    const int port = driver_->localPort();
    ASSERT_NE(port, 0);
    // A good start keeps listening on the socket it took over.
    ASSERT_TRUE(start(instance(kScript)));
    EXPECT_EQ(driver_->localPort(), port);
    auto r = start(c.config);
    ASSERT_FALSE(r) << c.config;
    EXPECT_THAT(r.error().message(), StartsWith(c.error));
    EXPECT_EQ(driver_->localPort(), 0) << c.config;
    EXPECT_FALSE(logs_.recordsWithMessage(c.logged).empty()) << c.logged;
    // The parked socket went with the failed start: the port is free.
    auto rebound = UdpSocket::listen(port);
    EXPECT_TRUE(rebound) << c.config;
  }
}

TEST_F(UdpDriverTest, StartsWithoutHandlerOrTablesAndFailsOnlyTheDatagrams) {
  // The script compiles but defines no handler. That is not an error at the start; it is reported
  // when a datagram arrives.
  ASSERT_TRUE(start(instance("var nothing = 1")));
  sender_.send(driver_->localPort(), "d1");
  // Polls for up to 500 × 10 ms = 5 s. Running out of time is not reported here; the expectation
  // after the loop has to catch it.
  for (int i = 0; i < 500 && logs_.recordsWithMessage("未找到 handler 函数").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(logs_.recordsWithMessage("解析数据失败").empty());

  ASSERT_TRUE(start(
      R"({"device": {"settings": {"parseHandler": "function handler() { return [{id: 'd1', values: {temp: 1}}] }"}}})"));
  EXPECT_EQ(logs_.recordsWithMessage("启动驱动: 该驱动未关联任何设备表").size(), 1u);
  sender_.send(driver_->localPort(), "x");
  // Waits for the summary line about all results. The next check relies on the line about 'd1'
  // being in the log by then.
  for (int i = 0; i < 500 && logs_.recordsWithMessage("数据处理脚本的返回结果全部解析失败").empty();
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(logs_.recordsWithMessage("根据自定义标识 'd1' 未找到设备").empty());
  // Covers both halves of the test: neither the missing handler nor the unknown device led to a
  // write.
  EXPECT_TRUE(app_.attempts().empty());
}

TEST_F(UdpDriverTest, AnOccupiedPortFailsTheStart) {
  // The socket has to stay open until Start has run, because it is what keeps the port occupied.
  auto taken = UdpSocket::listen(0);
  ASSERT_TRUE(taken);
  UdpDriver fixed({.port = taken->localPort(),
                   .client = tables_,
                   .managedCtx = contexts_,
                   .handlerTimeout = 2s});
  auto r = fixed.Start(Context(), app_, bytes(instance(kScript)));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("启动 UDP 服务失败, 监听 ':"));
  EXPECT_EQ(fixed.localPort(), 0);
}

TEST(EffectiveWriteTimeout, BelowOneMeansFiveSeconds) {
  // 0 and -3 fall back to the default, and 1 is the smallest value used as given. The unit is
  // milliseconds.
  EXPECT_EQ(effectiveWriteTimeout(0), 5000ms);
  EXPECT_EQ(effectiveWriteTimeout(-3), 5000ms);
  EXPECT_EQ(effectiveWriteTimeout(1), 1ms);
  EXPECT_EQ(effectiveWriteTimeout(250), 250ms);
}

TEST(UdpDriverOperations, RefuseWhatThisDriverDoesNotDoAndServeTheSchema) {
  // Options keep their defaults and Start is not called, so these operations have to answer
  // without a running server.
  UdpDriver driver({});
  testing::FakeApp app;
  Context ctx;
  EXPECT_EQ(driver.Run(ctx, app, {}).error().message(), "不支持发送指令功能");
  EXPECT_EQ(driver.BatchRun(ctx, app, {}).error().message(), "不支持批量写入指令");
  EXPECT_EQ(driver.WriteTag(ctx, app, {}).error().message(), "不支持数据点写入");
  EXPECT_EQ(driver.Debug(ctx, app, {}).error().message(), "不支持 debug");
  EXPECT_EQ(driver.HttpProxy(ctx, app, "GET", {}, {}).error().message(), "不支持 Http Proxy 功能");
  EXPECT_EQ(driver.Schema(ctx, app).value(), schemaDocument());
  EXPECT_TRUE(driver.Stop(ctx, app));  // never started
  EXPECT_EQ(driver.localPort(), 0);
}

}  // namespace
}  // namespace udpdrv
