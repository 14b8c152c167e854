// throughput_bench: the built udp-driver, end to end through a real
// mosquitto, against a bare C++ ceiling (throughput_ceiling) under the same
// load. Prints figures and the targets next to them; asserts nothing.
//
//   throughput_bench [--runs 3] [--seconds 5] [--quick] [--driver PATH]
//                    [--driver-setting key=value ...] [--only driver|ceiling]
//
// Each run starts the target afresh and measures, in steps of --seconds:
// the highest paced rate with >= 99 % of the datagrams delivered as
// messages (doubling from 5 k/s, then bisecting, up to --max-rate), the
// latency at 10 % and 50 % of that rate, and the delivered rate when
// blasting. The table shows the median of the runs.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "frame.h"
#include "load.h"
#include "proc.h"
#include "setup.h"
#include "subscriber.h"

namespace udpdrv::bench {
namespace {

using namespace std::chrono_literals;

std::atomic<bool> interrupted{false};
void onSignal(int) { interrupted.store(true); }

struct Interrupted {};
void checkInterrupted() {
  if (interrupted.load()) throw Interrupted{};
}

constexpr double kDeliveredShare = 0.99;
// The search starts here; CPU per datagram is judged at this rate too.
constexpr double kFirstRate = 5000;
// Other processes may use this much of a core before a step is begun, or
// while it runs before it is repeated (once): helpers building on the same
// two cores turn every figure into noise.
constexpr double kQuiet = 0.15;
constexpr double kNoisy = 0.25;
// Blasting sends at most this many datagrams a second (the load generator's
// own ceiling on loopback is well below it).
constexpr double kBlastCapacity = 600'000;

struct Settings {
  int runs = 3;
  double seconds = 5;
  bool quick = false;
  double maxRate = 60'000;
  int bisections = 3;
  std::filesystem::path driver = UDP_DRIVER_BINARY;
  std::filesystem::path ceiling = THROUGHPUT_CEILING_BINARY;
  std::filesystem::path script = THROUGHPUT_DIR "/parse_sensor.js";
  std::vector<std::pair<std::string, std::string>> driverSettings;
  std::string only;
  int ceilingReadBuffer = 4 << 20;
  double hold = 0;        // > 0: one step at this rate only, for profiling
  double quietWait = 60;  // seconds; 0: neither wait nor repeat noisy steps
  bool verbose = true;
};

struct ThreadShare {
  std::string name;
  double share = 0;  // of one core over the step
};

struct Step {
  double rate = 0;  // 0: blast
  uint64_t sent = 0;
  double sendSeconds = 0;
  uint64_t delivered = 0;        // by the end of the drain
  uint64_t deliveredInTime = 0;  // by the end of sending plus the grace
  double deliveredRate = 0;      // messages a second, first send to last arrival
  double cpuSeconds = 0;
  // Shares of a core while sending (plus the grace).
  double targetShare = 0;
  double brokerShare = 0;  // mosquitto's CPU, share of a core over the step
  double benchShare = 0;   // this process's (load generator, subscriber)
  double otherShare = 0;   // everything else on the machine: noise
  int64_t socketDrops = 0;
  double wallSeconds = 0;
  std::vector<int32_t> latencyUs;
  std::vector<ThreadShare> threads;  // busiest first

