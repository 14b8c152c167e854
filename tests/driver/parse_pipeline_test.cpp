/*
 * Runs datagrams through a parse script and checks the points, errors, warnings and replies that
 * come out. Most tests call the pipeline directly with a socket, a sender address and the
 * datagram's text, which is often JavaScript that the handler evaluates, so one pipeline can serve
 * many cases. The registry is filled before the pipeline is built and is shared with the scripts,
 * whose device lookups read it. Script engines and the point buffer are reused between datagrams,
 * so many tests send several in a row to see that nothing leaks from one to the next. The last
 * tests put a server in front to cover time limits and stopping, and others read the script
 * settings.
 */
#include "driver/parse_pipeline.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/metrics.h"
#include "driver/config_model.h"
#include "driver/schema.h"
#include "driver/script_settings.h"
#include "framework/config.h"
#include "framework/settings.h"
#include "script/json_value.h"
#include "support/fake_app.h"
#include "support/log_capture.h"

namespace udpdrv {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// t1: tags temp, hum; devices d1 (custom id c-1) and d2.
// t2: tag temp; device d2 again. t3: no tags; device bare.
constexpr std::string_view kInstance = R"({"tables": [
  {"id": "t1", "device": {"tags": [{"id": "temp"}, {"id": "hum"}]},
   "devices": [{"id": "d1", "device": {"settings": {"customID": "c-1"}}}, {"id": "d2"}]},
  {"id": "t2", "device": {"tags": [{"id": "temp"}]}, "devices": [{"id": "d2"}]},
  {"id": "t3", "devices": [{"id": "bare"}]}
]})";

std::shared_ptr<DeviceMgr> registry() {
  auto mgr = std::make_shared<DeviceMgr>();
  auto inst = model::decodeDriverInstance(kInstance);
  EXPECT_TRUE(inst) << inst.error().message();
  // Each table is moved into the merge, so the decoded instance must not be read for its tables
  // afterwards.
  for (auto& table : inst->Models) mgr->AddDevices(model::mergeConfig(std::move(table)));
  // Has to follow AddDevices, since records of unknown devices are skipped. Only d1 in t1 gets a
  // record; d2 and bare stay configured without one, which the lookup test relies on. The record
  // brings an id of its own to compete with the device id.
  EXPECT_TRUE(
      mgr->AddDeviceInfos(
             "t1",
             {{"d1",
               {{"id", "record-id"}, {"name", "Pump"}, {"ports", json::Json::array({1, 2})}}}})
          .empty());
  return mgr;
}

// A datagram socket of the test's own, receiving replies with a time-out.
class Peer {
 public:
  explicit Peer(int family) : family_(family), fd_(::socket(family, SOCK_DGRAM, 0)) {
    // Keeps a missing reply from blocking the test for good.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Zeroed and large enough for either family. The port stays 0, so bind picks a free one.
    sockaddr_storage self{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&self);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *in;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&self);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      len = sizeof *in6;
    }
    ::bind(fd_, reinterpret_cast<sockaddr*>(&self), len);
    // getsockname reads this as the room available and overwrites it with the length used, so it
    // is reset to the full size first. The call is what reveals the port chosen by bind.
    len = sizeof self;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &len);
    address_ = UdpAddress(reinterpret_cast<sockaddr*>(&self), len);
  }
  ~Peer() { ::close(fd_); }
  const UdpAddress& address() const { return address_; }
  int port() const { return address_.port(); }
  // The next datagram, or nullopt after five seconds.
  std::optional<std::string> receive() {
    char buf[2048];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A negative count is a time-out or an error. Zero is a valid empty datagram and comes back as
    // an empty string.
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }
  void send(int port, std::string_view text) {
    // The destination is the IPv4 loopback address whatever family the peer has, so sending takes
    // an AF_INET peer.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

 private:
  int family_;
  int fd_;
  UdpAddress address_;
};

// Builds a pipeline the way the tests need it: the script is compiled once, and the pool makes
// engines from it. The ten-second default is long enough that a handler in the ordinary cases does
// not run into it.
std::unique_ptr<ParsePipeline> pipeline(std::string_view source, bool allowMultiTables = false,
                                        std::chrono::milliseconds handlerTimeout = 10s) {
  auto program = script::Program::compile(source, "parser");
  EXPECT_TRUE(program) << program.error().message();
  auto mgr = registry();
  // The same registry goes to the scripts and to the pipeline, so lookups from JavaScript and the
  // matching of returned ids see the same devices.
  script::ScriptVM::Shared shared{.scriptId = "数据处理脚本",
                                  .writeTimeout = 1000ms,
                                  .managedCtx = script::ManagedContext::create(),
                                  .deviceMgr = mgr};
  // The lambda copies the shared settings and the program, because the pool may build an engine
  // after this function has returned.
  auto pool = std::make_unique<script::VmPool>(
      [shared, program = *program] { return script::ScriptVM::NewScriptVM(shared, program, ""); });
  return std::make_unique<ParsePipeline>(
      mgr, std::move(pool),
      ParsePipeline::Options{.allowMultiTables = allowMultiTables,
                             .handlerTimeout = handlerTimeout,
                             .logLimiter = nullptr});
}

