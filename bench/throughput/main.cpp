// throughput_bench: the built udp-driver, end to end through a real
// mosquitto, side by side with two reference programs under the same load,
// the same broker and the same counting subscriber:
//
//   driver       udp-driver with the bench's parse script
//   bare loop    throughput_bare_loop: one C++ thread, recvmmsg and
//                libmosquitto, no script
//   node bridge  node_bridge/bridge.js: dgram, the mqtt package and the
//                same parse script
//
// With --mq rabbit, the driver publishes to a RabbitMQ node of the bench's
// own instead (a user with a password made up for the run, a topic
// exchange), counted by an AMQP subscriber, beside (rabbit_mode.h):
//
//   bare publisher  throughput_bare_rabbit: rabbitmq-c, one channel in
//                   confirm mode, pipelined publishes of the driver's
//                   messages for --seconds: the broker's own limit
//   driver, mqtt    the same driver through mosquitto, for its CPU per
//                   datagram at 5,000/s
//
// Prints figures, the driver's ratio to each reference, and the targets
// next to them; asserts nothing.
//
//   throughput_bench [--mq mqtt|rabbit] [--runs 3] [--seconds 5] [--quick]
//                    [--script 2|16] [--arrival spaced|burst]
//                    [--only driver|bare|node] [--driver PATH]
//                    [--driver-setting key=value ...]
//
// Each run starts every program afresh and measures, in steps of
// --seconds: CPU per datagram at 5,000/s, the highest rate with >= 99 % of
// the datagrams delivered in time (doubling from 5,000/s, then bisecting,
// up to --max-rate), the latency at 10,000/s, and the memory. The table
// shows the medians of the runs. With --mq rabbit the search goes below
// 5,000/s when that rate does not hold, there is no latency step, and the
// bare publisher gives its confirmed messages a second.
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "frame.h"
#include "load.h"
#include "rabbit_mode.h"
#include "report.h"
#include "runner.h"
#include "setup.h"
#include "subscriber.h"

