/*
 * Checks the process-wide logger from its configuration to the finished line: which levels are
 * written, how text and JSON records are laid out, which fields a context adds, and where the
 * output goes. Most tests configure the logger through a fixture whose writer hook collects lines
 * in memory, log something, then compare the last line or the whole list. Since the logger is
 * global, the fixture points it back at stderr after each of its tests. The rest call the
 * formatting helpers directly, let the logger write to a real file, or run it in a child process
 * to see its state before any configuration.
 */
#include "common/logger.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace udpdrv::logger {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Service and project are empty unless given, so most tests see no default project field and need
// to name only what they check.
Config config(LogLevel level, std::string format = "text", std::string service = "",
              std::string project = "") {
  Config c;
  c.Level = level;
  c.Format = std::move(format);
  c.Syslog.ServiceName = std::move(service);
  c.Syslog.ProjectId = std::move(project);
  return c;
}

// Level 4 lets Infof through, which the file test relies on.
Config output(std::string output, std::string file) {
  Config c = config(4, "json");
  c.Output = std::move(output);
  c.OutputFile = std::move(file);
  return c;
}

// Records written through InitLogger's writer hook; the logger's own lock
// serialises the appends.
struct Capture {
  // One entry for each call of the hook, with the line's closing newline included.
  std::vector<std::string> lines;
};

// Holds the captured lines behind a shared pointer, because the logger outlives a single test and
// keeps the hook until it is configured again. A test may call init more than once; lines pile up
// in the same capture unless it is cleared.
class LoggerTest : public ::testing::Test {
 protected:
  void init(Config cfg) {
    // The hook captures this copy rather than the fixture itself, so the capture stays alive for
    // as long as the logger holds the hook.
    auto sink = capture_;
    InitLogger(cfg, [sink](std::string_view line) { sink->lines.emplace_back(line); });
  }
  // Replaces the hook, so that lines logged after this test do not land in its capture.
  void TearDown() override { InitLogger(output("stderr", "")); }

  const std::vector<std::string>& lines() const { return capture_->lines; }
  // Gives an empty string when nothing was logged, so a missing line fails the comparison instead
  // of reading the back of an empty vector.
  std::string last() const { return lines().empty() ? "" : lines().back(); }

  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
};

// Takes the word after the 7 characters of " level=", up to the next space. It needs a text
// record, where the time stands before the level and the message after it: "time=... level=WARN
// msg=w" gives WARN.
std::string levelOf(const std::string& textLine) {
  size_t from = textLine.find(" level=") + 7;
  return textLine.substr(from, textLine.find(' ', from) - from);
}

// Levels 0 to 2 all write errors only, 3 adds warnings, 4 adds info and 5 adds debug. Numbers
// above 5 fall back to info instead of writing more, which the cases 6 and 4294967295 show.
TEST_F(LoggerTest, LevelNumbersMapToSeverities) {
  struct Case {
    LogLevel level;
    std::vector<std::string> written;
  };
  const std::vector<std::string> info = {"INFO", "WARN", "ERROR"};
  const Case cases[] = {
      {0, {"ERROR"}}, {1, {"ERROR"}},
      {2, {"ERROR"}}, {3, {"WARN", "ERROR"}},
      {4, info},      {5, {"DEBUG", "INFO", "WARN", "ERROR"}},
      {6, info},      {4294967295u, info},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    // The capture is shared by all cases, so lines from the previous level must go before the next
    // one is counted.
    capture_->lines.clear();
    init(config(c.level));
    Debugf("d");
    Infof("i");
    Warnf("w");
    Errorf("e");
    std::vector<std::string> got;
    for (const auto& l : lines()) got.push_back(levelOf(l));
    EXPECT_EQ(got, c.written);
    // The answer of IsLevelEnabled is derived from the lines seen, so it cannot disagree with what
    // is really written. Level 3 counts as enabled once at least WARN and ERROR came through.
    EXPECT_EQ(IsLevelEnabled(5), c.written.front() == "DEBUG");
    EXPECT_EQ(IsLevelEnabled(3), c.written.size() >= 2);
  }
}

