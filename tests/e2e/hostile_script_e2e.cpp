// Parse scripts and datagrams that try to take the driver down, hog its
// memory, flood its log or turn its replies into a weapon, against the real
// executable: each costs its own datagram at most. Afterwards the process is
// alive, answers a known datagram, and its memory is within bounds.
#include <sys/stat.h>

#include <chrono>

#include "driver_fixture.h"
#include "support/service_process.h"

namespace udpdrv::e2e {
namespace {

// The example meter script with `topLevel` before it and `onBang` run for
// frames whose first byte is '!' (the example's own code handles the rest).
std::string instanceWith(const std::string& instance, const std::string& topLevel,
                         const std::string& onBang) {
  return withHandlerPrologue(instance, "\n  if (data[0] === 0x21) {\n" + onBang + "\n  }\n",
                             topLevel);
}

// Sanitizer builds keep freed memory in quarantine and shadow every byte:
// their resident memory says nothing of the driver's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasuresMemory = false;
#else
constexpr bool kMeasuresMemory = true;
#endif

// Resident memory of a process, in MiB.
long rssMiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
}

size_t countLines(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Every reply that arrives within `wait` of the last one.
std::vector<std::string> repliesTo(int port, const std::string& datagram,
                                   std::chrono::milliseconds wait = 1500ms) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int big = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  std::vector<std::string> out;
  char buf[65536];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) break;
    out.emplace_back(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

struct Hostile {
  const char* name;
  const char* onBang;          // script code for '!' frames
  const char* scriptSettings;  // more keys under "script:", indented by two
  const char* reply;           // the one reply expected to "!", or "" for none
  const char* logged;          // text the driver's log must show, or ""
  int nesting = 0;             // the '!' is followed by this many '[', then as many ']'
};
void PrintTo(const Hostile& c, std::ostream* os) { *os << c.name; }

// What used to crash the driver, or run away with its memory or time.
const Hostile kHostile[] = {
    {"StringifyOfDeeplyNestedData",
     "try { JSON.stringify(JSON.parse(data.toString().slice(1))); "
     "client.send(Buffer.from('done')); }\n"
     "catch (e) { client.send(Buffer.from(e.name + ': ' + e.message)); }",
     "", "InternalError: stack overflow", "", 30000},
    {"KeepsMemoryPerDatagram",
     "try { const kept = []; for (;;) kept.push({n: kept.length, s: 'x' + kept.length}); }\n"
     "catch (e) { client.send(Buffer.from('caught ' + e)); }",
     "", "", "数据处理脚本内存超限, 使用超过 64MiB, 已中断"},
    {"NativeFillPastTheTimeLimit", "new Array(3e7).fill('abcdefgh');", "  handlerTimeout: 100ms\n",
     "", "数据处理脚本内存超限, 使用超过 64MiB, 已中断"},
    {"SharedObjectGraphInState",
     "let o = {v: 1}; for (let i = 0; i < 40; i++) o = {a: o, b: o};\n"
     "_state.graph = o; let x = _state.graph; while (x.a) x = x.a;\n"
     "client.send(Buffer.from('stored ' + x.v));",
     "", "stored 1", ""},
    {"SharedArrayGraphInState",
     "let o = [1]; for (let i = 0; i < 40; i++) o = [o, o];\n"
     "try { _state.graph = o; client.send(Buffer.from('stored')); }\n"
     "catch (e) { client.send(Buffer.from(e.name)); }",
     "", "RangeError", ""},
    {"SendToAName",
     "const r = client.sendTo('localhost', client.port, Buffer.from('x'));\n"
     "client.send(Buffer.from(r instanceof Error ? r.message : 'sent'));",
     "", "invalid target address 'localhost:", ""},
    {"ContextIdForgesALogLine",
     "client.getContext('x\\r\\n{\"level\":\"ERROR\",\"msg\":\"forged\"}');\n"
     "client.send(Buffer.from('made'));",
     "", "made", R"(contextId = "x\r\n{\"level\":\"ERROR\")"},
};

class HostileScriptE2E : public DriverFixture, public ::testing::WithParamInterface<Hostile> {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    // The driver would recurse natively down to its stack check, which
    // ThreadSanitizer's fixed shadow stack of calls cannot follow (see the
    // interpreter's own table); the other builds run the row. Skipped
    // before the driver starts, which a stop during its start-up fails.
    if (GetParam().nesting > 0) GTEST_SKIP() << "recursion past ThreadSanitizer's shadow stack";
#endif
    DriverFixture::SetUp();
  }

  HostileScriptE2E() {
    const Hostile& h = GetParam();
    extraConfig_ = std::string("script:\n") + h.scriptSettings + "  memoryLimit: 64MiB\n";
    instance_ = instanceWith(instance_, "", h.onBang);
  }
};

TEST_P(HostileScriptE2E, CostsItsOwnDatagramAtMost) {
  const Hostile& h = GetParam();
  ASSERT_THAT(startDriver("start-1"), HasSubstr("\"code\":200")) << child_.stdoutText();
  Meter meter(udpPort_);
  EXPECT_EQ(meter.exchange(frame(1, 2450, 600)), "ACK meter-1 #1");

  const bool answers = !std::string(h.reply).empty();
  const std::string bang = "!" + std::string(static_cast<size_t>(h.nesting), '[') +
                           std::string(static_cast<size_t>(h.nesting), ']');
  for (int round = 0; round < 2; ++round) {
    std::string reply = meter.exchange(bang, answers ? 15s : 2s);
    if (answers) {
      EXPECT_THAT(reply, HasSubstr(h.reply)) << child_.stdoutText();
    } else {
      EXPECT_EQ(reply, "") << child_.stdoutText();
    }
    // The next datagram finds a working VM.
    EXPECT_EQ(meter.exchange(frame(1, 2450, 600), 15s), fmt::format("ACK meter-1 #{}", round + 2))
        << child_.stdoutText();
  }
  const std::string out = child_.stdoutText();
  if (!std::string(h.logged).empty()) {
    EXPECT_THAT(out, HasSubstr(h.logged));
  }
  // No text of a script starts a line of its own.
  EXPECT_THAT(out, ::testing::Not(HasSubstr("\n{\"level\":\"ERROR\",\"msg\":\"forged\"")));
  // Two runtimes at their 64 MiB limit and the process besides.
  if (kMeasuresMemory) {
    EXPECT_LT(rssMiB(child_.pid), 400);
  }
  EXPECT_EQ(kill(child_.pid, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Scripts, HostileScriptE2E, ::testing::ValuesIn(kHostile),
                         [](const auto& info) { return std::string(info.param.name); });

class ReplyFloodE2E : public DriverFixture {
 protected:
  ReplyFloodE2E() {
    instance_ =
        instanceWith(instance_, "",
                     "try { for (let i = 0; i < 20; i++) client.send(Buffer.alloc(7000, i)); }\n"
                     "catch (e) { logger.Warn('flood: ' + e.message); }\n"
                     "return [];");
  }
};

// Twenty 7,000-byte replies to one byte: the byte limit (64 KiB) stops the
// tenth, and the script is told by an exception it can catch.
TEST_F(ReplyFloodE2E, RepliesToOneDatagramAreBounded) {
  ASSERT_THAT(startDriver("start-1"), HasSubstr("\"code\":200")) << child_.stdoutText();
  auto replies = repliesTo(udpPort_, "!");
  size_t bytes = 0;
  for (const auto& r : replies) bytes += r.size();
  EXPECT_EQ(replies.size(), 9u) << child_.stdoutText();
  EXPECT_LE(bytes, 64u * 1024);
  EXPECT_THAT(child_.stdoutText(),
              HasSubstr("flood: reply limit reached: at most 16 datagrams and 65536 bytes"));
  // The budget is per datagram: the next one gets its replies again.
  EXPECT_EQ(repliesTo(udpPort_, "!").size(), 9u);
}

class RequireRootE2E : public DriverFixture {
 protected:
  RequireRootE2E() {
    std::ofstream(root_.path() / "lib.js") << "module.exports = 'inside';\n";
    std::ofstream(outside_.path() / "secret.json") << "{\"password\": \"hunter2\"}\n";
    extraConfig_ = fmt::format("script:\n  moduleRoot: {}\n", root_.path().string());
    const std::string secret = (outside_.path() / "secret.json").string();
    const std::string missing = (outside_.path() / "missing.json").string();
    instance_ = instanceWith(
        instance_, "",
        fmt::format("const tell = (id) => {{ try {{ return JSON.stringify(require(id)); }}\n"
                    "  catch (e) {{ return e.message.replace(id, '<id>'); }} }};\n"
                    "client.send(Buffer.from([require('./lib.js'), tell('{}'), tell('{}'),\n"
                    "  tell('../{}/secret.json')].join('|')));\n"
                    "return [];",
                    secret, missing, outside_.path().filename().string()));
  }
  testing::TempDir root_{"module-root"};
  testing::TempDir outside_{"outside-root"};
};

// A file outside the module root is as missing as a file that does not
// exist: its content never reaches the script, nor whether it exists.
TEST_F(RequireRootE2E, RequireStaysInsideTheModuleRoot) {
  ASSERT_THAT(startDriver("start-1"), HasSubstr("\"code\":200")) << child_.stdoutText();
  Meter meter(udpPort_);
  EXPECT_EQ(meter.exchange("!"),
            "inside|Cannot find module '<id>'|Cannot find module '<id>'|Cannot find module '<id>'")
      << child_.stdoutText();
}

class ThrowFloodE2E : public DriverFixture {
 protected:
  ThrowFloodE2E() { instance_ = instanceWith(instance_, "", "throw new Error('bad frame');"); }
};

// A datagram that makes the script throw, 300 times: a few lines a second
// reach the log, and one says how many were held back; every datagram is
// still handled (the next known frame is answered in turn).
TEST_F(ThrowFloodE2E, WarningsAreRateLimitedPerSender) {
  ASSERT_THAT(startDriver("start-1"), HasSubstr("\"code\":200")) << child_.stdoutText();
  Meter meter(udpPort_);
  for (int i = 0; i < 300; ++i) meter.exchange("!", 0ms);
  EXPECT_EQ(meter.exchange(frame(1, 2450, 600), 15s), "ACK meter-1 #1");
  // In a later interval of the limiter, the first line written says how
  // many were held back.
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        meter.exchange("!", 300ms);
        return child_.stdoutText().find("条同类警告 (threw) 因过于频繁未写出") != std::string::npos;
      },
      15s))
      << child_.stdoutText();
  const size_t written = countLines(child_.stdoutText(), "执行数据处理脚本失败");
  EXPECT_GE(written, 2u);
  EXPECT_LE(written, 90u) << "of some 300 datagrams that threw";
}

class TopLevelLoopE2E : public DriverFixture {
 protected:
  TopLevelLoopE2E() {
    looping_ = instanceWith(instance_, "while (true) {}", "");
    instance_ = looping_;
  }
  std::string looping_;
};

// Top-level code that never ends: the first datagram builds the VM and is
// stuck in it; a new start interrupts it, and so does SIGTERM, each within
// the bounds of a stuck handler (the 10 s limit is far away).
TEST_F(TopLevelLoopE2E, NewStartAndShutdownReachTheTopLevel) {
  ASSERT_THAT(startDriver("start-1"), HasSubstr("\"code\":200")) << child_.stdoutText();
  Meter meter(udpPort_);
  EXPECT_EQ(meter.exchange(frame(1, 2450, 600), 500ms), "");

  instance_ = readFile(EXAMPLES_DIR "/instance.json");
  auto begun = std::chrono::steady_clock::now();
  EXPECT_THAT(startDriver("start-2"), HasSubstr("\"code\":200")) << child_.stdoutText();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 8s);
  EXPECT_EQ(meter.exchange(frame(1, 2450, 600), 5s), "ACK meter-1 #1") << child_.stdoutText();