namespace udpdrv::bench {
namespace {

// Targets of the driver's figures.
constexpr double kCpuVsBare = 1.3;        // CPU at 5k/s <= 1.3x the bare loop's
constexpr double kCpuVsNode = 0.6;        // and <= 0.6x the Node.js bridge's
constexpr double kSustainedVsBare = 1.0;  // sustained >= 1.0x the bare loop's
constexpr double kP99Ms = 2;              // p99 latency at 10k/s
constexpr double kRssIdleMb = 30, kRssPeakMb = 80;

// The programs under measurement, in the order of a run.
enum Program { kDriver, kBare, kNode, kPrograms };
constexpr const char* kKeys[kPrograms] = {"driver", "bare", "node"};
constexpr const char* kTitles[kPrograms] = {"driver", "bare loop", "node bridge"};

using Runs = std::vector<RunFigures>;
using Field = double RunFigures::*;

// One target on a figure of the driver: the condition as text and its
// verdict ("-" when a figure it needs is missing).
struct Check {
  std::string text;
  std::function<std::optional<bool>(double driver, double bare, double node)> judge;
};

void printResults(const Settings& s, const FrameLayout& layout, const Runs (&runs)[kPrograms]) {
  std::vector<Row> rows;
  rows.push_back({{"figure", kTitles[kDriver], kTitles[kBare], kTitles[kNode], "driver/bare",
                   "driver/node", "target", "result"}});
  auto ratio = [](double a, double b) { return b > 0 && !std::isnan(a) ? a / b : NAN; };
  auto add = [&](std::string figure, Field f, const char* spec, std::vector<Check> checks,
                 std::function<std::string(double)> show = {}) {
    double v[kPrograms];
    Row row;
    row.cells[0] = std::move(figure);
    for (int p = 0; p < kPrograms; ++p) {
      v[p] = medianOf(runs[p], f);
      row.cells[1 + p] = show && !std::isnan(v[p]) ? show(v[p]) : num(v[p], spec);
    }
    row.cells[4] = num(ratio(v[kDriver], v[kBare]), "{:.2f}x");
    row.cells[5] = num(ratio(v[kDriver], v[kNode]), "{:.2f}x");
    std::string target, result;
    for (const auto& c : checks) {
      const auto ok = c.judge(v[kDriver], v[kBare], v[kNode]);
      target += (target.empty() ? "" : ", ") + c.text;
      const std::string one = ok ? verdict(*ok) : "-";
      result += (result.empty() ? "" : ", ") + (checks.size() > 1 ? c.text + ": " + one : one);
    }
    row.cells[6] = std::move(target);
    row.cells[7] = std::move(result);
    rows.push_back(std::move(row));
  };
  // A condition on the driver's ratio to a reference.
  auto relative = [&](std::string text, Program ref, std::function<bool(double)> ok) {
    return Check{std::move(text), [=](double d, double b, double n) -> std::optional<bool> {
                   const double r = ratio(d, ref == kBare ? b : n);
                   if (std::isnan(r)) return std::nullopt;
                   return ok(r);
                 }};
  };
  auto absolute = [](std::string text, std::function<bool(double)> ok) {
    return Check{std::move(text), [=](double d, double, double) -> std::optional<bool> {
                   if (std::isnan(d)) return std::nullopt;
                   return ok(d);
                 }};
  };

  add(fmt::format("CPU per datagram at {:.0f}/s (us)", kCpuRate), &RunFigures::cpuAt5k, "{:.1f}",
      {relative(fmt::format("<= {}x bare", kCpuVsBare), kBare,
                [](double r) { return r <= kCpuVsBare; }),
       relative(fmt::format("<= {}x node", kCpuVsNode), kNode,
                [](double r) { return r <= kCpuVsNode; })});
  const double first = std::min(kCpuRate, s.maxRate);
  add("sustained rate, >= 99% in time (dgram/s)", &RunFigures::sustained, "{:.0f}",
      {relative(fmt::format(">= {:.1f}x bare", kSustainedVsBare), kBare,
                [](double r) { return r >= kSustainedVsBare; })},
      [&](double v) {
        if (v <= 0) return fmt::format("< {:.0f}", first);
        return fmt::format("{}{:.0f}", v >= s.maxRate ? ">= " : "", v);
      });
  add(fmt::format("latency p99 at {:.0f}/s (ms)", kLatencyRate), &RunFigures::p99At10k, "{:.2f}",
      {absolute(fmt::format("<= {} ms", kP99Ms), [](double v) { return v <= kP99Ms; })});
  add(fmt::format("latency p50 at {:.0f}/s (ms)", kLatencyRate), &RunFigures::p50At10k, "{:.2f}",
      {});
  add("RSS idle (MB)", &RunFigures::rssIdleMb, "{:.1f}",
      {absolute(fmt::format("<= {} MB", kRssIdleMb), [](double v) { return v <= kRssIdleMb; })});
  add("RSS peak (MB)", &RunFigures::rssPeakMb, "{:.1f}",
      {absolute(fmt::format("<= {} MB", kRssPeakMb), [](double v) { return v <= kRssPeakMb; })});
  add("CPU per datagram at the sustained rate (us)", &RunFigures::cpuAtSustained, "{:.1f}", {});

  fmt::print(
      "\nthroughput_bench: median of {} run(s), {:.0f} s per step, {} arrivals, frame {} ({} "
      "bytes, {} values), {} devices, QoS 0\n",
      s.runs, s.seconds, arrivalName(s.arrival), layout.name, layout.size, layout.fields.size(),
      kDevices);
  printDriverSettings(s.driverSettings);
  printTable(rows);

  if (s.runs > 1) {
    fmt::print("\nper run:\n");
    const std::pair<const char*, Field> figures[] = {{"CPU at 5k/s", &RunFigures::cpuAt5k},
                                                     {"sustained", &RunFigures::sustained},
                                                     {"p99 at 10k/s", &RunFigures::p99At10k}};
    for (const auto& [name, f] : figures) {
      std::string line;
      for (int p = 0; p < kPrograms; ++p) {
        if (runs[p].empty()) continue;
        line += fmt::format("  {}: {}", kTitles[p], runsOf(runs[p], f, "{:.4g}"));
      }
      fmt::print("  {:<13}{}\n", name, line);
    }
  }
  fmt::print(
      "\nsustained: the highest rate (doubling from {:.0f}/s, then bisecting, up to {:.0f}/s) at "
      "which >= 99% of the datagrams came out as messages by the end of sending plus {:.2f} s.\n"
      "CPU: utime+stime of the process over a step and its drain, per datagram it read from its "
      "socket. Latency: from the datagram's send call to the subscriber's receipt.\n",
      first, s.maxRate, std::max(0.25, 0.05 * s.seconds));
}

// What the bench needs of each program before it starts anything.
struct Plan {
  bool want[kPrograms] = {};
  std::filesystem::path node;
};

std::optional<Plan> plan(const Settings& s) {
  Plan p;
  for (int i = 0; i < kPrograms; ++i) p.want[i] = s.only.empty() || s.only == kKeys[i];
  auto missing = [](const std::filesystem::path& path, const char* how) {
    if (std::filesystem::exists(path)) return false;
    fmt::print(stderr, "throughput_bench: {} does not exist; {}\n", path.string(), how);
    return true;
  };
  if (p.want[kDriver] && missing(s.driver, "build it first")) return std::nullopt;
  if (p.want[kBare] && missing(s.bare, "build it first")) return std::nullopt;
  if (p.want[kNode]) {
    if (!s.node.empty()) {
      p.node = s.node;
    } else if (auto found = testing::findBinary("node", {})) {
      p.node = *found;
    } else {
      fmt::print(stderr,
                 "throughput_bench: node is not installed (scripts/setup installs it), or give "
                 "--node PATH\n");
      return std::nullopt;
    }
    if (missing(s.bridge, "it is the Node.js bridge")) return std::nullopt;
    if (missing(s.bridge.parent_path() / "node_modules" / "mqtt",
                "the Node.js bridge's packages are not installed: run scripts/setup")) {
      return std::nullopt;
    }
  }
  return p;
}

int run(Settings s) {
  if (s.quick) {
    s.runs = 1;
    s.seconds = std::min(s.seconds, 2.0);
    s.bisections = 1;
  }
  const FrameLayout* layout = layoutFor(s.scriptFields);
  if (layout == nullptr) {
    fmt::print(stderr, "throughput_bench: --script takes 2 or 16\n");
    return 2;
  }
  const std::filesystem::path scriptPath =
      s.scriptFile.empty() ? std::filesystem::path(THROUGHPUT_DIR) / layout->script : s.scriptFile;
  std::ifstream scriptFile(scriptPath);
  std::stringstream script;
  script << scriptFile.rdbuf();
  if (!scriptFile || script.str().empty()) {
    fmt::print(stderr, "throughput_bench: cannot read {}\n", scriptPath.string());
    return 2;
  }
  if (s.mq == Mq::Rabbit) return runRabbit(s, *layout, script.str(), scriptPath);
  const auto p = plan(s);
  if (!p) return 2;

  testing::TempDir dir("throughput-bench");
  fmt::print("throughput_bench: starting mosquitto, etcd, dev-platform in {}\n",
             dir.path().string());
  auto services = Services::start(dir.path());
  if (!services) {
    fmt::print(stderr, "throughput_bench: {}\n", services.error().message());
    return 2;
  }
  auto sub = startMqttSubscriber("127.0.0.1", (*services)->mqttPort(),
                                 fmt::format("data/{}/#", kProject), *layout);
  if (!sub) {
    fmt::print(stderr, "throughput_bench: {}\n", sub.error().message());
    return 2;
  }
  fmt::print("{} arrivals, frame {} ({} bytes, {} values), script {}\n", arrivalName(s.arrival),
             layout->name, layout->size, layout->fields.size(), scriptPath.string());
  Runner runner(s, *layout);
  Runs runs[kPrograms];
  try {
    for (int i = 1; i <= s.runs; ++i) {
      for (int program = 0; program < kPrograms; ++program) {
        if (!p->want[program]) continue;
        const auto d = dir.path() / fmt::format("{}-{}", kKeys[program], i);
        std::filesystem::create_directories(d);
        auto start = [&]() -> Result<std::unique_ptr<Target>> {
          switch (program) {
            case kDriver:
              return startDriver(**services, {s.driver, d, script.str(), layout, s.driverSettings});
            case kBare:
              return startBare(**services, {s.bare, d, layout, s.readBuffer});
            default:
              return startNode(**services,
                               {p->node, s.bridge, d, scriptPath, layout, s.readBuffer});
          }
        };
        auto t = start();
        if (!t) throw std::runtime_error(t.error().message());
        fmt::print("run {}/{}: {} pid {} on UDP port {}\n", i, s.runs, kTitles[program],
                   (*t)->pid(), (*t)->udpPort());
        runs[program].push_back(
            runner.measure(kKeys[program], **t, **sub, (*services)->mosquittoPid(), Scope{}));
      }
    }
  } catch (const Interrupted&) {
    fmt::print(stderr, "throughput_bench: interrupted\n");
    return 130;
  } catch (const std::exception& e) {
    fmt::print(stderr, "throughput_bench: {}\n", e.what());
    return 2;
  }
  if (auto stray = (*sub)->stray(); stray > 0) {
    fmt::print("(messages that belonged to no running step, e.g. late ones: {})\n", stray);
  }
  if (s.hold > 0) return 0;
  printResults(s, *layout, runs);
  printNoise(runner.noise());
  return 0;
}

}  // namespace
}  // namespace udpdrv::bench