  double share() const { return sent > 0 ? static_cast<double>(delivered) / sent : 0; }
  double inTimeShare() const { return sent > 0 ? static_cast<double>(deliveredInTime) / sent : 0; }
  // Held: the messages came, and came in time (a target that falls behind
  // delivers everything eventually, from a growing backlog).
  bool pass() const { return sent > 0 && inTimeShare() >= kDeliveredShare; }
  // Datagrams the target took from its socket.
  uint64_t taken() const {
    return sent > static_cast<uint64_t>(socketDrops) ? sent - static_cast<uint64_t>(socketDrops)
                                                     : 0;
  }
  double cpuPerDatagramUs() const { return taken() > 0 ? cpuSeconds * 1e6 / taken() : NAN; }
  double percentile(double p) const {
    if (latencyUs.empty()) return NAN;
    std::vector<int32_t> v = latencyUs;
    const auto k = static_cast<size_t>(std::min<double>(v.size() - 1, p * (v.size() - 1) + 0.5));
    std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(k), v.end());
    return v[k];
  }
};

// The figures of one run of one target.
struct RunFigures {
  double sustained = NAN;
  double deliveredAtSustained = NAN;
  double cpuAt5k = NAN;  // µs per datagram
  double cpuAtSustained = NAN;
  double p50At10 = NAN, p99At10 = NAN, p50At50 = NAN, p99At50 = NAN;  // µs
  double blastSent = NAN, blastTaken = NAN, blastDelivered = NAN, blastBusiestThread = NAN;
  std::string blastBusiestName;
  double rssIdleMb = NAN, rssPeakMb = NAN;
};

class Runner {
 public:
  Runner(const Settings& s, Subscriber& sub, pid_t broker) : s_(s), sub_(sub), broker_(broker) {}

  // CPU used by other processes during each step so far, in shares of a core.
  const std::vector<double>& noise() const { return noise_; }

  RunFigures measure(const std::string& label, Target& target) {
    label_ = label;
    target_ = &target;
    auto gen = LoadGenerator::open(target.udpPort());
    if (!gen) throw std::runtime_error(gen.error().message());
    gen_ = std::move(*gen);

    RunFigures f;
    std::this_thread::sleep_for(1s);  // start-up work settles
    if (auto idle = sampleProcess(target.pid())) f.rssIdleMb = idle->rssKb / 1024.0;

    // Warm-up: also proves that datagrams come through at all.
    sub_.wantSample();
    Step warm = step(1000, 1);
    if (warm.delivered == 0) {
      throw std::runtime_error(fmt::format("{}: no message came through; its output ends with:\n{}",
                                           label, target.logTail()));
    }
    if (s_.verbose) fmt::print("  [{}] a message: {}\n", label, sub_.sample());
    if (s_.hold > 0) {
      step(s_.hold, s_.seconds);
      gen_.reset();
      return f;
    }

    // Doubling, then bisecting between the last rate that held and the
    // first that did not.
    double lo = 0, hi = 0;
    std::optional<Step> atLo;
    for (double rate = kFirstRate;; rate = std::min(rate * 2, s_.maxRate)) {
      Step st = step(rate, s_.seconds);
      if (rate == kFirstRate) f.cpuAt5k = st.cpuPerDatagramUs();
      if (!st.pass()) {
        hi = rate;
        break;
      }
      lo = rate;
      atLo = std::move(st);
      if (rate >= s_.maxRate) break;
    }
    for (int i = 0; i < s_.bisections && hi > 0; ++i) {
      const double mid = std::round((lo + hi) / 2 / 500) * 500;
      if (mid <= lo || mid >= hi) break;
      Step st = step(mid, s_.seconds);
      if (st.pass()) {
        lo = mid;
        atLo = std::move(st);
      } else {
        hi = mid;
      }
    }
    if (atLo) {
      f.sustained = lo;
      f.deliveredAtSustained = atLo->deliveredRate;
      f.cpuAtSustained = atLo->cpuPerDatagramUs();
      Step l10 = step(std::max(100.0, lo * 0.1), s_.seconds);
      f.p50At10 = l10.percentile(0.5);
      f.p99At10 = l10.percentile(0.99);
      Step l50 = step(lo * 0.5, s_.seconds);
      f.p50At50 = l50.percentile(0.5);
      f.p99At50 = l50.percentile(0.99);
    }

    Step blast = step(0, s_.seconds);
    f.blastSent = blast.sendSeconds > 0 ? blast.sent / blast.sendSeconds : NAN;
    f.blastTaken = blast.sendSeconds > 0 ? blast.taken() / blast.sendSeconds : NAN;
    f.blastDelivered = blast.deliveredRate;
    if (!blast.threads.empty()) {
      f.blastBusiestThread = blast.threads.front().share;
      f.blastBusiestName = blast.threads.front().name;
    }
    if (auto end = sampleProcess(target.pid())) f.rssPeakMb = end->hwmKb / 1024.0;
    gen_.reset();
    return f;
  }