// One buffer for every run, as the receive task keeps one: each case also
// checks that nothing of the run before shows in its points.
Result<std::vector<Point>> run(ParsePipeline& p, UdpSocket& socket, const UdpAddress& from,
                               std::string_view text) {
  static PointBuffer points;
  // A view of the caller's text, not a copy, so the text has to live until parse returns.
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (auto r = p.parse(socket, from, bytes, points); !r) {
    // A failed datagram must leave no points in the buffer, including those of the run before.
    EXPECT_TRUE(points.empty());
    return fail(r.error());
  }
  // Copied into a vector of its own because the next run refills the buffer.
  return std::vector<Point>(points.points().begin(), points.points().end());
}

// "t1/d1@0 temp=123 hum=x" per point, "; " between points.
std::string summary(const std::vector<Point>& points) {
  // Shows the table and the device's own id, not the custom id the script returned. Fields appear
  // in the order of the point, which is that of the configured tags: {hum: 'wet', temp: 123} gives
  // "temp=123 hum=wet".
  std::string out;
  for (const Point& p : points) {
    if (!out.empty()) out += "; ";
    out += fmt::format("{}/{}@{}", p.Table, p.ID, p.UnixTime);
    for (const Field& f : *p.Fields)
      out += fmt::format(" {}={}", f.Tag.ID, formatFieldValue(f.Value));
  }
  return out;
}

class ParsePipelineTest : public ::testing::Test {
 protected:
  // Port 0 gives each test a free port. The socket is the one replies are sent from, while peer_
  // stands for the sender and receives them.
  void SetUp() override {
    auto s = UdpSocket::listen(0);
    ASSERT_TRUE(s) << s.error().message();
    socket_ = std::move(*s);
  }
  UdpSocket socket_;
  Peer peer_{AF_INET};
};

// The handler returns whatever JavaScript expression the datagram holds.
constexpr std::string_view kEvalScript =
    "function handler(client, data) { return eval('(' + data.toString() + ')') }";

TEST_F(ParsePipelineTest, TurnsResultsIntoPointsByTheRules) {
  // An empty list is a success with no points, but a list whose results all fail is an error. One
  // good result is enough: a blank id beside a valid one yields a warning and a point. Result keys
  // such as ID and VALUES match in any letter case, while names inside values must equal the tag
  // id exactly, so TEMP does not fill temp.
  struct Case {
    const char* returned;
    bool allowMulti;
    const char* points;             // summary, or the error
    const char* warning = nullptr;  // a warning logged on the way
  } cases[] = {
      {"[{id: 'c-1', time: 0, values: {hum: 'wet', temp: 123, extra: 1}}]", false,
       "t1/d1@0 temp=123 hum=wet"},
      {"[{id: ' c-1 ', time: 1700000000123, values: {temp: 1}}]", false,
       "t1/d1@1700000000123 temp=1", "未在脚本返回值中找数据点 'hum' 的值"},
      {"[{id: '  ', values: {temp: 1}}, {id: 'c-1', values: {temp: 2}}]", false, "t1/d1@0 temp=2",
       "解析脚本处理结果, id 字段为空, {ID:   Table: Time:0 Values:map[temp:1]}"},
      {"[null]", false, "数据处理脚本的返回结果全部解析失败", "id 字段为空"},
      {"[{id: 'c-1'}]", false, "数据处理脚本的返回结果全部解析失败",
       "解析数据: 设备=c-1,客户端=127.0.0.1:"},
      {"[{id: 'd2', values: {temp: 5}}]", false, "数据处理脚本的返回结果全部解析失败",
       "根据自定义标识 'd2' 找到多个设备"},
      {"[{id: 'd2', values: {temp: 5}}]", true, "t1/d2@0 temp=5; t2/d2@0 temp=5"},
      {"[{id: 'd2', table: 't2', values: {temp: 5}}]", false, "t2/d2@0 temp=5"},
      {"[{id: 'd2', table: ' t2 ', values: {temp: 5}}]", true, "t2/d2@0 temp=5"},
      {"[{id: 'c-1', table: 't9', values: {temp: 5}}]", false, "数据处理脚本的返回结果全部解析失败",
       "设备表=t9,设备=c-1,"},
      {"[{id: 'nope', values: {temp: 5}}]", false, "数据处理脚本的返回结果全部解析失败",
       "根据自定义标识 'nope' 未找到设备"},
      {"[{id: 'bare', values: {temp: 5}}]", false, "数据处理脚本的返回结果全部解析失败",
       "设备表和设备都未添加数据点"},
      {"[{id: 'c-1', values: {TEMP: 1, Hum: 2}}]", false, "数据处理脚本的返回结果全部解析失败",
       "未在脚本返回值中找数据点 'temp' 的值"},
      // Keys are matched regardless of case; of two matches the later key (in byte order) wins.
      {"[{ID: 'nope', Id: 'nope', id: 'c-1', VALUES: {temp: 7}}]", false, "t1/d1@0 temp=7"},
      {"[{id: 'c-1', values: {temp: [1, {a: 2}]}}]", false, "t1/d1@0 temp=[1,{\"a\":2}]"},
      {"[]", false, ""},
      {"({id: 'c-1', values: {temp: 1}})", false,
       "数据处理脚本未返回有效对象, json: cannot unmarshal object into value of type "
       "[]ParseResult"},
      {"[{id: 'c-1', time: 1.5, values: {temp: 1}}]", false,
       "数据处理脚本未返回有效对象, json: cannot unmarshal number 1.5 into field ParseResult.time "
       "of "
       "type int64"},
      {"[{id: 'c-1', time: new Date(0), values: {temp: 1}}]", false,
       "数据处理脚本未返回有效对象, json: cannot unmarshal string into field ParseResult.time of "
       "type "
       "int64"},
      {"[{id: 7, values: {temp: 1}}]", false,
       "数据处理脚本未返回有效对象, json: cannot unmarshal number 7 into field ParseResult.id of "
       "type "
       "string"},
      {"[1]", false,
       "数据处理脚本未返回有效对象, json: cannot unmarshal number 1 into value of type "
       "ParseResult"},
      {"[{id: 'c-1', values: {temp: 1}, other: NaN}]", false,
       "数据处理脚本未返回有效对象, json: unsupported value: NaN"},
      {"[{id: 'c-1', values: {temp: function () {}}}]", false,
       "数据处理脚本未返回有效对象, json: unsupported type: function"},
      {"undefined", false, "数据处理脚本未返回有效数据",
       "数据处理脚本未返回有效对象, [117 110 100"},
      {"null", false, "数据处理脚本未返回有效数据"},
      {"NaN", false, "数据处理脚本未返回有效数据"},
      {"(function () { throw new Error('bad frame') })()", false, "Error: bad frame",
       "执行数据处理脚本失败"},
  };
  // Whether an id found in several tables is allowed is fixed when a pipeline is built, hence two
  // of them. For 'd2', which is in t1 and t2, the first refuses the result and the second gives
  // two points. Naming a table in the result settles it for either.
  auto single = pipeline(kEvalScript, false);
  auto multi = pipeline(kEvalScript, true);
  for (const auto& c : cases) {
    // Created anew for each case so that a warning logged by an earlier one can't satisfy the
    // check.
    testing::LogCapture logs;
    auto got = run(c.allowMulti ? *multi : *single, socket_, peer_.address(), c.returned);
    std::string text = got ? summary(*got) : got.error().message();
    // An error thrown by the script is compared by its beginning only, leaving room for further
    // text after the message.
    if (std::string_view(c.points).starts_with("Error: ")) {
      EXPECT_THAT(text, ::testing::StartsWith(c.points)) << c.returned;
    } else {
      EXPECT_EQ(text, c.points) << c.returned;
    }
    if (c.warning != nullptr) {
      auto records = logs.recordsWithMessage(c.warning);
      ASSERT_FALSE(records.empty()) << c.returned << ": no line with " << c.warning;
      EXPECT_EQ(records[0]["module"], "数据处理") << c.returned;
    }
  }
}

