// A parse handler that never returns, stuck in a regular expression with
// catastrophic backtracking, with and without a time limit: a new start
// request is still answered, datagrams flow again afterwards, and SIGTERM
// still ends the process cleanly, each within seconds.
#include <chrono>

#include "driver_fixture.h"

namespace udpdrv::e2e {
namespace {

// The example meter script, with a frame starting with '!' that answers
// "stuck" and then backtracks for longer than the age of the universe
// (the catch cannot swallow the interruption).
std::string stuckInstance(const std::string& instance) {
  return withHandlerPrologue(instance,
                             "\n  if (data[0] === 0x21) { client.send(Buffer.from('stuck')); "
                             "try { /^(a+)+$/.test('a'.repeat(47) + 'b') } catch (e) {} }");
}

class StuckScriptE2E : public DriverFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  StuckScriptE2E() {
    extraConfig_ = fmt::format("script:\n  handlerTimeout: {}\n", GetParam());
    instance_ = stuckInstance(instance_);
  }
};

TEST_P(StuckScriptE2E, NewStartAndShutdownInterruptTheHandler) {
  ASSERT_THAT(startDriver("start-1"), HasSubstr("\"code\":200")) << child_.stdoutText();
  Meter meter(udpPort_);
  ASSERT_EQ(meter.exchange("!"), "stuck");

  auto begun = std::chrono::steady_clock::now();
  EXPECT_THAT(startDriver("start-2"), HasSubstr("\"code\":200")) << child_.stdoutText();
  // Well within the 10 s limit: the stop interrupted the handler.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  EXPECT_EQ(meter.exchange(frame(1, 2450, 600)), "ACK meter-1 #1") << child_.stdoutText();

  ASSERT_EQ(meter.exchange("!"), "stuck");
  begun = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(child_.pid, SIGTERM), 0);
  EXPECT_EQ(child_.wait(10s), 0) << child_.stdoutText();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  child_.pid = 0;
}

INSTANTIATE_TEST_SUITE_P(HandlerTimeout, StuckScriptE2E, ::testing::Values("0s", "10s"),
                         [](const auto& info) {
                           return std::string(info.param) == "0s" ? "NoLimit" : "TenSeconds";
                         });

}  // namespace
}  // namespace udpdrv::e2e
