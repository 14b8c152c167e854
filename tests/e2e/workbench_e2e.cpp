// `udp-driver script check` and `script run` on example scripts, frames
// files and captures.
#include <chrono>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.h"
#include "support/child_process.h"
#include "support/pcap_file.h"
#include "support/service_process.h"

namespace udpdrv {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(ScriptCheck, ReportsWhatKeepsAScriptFromServing) {
  struct Case {
    std::string script;
    int status;
    std::string said;  // part of the output (stdout for 0, stderr otherwise)
  } cases[] = {
      {"function handler(client, data) { return [] }", 0, "compiles and defines handler"},
      {"var a = 1;\nfunction handler( {\n}", 1, "解析数据处理脚本失败, SyntaxError"},
      {"var a = 1;\nfunction handler( {\n}", 1, "at parser:3"},
      {"var handler = 3", 1, "未找到 handler 函数"},
      {"throw new Error('top level')", 1, "解析脚本失败, Error: top level"},
      {"  \n ", 1, "数据处理脚本不能为空"},
  };
  testing::TempDir dir("script-check");
  const std::string instance = (dir.path() / "instance.json").string();
  for (const auto& c : cases) {
    std::ofstream(instance)
        << json::Json{{"device", {{"settings", {{"parseHandler", c.script}}}}}}.dump();
    auto child = testing::Child::spawn(UDP_DRIVER_BINARY,
                                       {"script", "check", "--instance", instance}, dir.path());
    EXPECT_EQ(child.wait(), c.status) << c.script;
    EXPECT_THAT(c.status == 0 ? child.stdoutText() : child.stderrText(), HasSubstr(c.said))
        << c.script;
  }

