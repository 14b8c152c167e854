#include "script/run_gate.h"

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/metrics.h"
#include "script_testing.h"
#include "support/child_process.h"
#include "support/log_capture.h"

namespace udpdrv::script::testing {
namespace {

using namespace std::chrono_literals;

// A stop reaches the code inside the gate, and no code enters after it.
TEST(RunGate, CloseInterruptsTheRunningCodeAndRefusesMore) {
  auto rt = newVm();
  ASSERT_TRUE(rt);
  RunGate gate;
  ScriptResult<JsValue> result = JsValue();
  std::thread runner([&] {
    ASSERT_TRUE(gate.enter(*rt, 0ms, nullptr));
    result = rt->eval("for (;;) {}");
    gate.leave();
  });
  std::this_thread::sleep_for(50ms);  // the loop may or may not have begun: either way it ends
  gate.close(Error("stopped"));
  runner.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message().substr(0, 7), "stopped");
  EXPECT_TRUE(gate.closed());
  EXPECT_FALSE(gate.enter(*rt, 0ms, nullptr));
}

// A run still inside the gate a second past its limit (stuck in native code
// that never polls) is logged once, with its sender, and counted.
TEST(RunGate, WatchdogReportsARunStuckPastItsLimitOnce) {
  udpdrv::testing::LogCapture log;
  auto rt = newVm();
  ASSERT_TRUE(rt);
  auto& overruns = metrics::global().counter("udp_driver_script_overruns_total", "");
  const uint64_t before = overruns.value();
  auto sender = UdpAddress::resolve("192.0.2.7:4000");
  ASSERT_TRUE(sender);
  RunGate gate;
  ASSERT_TRUE(gate.enter(*rt, 10ms, &*sender));
  // Nothing runs: the gate only sees that the run has not left.
  EXPECT_TRUE(udpdrv::testing::waitUntil([&] { return overruns.value() > before; }, 10s));
  std::this_thread::sleep_for(600ms);  // more looks of the watchdog
  gate.leave();
  EXPECT_EQ(overruns.value() - before, 1u);
  auto lines = log.recordsWithMessage("数据处理脚本超出时限 10ms 已逾 1s 仍未结束");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0]["msg"].get<std::string>(), ::testing::HasSubstr("客户端=192.0.2.7:4000"));

  // A run that leaves in time is not reported.
  ASSERT_TRUE(gate.enter(*rt, 5s, &*sender));
  std::this_thread::sleep_for(600ms);
  gate.leave();
  EXPECT_EQ(overruns.value() - before, 1u);
}

}  // namespace
}  // namespace udpdrv::script::testing