// Datagrams of different shapes one after the other through one pipeline:
// results, values and points are kept between datagrams, yet each datagram
// gets exactly its own, whether read straight from the script or through
// its JSON form.
TEST_F(ParsePipelineTest, EachDatagramGetsOnlyItsOwnResults) {
  // The order of the steps matters. Two results with both fields come first, then one with hum
  // alone, which must not show the earlier temp. Later steps change the key order, add null
  // results or nest a list, so that plain and less plain shapes alternate. A null value counts as
  // present: hum: null gives the field hum=<nil>, whereas a missing key gives no field.
  struct Step {
    const char* returned;
    const char* points;
  } steps[] = {
      {"[{id: 'c-1', time: 7, values: {temp: 1, hum: 'a rather long text value, on the heap'}}, "
       "{id: 'c-1', values: {temp: 2, hum: 'x'}}]",
       "t1/d1@7 temp=1 hum=a rather long text value, on the heap; t1/d1@0 temp=2 hum=x"},
      {"[{id: 'c-1', values: {hum: 'b'}}]", "t1/d1@0 hum=b"},
      {"[{id: 'c-1', values: {temp: 3}, table: 't1'}]", "t1/d1@0 temp=3"},
      {"[null, {id: 'c-1', values: {temp: [4]}}]", "t1/d1@0 temp=[4]"},
      {"[{id: 'c-1', values: {temp: 5}}]", "t1/d1@0 temp=5"},
      {"[{id: 'c-1', values: null}, {id: 'c-1', values: {hum: true}}]", "t1/d1@0 hum=true"},
      {"[{id: 'c-1'}]", "数据处理脚本的返回结果全部解析失败"},
      {"[{Id: 'c-1', VALUES: {temp: 6, Hum: 7}}]", "t1/d1@0 temp=6"},
      {"[]", ""},
      {"[{id: 'c-1', time: 2e15, values: {temp: 8, hum: null}}]",
       "t1/d1@2000000000000000 temp=8 hum=<nil>"},
  };
  // One pipeline serves all steps; a new one for each would have nothing left over to leak.
  auto p = pipeline(kEvalScript);
  for (const auto& step : steps) {
    auto got = run(*p, socket_, peer_.address(), step.returned);
    EXPECT_EQ(got ? summary(*got) : got.error().message(), step.points) << step.returned;
  }
}