 private:
  // CPU counters of everything that shares the two cores.
  struct Snapshot {
    int64_t at = nowNs();
    std::optional<ProcSample> target, broker, self;
    std::optional<double> machine;
    std::map<pid_t, ThreadCpu> threads;
  };
  Snapshot snapshot() const {
    Snapshot s;
    s.target = sampleProcess(target_->pid());
    s.broker = sampleProcess(broker_);
    s.self = sampleProcess(::getpid());
    s.machine = machineBusySeconds();
    s.threads = sampleThreads(target_->pid());
    return s;
  }

  Step step(double rate, double seconds) {
    waitQuiet();
    Step st = stepOnce(rate, seconds);
    if (s_.quietWait > 0 && st.otherShare > kNoisy) {
      fmt::print("  [{}] other processes took {:.0f}% of a core: once more\n", label_,
                 st.otherShare * 100);
      waitQuiet();
      st = stepOnce(rate, seconds);
    }
    noise_.push_back(st.otherShare);
    return st;
  }

  // Until processes other than the target, the broker and the bench use
  // less than kQuiet of a core, for at most --quiet-wait seconds.
  // All waits of a bench together stop at five times that, so that a machine
  // that stays busy does not hold the bench up for long.
  void waitQuiet() {
    if (s_.quietWait <= 0 || waited_ > 5 * s_.quietWait) return;
    const auto end = Clock::now() + std::chrono::duration<double>(s_.quietWait);
    bool told = false;
    for (;;) {
      checkInterrupted();
      const Snapshot a = snapshot();
      std::this_thread::sleep_for(500ms);
      const Snapshot b = snapshot();
      const double other = othersShare(a, b);
      waited_ += (b.at - a.at) / 1e9;
      if (other < kQuiet) return;
      if (waited_ > 5 * s_.quietWait) {
        fmt::print("  [{}] other processes keep the cores busy; no more waiting\n", label_);
        return;
      }
      if (Clock::now() > end) {
        fmt::print("  [{}] other processes still take {:.0f}% of a core; going on\n", label_,
                   other * 100);
        return;
      }
      if (!told) {
        fmt::print("  [{}] waiting for other processes to calm down ({:.0f}% of a core)\n", label_,
                   other * 100);
        told = true;
      }
    }
  }

  static double share(const std::optional<ProcSample>& a, const std::optional<ProcSample>& b,
                      double window) {
    return a && b ? (b->cpuSeconds - a->cpuSeconds) / window : 0.0;
  }
  static double othersShare(const Snapshot& a, const Snapshot& b) {
    const double window = std::max(1e-3, (b.at - a.at) / 1e9);
    if (!a.machine || !b.machine) return 0;
    return std::max(0.0, (*b.machine - *a.machine) / window - share(a.target, b.target, window) -
                             share(a.broker, b.broker, window) - share(a.self, b.self, window));
  }