TEST_F(LoggerTest, SetLevelReachesLoggersDerivedBefore) {
  init(config(4));
  // Made while the level is still 4. The later SetLevel must reach it, so a derived logger has to
  // look up the current level rather than keep a copy from its creation.
  Logger derived = WithContext(Context{}.withModule("m"));
  derived.Debugf("dropped");
  EXPECT_TRUE(lines().empty());
  SetLevel(5);
  EXPECT_TRUE(IsLevelEnabled(5));
  derived.Debugf("kept");
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_THAT(last(), HasSubstr("level=DEBUG msg=kept"));
}

TEST(LoggerDeathTest, BeforeInitTextInfoOnStderrAndFatalExitsWithOne) {
  // A fresh process, so the logger has not been configured.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern covers the child's stderr from start to end, so it also proves what is absent:
  // SetLevel(5) before InitLogger neither lets the debug line out nor makes IsLevelEnabled(5)
  // true. Fatalf logs at ERROR and then ends the process with status 1.
  EXPECT_EXIT(
      {
        SetLevel(5);
        Debugf("hidden");
        if (IsLevelEnabled(5)) Infof("debug on");
        Infof("shown {}", 1);
        Fatalf("end");
      },
      ::testing::ExitedWithCode(1),
      "^time=[^\n]* level=INFO msg=\"shown 1\"\ntime=[^\n]* level=ERROR msg=end\n$");
}

TEST_F(LoggerTest, JsonRecordHasTimeLevelMsgThenFieldsInAttachOrder) {
  init(config(4, "json"));
  // Keys and values alternate in the argument list. The error is logged as its message text, and
  // the data attached later comes after the fields given here.
  WithField("n", 3, "f", 1.5, "ok", true, "err", Error("boom"), "s", "a<b")
      .NewData(json::Json{{"a", 1}})
      .Warnf("hello {}", "世界");
  ASSERT_EQ(lines().size(), 1u);
  ASSERT_EQ(last().back(), '\n');
  // The ordered variant keeps keys as they stand in the text; the default nlohmann::json would
  // sort them and hide a wrong order.
  auto rec = nlohmann::ordered_json::parse(last());
  std::vector<std::string> keys;
  for (const auto& [k, v] : rec.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("time", "level", "msg", "n", "f", "ok", "err", "s", "data"));
  EXPECT_EQ(rec["level"], "WARN");
  EXPECT_EQ(rec["msg"], "hello 世界");
  EXPECT_EQ(rec["n"], 3);
  EXPECT_EQ(rec["f"], 1.5);
  EXPECT_EQ(rec["ok"], true);
  EXPECT_EQ(rec["err"], "boom");
  // The parser would decode an escaped < as well, so this checks the value and not the way it was
  // written.
  EXPECT_EQ(rec["s"], "a<b");
  EXPECT_EQ(rec["data"]["a"], 1);
  // RFC 3339, fraction of up to nine digits without trailing zeros.
  EXPECT_THAT(rec["time"].get<std::string>(),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                           "(\\.[0-9]{0,8}[1-9])?(Z|[+-][0-9]{2}:[0-9]{2})"));
}

TEST_F(LoggerTest, TextRecordForm) {
  init(config(4, "text"));
  // The two vectors take different forms: bytes are joined by spaces, which then forces quotes,
  // while the int vector is written as JSON without spaces and stays bare.
  WithField("k", "a b", "n", 2, "raw", std::vector<uint8_t>{1, 255}, "list", std::vector<int>{1, 2})
      .Infof("m");
  EXPECT_THAT(last(),
              MatchesRegex("time=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                           "\\.[0-9]{3}(Z|[+-][0-9]{2}:[0-9]{2})"
                           " level=INFO msg=m k=\"a b\" n=2 raw=\"\\[1 255\\]\" list=\\[1,2\\]\n"));
}

