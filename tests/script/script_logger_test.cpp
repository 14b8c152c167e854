/*
 * Checks the records scripts write through logger and console, and how long apilib.SleepMill
 * blocks. Each logging test builds a Records first, which points the shared logger at an in-memory
 * sink, then makes a VM, evaluates script text and compares the parsed JSON from take(). Since
 * InitLogger replaces shared state, two Records must not overlap.
 */
#include <chrono>
#include <mutex>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "script/script_logger.h"
#include "script_testing.h"

namespace udpdrv::script::testing {
namespace {

// Keeps the JSON records of a logger with service "s" and project "p".
class Records {
 public:
  explicit Records(logger::LogLevel level) {
    logger::Config cfg;
    cfg.Level = level;
    cfg.Format = "json";
    cfg.Syslog = {"s", "p"};
    // The sink captures this, so the object must stay at its address while installed; the mutex
    // member already rules out copying and moving.
    logger::InitLogger(cfg, [this](std::string_view line) {
      std::lock_guard lock(mu_);
      auto rec = json::parse(line);
      // A line that is not valid JSON is dropped, so it shows up in a test as a wrong record
      // count.
      if (rec) records_.push_back(std::move(*rec));
    });
  }
  // Installs a stderr logger before the members are destroyed, so that later log lines don't reach
  // a sink holding a dangling this.
  ~Records() {
    logger::Config cfg;
    cfg.Level = 4;
    cfg.Output = "stderr";
    logger::InitLogger(cfg);
  }
  std::vector<json::Json> take() {
    std::lock_guard lock(mu_);
    // Leaves the list empty, which lets the table test below count the records of one script at a
    // time.
    return std::exchange(records_, {});
  }

 private:
  std::mutex mu_;
  std::vector<json::Json> records_;
};

TEST(ScriptLogger, RecordsCarryTheVmLabels) {
  Records records(4);
  auto rt = GetVmCallback([](Runtime& r) {
    return SetVM(r, {SetGroup("g1"), SetModule("数据处理脚本")});
  });
  ASSERT_TRUE(rt);
  // The console is the script's too: its lines carry the same labels.
  ASSERT_TRUE((*rt)->eval("logger.Info('x', 1); console.warn('y', 2)"));
  auto recs = records.take();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["level"], "INFO");
  EXPECT_EQ(recs[0]["msg"], "x 1");
  EXPECT_EQ(recs[1]["level"], "WARN");
  EXPECT_EQ(recs[1]["msg"], "y 2");
  for (const json::Json& rec : recs) {
    EXPECT_EQ(rec["module"], "数据处理脚本");
    EXPECT_EQ(rec["group"], "g1");
    EXPECT_EQ(rec["service"], "s");
    EXPECT_EQ(rec["projectId"], "p");
    EXPECT_EQ(rec["logType"], "__syslog__");
  }
}

// At level 4 the two debug rows must write nothing. An empty msg alone still expects a record:
// logger.Info() gives INFO with empty text. The console fills %d and %s and appends the leftover
// object, while logger prints map keys sorted.
TEST(ScriptLogger, ArgumentsInTheirNativeDefaultForm) {
  Records records(4);
  auto rt = newVm();
  ASSERT_TRUE(rt);
  struct Case {
    const char* script;
    const char* level;  // empty: nothing written
    const char* msg;
  } cases[] = {
      {"logger.Warn({b: 2, a: 1}, [1, 2], null)", "WARN", "map[a:1 b:2] [1 2] <nil>"},
      {"logger.Info()", "INFO", ""},
      {"logger.Error('e', undefined, 1.5, true)", "ERROR", "e <nil> 1.5 true"},
      {"logger.Debug('hidden')", "", ""},
      {"console.log('a %d %s', 1, 'b', {x: 1})", "INFO", "a 1 b [object Object]"},
      {"console.warn('w')", "WARN", "w"},
      {"console.error('e')", "ERROR", "e"},
      {"console.debug('hidden')", "", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE((*rt).eval(c.script)) << c.script;
    auto recs = records.take();
    if (std::string(c.level).empty()) {
      EXPECT_TRUE(recs.empty()) << c.script;
      continue;
    }
    ASSERT_EQ(recs.size(), 1u) << c.script;
    EXPECT_EQ(recs[0]["level"], c.level) << c.script;
    EXPECT_EQ(recs[0]["msg"], c.msg) << c.script;
    // The default logger and the console carry no labels of their own.
    EXPECT_FALSE(recs[0].contains("module")) << c.script;
    EXPECT_FALSE(recs[0].contains("group")) << c.script;
  }
}

// One level above the other tests, the same two debug calls now produce records.
TEST(ScriptLogger, DebugWritesAtLevelFive) {
  Records records(5);
  auto rt = newVm();
  ASSERT_TRUE(rt);
  ASSERT_TRUE(rt->eval("logger.Debug('d'); console.debug('c')"));
  auto recs = records.take();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["level"], "DEBUG");
  EXPECT_EQ(recs[1]["msg"], "c");
}

TEST(Apilib, SleepMill) {
  auto rt = newVm();
  ASSERT_TRUE(rt);
  // Zero, negative and missing durations must all succeed and return nil.
  for (const char* s : {"apilib.SleepMill(0)", "apilib.SleepMill(-5)", "apilib.SleepMill()"}) {
    auto v = evalValue(*rt, s);
    ASSERT_TRUE(v) << s;
    EXPECT_TRUE(v->isNil()) << s;
  }
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(rt->eval("apilib.SleepMill(50)"));
  // Only the lower bound is checked, as a loaded machine can stretch the sleep.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace udpdrv::script::testing