  instance_ = looping_;
  ASSERT_THAT(startDriver("start-3"), HasSubstr("\"code\":200")) << child_.stdoutText();
  EXPECT_EQ(meter.exchange(frame(1, 2450, 600), 500ms), "");
  begun = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(child_.pid, SIGTERM), 0);
  EXPECT_EQ(child_.wait(15s), 0) << child_.stdoutText();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 8s);
  child_.pid = 0;
}

class TopLevelTimeLimitE2E : public DriverFixture {
 protected:
  TopLevelTimeLimitE2E() {
    extraConfig_ = "script:\n  handlerTimeout: 200ms\n";
    instance_ = instanceWith(instance_, "while (true) {}", "");
  }
};

// The top level runs under the handler's time limit: the VM cannot be built,
// and the datagram fails with the limit's message.
TEST_F(TopLevelTimeLimitE2E, TopLevelRunsUnderTheTimeLimit) {
  ASSERT_THAT(startDriver("start-1"), HasSubstr("\"code\":200")) << child_.stdoutText();
  Meter meter(udpPort_);
  EXPECT_EQ(meter.exchange(frame(1, 2450, 600), 3s), "");
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        return child_.stdoutText().find(
                   "解析脚本失败, 数据处理脚本执行超时, 运行超过 200ms 未结束") !=
               std::string::npos;
      },
      10s))
      << child_.stdoutText();
}

}  // namespace
}  // namespace udpdrv::e2e