TEST_F(LoggerTest, TextValuesQuotedOnlyWhenNeeded) {
  init(config(4));
  // Quotes are set off by an empty value, a space, an equals sign, a double quote, a control
  // character, a wide space such as U+3000, or bytes that are not UTF-8. A backslash alone does
  // not cause quoting, but it is doubled once something else does.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"a=b", R"("a=b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", "back\\slash"},
      {"line\nnext\t", R"("line\nnext\t")"},
      {"\x01", R"("\x01")"},
      {"写数据点", "写数据点"},
      {"全角\u3000空格", R"("全角\u3000空格")"},
      {"bad\xff", R"("bad\xff")"},
      {"a\\ b", R"("a\\ b")"},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    WithField("k", value).Infof("x");
    // Comparing only the end of the line leaves out the time, which changes from run to run.
    EXPECT_TRUE(last().ends_with(" msg=x k=" + want + "\n")) << last();
  }
  Infof("two words");
  EXPECT_THAT(last(), HasSubstr(" msg=\"two words\"\n"));
}

TEST_F(LoggerTest, ContextFieldsOrderUnderConfiguredServiceAndProject) {
  init(config(4, "json", "s", "p"));
  Context ctx = Context{}.withModule("写数据点").withGroup("g1");
  // Service and project come from the configuration, module and group from the context, and they
  // are interleaved in one fixed order. Including the closing brace and newline proves that no
  // other field follows.
  const std::string want =
      R"("msg":"x","logType":"__syslog__","service":"s","module":"写数据点","projectId":"p","group":"g1"})"
      "\n";
  WithContext(ctx).Infof("x");
  EXPECT_TRUE(last().ends_with(want)) << last();
  // The shortcut that takes a context must give the same record as a logger derived from that
  // context.
  InfoContext(ctx, "x");
  EXPECT_TRUE(last().ends_with(want)) << last();
}

std::vector<std::string> keysOf(const std::vector<Field>& fields) {
  std::vector<std::string> keys;
  for (const auto& f : fields) keys.push_back(f.key);
  return keys;
}

