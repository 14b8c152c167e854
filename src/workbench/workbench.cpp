/*
 * Parses the arguments that follow "script" and hands them to one of three subcommands. `init`
 * goes straight to the skeleton writer; `check` decodes the instance, reports on it, then compiles
 * the script and builds one VM in the calling thread. `run` gathers its options into a RunArgs,
 * rejects combinations that make no sense, and only then starts a thread with a larger stack for
 * the frame runner. Reports and requested help go to `out`, problems to `err`, and each
 * subcommand's return value becomes the exit status.
 */
#include "workbench/workbench.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "common/json.h"
#include "common/text.h"
#include "common/thread.h"
#include "driver/config_model.h"
#include "framework/settings.h"
#include "script/parse_vm.h"
#include "script/runtime.h"
#include "workbench/instance_report.h"
#include "workbench/skeleton.h"
#include "workbench/workbench_run.h"

namespace udpdrv {
namespace {

// Printed on `out` when help is asked for and on `err` after a usage error. The defaults it quotes
// are set elsewhere: the source address in kDefaultSource and the 1s limit in
// RunArgs::handlerTimeout, so a change there needs one here.
constexpr const char* kUsage =
    R"(usage: udp-driver script init <dir>
       udp-driver script check --instance <instance.json> [--script <parse.js>] [--strict]
       udp-driver script run --instance <instance.json> [--script <parse.js>]
                             [--records <records.json>]
                             [--from <addr>] [--timeout <duration>] [--verbose]
                             (--hex <bytes> ... | --file <frames.txt> | --pcap <capture> [--port <n>])

init    writes a starting point into <dir>: parse.js, instance.json,
        records.json and frames.txt, which `run` passes as written. It never
        overwrites a file.
check   reads the instance as a start does, warns of what the driver would
        silently get wrong (unknown keys, range settings outside their sets,
        custom ids two devices share, tags no device can reach), lists its
        tables, devices and tags, then compiles the parse script and builds
        one script VM. Warnings fail the check only with --strict.
run     passes frames through the driver's parse step and point writing, offline:
        nothing is sent on the network and nothing is published. For every frame
        it prints the messages point writing would publish (topic and JSON), the
        replies the script sent, the script's log lines (logger and console),
        and the warnings and errors, the common ones with a hint of what to
        change. Script contexts and the script's globals persist across frames.

  --script <file>   the parse script, in place of the instance's parseHandler;
                    errors and stack traces name the file and its lines
  --records <file>  device records per table, as dev-platform serves them:
                    {"<table id>": [{"id": "<device id>", ...}, ...]}
  --from <addr>     source address of --hex and --file frames, host:port
                    (default 127.0.0.1:50000); capture frames keep their own
  --hex <bytes>     one frame in hex, spaces allowed (quote them); repeatable
  --file <file>     frames file: one frame per line in hex, blank lines and
                    '#' comments ignored; after a frame, lines that say what it
                    must do (ignoring volatile members such as "time"):
                      expect message <topic> [<JSON the payload contains>]
                      expect no message
                      expect reply "<text>"  |  expect reply <hex>
                      expect no reply
                      expect log <text>       (a script log line contains it)
                      expect error <text>     (a warning or error contains it)
                      expect no error
                    With any message (reply) line, the frame's messages
                    (replies) must match those lines one for one, in order.
  --pcap <file>     the UDP datagrams of a packet capture (Ethernet, Linux
                    cooked capture or raw IP; IPv4 and IPv6); other packets are
                    skipped, IP fragments with a note
  --port <n>        with --pcap: only datagrams to this destination port
  --timeout <d>     limit of one handler call, e.g. 500ms, 2s (default 1s here;
                    the driver's own default, script.handlerTimeout, is 10s)
  --verbose         also print the driver's debug lines, and which range rule
                    changed a value and why
  --help, -h        print this and exit

exit status: 0 all frames ran and met their expectations (check: the script is
fine), 1 a frame failed an expectation or the script cannot be built, 2 usage
error or an input file that cannot be read or decoded (--instance included)
)";

constexpr const char* kCommands =
    R"(Commands (offline, to write and test a parse script; "udp-driver script --help" for more):
  script init <dir>                       write a starting point: parse.js, instance.json,
                                          records.json and frames.txt
  script check --instance <instance.json> check the instance and its parse script
  script run --instance <instance.json> (--hex <bytes> | --file <frames.txt> | --pcap <capture>)
                                          pass frames through the driver's parse step and
                                          point writing, and print what each frame did
)";

bool isHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }

// Returns the status so that callers can report and leave in one statement. An empty problem
// prints the usage text alone, as for a call without a subcommand.
int usageError(std::ostream& err, const std::string& problem) {
  if (!problem.empty()) err << problem << "\n";
  err << kUsage;
  return 2;
}

// The whole of a file, or none when it cannot be read.
std::optional<std::string> fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // An empty file gives an empty string, not none: inserting an empty buffer sets the fail bit of
  // `text`, but str() still works. Callers therefore have to handle empty content themselves.
  text << in.rdbuf();
  return text.str();
}

