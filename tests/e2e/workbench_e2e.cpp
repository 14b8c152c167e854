// `udp-driver script check` on example scripts.
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.h"
#include "support/child_process.h"
#include "support/service_process.h"

namespace udpdrv {
namespace {

using ::testing::HasSubstr;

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
  EXPECT_THAT(usage.stderrText(), HasSubstr("usage: udp-driver script check"));
}

}  // namespace
}  // namespace udpdrv