int main(int argc, char** argv) {
  using udpdrv::bench::Arrival;
  using udpdrv::bench::Mq;
  using udpdrv::bench::Settings;
  // Progress lines show up at once when the output goes to a file or a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Settings s;
  CLI::App app{
      "udp-driver beside a bare C++ loop and a Node.js bridge: CPU, sustained rate, latency and "
      "memory through a real mosquitto; with --mq rabbit, through a real RabbitMQ node beside "
      "the broker's own limit"};
  std::vector<std::string> settings;
  std::string arrival = "spaced";
  std::string mq = "mqtt";
  app.add_option("--mq", mq,
                 "mqtt: the driver and the references through mosquitto (default); rabbit: the "
                 "driver through RabbitMQ beside a bare publisher and beside its MQTT CPU figure")
      ->check(CLI::IsMember({"mqtt", "rabbit"}));
  app.add_option("--runs", s.runs, "runs per program; the table shows medians")
      ->check(CLI::PositiveNumber);
  app.add_option("--seconds", s.seconds, "seconds per step")->check(CLI::PositiveNumber);
  app.add_flag("--quick", s.quick, "one short run: a smoke test of the bench");
  app.add_option("--arrival", arrival,
                 "spaced: each datagram sent on its own, evenly spaced (default); burst: the "
                 "datagrams of each millisecond together with sendmmsg")
      ->check(CLI::IsMember({"spaced", "burst"}));
  app.add_option("--script", s.scriptFields,
                 "the frame and its parse script: 2 (16 bytes, parse_sensor.js) or 16 (40 bytes, "
                 "parse_sensor16.js)")
      ->check(CLI::IsMember({2, 16}));
  app.add_option("--script-file", s.scriptFile,
                 "another parse script for the driver and the bridge (it must read the frame "
                 "--script chooses)");
  app.add_option("--driver", s.driver, "the udp-driver executable");
  app.add_option("--bare", s.bare, "the throughput_bare_loop executable");
  app.add_option("--bare-rabbit", s.bareRabbit, "the throughput_bare_rabbit executable");
  app.add_option("--node", s.node, "the node executable (default: node on the PATH)");
  app.add_option("--bridge", s.bridge, "the Node.js bridge's bridge.js");
  app.add_option("--driver-setting", settings,
                 "key=value added to the driver's config.yaml (nested keys with dots), repeatable");
  app.add_option("--only", s.only,
                 "measure only one program (with --mq rabbit: driver, with both brokers, or "
                 "bare, the bare publisher)")
      ->check(CLI::IsMember({"driver", "bare", "node"}));
  app.add_option("--max-rate", s.maxRate, "highest rate the search tries (datagrams/s)")
      ->check(CLI::PositiveNumber);
  app.add_option("--bisections", s.bisections, "bisection steps after doubling");
  app.add_option("--hold", s.hold,
                 "only send this rate for --seconds after the warm-up (to attach a profiler to "
                 "the printed pid)")
      ->check(CLI::PositiveNumber);
  app.add_option("--quiet-wait", s.quietWait,
                 "before each step, wait at most this many seconds for other processes to leave "
                 "the cores alone; a step they disturbed is repeated once (0: neither)");
  app.add_option("--read-buffer", s.readBuffer,
                 "SO_RCVBUF the bare loop and the bridge request, bytes (the driver's default)");
  CLI11_PARSE(app, argc, argv);
  s.arrival = arrival == "burst" ? Arrival::Burst : Arrival::Spaced;
  s.mq = mq == "rabbit" ? Mq::Rabbit : Mq::Mqtt;
  for (const auto& kv : settings) {
    const size_t eq = kv.find('=');
    if (eq == std::string::npos || eq == 0) {
      fmt::print(stderr, "--driver-setting wants key=value, got '{}'\n", kv);
      return 2;
    }
    s.driverSettings.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
  }
  struct sigaction sa {};
  sa.sa_handler = udpdrv::bench::onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  return udpdrv::bench::run(std::move(s));
}
