/*
 * Measures the driver against RabbitMQ and prints the comparison table. Each run takes the driver
 * through RabbitMQ for the rate search, the same driver through mosquitto for its CPU figure, and
 * then the bare publisher for the rate the broker confirms. The services, the RabbitMQ node and
 * both subscribers start once and serve all the runs, while the programs under measurement start
 * afresh. Figures gather per program, and the table is built from their medians after the last
 * run. A failure ends with code 2 and an interruption with 130, both without a table.
 */
#include "rabbit_mode.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "rabbit_node.h"
#include "rabbit_subscriber.h"
#include "report.h"
#include "setup.h"
#include "subscriber.h"

namespace udpdrv::bench {
namespace {

// Targets of the driver's figures with RabbitMQ.
constexpr double kSustainedVsBare = 0.8;  // sustained >= 0.8x the bare publisher's confirmed rate
// An absolute floor beside the ratio: with a broker that confirms 5,500/s, 0.8x asks for only
// 4,400/s, but this still asks for 5,000/s.
constexpr double kSustainedAtLeast = 5000;
constexpr double kRssIdleMb = 30, kRssPeakMb = 80;

// A step's backlog takes a driver that publishes a few hundred messages a
// second a minute and more to work off: the next step must not start on it.
constexpr double kDrainSeconds = 120;

// The driver with RabbitMQ: the whole search, below the first rate too;
// the driver with MQTT: only the step its CPU figure comes from.
constexpr Scope kRabbitScope{.search = true, .searchDown = true, .latency = false};
constexpr Scope kMqttScope{.search = false, .searchDown = false, .latency = false};

// Figures in run order. A vector stays empty when the options leave its program out, so the
// vectors can differ in length.
struct Runs {
  std::vector<RunFigures> rabbit, mqtt;
  std::vector<PublisherFigures> bare;
};

// What to measure; plan() never returns it with both flags false.
struct Plan {
  bool driver = false, bare = false;
};

// Settles what to measure before any service starts, so a wrong option or an unbuilt program is
// reported at once. An empty result means the reason is already printed, and the caller only has
// to stop.
std::optional<Plan> plan(const Settings& s) {
  if (s.only == "node") {
    fmt::print(stderr, "throughput_bench: --mq rabbit has no node bridge; --only driver|bare\n");
    return std::nullopt;
  }
  Plan p;
  p.driver = s.only.empty() || s.only == "driver";
  // Held steps are for a profiler on the driver; the bare publisher has
  // no rate to hold.
  p.bare = (s.only.empty() || s.only == "bare") && s.hold <= 0;
  // Reached with --only bare together with --hold, which leaves nothing to run.
  if (!p.driver && !p.bare) {
    fmt::print(stderr, "throughput_bench: --hold with --mq rabbit holds the driver only\n");
    return std::nullopt;
  }
  auto missing = [](const std::filesystem::path& path) {
    if (std::filesystem::exists(path)) return false;
    fmt::print(stderr, "throughput_bench: {} does not exist; build it first\n", path.string());
    return true;
  };
  // Only the executables this plan uses have to exist: --only driver works without the bare
  // publisher being built.
  if (p.driver && missing(s.driver)) return std::nullopt;
  if (p.bare && missing(s.bareRabbit)) return std::nullopt;
  return p;
}

// A missing figure is NaN. The test b > 0 is false for NaN as well as for 0, so a missing or zero
// reference gives NaN, which later shows as no verdict instead of a failed target. 4000 against
// 5000 gives 0.8.
double ratio(double a, double b) { return b > 0 && !std::isnan(a) ? a / b : NAN; }

// A rate of 0 or less prints as below the search's lower limit. A rate that reaches the upper
// limit prints as a lower bound, because nothing higher is tried: with a limit of 40000, 40000
// becomes ">= 40000" and 30000 stays "30000".
std::string rateText(const Settings& s, double v) {
  if (std::isnan(v)) return "-";
  if (v <= 0) return fmt::format("< {:.0f}", s.minRate);
  return fmt::format("{}{:.0f}", v >= s.maxRate ? ">= " : "", v);
}

// Joins the verdicts for the result column. One check gives the bare verdict, since the target
// column already holds its text; with several, each verdict is preceded by its condition so that
// they can be told apart. A check without a value gives "-".
std::string judged(std::initializer_list<std::pair<std::string, std::optional<bool>>> checks) {
  std::string out;
  for (const auto& [text, ok] : checks) {
    const std::string one = ok ? verdict(*ok) : "-";
    out += (out.empty() ? "" : ", ") + (checks.size() > 1 ? text + ": " + one : one);
  }
  return out;
}

// Ratios are formed from the medians of the two sides, not as a median of each run's ratio, so
// they match the figures printed beside them.
void printResults(const Settings& s, const FrameLayout& layout, const Runs& runs) {
  const double sustained = medianOf(runs.rabbit, &RunFigures::sustained);
  const double confirmed = medianOf(runs.bare, &PublisherFigures::rate);
  const double cpuRabbit = medianOf(runs.rabbit, &RunFigures::cpuAt5k);
  const double cpuMqtt = medianOf(runs.mqtt, &RunFigures::cpuAt5k);
  const double vsBare = ratio(sustained, confirmed);
  // Comparisons with NaN are false, so without the NaN test a missing figure would read as a
  // missed target.
  auto atMost = [](double v, double limit) -> std::optional<bool> {
    if (std::isnan(v)) return std::nullopt;
    return v <= limit;
  };

  // Cells are positional and must keep the header's order. A "-" stands where a figure has no
  // value for that column; an empty target means the row is not judged.
  std::vector<Row> rows;
  rows.push_back({{"figure", "driver, rabbit", "driver, mqtt", "bare publisher", "driver/bare",
                   "rabbit/mqtt", "target", "result"}});
  {
    const std::string bareTarget = fmt::format(">= {}x bare", kSustainedVsBare);
    const std::string floorTarget = fmt::format(">= {:.0f}/s", kSustainedAtLeast);
    std::optional<bool> vsBareOk, floorOk;
    if (!std::isnan(vsBare)) vsBareOk = vsBare >= kSustainedVsBare;
    if (!std::isnan(sustained)) floorOk = sustained >= kSustainedAtLeast;
    rows.push_back(
        {{"rate: sustained / confirmed (msg/s)", rateText(s, sustained), "-",
          num(confirmed, "{:.0f}"), num(vsBare, "{:.2f}x"), "-", bareTarget + ", " + floorTarget,
          judged({{bareTarget, vsBareOk}, {floorTarget, floorOk}})}});
  }
  rows.push_back(
      {{fmt::format("CPU per datagram at {:.0f}/s (us)", kCpuRate), num(cpuRabbit, "{:.1f}"),
        num(cpuMqtt, "{:.1f}"), "-", "-", num(ratio(cpuRabbit, cpuMqtt), "{:.2f}x"), "", ""}});
  {
    // The two sides run at different rates here: the driver at its sustained rate, the publisher
    // at the rate it reached itself.
    const double driver = medianOf(runs.rabbit, &RunFigures::cpuAtSustained);
    const double bare = medianOf(runs.bare, &PublisherFigures::cpuPerMessageUs);
    rows.push_back({{"CPU per message at that rate (us)", num(driver, "{:.1f}"), "-",
                     num(bare, "{:.1f}"), num(ratio(driver, bare), "{:.2f}x"), "-", "", ""}});
  }
  // Only the RabbitMQ column is judged against the limit; the MQTT one is there to compare.
  for (const auto& [name, field, limit] :
       {std::tuple{"RSS idle (MB)", &RunFigures::rssIdleMb, kRssIdleMb},
        std::tuple{"RSS peak (MB)", &RunFigures::rssPeakMb, kRssPeakMb}}) {
    const double rabbit = medianOf(runs.rabbit, field);
    const std::string target = fmt::format("<= {} MB", limit);
    rows.push_back({{name, num(rabbit, "{:.1f}"), num(medianOf(runs.mqtt, field), "{:.1f}"), "-",
                     "-", "-", target, judged({{target, atMost(rabbit, limit)}})}});
  }

  fmt::print(
      "\nthroughput_bench --mq rabbit: median of {} run(s), {:.0f} s per step, {} arrivals, frame "
      "{} ({} bytes, {} values), {} devices\n",
      s.runs, s.seconds, arrivalName(s.arrival), layout.name, layout.size, layout.fields.size(),
      kDevices);
  printDriverSettings(s.driverSettings);
  printTable(rows);

  if (!runs.bare.empty()) {
    std::string counts;
    bool all = true;
    // Compared exactly and run by run: a single run with 999 received of 1000 confirmed turns the
    // text into "NOT all".
    for (const auto& b : runs.bare) {
      counts += fmt::format("{}{} of {}", counts.empty() ? "" : ", ", b.received, b.confirmed);
      all = all && b.received == b.confirmed;
    }
    // The broker's share is a fraction of one core, so 1.5 prints as 150%.
    fmt::print(
        "\nbare publisher: the subscriber received {} the broker confirmed ({}); the broker took "
        "{}% of a core while it published\n",
        all ? "all" : "NOT all", counts,
        num(medianOf(runs.bare, &PublisherFigures::brokerShare) * 100, "{:.0f}"));
  }
  if (s.runs > 1) {
    fmt::print("\nper run:\n");
    fmt::print("  {:<22}{}\n", "sustained, rabbit",
               runsOf(runs.rabbit, &RunFigures::sustained, "{:.4g}"));
    fmt::print("  {:<22}{}\n", "confirmed, bare",
               runsOf(runs.bare, &PublisherFigures::rate, "{:.4g}"));
    fmt::print("  {:<22}{}\n", "CPU at 5k/s, rabbit",
               runsOf(runs.rabbit, &RunFigures::cpuAt5k, "{:.4g}"));
    fmt::print("  {:<22}{}\n", "CPU at 5k/s, mqtt",
               runsOf(runs.mqtt, &RunFigures::cpuAt5k, "{:.4g}"));
  }
  // The grace time is worked out again for this text: steps of 5 s give 0.25 s, steps of 10 s give
  // 0.5 s. If the measuring rule changes, this has to change with it.
  fmt::print(
      "\nsustained: the highest rate (doubling from {:.0f}/s, then bisecting, up to {:.0f}/s; "
      "below {:.0f}/s by halving, down to {:.0f}/s) at which >= 99% of the datagrams came out "
      "as messages by the end of sending plus {:.2f} s, each datagram sent on its own.\n"
      "confirmed: the bare publisher's messages a second that the broker confirmed (one channel "
      "in confirm mode, up to 1000 unconfirmed), publishing for {:.0f} s: the broker's own limit "
      "here.\n"
      "CPU: utime+stime of the driver over a step and its drain, per datagram it read from its "
      "socket; the bare publisher's own, per confirmed message.\n",
      std::min(kCpuRate, s.maxRate), s.maxRate, std::min(kCpuRate, s.maxRate), s.minRate,
      std::max(0.25, 0.05 * s.seconds), s.seconds);
}

}  // namespace

// Both subscribers are up before the first program publishes, or its messages would go uncounted.
// Locals are destroyed in reverse order, so the subscribers go before the brokers they are
// connected to, and the directory goes last.
int runRabbit(const Settings& settings, const FrameLayout& layout, const std::string& script,
              const std::filesystem::path& scriptPath) {
  // The runner must be built from this copy, not from the caller's settings, or it would miss the
  // longer drain time.
  Settings s = settings;
  s.drainSeconds = kDrainSeconds;
  const auto p = plan(s);
  if (!p) return 2;

  testing::TempDir dir("throughput-bench");
  fmt::print("throughput_bench: starting mosquitto, etcd, dev-platform, rabbitmq-server in {}\n",
             dir.path().string());
  auto services = Services::start(dir.path());
  if (!services) {
    fmt::print(stderr, "throughput_bench: {}\n", services.error().message());
    return 2;
  }
  auto node = RabbitNode::start();
  if (!node) {
    fmt::print(stderr, "throughput_bench: {}\n", node.error().message());
    return 2;
  }
  const RabbitLogin& login = (*node)->login();
  if ((*node)->pid() <= 0) {
    fmt::print("(the RabbitMQ node did not tell its pid: its CPU counts as other processes')\n");
  }
  // The same topics as the MQTT filter below, with the dots that topic exchanges use between words
  // in place of slashes.
  const std::string keyPrefix = fmt::format("data.{}.", kProject);
  auto rabbitSub = startRabbitSubscriber(login, keyPrefix, layout);
  if (!rabbitSub) {
    fmt::print(stderr, "throughput_bench: {}\n", rabbitSub.error().message());
    return 2;
  }
  auto mqttSub = startMqttSubscriber("127.0.0.1", (*services)->mqttPort(),
                                     fmt::format("data/{}/#", kProject), layout);
  if (!mqttSub) {
    fmt::print(stderr, "throughput_bench: {}\n", mqttSub.error().message());
    return 2;
  }
  fmt::print(
      "{} arrivals, frame {} ({} bytes, {} values), script {}; RabbitMQ exchange {} on {}:{}\n",
      arrivalName(s.arrival), layout.name, layout.size, layout.fields.size(), scriptPath.string(),
      login.exchange, login.address.host, login.address.port);

  Runner runner(s, layout);
  Runs runs;
  try {
    for (int i = 1; i <= s.runs; ++i) {
      // One directory per program and run, such as driver-rabbit-2, so that no start finds files
      // of an earlier one.
      auto fresh = [&](const std::string& name) {
        const auto d = dir.path() / fmt::format("{}-{}", name, i);
        std::filesystem::create_directories(d);
        return d;
      };
      if (p->driver) {
        // RabbitMQ has to come first: a held run leaves the loop after one pass, and it is this
        // driver that is to be held.
        for (const bool rabbit : {true, false}) {
          const std::string key = rabbit ? "driver-rabbit" : "driver-mqtt";
          DriverOptions o{s.driver, fresh(key), script, &layout, s.driverSettings};
          // Without a login the same driver goes through mosquitto. The pointer is good for the
          // whole run, as the login outlives the loop.
          if (rabbit) o.rabbit = &login;
          auto t = startDriver(**services, o);
          if (!t) throw std::runtime_error(t.error().message());
          fmt::print("run {}/{}: driver with {} pid {} on UDP port {}\n", i, s.runs,
                     rabbit ? "RabbitMQ" : "MQTT", (*t)->pid(), (*t)->udpPort());
          if (rabbit) {
            // Subscriber and broker pid must belong to the broker this driver publishes to; mixing
            // them would count no messages or charge CPU to the wrong process.
            runs.rabbit.push_back(
                runner.measure(key, **t, **rabbitSub, (*node)->pid(), kRabbitScope));
          } else {
            runs.mqtt.push_back(
                runner.measure(key, **t, **mqttSub, (*services)->mosquittoPid(), kMqttScope));
          }
          if (s.hold > 0) break;
        }
      }
      if (p->bare) {
        const auto d = fresh("bare-rabbit");
        fmt::print("run {}/{}: bare publisher for {:.0f} s\n", i, s.runs, s.seconds);
        // A starter is handed over instead of a running program, so that the runner supplies the
        // step number and message limit. It captures by reference and is valid only inside this
        // block.
        auto start = [&](uint16_t step, uint64_t limit) {
          return startBareRabbit(login, {s.bareRabbit, d, &layout, s.seconds, step, limit});
        };
        runs.bare.push_back(runner.measurePublisher("bare", start, **rabbitSub, (*node)->pid()));
      }
    }
  } catch (const Interrupted&) {
    fmt::print(stderr, "throughput_bench: interrupted\n");
    // 130 is the shell's convention for a program ended by SIGINT, 128 + 2.
    return 130;
  } catch (const std::exception& e) {
    // Figures of earlier runs are dropped too, since a median over fewer runs than asked for would
    // mislead.
    fmt::print(stderr, "throughput_bench: {}\n", e.what());
    return 2;
  }
  const uint64_t stray = (*rabbitSub)->stray() + (*mqttSub)->stray();
  if (stray > 0) {
    fmt::print("(messages that belonged to no running step, e.g. late ones: {})\n", stray);
  }
  // A held run serves a profiler and has no table to show.
  if (s.hold > 0) return 0;
  printResults(s, layout, runs);
  printNoise(runner.noise());
  return 0;
}

}  // namespace udpdrv::bench