// A result's getter runs once: values that are not plain data are read
// only through their JSON form.
TEST_F(ParsePipelineTest, GettersOfResultsRunOnce) {
  // The counter is a script global and survives from one datagram to the next in the reused
  // engine. With one read per datagram temp is 1 and then 2; a second read within a datagram would
  // show as a higher number.
  auto p = pipeline(R"(
    var reads = 0;
    function handler(client, data) {
      return [{id: 'c-1', get values() { reads++; return {temp: reads}; }}];
    })");
  for (const char* want : {"t1/d1@0 temp=1", "t1/d1@0 temp=2"}) {
    auto got = run(*p, socket_, peer_.address(), "x");
    EXPECT_EQ(got ? summary(*got) : got.error().message(), want);
  }
}

TEST_F(ParsePipelineTest, NumbersArriveAsDoubles) {
  auto p = pipeline(kEvalScript);
  auto got = run(*p, socket_, peer_.address(), "[{id: 'c-1', values: {temp: 123, hum: true}}]");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  const Point& point = (*got)[0];
  EXPECT_EQ(point.CID, "");
  // The field types are set but empty, which is different from not being there.
  ASSERT_TRUE(point.FieldTypes);
  EXPECT_TRUE(point.FieldTypes->empty());
  ASSERT_EQ(point.Fields->size(), 2u);
  // A whole number such as 123 must not arrive as an integer type. The check comes first because
  // std::get throws when the variant holds something else.
  ASSERT_TRUE(std::holds_alternative<double>((*point.Fields)[0].Value));
  EXPECT_EQ(std::get<double>((*point.Fields)[0].Value), 123.0);
  EXPECT_TRUE(std::holds_alternative<bool>((*point.Fields)[1].Value));
}

// Runs `body` as a handler and returns the text it puts in the value of temp.
constexpr std::string_view kReportScript = R"(
  function report(v) {
    if (v === undefined) return 'undefined';
    if (v instanceof Error) return 'error: ' + v.message;
    return JSON.stringify(v);
  }
  function handler(client, data) {
    var out = eval(data.toString());
    return [{id: 'c-1', values: {temp: out}}];
  })";

TEST_F(ParsePipelineTest, TargetObjectDescribesTheSenderAndAnswersThroughTheSocket) {
  auto p = pipeline(kReportScript);
  // A second receiver on IPv6, used to show that replies can leave for another family than the
  // sender's.
  Peer v6(AF_INET6);
  std::string v4 = std::to_string(peer_.port());
  std::string v6port = std::to_string(v6.port());
  // Failures of send and sendTo come back as Error objects, which report turns into text; success
  // is undefined. Arguments are checked from left to right: with an empty host, port 0 and a text
  // for data, the host is what gets reported. Port 65536 is refused with the same message as 0,
  // its low 16 bits being zero. An IPv6 host needs brackets, since without them the colons can't
  // be told from the one before the port.
  struct Case {
    std::string code;
    std::string want;
  } cases[] = {
      {"[client.remoteAddr, client.ip, client.port].join(' ')",
       "127.0.0.1:" + v4 + " 127.0.0.1 " + v4},
      {"Object.keys(client).join(',')",
       "remoteAddr,ip,port,send,sendTo,getDeviceWithTableId,getDevice,getContext,removeContext,"
       "getContextIds,getDeviceContext,removeDeviceContext,getDeviceContextIds"},
      {"report(client.send('text'))", "error: the data is not a Buffer object"},
      {"report(client.send(Buffer.alloc(0)))", "error: the send buffer is empty"},
      {"report(client.send(Buffer.from('hello').subarray(2, 2)))",
       "error: the send buffer is empty"},
      {"report(client.send())", "error: the data is not a Buffer object"},
      {"report(client.sendTo('', 0, 'not a buffer'))", "error: the target host is empty"},
      {"report(client.sendTo('127.0.0.1', 0, Buffer.from('x')))", "error: the port cannot be 0"},
      {"report(client.sendTo('127.0.0.1', 65536, Buffer.from('x')))",
       "error: the port cannot be 0"},
      {"report(client.sendTo('::1', " + v6port + ", Buffer.from('x')))",
       "error: invalid target address '::1:" + v6port + "', address ::1:" + v6port +
           ": too many colons in address"},
      {"report(client.sendTo(' 127.0.0.1', 9, Buffer.from('x')))",
       "error: invalid target address ' 127.0.0.1:9', address  127.0.0.1:9: the host must be a "
       "numeric IP address"},
      // Names are not looked up: the lookup could outlast the time limit.
      {"report(client.sendTo('localhost', 9, Buffer.from('x')))",
       "error: invalid target address 'localhost:9', address localhost:9: the host must be a "
       "numeric IP address"},
  };
  for (const auto& c : cases) {
    auto got = run(*p, socket_, peer_.address(), c.code);
    ASSERT_TRUE(got) << c.code << ": " << got.error().message();
    // The script returns temp alone, so the first field is the text it reported.
    std::string value = formatFieldValue((*got)[0].Fields->at(0).Value);
    if (c.want.ends_with(": ")) {
      EXPECT_THAT(value, ::testing::StartsWith(c.want)) << c.code;
    } else {
      EXPECT_EQ(value, c.want) << c.code;
    }
  }

  // Replies really go out: to the sender, and to addresses of either family.
  auto sent = run(*p, socket_, peer_.address(),
                  "[report(client.send(Buffer.from('ack'))), "
                  "report(client.sendTo('[::1]', " +
                      v6port +
                      ", Buffer.from('six'))), "
                      "report(client.sendTo('127.0.0.1', " +
                      v4 + ", Buffer.from('four')))].join()");
  ASSERT_TRUE(sent) << sent.error().message();
  // Three calls without an error, each reported as 'undefined' and joined by commas.
  EXPECT_EQ(formatFieldValue((*sent)[0].Fields->at(0).Value), "undefined,undefined,undefined");
  // The ack and "four" both go to this peer in the order sent, since sendTo was given the sender's
  // own port. The IPv6 peer gets "six" separately.
  EXPECT_EQ(peer_.receive(), "ack");
  EXPECT_EQ(peer_.receive(), "four");
  EXPECT_EQ(v6.receive(), "six");
}