  Step stepOnce(double rate, double seconds) {
    checkInterrupted();
    if (++stepId_ == 0) ++stepId_;
    const auto capacity = static_cast<size_t>((rate > 0 ? rate : kBlastCapacity) * seconds) + 64;
    auto times = std::make_shared<SendTimes>(capacity);
    sub_.beginStep(stepId_, times);

    const auto sockBefore = sampleUdpSocket(target_->udpPort());
    const Snapshot before = snapshot();
    const LoadResult load = gen_->run(stepId_, rate, seconds, *times);
    std::this_thread::sleep_for(std::chrono::duration<double>(grace()));
    const uint64_t inTime = sub_.delivered();
    // Shares of the cores over the sending: the drain would dilute them.
    const Snapshot sending = snapshot();
    drain();
    const Snapshot after = snapshot();
    const auto sockAfter = sampleUdpSocket(target_->udpPort());
    StepCounts counts = sub_.finishStep();

    Step st;
    st.rate = rate;
    st.sent = load.sent;
    st.sendSeconds = load.seconds;
    st.delivered = counts.delivered;
    st.deliveredInTime = inTime;
    st.wallSeconds = (after.at - before.at) / 1e9;
    if (counts.lastArrival > before.at) {
      st.deliveredRate = counts.delivered / ((counts.lastArrival - before.at) / 1e9);
    }
    // CPU per datagram counts the drain too: a backlog is still work.
    if (before.target && after.target) {
      st.cpuSeconds = after.target->cpuSeconds - before.target->cpuSeconds;
    }
    if (sockBefore && sockAfter) st.socketDrops = sockAfter->drops - sockBefore->drops;
    st.latencyUs = std::move(counts.latencyUs);

    const double window = std::max(1e-3, (sending.at - before.at) / 1e9);
    st.targetShare = share(before.target, sending.target, window);
    st.brokerShare = share(before.broker, sending.broker, window);
    st.benchShare = share(before.self, sending.self, window);
    st.otherShare = othersShare(before, sending);
    for (const auto& [tid, t] : sending.threads) {
      auto b = before.threads.find(tid);
      const double used = t.cpuSeconds - (b != before.threads.end() ? b->second.cpuSeconds : 0);
      if (used > 0) st.threads.push_back({fmt::format("{}/{}", t.name, tid), used / window});
    }
    std::sort(st.threads.begin(), st.threads.end(),
              [](const auto& a, const auto& b) { return a.share > b.share; });
    if (s_.verbose) report(st);
    return st;
  }

  // Messages may come this long after the last datagram was sent and still
  // count as keeping up.
  double grace() const { return std::max(0.25, 0.05 * s_.seconds); }

  // Until the target has read its socket empty and no message came for a
  // while, so that one step's backlog is not the next step's load.
  void drain() {
    const auto end = Clock::now() + 15s;
    uint64_t last = sub_.delivered();
    auto quietSince = Clock::now();
    while (Clock::now() < end) {
      std::this_thread::sleep_for(50ms);
      const uint64_t now = sub_.delivered();
      if (now != last) {
        last = now;
        quietSince = Clock::now();
        continue;
      }
      auto sock = sampleUdpSocket(target_->udpPort());
      const bool empty = !sock || sock->queuedBytes == 0;
      if (empty && Clock::now() - quietSince >= 750ms) return;
    }
  }

  void report(const Step& st) const {
    std::string rate = st.rate > 0 ? fmt::format("{:>6.0f}/s", st.rate) : "  blast ";
    std::string threads;
    for (size_t i = 0; i < std::min<size_t>(3, st.threads.size()); ++i) {
      threads += fmt::format(" {}={:.0f}%", st.threads[i].name, st.threads[i].share * 100);
    }
    std::string latency;
    if (!st.latencyUs.empty()) {
      latency = fmt::format(" p50={:.0f}us p99={:.0f}us", st.percentile(0.5), st.percentile(0.99));
    }
    fmt::print(
        "  [{}] {} {} sent {:>7} ({:>6.0f}/s) in time {:6.2f}% all {:6.2f}% ({:>6.0f}/s) "
        "drops {:>6} cpu {:5.1f}us/dgram{} | cores: target {:.0f}% broker {:.0f}% bench {:.0f}% "
        "other {:.0f}% |{}\n",
        label_, rate, st.pass() ? "ok  " : "LOST", st.sent,
        st.sendSeconds > 0 ? st.sent / st.sendSeconds : 0, st.inTimeShare() * 100, st.share() * 100,
        st.deliveredRate, st.socketDrops, st.cpuPerDatagramUs(), latency, st.targetShare * 100,
        st.brokerShare * 100, st.benchShare * 100, st.otherShare * 100, threads);
    std::fflush(stdout);
  }