TEST_F(LoggerTest, ServiceAndProjectDefaultOnlyWhenAbsent) {
  init(config(4, "text", "s", "p"));
  struct Case {
    const char* name;
    Context ctx;
    std::vector<Field> want;
  };
  // This field goes along with the service: it is there whenever a service is, and goes away when
  // the service is empty.
  const Field logType{"logType", "__syslog__"};
  // An absent value and an empty one differ. Absent takes the configured default, while an
  // explicit empty string suppresses both the default and the field, so withProject("") leaves no
  // projectId at all.
  const Case cases[] = {
      {"absent", Context{}, {logType, {"service", "s"}, {"projectId", "p"}}},
      {"project set", Context{}.withProject("q"), {logType, {"service", "s"}, {"projectId", "q"}}},
      {"project empty", Context{}.withProject(""), {logType, {"service", "s"}}},
      {"service set", Context{}.withService("t"), {logType, {"service", "t"}, {"projectId", "p"}}},
      {"service empty", Context{}.withService(""), {{"projectId", "p"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(getFields(c.ctx), c.want);
  }
  // The plain lookup follows the same rule as the fields: the default if unset, the empty string
  // if set to empty.
  EXPECT_EQ(FromProjectContext(Context{}), "p");
  EXPECT_EQ(FromProjectContext(Context{}.withProject("")), "");
}

TEST_F(LoggerTest, AllLabelsInTableOrder) {
  init(config(4));
  // The ids are written as hex in byte order, so byte 15 of the trace id gives its last two
  // digits, ab, and byte 0 of the span id gives its first two, 01.
  Context::Span span;
  span.traceId[15] = 0xab;
  span.spanId[0] = 0x01;
  Context ctx = NewTraceIDContext(Context{}, "tr");
  ctx = NewDetailContext(ctx, "det");
  ctx = NewFlowContext(ctx, "fl");
  // One call supplies three labels, table, tableData and module, which end up in separate places
  // in the output.
  ctx = NewTDMContext(ctx, "tb", "dev", "mod");
  ctx = NewFocusContext(ctx, 4);
  ctx = NewSuggestContext(ctx, "sug");
  ctx = NewGroupContext(ctx, "g");
  ctx = NewProjectContext(ctx, "p");
  ctx = NewServiceContext(ctx, "s");
  ctx = NewStackContext(ctx, Error("st"));
  ctx = NewTagContext(ctx, "tag");
  ctx = NewUserIDContext(ctx, "u").withSpan(span);
  auto fields = getFields(ctx);
  // The setters above run in another order on purpose, since the position of a field must not
  // depend on when it was added. The indexes checked below refer to this list.
  EXPECT_THAT(keysOf(fields),
              ElementsAre("trace_id", "user_id", "tag", "stack", "traceId", "spanId", "logType",
                          "service", "module", "projectId", "table", "group", "suggest", "focus",
                          "tableData", "flow", "detail"));
  EXPECT_EQ(fields[4].value, (Field::Value("000000000000000000000000000000ab")));
  EXPECT_EQ(fields[5].value, (Field::Value("0100000000000000")));
  EXPECT_EQ(fields[13].value, (Field::Value(int64_t{4})));
  EXPECT_EQ(fields[14].value, (Field::Value("dev")));

  // All-zero span ids are left out.
  EXPECT_THAT(keysOf(getFields(Context{}.withService("").withSpan({}))), ElementsAre());
}

TEST_F(LoggerTest, ErrorContext) {
  init(config(4, "json"));
  // The empty service removes service and logType, which leaves module as the only field besides
  // those that come from the error.
  Context ctx = Context{}.withService("").withModule("m");
  // No error means no change, so callers can pass an optional error without testing it first.
  EXPECT_EQ(getFields(NewErrorContext(ctx, std::nullopt)), getFields(ctx));

  Context plain = NewErrorContext(ctx, Error("读取失败"));
  EXPECT_THAT(getFields(plain), ElementsAre(Field{"module", "m"}, Field{"detail", "读取失败"}));

  // A focus of 0 counts as not set and is left out, and so is the empty suggestion in the next
  // case. The wrapped error becomes the detail.
  Context noFocus =
      NewErrorContext(ctx, LogError{.Suggest = "检查配置", .Focus = 0, .ERR = Error("坏")});
  EXPECT_THAT(getFields(noFocus), ElementsAre(Field{"module", "m"}, Field{"suggest", "检查配置"},
                                              Field{"detail", "坏"}));

  WithContext(NewErrorContext(ctx, LogError{.Suggest = "", .Focus = 2, .ERR = Error("坏")}))
      .Errorf("x");
  EXPECT_TRUE(last().ends_with(R"("msg":"x","module":"m","focus":2,"detail":"坏"})"
                               "\n"))
      << last();
}

TEST_F(LoggerTest, LineMethodsJoinDefaultForms) {
  init(config(5, "json"));
  // Arguments are joined by single spaces whatever their type, unlike the format string of Infof.
  Infoln("a", 1);
  EXPECT_EQ(nlohmann::json::parse(last())["msg"], "a 1");
  std::vector<uint8_t> bytes = {1, 2, 255};
  // The empty first argument still gets its separator, hence the leading space in the expected
  // text. An optional without a value prints as <nil>.
  Debugln("", "x", true, 2.5, bytes, Error("e"), std::optional<int>());
  EXPECT_EQ(nlohmann::json::parse(last())["msg"], " x true 2.5 [1 2 255] e <nil>");
  EXPECT_EQ(nlohmann::json::parse(last())["level"], "DEBUG");
}

TEST(FormatTest, DefaultTextForms) {
  // The exponent starts earlier here than in the JSON writer: 1e6 becomes 1e+06, although 123456
  // stays plain, and exponents have at least two digits. Infinities have a text here, whereas JSON
  // encoding refuses them.
  const std::pair<double, const char*> floats[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.1, "0.1"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1.5e6, "1.5e+06"},
      {1e21, "1e+21"},
      {1e-4, "0.0001"},
      {1e-5, "1e-05"},
      {-2.5e-7, "-2.5e-07"},
      {1.0 / 0.0, "+Inf"},
      {-1.0 / 0.0, "-Inf"},
  };
  for (const auto& [v, want] : floats) EXPECT_EQ(formatFloat(v), want) << v;
  // A float must not be widened first, or the shortest text for the double would show its rounding
  // error.
  EXPECT_EQ(formatFloat(0.1f), "0.1");
  EXPECT_EQ(formatBytes(std::vector<uint8_t>{}), "[]");
  EXPECT_EQ(formatValue(std::vector<uint8_t>{1, 2, 255}), "[1 2 255]");
  EXPECT_EQ(formatValue(std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]");
  EXPECT_EQ(formatValue(false), "false");
  EXPECT_EQ(formatValue(int64_t{-7}), "-7");
}

TEST_F(LoggerTest, ConcurrentRecordsStayWhole) {
  init(config(4, "json"));
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread has a logger of its own, but all write to the same hook, which appends to the
      // vector without a lock.
      Logger l = WithField("thread", t);
      for (int i = 0; i < kEach; ++i) l.Infof("record {} {}", i, std::string(100, 'x'));
    });
  }
  // Reading the lines takes no lock either, so all writers must be finished before the checks. 4
  // threads with 200 records each give 800 lines.
  for (auto& th : threads) th.join();
  ASSERT_EQ(lines().size(), size_t{kThreads * kEach});
  for (const auto& l : lines()) {
    // Two records run together or cut apart would show either as a wrong count of newlines or as
    // text that is not valid JSON.
    ASSERT_EQ(std::count(l.begin(), l.end(), '\n'), 1) << l;
    EXPECT_TRUE(nlohmann::json::accept(l)) << l;
  }
}

