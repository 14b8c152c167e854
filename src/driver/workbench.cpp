/*
 * Takes the path from the arguments, decodes the file as a driver instance, then compiles its
 * script and builds a VM from it. Each step needs the result of the one before, so a run reports
 * only the first problem it meets. Messages go to the two streams passed in, and the exit status
 * is returned to the caller.
 */
#include "driver/workbench.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common/text.h"
#include "driver/config_model.h"
#include "script/parse_vm.h"

namespace udpdrv {
namespace {

constexpr const char* kUsage = "usage: udp-driver script check --instance <instance.json>\n";

int check(const std::string& instancePath, std::ostream& out, std::ostream& err) {
  std::ifstream in(instancePath);
  if (!in) {
    err << fmt::format("cannot read {}\n", instancePath);
    return 1;
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto instance = model::decodeDriverInstance(text.str());
  if (!instance) {
    err << fmt::format("解析驱动配置失败, {}\n", instance.error());
    return 1;
  }
  const std::string_view source = trimSpace(instance->Config.Settings.ParseScript);
  if (source.empty()) {
    err << "数据处理脚本不能为空\n";
    return 1;
  }
  auto program = script::Program::compile(source, "parser");
  if (!program) {
    err << fmt::format("解析数据处理脚本失败, {}\n", program.error());
    return 1;
  }
  script::ScriptVM::Shared shared;
  shared.scriptId = "数据处理脚本";
  auto vm = script::ScriptVM::NewScriptVM(shared, *program, "");
  if (!vm) {
    err << fmt::format("{}\n", vm.error());
    return 1;
  }
  out << fmt::format("{}: the parse script compiles and defines handler\n", instancePath);
  return 0;
}

}  // namespace

int runScriptCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty() || args[0] != "check") {
    err << kUsage;
    return 2;
  }
  std::string instance;
  for (size_t i = 1; i < args.size(); ++i) {
    // A trailing --instance with no value fails the bound test and ends as an unknown argument. If
    // the option is repeated, the last path wins.
    if (args[i] == "--instance" && i + 1 < args.size()) {
      instance = args[++i];
    } else if (args[i].starts_with("--instance=")) {
      // The prefix is 11 characters long, so "--instance=a.json" gives "a.json".
      instance = args[i].substr(11);
    } else {
      err << fmt::format("unknown argument: {}\n{}", args[i], kUsage);
      return 2;
    }
  }
  if (instance.empty()) {
    err << kUsage;
    return 2;
  }
  return check(instance, out, err);
}

}  // namespace udpdrv