  const Settings& s_;
  Subscriber& sub_;
  pid_t broker_;
  std::string label_;
  Target* target_ = nullptr;
  std::unique_ptr<LoadGenerator> gen_;
  uint16_t stepId_ = 0;
  double waited_ = 0;  // seconds spent in waitQuiet
  // CPU used by other processes during each step, in shares of a core.
  std::vector<double> noise_;
};

double median(std::vector<double> v) {
  std::erase_if(v, [](double x) { return std::isnan(x); });
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double medianOf(const std::vector<RunFigures>& runs, double RunFigures::*field) {
  std::vector<double> v;
  for (const auto& r : runs) v.push_back(r.*field);
  return median(std::move(v));
}

std::string runsOf(const std::vector<RunFigures>& runs, double RunFigures::*field,
                   const char* spec) {
  if (runs.size() < 2) return "";
  std::string out;
  for (const auto& r : runs) {
    if (!out.empty()) out += " ";
    out += std::isnan(r.*field) ? "-" : fmt::format(fmt::runtime(spec), r.*field);
  }
  return out;
}

std::string num(double v, const char* spec) {
  return std::isnan(v) ? "-" : fmt::format(fmt::runtime(spec), v);
}

struct Row {
  std::string figure, driver, ceiling, target, verdict, runs;
};

void printTable(const std::vector<Row>& rows) {
  size_t w[5] = {6, 6, 7, 6, 6};
  for (const auto& r : rows) {
    w[0] = std::max(w[0], r.figure.size());
    w[1] = std::max(w[1], r.driver.size());
    w[2] = std::max(w[2], r.ceiling.size());
    w[3] = std::max(w[3], r.target.size());
    w[4] = std::max(w[4], r.verdict.size());
  }
  auto line = [&](const Row& r) {
    fmt::print("{:<{}}  {:>{}}  {:>{}}  {:<{}}  {:<{}}  {}\n", r.figure, w[0], r.driver, w[1],
               r.ceiling, w[2], r.target, w[3], r.verdict, w[4], r.runs);
  };
  line({"figure", "driver", "ceiling", "target", "result", "driver runs"});
  fmt::print("{}\n", std::string(w[0] + w[1] + w[2] + w[3] + w[4] + 10 + 12, '-'));
  for (const auto& r : rows) line(r);
}

std::string verdict(bool ok) { return ok ? "PASS" : "FAIL"; }

void printResults(const Settings& s, const std::vector<RunFigures>& d,
                  const std::vector<RunFigures>& c) {
  const bool hasD = !d.empty(), hasC = !c.empty();
  auto med = [](const std::vector<RunFigures>& v, double RunFigures::*f) {
    return v.empty() ? NAN : medianOf(v, f);
  };
  std::vector<Row> rows;
  auto add = [&](std::string figure, double RunFigures::*f, const char* spec, std::string target,
                 std::function<bool(double)> ok) {
    const double dv = med(d, f), cv = med(c, f);
    std::string v;
    if (ok && hasD && !std::isnan(dv)) v = verdict(ok(dv));
    if (ok && hasD && std::isnan(dv)) v = "FAIL";
    rows.push_back({std::move(figure), num(dv, spec), num(cv, spec), std::move(target), v,
                    hasD ? runsOf(d, f, spec) : ""});
  };
  add("sustained rate, >= 99% delivered (dgram/s)", &RunFigures::sustained, "{:.0f}", ">= 30000",
      [](double v) { return v >= 30000; });
  add("  delivered at that rate (msg/s)", &RunFigures::deliveredAtSustained, "{:.0f}", "", {});
  add("blast: sent (dgram/s)", &RunFigures::blastSent, "{:.0f}", "", {});
  add("blast: read from socket (dgram/s)", &RunFigures::blastTaken, "{:.0f}", "", {});
  add("blast: delivered (msg/s)", &RunFigures::blastDelivered, "{:.0f}", "", {});
  add("blast: busiest thread (share of a core)", &RunFigures::blastBusiestThread, "{:.2f}", "", {});
  add("latency p50 at 10% of sustained (us)", &RunFigures::p50At10, "{:.0f}", "", {});
  add("latency p99 at 10% of sustained (us)", &RunFigures::p99At10, "{:.0f}", "", {});
  add("latency p50 at 50% of sustained (us)", &RunFigures::p50At50, "{:.0f}", "", {});
  add("latency p99 at 50% of sustained (us)", &RunFigures::p99At50, "{:.0f}", "", {});
  add("CPU per datagram at 5k/s (us)", &RunFigures::cpuAt5k, "{:.1f}", "<= 30",
      [](double v) { return v <= 30; });
  {
    const double dv = med(d, &RunFigures::cpuAt5k), cv = med(c, &RunFigures::cpuAt5k);
    rows.push_back({"  per 10k datagrams (ms CPU)", num(dv * 10, "{:.0f}"), num(cv * 10, "{:.0f}"),
                    "<= 300", "", ""});
  }
  add("CPU per datagram at sustained (us)", &RunFigures::cpuAtSustained, "{:.1f}", "", {});
  {
    const double dv = med(d, &RunFigures::cpuAtSustained), cv = med(c, &RunFigures::cpuAtSustained);
    rows.push_back({"  per 10k datagrams (ms CPU)", num(dv * 10, "{:.0f}"), num(cv * 10, "{:.0f}"),
                    "", "", ""});
  }
  add("RSS idle (MB)", &RunFigures::rssIdleMb, "{:.1f}", "<= 30", [](double v) { return v <= 30; });
  add("RSS peak under load (MB)", &RunFigures::rssPeakMb, "{:.1f}", "<= 80",
      [](double v) { return v <= 80; });
  if (hasD && hasC) {
    const double ratio = med(d, &RunFigures::sustained) / med(c, &RunFigures::sustained);
    rows.push_back({"sustained driver / ceiling", num(ratio, "{:.2f}"), "", ">= 0.75",
                    std::isnan(ratio) ? "FAIL" : verdict(ratio >= 0.75), ""});
  }
  fmt::print(
      "\nthroughput_bench: median of {} run(s), {:.0f} s per step, frames of 16 bytes, "
      "{} devices, QoS 0\n",
      s.runs, s.seconds, kDevices);
  if (!s.driverSettings.empty()) {
    std::string list;
    for (const auto& [k, v] : s.driverSettings) list += fmt::format(" {}={}", k, v);
    fmt::print("driver settings:{}\n", list);
  }
  fmt::print("\n");
  printTable(rows);
  if (hasD) {
    std::string names;
    for (const auto& r : d) names += (names.empty() ? "" : ", ") + r.blastBusiestName;
    fmt::print("\ndriver's busiest thread when blasting (name/tid): {}\n", names);
  }
  fmt::print(
      "\nsustained: the highest paced rate (doubling from 5k/s, then bisecting, up to {:.0f}/s) at "
      "which >= 99% of the datagrams came out as messages by the end of sending plus {:.2f} s.\n"
      "CPU: utime+stime of the process over a step and its drain, per datagram it read from its "
      "socket.\n",
      s.maxRate, std::max(0.25, 0.05 * s.seconds));
}

int run(Settings s) {
  if (s.quick) {
    s.runs = 1;
    s.seconds = std::min(s.seconds, 2.0);
    s.bisections = 1;
  }
  std::ifstream scriptFile(s.script);
  std::stringstream script;
  script << scriptFile.rdbuf();
  if (!scriptFile || script.str().empty()) {
    fmt::print(stderr, "throughput_bench: cannot read {}\n", s.script.string());
    return 2;
  }
  const bool runDriver = s.only.empty() || s.only == "driver";
  const bool runCeiling = s.only.empty() || s.only == "ceiling";
  for (const auto& p : {runDriver ? s.driver : "", runCeiling ? s.ceiling : ""}) {
    if (!p.empty() && !std::filesystem::exists(p)) {
      fmt::print(stderr, "throughput_bench: {} does not exist; build it first\n", p.string());
      return 2;
    }
  }

  testing::TempDir dir("throughput-bench");
  fmt::print("throughput_bench: starting mosquitto, etcd, dev-platform in {}\n",
             dir.path().string());
  auto services = Services::start(dir.path());
  if (!services) {
    fmt::print(stderr, "throughput_bench: {}\n", services.error().message());
    return 2;
  }
  auto sub =
      Subscriber::start("127.0.0.1", (*services)->mqttPort(), fmt::format("data/{}/#", kProject));
  if (!sub) {
    fmt::print(stderr, "throughput_bench: {}\n", sub.error().message());
    return 2;
  }
  Runner runner(s, **sub, (*services)->mosquittoPid());
  std::vector<RunFigures> driverRuns, ceilingRuns;
  try {
    for (int i = 1; i <= s.runs; ++i) {
      if (runDriver) {
        const auto d = dir.path() / fmt::format("driver-{}", i);
        std::filesystem::create_directories(d);
        DriverOptions o{s.driver, d, script.str(), s.driverSettings};
        auto t = startDriver(**services, o);
        if (!t) throw std::runtime_error(t.error().message());
        fmt::print("run {}/{}: udp-driver pid {} on UDP port {}\n", i, s.runs, (*t)->pid(),
                   (*t)->udpPort());
        driverRuns.push_back(runner.measure("driver", **t));
      }
      if (runCeiling) {
        const auto d = dir.path() / fmt::format("ceiling-{}", i);
        std::filesystem::create_directories(d);
        auto t = startCeiling(**services, {s.ceiling, d, s.ceilingReadBuffer});
        if (!t) throw std::runtime_error(t.error().message());
        fmt::print("run {}/{}: ceiling pid {} on UDP port {}\n", i, s.runs, (*t)->pid(),
                   (*t)->udpPort());
        ceilingRuns.push_back(runner.measure("ceiling", **t));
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
  printResults(s, driverRuns, ceilingRuns);
  if (!runner.noise().empty()) {
    double sum = 0, top = 0;
    for (double n : runner.noise()) {
      sum += n;
      top = std::max(top, n);
    }
    const double mean = sum / runner.noise().size();
    fmt::print(
        "other processes on the machine during the steps: {:.0f}% of a core on average, "
        "{:.0f}% at most{}\n",
        mean * 100, top * 100,
        mean > 0.1 ? " -- a busy machine: the figures are low and noisy" : "");
  }
  return 0;
}

}  // namespace
}  // namespace udpdrv::bench

int main(int argc, char** argv) {
  using udpdrv::bench::Settings;
  // Progress lines show up at once when the output goes to a file or a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Settings s;
  CLI::App app{"udp-driver throughput, latency, CPU and memory through a real mosquitto"};
  std::vector<std::string> settings;
  app.add_option("--runs", s.runs, "runs per target; the table shows medians")
      ->check(CLI::PositiveNumber);
  app.add_option("--seconds", s.seconds, "seconds per step")->check(CLI::PositiveNumber);
  app.add_flag("--quick", s.quick, "one short run: a smoke test of the bench");
  app.add_option("--driver", s.driver, "the udp-driver executable");
  app.add_option("--ceiling", s.ceiling, "the throughput_ceiling executable");
  app.add_option("--script", s.script, "the parse script of the bench instance");
  app.add_option("--driver-setting", settings,
                 "key=value added to the driver's config.yaml (nested keys with dots), repeatable");
  app.add_option("--only", s.only, "measure only one target")
      ->check(CLI::IsMember({"driver", "ceiling"}));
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
  app.add_option("--ceiling-read-buffer", s.ceilingReadBuffer,
                 "SO_RCVBUF the ceiling requests, bytes");
  CLI11_PARSE(app, argc, argv);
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