TEST_F(ParsePipelineTest, TargetObjectLooksDevicesUp) {
  auto p = pipeline(kReportScript);
  // These lookups read fetched records, not configuration, and go by custom id after trimming.
  // That is why 'd2' gives undefined although it is configured, and ' c-1 ' finds the record of
  // d1. Results come as a list, even for one device.
  struct Case {
    const char* code;
    const char* want;
  } cases[] = {
      {"report(client.getDevice('  '))", "error: the deviceId is not specified"},
      {"report(client.getDevice())", "error: the deviceId is not specified"},
      {"report(client.getDevice('nope'))", "undefined"},
      // A configured device whose record was not fetched is not found.
      {"report(client.getDevice('d2'))", "undefined"},
      {"report(client.getDeviceWithTableId('', 'c-1'))",
       "error: the tableId or deviceId is not specified"},
      {"report(client.getDeviceWithTableId('t1', ' '))",
       "error: the tableId or deviceId is not specified"},
      {"report(client.getDeviceWithTableId('t2', 'c-1'))", "undefined"},
      // The record's own "id" wins over the device id.
      {"var d = client.getDevice(' c-1 '); [d.length, d[0].id, d[0].tableId, d[0].customId, "
       "d[0].name, d[0].ports[1]].join()",
       "1,record-id,t1,c-1,Pump,2"},
      {"client.getDeviceWithTableId('t1', 'c-1')[0].name", "Pump"},
  };
  for (const auto& c : cases) {
    auto got = run(*p, socket_, peer_.address(), c.code);
    ASSERT_TRUE(got) << c.code << ": " << got.error().message();
    EXPECT_EQ(formatFieldValue((*got)[0].Fields->at(0).Value), c.want) << c.code;
  }
}

// Targets are made alike, but what a script does to one (a property added,
// deleted or turned into an accessor) stays with that one.
TEST_F(ParsePipelineTest, EveryDatagramGetsItsOwnTargetObject) {
  // The script keeps the target of the last datagram in a global and compares it with the new one.
  // It then adds a property, deletes one and replaces one by a getter, so any object or state
  // shared between the two would show up in the next run.
  auto p = pipeline(R"(
    var previous;
    function handler(client, data) {
      var keys = Object.keys(client).join('|');
      var seen = previous === undefined ? 'first' : [previous === client, client.mark === undefined,
          Object.keys(previous).join('|'), previous.ip, client.ip === '127.0.0.1'].join();
      client.mark = 'set';
      delete client.port;
      Object.defineProperty(client, 'ip', {get: function () { return 'getter'; }});
      previous = client;
      return [{id: 'c-1', values: {temp: seen + ' ' + keys}}];
    })");
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    auto got = run(*p, socket_, peer_.address(), "x");
    ASSERT_TRUE(got) << got.error().message();
    seen.push_back(formatFieldValue((*got)[0].Fields->at(0).Value));
  }
  // The first run reports 'first', a space and the keys, so what follows the space is the
  // untouched key list.
  const std::string keys = seen[0].substr(seen[0].find(' ') + 1);
  ASSERT_THAT(keys, ::testing::StartsWith("remoteAddr|ip|port|send|sendTo|"));
  std::string changed = keys;
  // Five characters are the length of "|port". The added mark goes to the end, and ip keeps its
  // place because redefining a property does not move it.
  changed.erase(changed.find("|port"), 5);
  changed += "|mark";
  // In order: the objects differ, the new one has no mark, the keys of the previous one as
  // changed, its ip from the getter, and a fresh ip on the new one. The untouched key list follows
  // the space.
  EXPECT_EQ(seen[1], "false,true," + changed + ",getter,true " + keys);
  // The third run must match the second, so changes don't build up over datagrams either.
  EXPECT_EQ(seen[2], seen[1]);
}