TEST(LoggerOutputTest, OutputSelection) {
  struct Case {
    std::string output, file;
    OutputKind want;
  };
  // Names are compared with their case, so STDERR is unknown and falls back to stdout. So does a
  // file output without a path, and a path is ignored unless the output is "file".
  const Case cases[] = {
      {"file", "/tmp/x.log", OutputKind::File}, {"file", "", OutputKind::Stdout},
      {"stderr", "", OutputKind::Stderr},       {"STDERR", "", OutputKind::Stdout},
      {"stdout", "", OutputKind::Stdout},       {"", "/tmp/x.log", OutputKind::Stdout},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outputKind(output(c.output, c.file)), c.want) << c.output;
  }
}

TEST_F(LoggerTest, FileOutputWritesThroughRotatingFile) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "logger-test-XXXXXX").string();
  // mkdtemp replaces the X characters inside the string's own buffer, so the directory name may be
  // taken from it only after this call.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  std::filesystem::path dir = tmpl;
  // The logs directory does not exist yet; opening the log has to create it.
  auto path = dir / "logs" / "app.log";
  InitLogger(output("file", path.string()));
  Infof("to file");
  // The logger still has the file open here, so the record must have reached the file by the time
  // Infof returned.
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_THAT(content.str(), HasSubstr(R"("msg":"to file"})"
                                       "\n"));
  InitLogger(output("stderr", ""));  // releases the file
  std::filesystem::remove_all(dir);
}

// Texts from outside printed other than in a record: as they are when they
// show as written, else quoted so that no line break or control reaches the
// output.
TEST(Printable, QuotesOnlyWhatCouldForgeOrHideText) {
  // Milder than the quoting of field values: spaces, equals signs and quotes alone leave the text
  // as it is. The NUL case passes its length, as the string would otherwise end before that byte.
  // U+202E is quoted because it reverses how the following text is displayed.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"meter-1", "meter-1"},
      {"温度 a=b \"x\"", "温度 a=b \"x\""},
      {"x\r\n{\"level\":\"ERROR\"}", R"("x\r\n{\"level\":\"ERROR\"}")"},
      {"tab\there", R"("tab\there")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"bad \xff utf-8", R"("bad \xff utf-8")"},
      {"bidi \u202e", R"("bidi \u202e")"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace udpdrv::logger