// Goes from the outside in: file, decoding, report, compilation, VM. Status 2 means that an input
// could not be read or decoded, 1 that the script is at fault or that --strict turned warnings
// into a failure.
int check(const std::string& instancePath, const std::string& scriptPath, bool strict,
          std::ostream& out, std::ostream& err) {
  std::ifstream in(instancePath);
  if (!in) {
    err << fmt::format("cannot read {}\n", instancePath);
    return 2;
  }
  std::ostringstream text;
  text << in.rdbuf();
  // Declared ahead of the decode, which is not handed it, because found() is read afterwards for
  // the keys the decode did not know.
  json::UnknownKeys unknown;
  auto instance = model::decodeDriverInstance(text.str());
  if (!instance) {
    err << fmt::format("解析驱动配置失败, {}\n", instance.error());
    return 2;
  }
  // Runs before the script is looked at, so the warnings are printed even if compilation fails.
  // The count is kept for the --strict test at the end.
  const size_t warnings = workbench::reportInstance(*instance, unknown.found(), out);
  // A script file replaces the instance's and is compiled as written, so
  // that line numbers are its editor's.
  std::string scriptName = "parser";
  if (!scriptPath.empty()) {
    auto text = fileText(scriptPath);
    if (!text) {
      err << fmt::format("cannot read {}\n", scriptPath);
      return 2;
    }
    instance->Config.Settings.ParseScript = std::move(*text);
    // Only the file name, without its directory, goes into the script's messages.
    scriptName = std::filesystem::path(scriptPath).filename().string();
  }
  const std::string& script = instance->Config.Settings.ParseScript;
  // Applies to both sources: a file or a parseHandler holding nothing but white space ends here
  // with status 1.
  if (trimSpace(script).empty()) {
    err << "数据处理脚本不能为空\n";
    return 1;
  }
  const std::string_view source = scriptPath.empty() ? trimSpace(script) : std::string_view(script);
  auto program = script::Program::compile(source, scriptName);
  if (!program) {
    err << fmt::format("解析数据处理脚本失败, {}\n", program.error());
    return 1;
  }
  script::ScriptVM::Shared shared;
  shared.scriptId = "数据处理脚本";
  // Compilation alone finds syntax errors; building the VM also shows that the top level runs and
  // that `handler` is there.
  auto vm = script::ScriptVM::NewScriptVM(shared, *program, "");
  if (!vm) {
    err << fmt::format("{}\n", vm.error());
    return 1;
  }
  out << fmt::format("{}: the parse script compiles and defines handler\n",
                     scriptPath.empty() ? instancePath : scriptPath);
  // Comes last, so the line saying that the script compiles is printed even when the warnings then
  // fail the check. Without --strict, any number of warnings still gives 0.
  if (warnings > 0 && strict) {
    err << fmt::format("{} warning(s), and --strict\n", warnings);
    return 1;
  }
  return 0;
}