// The sender's part of the target is kept per address: a script that keeps
// a target's send answers that target's sender, a changed property stays
// with its own target, and many senders (beyond what is kept) each see
// their own address.
TEST_F(ParsePipelineTest, SenderPropertiesBelongToTheirSender) {
  // Functions are stored by port and later called on their own, detached from their target, so
  // send must know its sender without relying on the object it is called on. Writing to client.ip
  // at the end would show up in the next text from the same sender if the property were shared.
  auto p = pipeline(R"(
    var kept = {};
    function handler(client, data) {
      var text = data.toString();
      var seen = [client.remoteAddr, client.ip, client.port].join(' ');
      if (text === 'keep') kept[client.port] = client.send;
      if (text === 'answer') Object.keys(kept).forEach(function (port) {
        kept[port](Buffer.from('to ' + port));
      });
      client.ip = 'changed';
      return [{id: 'c-1', values: {temp: seen}}];
    })");
  Peer other(AF_INET);
  // Returns a value, so it records a failure and gives an empty text instead of ending the test.
  auto seenBy = [&](const UdpAddress& from, std::string_view text) {
    auto got = run(*p, socket_, from, text);
    EXPECT_TRUE(got) << got.error().message();
    return got ? formatFieldValue((*got)[0].Fields->at(0).Value) : std::string();
  };
  auto describe = [](int port) { return fmt::format("127.0.0.1:{} 127.0.0.1 {}", port, port); };
  EXPECT_EQ(seenBy(peer_.address(), "keep"), describe(peer_.port()));
  EXPECT_EQ(seenBy(other.address(), "keep"), describe(other.port()));
  // This one datagram makes both kept functions send, so each peer gets a reply carrying its own
  // port, although only one of them is the current sender.
  EXPECT_EQ(seenBy(peer_.address(), "answer"), describe(peer_.port()));
  EXPECT_EQ(peer_.receive(), "to " + std::to_string(peer_.port()));
  EXPECT_EQ(other.receive(), "to " + std::to_string(other.port()));

  // 1500 further senders push the first two out of what is kept per address. No sockets are needed
  // for them: the addresses are only made up, and the text "x" makes the script send nothing.
  for (int port = 20000; port < 21500; ++port) {
    auto from = UdpAddress::resolve(fmt::format("127.0.0.1:{}", port));
    ASSERT_TRUE(from);
    ASSERT_EQ(seenBy(*from, "x"), describe(port));
  }
  // The kept functions must still reach their senders after all those others, and the sender's
  // properties must be right when it is seen again.
  EXPECT_EQ(seenBy(peer_.address(), "answer"), describe(peer_.port()));
  EXPECT_EQ(peer_.receive(), "to " + std::to_string(peer_.port()));
  EXPECT_EQ(other.receive(), "to " + std::to_string(other.port()));
}

TEST_F(ParsePipelineTest, AVmThatCannotBeBuiltFailsEachDatagramWithItsReason) {
  // This script compiles, as it is valid JavaScript. It fails when an engine is built from it and
  // handler turns out not to be a function.
  auto p = pipeline("var handler = 1");
  for (int i = 0; i < 2; ++i) {
    auto got = run(*p, socket_, peer_.address(), "x");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "未找到 handler 函数");
  }
  EXPECT_EQ(p->pool().failedBuilds(), 1u);  // the second waited for the retry interval
}

// What the replies to one datagram may add up to: a count and bytes, each
// datagram with a budget of its own; past it send and sendTo throw.
TEST_F(ParsePipelineTest, RepliesToOneDatagramAreBounded) {
  // The datagram holds a count and a size, and the handler sends until done or refused. The count
  // goes up only after a send returns, so the text tells how many got through before the error.
  auto program = script::Program::compile(
      "function handler(client, data) {\n"
      "  const [n, size] = data.toString().split(' ').map(Number); let sent = 0;\n"
      "  try { for (; sent < n; sent++) client.send(Buffer.alloc(size, 1)); }\n"
      "  catch (e) { return [{id: 'c-1', values: {temp: sent + ' ' + e.name + ': ' + e.message}}]; "
      "}\n"
      "  return [{id: 'c-1', values: {temp: sent + ' sent'}}];\n"
      "}",
      "parser");
  ASSERT_TRUE(program) << program.error().message();
  auto mgr = registry();
  script::ScriptVM::Shared shared{.scriptId = "数据处理脚本",
                                  .managedCtx = script::ManagedContext::create(),
                                  .deviceMgr = mgr,
                                  .replyLimit = {.datagrams = 4, .bytes = 1000}};
  auto pool = std::make_unique<script::VmPool>(
      [shared, program = *program] { return script::ScriptVM::NewScriptVM(shared, program, ""); });
  ParsePipeline p(mgr, std::move(pool), ParsePipeline::Options{});
  const std::string refused =
      "RangeError: reply limit reached: at most 4 datagrams and 1000 bytes of replies per received "
      "datagram";
  // Both limits are inclusive: 4 replies of 250 bytes make exactly 1000 and pass. With "5 10" the
  // fifth is refused by count at 40 bytes sent. With "3 400" the third would bring 800 to 1200
  // bytes, so two go out.
  struct Case {
    const char* datagram;
    std::string want;
  } cases[] = {
      {"4 250", "4 sent"},
      {"5 10", "4 " + refused},
      {"3 400", "2 " + refused},
      {"1 1000", "1 sent"},  // a new datagram, a new budget
  };
  auto& overLimit =
      metrics::global().counter("udp_driver_reply_failures_total", "", {{"reason", "limit"}});
  // The counter belongs to the whole process and other tests may have raised it, so the difference
  // is checked. Two of the four cases hit a limit, once each.
  const uint64_t before = overLimit.value();
  for (const auto& c : cases) {
    auto got = run(p, socket_, peer_.address(), c.datagram);
    ASSERT_TRUE(got) << c.datagram << ": " << got.error().message();
    EXPECT_EQ(formatFieldValue((*got)[0].Fields->at(0).Value), c.want) << c.datagram;
  }
  EXPECT_EQ(overLimit.value() - before, 2u);
}