  auto example = testing::Child::spawn(
      UDP_DRIVER_BINARY, {"script", "check", "--instance", EXAMPLES_DIR "/instance.json"},
      dir.path());
  EXPECT_EQ(example.wait(), 0) << example.stderrText();
  auto usage = testing::Child::spawn(UDP_DRIVER_BINARY, {"script", "frobnicate"}, dir.path());
  EXPECT_EQ(usage.wait(), 2);
  EXPECT_THAT(usage.stderrText(), HasSubstr("udp-driver script check --instance"));
}

// What the driver would silently ignore or get wrong is flagged; warnings
// fail the check only with --strict. The example instance has none.
TEST(ScriptCheck, FlagsWhatTheDriverWouldSilentlyGetWrong) {
  testing::TempDir dir("script-check-keys");
  const std::string instance = (dir.path() / "instance.json").string();
  const json::Json hum = {
      {"id", "hum"},
      {"range",
       {{"method", "valid"},
        {"active", "bondary"},
        {"conditions",
         {{{"mode", "numbr"}, {"condition", "range"}, {"minValue", 0}, {"maxValue", 1}}}}}}};
  std::ofstream(instance)
      << json::Json{{"device",
                     {{"settings", {{"parseHandler", "function handler(c, d) { return [] }"}}}}},
                    {"tables",
                     {{{"id", "t1"},
                       {"project", "p"},
                       {"device",
                        {{"tags", {{{"id", "temp"}, {"fixd", 2}}, {{"id", "temp"}}, hum}}}},
                       {"devices",
                        {{{"id", "d1"}, {"device", {{"settings", {{"custom_id", "a"}}}}}},
                         {{"id", "d2"}, {"device", {{"settings", {{"customID", "b"}}}}}},
                         {{"id", "d3"}, {"device", {{"settings", {{"customid", "b"}}}}}}}}},
                      {{"id", "t2"}, {"project", "p"}, {"device", {{"tags", {{{"id", "x"}}}}}}}}}}
             .dump();
  auto check = testing::Child::spawn(UDP_DRIVER_BINARY, {"script", "check", "--instance", instance},
                                     dir.path());
  EXPECT_EQ(check.wait(), 0) << check.stderrText();
  EXPECT_THAT(check.stdoutText(),
              AllOf(HasSubstr("unknown key \"custom_id\" in DeviceSettings (ignored; it reads: "
                              "customID)"),
                    HasSubstr("unknown key \"fixd\" in Tag"),
                    HasSubstr("devices d2 and d3 share the custom id \"b\""),
                    HasSubstr("table t1: tag temp is defined twice; devices take the first"),
                    HasSubstr("table t1: tag hum: range active \"bondary\" is none of fixed, "
                              "latest, discard, boundary"),
                    HasSubstr("range condition mode \"numbr\" is none of number, delta, rate"),
                    HasSubstr("table t2: has tags but no devices"),
                    HasSubstr("table t1 (project p): 3 device(s), tags: temp temp hum"),
                    HasSubstr("device d2  custom id \"b\""),
                    // Keys are read without regard to case: "customid" is known.
                    Not(HasSubstr("\"customid\""))));
  auto strict = testing::Child::spawn(
      UDP_DRIVER_BINARY, {"script", "check", "--instance", instance, "--strict"}, dir.path());
  EXPECT_EQ(strict.wait(), 1);
  EXPECT_THAT(strict.stderrText(), HasSubstr("7 warning(s), and --strict"));

  auto example = testing::Child::spawn(
      UDP_DRIVER_BINARY,
      {"script", "check", "--instance", EXAMPLES_DIR "/instance.json", "--strict"}, dir.path());
  EXPECT_EQ(example.wait(), 0) << example.stdoutText();
  EXPECT_THAT(example.stdoutText(), Not(HasSubstr("warning")));
}

// `script run` with the example instance and records, plus `args`.
testing::Child runExample(const testing::TempDir& dir, std::vector<std::string> args) {
  std::vector<std::string> all{"script",     "run",
                               "--instance", EXAMPLES_DIR "/instance.json",
                               "--records",  EXAMPLES_DIR "/records.json"};
  all.insert(all.end(), args.begin(), args.end());
  return testing::Child::spawn(UDP_DRIVER_BINARY, all, dir.path());
}

// A frame of the example meters: number, temperature x 100, humidity x 10.
std::string meterFrame(int meter, int temperature, int humidity) {
  return fmt::format("aa55 {:04x} {:08x} {:04x} 00018bcd 0000", meter,
                     static_cast<uint32_t>(temperature), humidity);
}

testing::Packet frameBytes(int meter, int temperature, int humidity) {
  std::string hex = meterFrame(meter, temperature, humidity);
  std::erase(hex, ' ');
  testing::Packet out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

TEST(ScriptRun, ExampleFramesMeetTheirExpectations) {
  testing::TempDir dir("script-run");
  auto child = runExample(dir, {"--file", EXAMPLES_DIR "/frames.txt"});
  ASSERT_EQ(child.wait(), 0) << child.stdoutText() << child.stderrText();
  const std::string out = child.stdoutText();
  EXPECT_THAT(out, HasSubstr("frame 1  frames.txt:13  from 127.0.0.1:50000  16 bytes"));
  EXPECT_THAT(out, HasSubstr("publish   data/demo/meters/m1 {\"id\":\"m1\",\"cid\":\"\","
                             "\"source\":\"device\",\"fields\":{\"frames\":1,"
                             "\"humidity\":45.6,\"temperature\":23.45},\"time\":"));
  EXPECT_THAT(out, HasSubstr("expectations: 7 frame(s) passed, 0 failed"));
  EXPECT_THAT(out, Not(HasSubstr("FAILED")));
}

TEST(ScriptRun, AWrongExpectationFailsWithADiffAndTheRestStillRuns) {
  testing::TempDir dir("script-run");
  const auto frames = dir.path() / "frames.txt";
  std::ofstream(frames)
      << meterFrame(1, 2345, 456) << "\n"
      << "expect message data/demo/meters/m1 {\"fields\": {\"temperature\": 99}}\n"
      << "expect reply \"ACK meter-1 #7\"\n"
      << "\n"
      << meterFrame(2, 2000, 500) << "\n"
      << "expect reply \"ACK meter-2 #1\"\n";
  auto child = runExample(dir, {"--file", frames.string()});
  ASSERT_EQ(child.wait(), 1) << child.stdoutText() << child.stderrText();
  const std::string out = child.stdoutText();
  EXPECT_THAT(
      out,
      HasSubstr("FAILED    frames.txt:2: expect message data/demo/meters/m1 "
                "{\"fields\": {\"temperature\": 99}}\n"
                "              expected  data/demo/meters/m1 {\"fields\":{\"temperature\":99}}\n"
                "              actual    data/demo/meters/m1 {\"id\":\"m1\""));
  EXPECT_THAT(out, HasSubstr("              fields.temperature: expected 99, actual 23.45\n"));
  EXPECT_THAT(out, HasSubstr("FAILED    frames.txt:3: expect reply \"ACK meter-1 #7\"\n"
                             "              expected  41 43 4b 20 6d 65 74 65 72 2d 31 20 23 37  "
                             "\"ACK meter-1 #7\"\n"
                             "              actual    41 43 4b 20 6d 65 74 65 72 2d 31 20 23 31  "
                             "\"ACK meter-1 #1\"\n"));
  EXPECT_THAT(out, HasSubstr("frame 2  frames.txt:5"));
  EXPECT_THAT(out, HasSubstr("ok        1 expectation(s) met"));
  EXPECT_THAT(out, HasSubstr("expectations: 1 frame(s) passed, 1 failed"));
}

TEST(ScriptRun, CaptureYieldsTheMessagesAndRepliesOfItsDatagrams) {
  testing::TempDir dir("script-run");
  using testing::ethernetFrame;
  using testing::ipv4Packet;
  using testing::ipv6Packet;
  using testing::udpDatagram;
  const std::array<uint8_t, 4> meter{10, 0, 0, 5}, driver{10, 0, 0, 1};
  const std::array<uint8_t, 16> meter6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  const std::array<uint8_t, 16> driver6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  testing::PcapFile capture(1);  // Ethernet
  capture.add(ethernetFrame(
      0x0800, ipv4Packet(17, meter, driver, udpDatagram(4000, 9000, frameBytes(1, 2345, 456)))));
  // The driver's acknowledgement, captured on the way back: not a frame.
  capture.add(ethernetFrame(
      0x0800, ipv4Packet(17, driver, meter, udpDatagram(9000, 4000, testing::bytesOf("ACK")))));
  capture.add(ethernetFrame(0x0800, ipv4Packet(6, meter, driver, testing::Packet(20, 0))));
  capture.add(ethernetFrame(
      0x86DD, ipv6Packet(17, meter6, driver6, udpDatagram(4001, 9000, frameBytes(3, 8000, 0)))));
  const auto path = dir.path() / "meters.pcap";
  capture.save(path);

  auto child = runExample(dir, {"--pcap", path.string(), "--port", "9000"});
  ASSERT_EQ(child.wait(), 0) << child.stdoutText() << child.stderrText();
  const std::string out = child.stdoutText();
  EXPECT_THAT(out, HasSubstr("note: 1 UDP datagram(s) to other ports than 9000 skipped"));
  EXPECT_THAT(out, HasSubstr("frame 1  packet 1  from 10.0.0.5:4000  16 bytes\n"));
  EXPECT_THAT(out,
              HasSubstr("reply     to 10.0.0.5:4000  41 43 4b 20 6d 65 74 65 72 2d 31 20 23 31  "
                        "\"ACK meter-1 #1\""));
  EXPECT_THAT(out, HasSubstr("publish   data/demo/meters/m1 {\"id\":\"m1\""));
  EXPECT_THAT(out, HasSubstr("frame 2  packet 4  from [2001:db8::7]:4001  16 bytes\n"));
  EXPECT_THAT(out, HasSubstr("reply     to [2001:db8::7]:4001"));
  EXPECT_THAT(out, HasSubstr("publish   data/demo/boilers/b1 {\"id\":\"b1\",\"cid\":\"\","
                             "\"source\":\"device\",\"fields\":{\"pressure\":101.325,"
                             "\"temperature\":80}"));
  EXPECT_THAT(out, HasSubstr("2 frame(s): 2 message(s), 2 reply(ies), 0 warning(s) or error(s)"));
}

TEST(ScriptRun, DeviceContextsPersistAcrossFrames) {
  testing::TempDir dir("script-run");
  auto child = runExample(dir, {"--from", "10.0.0.9:7000", "--hex", meterFrame(2, 100, 10), "--hex",
                                meterFrame(2, 200, 20), "--hex", meterFrame(2, 300, 30)});
  ASSERT_EQ(child.wait(), 0) << child.stdoutText() << child.stderrText();
  const std::string out = child.stdoutText();
  for (int k = 1; k <= 3; ++k) {
    EXPECT_THAT(out, HasSubstr(fmt::format("frame {}  from 10.0.0.9:7000", k)));
    EXPECT_THAT(out, HasSubstr(fmt::format("\"ACK meter-2 #{}\"", k)));
    EXPECT_THAT(out, HasSubstr(fmt::format("\"fields\":{{\"frames\":{},", k)));
  }
  // Created once, by the first frame.
  const std::string created = "创建设备上下文, deviceId = meter-2";
  ASSERT_THAT(out, HasSubstr(created));
  EXPECT_EQ(out.find(created), out.rfind(created));
}

// --verbose says which range rule changed a value and why; the rule reads
// the saved value point writing keeps from frame to frame.
TEST(ScriptRun, VerboseSaysWhichRangeRuleChangedAValue) {
  testing::TempDir dir("script-range");
  auto verbose = runExample(
      dir, {"--verbose", "--hex", meterFrame(1, 9000, 456), "--hex", meterFrame(1, 2000, 456)});
  ASSERT_EQ(verbose.wait(), 0) << verbose.stderrText();
  EXPECT_THAT(verbose.stdoutText(),
              AllOf(HasSubstr("range     m1: temperature: range -40…85, active boundary: 90 is "
                              "above 85 (saved value none yet); published as 85\n"),
                    HasSubstr("publish   data/demo/meters/m1 {\"id\":\"m1\",\"cid\":\"\","
                              "\"source\":\"device\",\"fields\":{\"frames\":1,\"humidity\":45.6,"
                              "\"temperature\":85}")));
  // 20 °C is inside the range: nothing to say of the second frame.
  EXPECT_EQ(verbose.stdoutText().find("range  "), verbose.stdoutText().rfind("range  "));

  auto plain = runExample(dir, {"--hex", meterFrame(1, 9000, 456)});
  ASSERT_EQ(plain.wait(), 0);
  EXPECT_THAT(plain.stdoutText(), Not(HasSubstr("range  ")));
}

TEST(ScriptRun, ReportsWhatGoesWrongWithTheScript) {
  struct Case {
    std::string script;
    int status;
    std::string said;  // stderr when the status is 1, else stdout
  } cases[] = {
      {"var a = 1;\nfunction handler( {\n}", 1, "解析数据处理脚本失败, SyntaxError"},
      {"var a = 1;\nfunction handler( {\n}", 1, "at parser:3"},
      {"var handler = 3", 1, "未找到 handler 函数"},
      {"function handler(c, d) { throw new Error('bad frame') }", 0,
       "error     解析数据失败, Error: bad frame"},
      {"function handler(c, d) { logger.Info('seen', d.length); return [] }", 0,
       "log       INFO seen 2\n  note      数据解析结果为空"},
      {"function handler(c, d) { return [{id: 'meter-1', values: {temperature: [1, 2]}}] }", 0,
       "warning   ERROR 存数据点: 设备表=meters,设备=m1,数据点=temperature."},
      // The script's console is its log, like its logger.
      {"function handler(c, d) { console.log('got %d bytes', d.length); console.warn('odd');"
       " return [] }",
       0, "log       INFO got 2 bytes\n  log       WARN odd\n"},
      // Under the common messages, what to change.
      {"function handler(c, d) { return [{id: 'meter-7', values: {temperature: 1}}] }", 0,
       "根据自定义标识 'meter-7' 未找到设备\n            hint: no configured device answers to "
       "'meter-7': a result's id must be a device's customID (its device id when it has none); "
       "closest: 'meter-1', 'meter-2', 'meter-3'"},
      {"function handler(c, d) { }", 0, "hint: handler returned nothing"},
      {"function handler(c, d) { return [{id: 'meter-1', values: {Temperature: 1}}] }", 0,
       "hint: the device has a data point 'temperature' but the result's values has no member"},
  };
  testing::TempDir dir("script-run");
  const std::string instance = (dir.path() / "instance.json").string();
  for (const auto& c : cases) {
    auto doc = json::parse(std::string(
        std::istreambuf_iterator<char>(std::ifstream(EXAMPLES_DIR "/instance.json").rdbuf()), {}));
    ASSERT_TRUE(doc);
    (*doc)["device"]["settings"]["parseHandler"] = c.script;
    std::ofstream(instance) << doc->dump();
    auto child = testing::Child::spawn(
        UDP_DRIVER_BINARY, {"script", "run", "--instance", instance, "--hex", "0102"}, dir.path());
    EXPECT_EQ(child.wait(), c.status) << c.script << child.stdoutText() << child.stderrText();
    EXPECT_THAT(c.status == 1 ? child.stderrText() : child.stdoutText(), HasSubstr(c.said))
        << c.script;
  }
}

TEST(ScriptRun, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {{}, "run needs exactly one of --hex, --file and --pcap"},
      {{"--hex", "01", "--file", "frames.txt"}, "run needs exactly one of"},
      {{"--hex", "0g"}, "--hex 0g: 'g' is not a hex digit"},
      {{"--hex", "01", "--port", "9000"}, "--port applies to --pcap only"},
      {{"--pcap", "x.pcap", "--from", "10.0.0.1:1"}, "--from does not apply to --pcap"},
      {{"--hex", "01", "--from", "nowhere"}, "--from: address nowhere: missing port"},
      {{"--file", "missing.txt"}, "cannot read missing.txt"},
      {{"--hex", "01", "--frobnicate"}, "unknown argument: --frobnicate"},
      {{"--hex", "01", "--timeout", "soon"}, "--timeout soon: not a positive duration"},
      {{"--hex", "01", "--timeout", "0s"}, "--timeout 0s: not a positive duration"},
  };
  testing::TempDir dir("script-run");
  std::ofstream(dir.path() / "bad.txt") << "aa55\nexpect nothing\n";
  for (const auto& c : cases) {
    auto child = runExample(dir, c.args);
    EXPECT_EQ(child.wait(), 2) << child.stderrText();
    EXPECT_THAT(child.stderrText(), HasSubstr(c.said));
  }
  auto bad = runExample(dir, {"--file", (dir.path() / "bad.txt").string()});
  EXPECT_EQ(bad.wait(), 2);
  EXPECT_THAT(bad.stderrText(), HasSubstr("bad.txt: line 2: unknown expectation 'nothing'"));
  auto noInstance =
      testing::Child::spawn(UDP_DRIVER_BINARY, {"script", "run", "--hex", "01"}, dir.path());
  EXPECT_EQ(noInstance.wait(), 2);
  EXPECT_THAT(noInstance.stderrText(), AllOf(HasSubstr("run needs --instance"),
                                             HasSubstr("udp-driver script run --instance")));

  // An instance that cannot be read or decoded is an input problem, as a
  // frames file is: 2, for check as for run.
  std::ofstream(dir.path() / "broken.json") << "{ not json";
  for (const std::string file : {"absent.json", "broken.json"}) {
    const std::string path = (dir.path() / file).string();
    for (const auto& args : {std::vector<std::string>{"script", "check", "--instance", path},
                             {"script", "run", "--instance", path, "--hex", "01"}}) {
      auto child = testing::Child::spawn(UDP_DRIVER_BINARY, args, dir.path());
      EXPECT_EQ(child.wait(), 2) << args[1] << " " << file << ": " << child.stderrText();
      EXPECT_THAT(child.stderrText(), Not(HasSubstr("usage:"))) << args[1] << " " << file;
    }
  }
}

// `init` writes a starting point that passes as written, with the script
// as a file and inside the instance, and never overwrites it.
TEST(ScriptInit, WritesAStartingPointThatPasses) {
  testing::TempDir dir("script-init");
  const std::string d = (dir.path() / "new-device").string();
  auto init = testing::Child::spawn(UDP_DRIVER_BINARY, {"script", "init", d}, dir.path());
  ASSERT_EQ(init.wait(), 0) << init.stderrText();
  EXPECT_THAT(init.stdoutText(), HasSubstr("--file " + d + "/frames.txt"));

  for (const bool withScriptFile : {true, false}) {
    std::vector<std::string> args{"script",     "run",
                                  "--instance", d + "/instance.json",
                                  "--records",  d + "/records.json",
                                  "--file",     d + "/frames.txt"};
    if (withScriptFile) args.insert(args.end(), {"--script", d + "/parse.js"});
    auto run = testing::Child::spawn(UDP_DRIVER_BINARY, args, dir.path());
    EXPECT_EQ(run.wait(), 0) << run.stdoutText() << run.stderrText();
    EXPECT_THAT(run.stdoutText(), HasSubstr("expectations: 5 frame(s) passed, 0 failed"));
  }
  auto check = testing::Child::spawn(
      UDP_DRIVER_BINARY, {"script", "check", "--instance", d + "/instance.json"}, dir.path());
  EXPECT_EQ(check.wait(), 0) << check.stderrText();

  std::ofstream(d + "/frames.txt") << "# mine\n";
  auto again = testing::Child::spawn(UDP_DRIVER_BINARY, {"script", "init", d}, dir.path());
  EXPECT_EQ(again.wait(), 2);
  EXPECT_THAT(again.stderrText(), HasSubstr("exists already"));
  std::ifstream kept(d + "/frames.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "# mine\n");
}

// A script file replaces the instance's parseHandler; its errors name the
// file and the line the editor shows, blank lines at its top included.
TEST(ScriptRun, AScriptFileIsNamedWithItsLines) {
  testing::TempDir dir("script-file");
  const std::string script = (dir.path() / "parse.js").string();
  struct Case {
    std::string text;
    std::vector<std::string> verb;  // "check", or "run" with a frame
    int status;
    std::string said;  // stdout for 0, stderr otherwise
  } cases[] = {
      {"\n\nfunction handler(c, d) {\n  return [\n}\n", {"check"}, 1, "at parse.js:5"},
      {"\n\nfunction handler(c, d) {\n  return [\n}\n", {"run", "--hex", "01"}, 1, "at parse.js:5"},
      {"\nfunction handler(c, d) {\n  throw new Error('bad frame')\n}\n",
       {"run", "--hex", "01"},
       0,
       "parse.js:3"},
      {"function handler(c, d) { return [] }\n",
       {"check"},
       0,
       "parse.js: the parse script compiles and defines handler"},
  };
  for (const auto& c : cases) {
    std::ofstream(script) << c.text;
    std::vector<std::string> args{
        "script", c.verb[0], "--instance", EXAMPLES_DIR "/instance.json", "--script", script};
    args.insert(args.end(), c.verb.begin() + 1, c.verb.end());
    auto child = testing::Child::spawn(UDP_DRIVER_BINARY, args, dir.path());
    EXPECT_EQ(child.wait(), c.status) << c.text << child.stdoutText() << child.stderrText();
    EXPECT_THAT(c.status == 1 ? child.stderrText() : child.stdoutText(), HasSubstr(c.said))
        << c.text;
  }
  auto missing = testing::Child::spawn(
      UDP_DRIVER_BINARY,
      {"script", "check", "--instance", EXAMPLES_DIR "/instance.json", "--script", "absent.js"},
      dir.path());
  EXPECT_EQ(missing.wait(), 2);
  EXPECT_THAT(missing.stderrText(), HasSubstr("cannot read absent.js"));
}

// Help at every level goes to standard output with status 0.
TEST(ScriptRun, HelpAtEveryLevel) {
  testing::TempDir dir("script-help");
  for (const auto& args : {std::vector<std::string>{"script", "--help"},
                           {"script", "-h"},
                           {"script", "check", "--help"},
                           {"script", "run", "--hex", "01", "--help"}}) {
    auto child = testing::Child::spawn(UDP_DRIVER_BINARY, args, dir.path());
    EXPECT_EQ(child.wait(), 0) << args.back();
    EXPECT_THAT(child.stdoutText(),
                AllOf(HasSubstr("udp-driver script check --instance"), HasSubstr("--timeout <d>")));
    EXPECT_EQ(child.stderrText(), "");
  }
  // The driver's own usage lists the script verbs.
  for (const char* flag : {"--help", "-h"}) {
    auto child = testing::Child::spawn(UDP_DRIVER_BINARY, {flag}, dir.path());
    EXPECT_EQ(child.wait(), 0) << flag;
    EXPECT_THAT(child.stdoutText(),
                AllOf(HasSubstr("--serviceId string"), HasSubstr("script init <dir>"),
                      HasSubstr("script check --instance"), HasSubstr("script run --instance")));
    EXPECT_EQ(child.stderrText(), "");
  }
  auto wrong = testing::Child::spawn(UDP_DRIVER_BINARY, {"--frobnicate"}, dir.path());
  EXPECT_EQ(wrong.wait(), 2);
  EXPECT_THAT(wrong.stderrText(),
              AllOf(HasSubstr("unknown flag: --frobnicate"), HasSubstr("script run --instance")));
}

// A handler stuck in a loop is stopped at the workbench's own limit, 1 s
// unless --timeout says otherwise, and the next frame still runs.
TEST(ScriptRun, AStuckHandlerIsStoppedAtTheWorkbenchLimit) {
  testing::TempDir dir("script-timeout");
  auto doc = json::parse(std::string(
      std::istreambuf_iterator<char>(std::ifstream(EXAMPLES_DIR "/instance.json").rdbuf()), {}));
  ASSERT_TRUE(doc);
  (*doc)["device"]["settings"]["parseHandler"] =
      "function spin() {\n  for (;;) {}\n}\nfunction handler(c, d) {\n  if (d[0] === 1) spin();\n"
      "  return []\n}";
  const std::string instance = (dir.path() / "instance.json").string();
  std::ofstream(instance) << doc->dump();
  struct Case {
    std::vector<std::string> extra;
    std::chrono::milliseconds atLeast;
    std::string limit;  // as the time-out message says it
  } cases[] = {{{}, std::chrono::milliseconds(900), "运行超过 1s 未结束"},
               {{"--timeout", "200ms"}, std::chrono::milliseconds(150), "运行超过 200ms 未结束"}};
  for (const auto& c : cases) {
    std::vector<std::string> args{"script", "run", "--instance", instance,
                                  "--hex",  "01",  "--hex",      "02"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto start = std::chrono::steady_clock::now();
    auto child = testing::Child::spawn(UDP_DRIVER_BINARY, args, dir.path());
    EXPECT_EQ(child.wait(), 0) << child.stderrText();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_THAT(child.stdoutText(), AllOf(HasSubstr("frame 1"), HasSubstr("frame 2")));
    // Where it was stopped, and what to look for.
    EXPECT_THAT(child.stdoutText(), AllOf(HasSubstr("数据处理脚本执行超时, 运行超过"),
                                          HasSubstr("已中断\n                at spin (parser:2)\n"
                                                    "                at handler (parser:5)"),
                                          HasSubstr("hint: the handler ran past its time limit")));
    // The limit in force, not a speed: the stuck frame takes the limit,
    // and the message names it.
    EXPECT_GE(took, c.atLeast);
    EXPECT_THAT(child.stdoutText(), HasSubstr(c.limit));
  }
}

}  // namespace
}  // namespace udpdrv