// "--name value" or "--name=value"; advances `i` past what it took.
std::optional<std::string> optionValue(const std::vector<std::string>& args, size_t& i,
                                       std::string_view name, bool& missing) {
  // There are three outcomes: a value; none with `missing` set, when the option matched but
  // nothing follows; and none with `missing` untouched, when the argument is something else.
  const std::string& a = args[i];
  if (a == name) {
    if (i + 1 >= args.size()) {
      missing = true;
      return std::nullopt;
    }
    // Takes the next argument whatever it looks like: `--file --verbose` makes "--verbose" the
    // file name. `i` then rests on the value, and the caller's own increment steps past it.
    return args[++i];
  }
  // The '=' must directly follow the name, so "--scripts=x" does not match "--script". The length
  // test comes first to keep the index in range. "--script=" gives an empty value, not a missing
  // one.
  if (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=') {
    return a.substr(name.size() + 1);
  }
  return std::nullopt;
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  workbench::RunArgs run;
  std::string port;
  std::optional<std::string> timeout;
  // Index 0 holds the subcommand itself. A repeated option overwrites its earlier value, except
  // --hex, which adds one more frame.
  for (size_t i = 1; i < args.size(); ++i) {
    bool missing = false;
    if (args[i] == "--verbose") {
      run.verbose = true;
      continue;
    }
    if (isHelp(args[i])) {
      out << kUsage;
      return 0;
    }
    // `store` is called only on a match, and the || chain below stops there, so one argument fills
    // one option and `i` moves on at most once.
    auto take = [&](std::string_view name, auto&& store) {
      if (auto v = optionValue(args, i, name, missing)) {
        store(std::move(*v));
        return true;
      }
      return false;
    };
    if (take("--instance", [&](std::string v) { run.instance = std::move(v); }) ||
        take("--script", [&](std::string v) { run.script = std::move(v); }) ||
        take("--records", [&](std::string v) { run.records = std::move(v); }) ||
        take("--from", [&](std::string v) { run.from = std::move(v); }) ||
        take("--hex", [&](std::string v) { run.hex.push_back(std::move(v)); }) ||
        take("--file", [&](std::string v) { run.file = std::move(v); }) ||
        take("--pcap", [&](std::string v) { run.pcap = std::move(v); }) ||
        take("--port", [&](std::string v) { port = std::move(v); }) ||
        take("--timeout", [&](std::string v) { timeout = std::move(v); })) {
      continue;
    }
    // The chain also ends in false when an option lacks its value, so this is tested before the
    // argument is called unknown. `i` has not moved in that case and still points at the option's
    // name.
    if (missing) return usageError(err, fmt::format("{} needs a value", args[i]));
    return usageError(err, fmt::format("unknown argument: {}", args[i]));
  }
  if (run.instance.empty()) return usageError(err, "run needs --instance");
  // An optional tells "--timeout=" from no --timeout at all: the empty value still goes through
  // parseDuration.
  if (timeout) {
    auto d = parseDuration(*timeout);
    if (!d || *d <= std::chrono::nanoseconds::zero()) {
      return usageError(
          err, fmt::format("--timeout {}: not a positive duration (e.g. 500ms, 2s)", *timeout));
    }
    // Rounding up keeps a tiny positive limit from becoming zero: 100us turns into 1ms, where
    // truncation would give 0.
    run.handlerTimeout = std::chrono::ceil<std::chrono::milliseconds>(*d);
  }
  // Counts kinds of source, not frames: three --hex options are one source, while --hex with
  // --file makes two and is refused.
  const int sources =
      (run.hex.empty() ? 0 : 1) + (run.file.empty() ? 0 : 1) + (run.pcap.empty() ? 0 : 1);
  if (sources != 1) return usageError(err, "run needs exactly one of --hex, --file and --pcap");
  if (!port.empty()) {
    if (run.pcap.empty()) return usageError(err, "--port applies to --pcap only");
    int n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    // The whole text has to be consumed, so "80x" fails although 80 was parsed. "70000" fits an
    // int and is stopped by the range test; a number too large for int sets `ec`.
    if (ec != std::errc() || end != port.data() + port.size() || n < 1 || n > 65535) {
      return usageError(err, fmt::format("--port {}: not a port number", port));
    }
    run.port = n;
  }
  // `from` stays unset unless given, which is why this conflict can be seen here; runFrames fills
  // in the default address.
  if (run.from && !run.pcap.empty()) {
    return usageError(err, "--from does not apply to --pcap: frames keep their packet's source");
  }

  // Scripts need the stack a receive task has.
  int status = 1;
  // The lambda refers to locals of this function. That works because the function joins the thread
  // before it returns.
  auto thread = SizedThread::start(script::kScriptThreadStackSize,
                                   [&] { status = workbench::runFrames(run, out, err); });
  if (!thread) {
    err << fmt::format("cannot start the script thread: {}\n", thread.error());
    return 1;
  }
  // After the join the value written by the thread can be read without further locking.
  thread->join();
  return status;
}

}  // namespace

const char* scriptCommandsUsage() { return kCommands; }

// Expects the subcommand as args[0]; with no arguments at all the usage text goes to `err` and the
// status is 2.
int runScriptCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return usageError(err, "");
  if (isHelp(args[0])) {
    out << kUsage;
    return 0;
  }
  if (args[0] == "run") return run(args, out, err);
  if (args[0] == "init") {
    // Precedes the test for a leading dash, which would otherwise turn `init --help` into a usage
    // error.
    if (args.size() == 2 && isHelp(args[1])) {
      out << kUsage;
      return 0;
    }
    // A leading dash is refused so that a mistyped option does not become a directory name. A
    // directory really named that way can be written as ./-name.
    if (args.size() != 2 || args[1].starts_with("-")) {
      return usageError(err, "init needs one directory: udp-driver script init <dir>");
    }
    return workbench::writeSkeleton(args[1], out, err);
  }
  if (args[0] != "check") return usageError(err, fmt::format("unknown subcommand: {}", args[0]));
  std::string instance;
  std::string script;
  bool strict = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (isHelp(args[i])) {
      out << kUsage;
      return 0;
    }
    if (args[i] == "--strict") {
      strict = true;
      continue;
    }
    bool missing = false;
    // When one of the two options is the last argument without a value, neither branch matches and
    // `missing` leads to the third.
    if (auto v = optionValue(args, i, "--instance", missing)) {
      instance = std::move(*v);
    } else if (auto w = optionValue(args, i, "--script", missing)) {
      script = std::move(*w);
    } else if (missing) {
      return usageError(err, fmt::format("{} needs a value", args[i]));
    } else {
      return usageError(err, fmt::format("unknown argument: {}", args[i]));
    }
  }
  if (instance.empty()) return usageError(err, "check needs --instance");
  return check(instance, script, strict, out, err);
}

}  // namespace udpdrv