TEST(HandlerTimeoutSetting, ReadsADurationWithTenSecondsByDefault) {
  // A positive duration below a millisecond becomes 1, not 0, because a handler timeout of 0 means
  // no limit: "1us" must not switch the limit off by rounding.
  struct Case {
    std::optional<const char*> value;
    const char* want;  // milliseconds, or part of the error
  } cases[] = {
      {std::nullopt, "10000"},
      {"250ms", "250"},
      {"1m", "60000"},
      {"0s", "0"},
      {"1us", "1"},
      {"abc", "script.handlerTimeout"},
      {"-1s", "must not be negative"},
  };
  for (const auto& c : cases) {
    Settings settings;
    // Replaces the environment by an empty one, so variables set on the machine can't change the
    // outcome.
    settings.setEnvLookup([](const std::string&) { return std::nullopt; });
    // Nothing is set when the value is absent, which is how the default is reached.
    if (c.value) settings.setFileTree({{"script", {{"handlerTimeout", *c.value}}}});
    auto got = handlerTimeoutSetting(settings);
    std::string text = got ? std::to_string(got->count()) : got.error().message();
    EXPECT_THAT(text, HasSubstr(c.want)) << c.value.value_or("absent");
  }
}

TEST(ScriptLimitsSetting, ReadsSizesCountsAndTheModuleRoot) {
  // Sizes may be plain numbers, digits in a text, or a text with a binary unit: 128MiB is
  // 134217728 and 2KiB is 2048. The unit MB is refused. Zero is accepted for all three limits,
  // negative numbers are not. A section that sets one limit keeps the defaults of the others, as
  // in the case with bytes alone, which still has 16 datagrams.
  struct Case {
    json::Json script;  // the "script" section, null when absent
    const char* want;   // "memory datagrams bytes root", or part of the error
  } cases[] = {
      {nullptr, "67108864 16 65536 "},
      {{{"memoryLimit", "128MiB"}, {"moduleRoot", "/srv/js"}}, "134217728 16 65536 /srv/js"},
      {{{"memoryLimit", 0}, {"replyLimit", {{"datagrams", 0}, {"bytes", "0"}}}}, "0 0 0 "},
      {{{"memoryLimit", "1048576"}, {"replyLimit", {{"bytes", "2KiB"}}}}, "1048576 16 2048 "},
      {{{"memoryLimit", "1GiB"}}, "1073741824 16 65536 "},
      {{{"memoryLimit", "64MB"}}, "'script.memoryLimit' must be a byte count"},
      {{{"memoryLimit", -1}}, "'script.memoryLimit' must be a byte count"},
      {{{"memoryLimit", true}}, "'script.memoryLimit' must be a byte count"},
      {{{"replyLimit", {{"datagrams", -2}}}}, "'script.replyLimit.datagrams' must not be negative"},
      {{{"replyLimit", {{"datagrams", "many"}}}}, "script.replyLimit.datagrams"},
  };
  for (const auto& c : cases) {
    Settings settings;
    settings.setEnvLookup([](const std::string&) { return std::nullopt; });
    if (!c.script.is_null()) settings.setFileTree({{"script", c.script}});
    auto got = scriptLimitsSetting(settings);
    // The root comes last and is empty by default, which is why several expected texts end in a
    // space.
    std::string text = got ? fmt::format("{} {} {} {}", got->memoryLimit, got->replyLimit.datagrams,
                                         got->replyLimit.bytes, got->moduleRoot.string())
                           : got.error().message();
    EXPECT_THAT(text, HasSubstr(c.want)) << c.script.dump();
  }
}

TEST(DefaultParseScript, CompilesAndReturnsOneResult) {
  auto program = script::Program::compile(defaultParseScript(), "parser");
  ASSERT_TRUE(program) << program.error().message();
  // Only the script id is set: the default script has to run without a device registry or a
  // managed context.
  script::ScriptVM::Shared shared;
  shared.scriptId = "数据处理脚本";
  auto vm = script::ScriptVM::NewScriptVM(shared, *program, "");
  ASSERT_TRUE(vm) << vm.error().message();
  auto target = (*vm)->newTarget(UdpAddress());
  ASSERT_TRUE(target);
  // The arguments stand in the order handler takes them, the target and then the data. The target
  // is moved in and can't be used again.
  std::array<script::ScriptVM::Arg, 2> args{std::move(*target), script::Value(Bytes{1, 2})};
  auto v = (*vm)->Call(args);
  ASSERT_TRUE(v) << v.error().message();
  // Goes through the JSON form of the result, which is then decoded by the same rules the result
  // keys and types follow elsewhere.
  auto tree = script::toJson((*vm)->runtime(), v->get());
  ASSERT_TRUE(tree);
  auto results = decodeParseResults(*tree);
  ASSERT_TRUE(results) << results.error().message();
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ((*results)[0].ID, "deviceId");
  EXPECT_GT((*results)[0].Time, 0);
}

// The whole road on a running server: datagrams in, points out, and an
// endless handler cut off by the time limit without stopping the next one.
TEST(ParsePipelineServer, DatagramsBecomePointsAndEndlessHandlersAreCutOff) {
  testing::LogCapture logs;
  testing::FakeApp app;
  // Read at every datagram, as a start request may change it.
  GlobalConfig().GroupID.store("g7");
  // The handler loops for a datagram starting with 0x21, the character '!', and otherwise replies
  // and returns a value. The limit of 300ms keeps the wait for the endless run short.
  std::shared_ptr<ParsePipeline> p = pipeline(R"(
    function handler(client, data) {
      if (data[0] === 0x21) { for (;;) {} }
      client.send(Buffer.from('ok'));
      return [{id: 'c-1', values: {temp: data.readUInt16BE(0) / 10}}];
    })",
                                              false, 300ms);
  Server server(app, p, {.port = 0, .groupId = "g1"});
  ASSERT_TRUE(server.start(Context()));
  Peer peer(AF_INET);
  peer.send(server.localPort(), "!");
  // The length is given explicitly because these are raw bytes. 0x0102 is 258, which the script
  // divides by 10 to get 25.8.
  peer.send(server.localPort(), std::string("\x01\x02", 2));
  // Waits for the point to be written before stopping, since a stop would interrupt a handler that
  // is still at work.
  ASSERT_TRUE(app.waitForAttempts(1));
  EXPECT_EQ(peer.receive(), "ok");
  server.stop();

  EXPECT_EQ(summary(app.written()), "t1/d1@0 temp=25.8");
  auto failed = logs.recordsWithMessage("执行数据处理脚本失败");
  // Exactly one failure: the endless run is logged once and the datagram after it succeeds.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed[0]["msg"].get<std::string>(),
              HasSubstr("数据处理脚本执行超时, 运行超过 300ms 未结束, 已中断"));
  // The group in the log is the global g7 and not the g1 given to the server, which shows that the
  // global value is the one used.
  EXPECT_EQ(failed[0]["group"], "g7");
  // The group id is global state, so it is cleared for the tests that follow.
  GlobalConfig().GroupID.store("");
}

// A stop interrupts the handler whatever it is doing, also without a time
// limit: a script that never returns cannot hold a new start or shutdown.
TEST(ParsePipelineServer, StopInterruptsAHandlerThatNeverReturns) {
  // Three ways of being stuck: a loop in the script, a call that blocks outside it, and a regular
  // expression that backtracks for a very long time inside a single match. An interrupt that is
  // noticed only between script statements would not end the last two.
  for (std::string_view stuck :
       {"for (;;) {}", "apilib.SleepMill(3600000)", "/^(a+)+$/.test('a'.repeat(47) + 'b')"}) {
    testing::LogCapture logs;
    testing::FakeApp app;
    // The stuck code sits in a try with an empty catch, followed by a valid result. If the script
    // could catch the interruption, it would go on and return a point. Braces are doubled for fmt,
    // and 0ms turns the time limit off, so stopping is the only way out.
    std::shared_ptr<ParsePipeline> p = pipeline(
        fmt::format("function handler(client) {{ client.send(Buffer.from('busy')); "
                    "try {{ {} }} catch (e) {{}} return [{{id: 'c-1', values: {{temp: 1}}}}] }}",
                    stuck),
        false, 0ms);
    Server server(app, p, {.port = 0, .groupId = "g1"});
    ASSERT_TRUE(server.start(Context()));
    Peer peer(AF_INET);
    peer.send(server.localPort(), "x");
    // The handler sends this just before it gets stuck, so receiving it shows that the stop below
    // meets a running handler and not an idle server.
    ASSERT_EQ(peer.receive(), "busy") << stuck;
    const auto begun = std::chrono::steady_clock::now();
    server.stop();
    // Without a time limit to help, a stop that waited for the handler would go far beyond three
    // seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s) << stuck;
    // No point may come out of an interrupted run, which also shows that the catch in the script
    // did not take effect.
    EXPECT_TRUE(app.written().empty()) << stuck;
    auto failed = logs.recordsWithMessage("执行数据处理脚本失败");
    ASSERT_EQ(failed.size(), 1u) << stuck;
    EXPECT_THAT(failed[0]["msg"].get<std::string>(), HasSubstr("服务已停止, 数据处理脚本被中断"));
  }
}

}  // namespace
}  // namespace udpdrv
