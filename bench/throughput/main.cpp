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
// Prints figures, the driver's ratio to each reference, and the targets
// next to them; asserts nothing.
//
//   throughput_bench [--runs 3] [--seconds 5] [--quick] [--script 2|16]
//                    [--arrival spaced|burst] [--only driver|bare|node]
//                    [--driver PATH] [--driver-setting key=value ...]
//
// Each run starts every program afresh and measures, in steps of
// --seconds: CPU per datagram at 5,000/s, the highest rate with >= 99 % of
// the datagrams delivered in time (doubling from 5,000/s, then bisecting,
// up to --max-rate), the latency at 10,000/s, and the memory. The table
// shows the medians of the runs.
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
// The search starts here; CPU per datagram is judged at this rate.
constexpr double kCpuRate = 5000;
// Latency is judged at this rate.
constexpr double kLatencyRate = 10000;
// Other processes may use this much of a core before a step is begun, or
// while it runs before it is repeated (once): helpers building on the same
// two cores turn every figure into noise.
constexpr double kQuiet = 0.15;
constexpr double kNoisy = 0.25;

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

struct Settings {
  int runs = 3;
  double seconds = 5;
  bool quick = false;
  double maxRate = 60'000;
  int bisections = 3;
  Arrival arrival = Arrival::Spaced;
  int scriptFields = 2;
  std::filesystem::path scriptFile;  // empty: the frame's own script
  std::filesystem::path driver = UDP_DRIVER_BINARY;
  std::filesystem::path bare = THROUGHPUT_BARE_BINARY;
  std::filesystem::path node;  // empty: `node` on the PATH
  std::filesystem::path bridge = THROUGHPUT_DIR "/node_bridge/bridge.js";
  std::vector<std::pair<std::string, std::string>> driverSettings;
  std::string only;
  int readBuffer = 4 << 20;  // the references' SO_RCVBUF, as the driver's default
  double hold = 0;           // > 0: one step at this rate only, for profiling
  double quietWait = 60;     // seconds; 0: neither wait nor repeat noisy steps
  bool verbose = true;
};

struct ThreadShare {
  std::string name;
  double share = 0;  // of one core over the step
};

struct Step {
  double rate = 0;
  uint64_t sent = 0;
  double sendSeconds = 0;
  double lateP50Us = 0, lateP99Us = 0;  // the generator's, spaced
  uint64_t delivered = 0;               // by the end of the drain
  uint64_t deliveredInTime = 0;         // by the end of sending plus the grace
  double deliveredRate = 0;             // messages a second, first send to last arrival
  double cpuSeconds = 0;
  // Shares of a core while sending (plus the grace).
  double targetShare = 0;
  double brokerShare = 0;  // mosquitto's CPU, share of a core over the step
  double benchShare = 0;   // this process's (load generator, subscriber)
  double otherShare = 0;   // everything else on the machine: noise
  int64_t socketDrops = 0;
  std::vector<int32_t> latencyUs;
  std::vector<ThreadShare> threads;  // busiest first

  double share() const { return sent > 0 ? static_cast<double>(delivered) / sent : 0; }
  double inTimeShare() const { return sent > 0 ? static_cast<double>(deliveredInTime) / sent : 0; }
  // Held: the messages came, and came in time (a program that falls behind
  // delivers everything eventually, from a growing backlog).
  bool pass() const { return sent > 0 && inTimeShare() >= kDeliveredShare; }
  // Datagrams the program took from its socket.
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

// The figures of one run of one program.
struct RunFigures {
  double cpuAt5k = NAN;    // µs per datagram
  double sustained = NAN;  // datagrams/s; 0: not even the first rate held
  double cpuAtSustained = NAN;
  double p50At10k = NAN, p99At10k = NAN;  // ms
  double rssIdleMb = NAN, rssPeakMb = NAN;
};

class Runner {
 public:
  Runner(const Settings& s, const FrameLayout& layout, Subscriber& sub, pid_t broker)
      : s_(s), layout_(layout), sub_(sub), broker_(broker) {}

  // CPU used by other processes during each step so far, in shares of a core.
  const std::vector<double>& noise() const { return noise_; }

  RunFigures measure(const std::string& label, Target& target) {
    label_ = label;
    target_ = &target;
    auto gen = LoadGenerator::open(target.udpPort(), layout_);
    if (!gen) throw std::runtime_error(gen.error().message());
    gen_ = std::move(*gen);

    RunFigures f;
    std::this_thread::sleep_for(1s);  // start-up work settles
    if (auto idle = sampleProcess(target.pid())) f.rssIdleMb = idle->rssKb / 1024.0;

    // Warm-up: also proves that datagrams come through, with every value.
    sub_.wantSample();
    Step warm = step(1000, 1);
    if (warm.delivered == 0) {
      throw std::runtime_error(fmt::format("{}: no message came through; its output ends with:\n{}",
                                           label, target.logTail()));
    }
    const std::string sample = sub_.sample();
    if (s_.verbose) fmt::print("  [{}] a message: {}\n", label, sample);
    for (const FieldSpec& field : layout_.fields) {
      if (sample.find(fmt::format("\"{}\":", field.id)) == std::string::npos) {
        throw std::runtime_error(
            fmt::format("{}: its messages lack the value '{}' of the {} frame: {}", label, field.id,
                        layout_.name, sample));
      }
    }
    if (s_.hold > 0) {
      step(s_.hold, s_.seconds);
      gen_.reset();
      return f;
    }

    // Doubling, then bisecting between the last rate that held and the
    // first that did not. The steps at 5k/s and 10k/s give the CPU and
    // latency figures on the way.
    auto measured = [&](double rate, const Step& st) {
      if (rate == kCpuRate) f.cpuAt5k = st.cpuPerDatagramUs();
      if (rate == kLatencyRate) {
        f.p50At10k = st.percentile(0.5) / 1000;
        f.p99At10k = st.percentile(0.99) / 1000;
      }
    };
    double lo = 0, hi = 0;
    std::optional<Step> atLo;
    for (double rate = std::min(kCpuRate, s_.maxRate);; rate = std::min(rate * 2, s_.maxRate)) {
      Step st = step(rate, s_.seconds);
      measured(rate, st);
      if (!st.pass()) {
        hi = rate;
        break;
      }
      lo = rate;
      atLo = std::move(st);
      if (rate >= s_.maxRate) break;
    }
    for (int i = 0; i < s_.bisections && hi > 0 && lo > 0; ++i) {
      const double mid = std::round((lo + hi) / 2 / 500) * 500;
      if (mid <= lo || mid >= hi) break;
      Step st = step(mid, s_.seconds);
      measured(mid, st);
      if (st.pass()) {
        lo = mid;
        atLo = std::move(st);
      } else {
        hi = mid;
      }
    }
    f.sustained = lo;
    if (atLo) f.cpuAtSustained = atLo->cpuPerDatagramUs();
    if (std::isnan(f.p99At10k)) measured(kLatencyRate, step(kLatencyRate, s_.seconds));
    if (std::isnan(f.cpuAt5k)) measured(kCpuRate, step(kCpuRate, s_.seconds));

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

  // Until processes other than the program, the broker and the bench use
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
    const auto capacity = static_cast<size_t>(rate * seconds) + 64;
    auto times = std::make_shared<SendTimes>(capacity);
    sub_.beginStep(stepId_, times);

    const auto sockBefore = sampleUdpSocket(target_->udpPort());
    const Snapshot before = snapshot();
    const LoadResult load = gen_->run(s_.arrival, stepId_, rate, seconds, *times);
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
    st.lateP50Us = load.lateP50Us;
    st.lateP99Us = load.lateP99Us;
    st.delivered = counts.delivered;
    st.deliveredInTime = inTime;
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

  // Until the program has read its socket empty and no message came for a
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
    std::string threads;
    for (size_t i = 0; i < std::min<size_t>(3, st.threads.size()); ++i) {
      threads += fmt::format(" {}={:.0f}%", st.threads[i].name, st.threads[i].share * 100);
    }
    std::string latency;
    if (!st.latencyUs.empty()) {
      latency = fmt::format(" p50={:.2f}ms p99={:.2f}ms", st.percentile(0.5) / 1000,
                            st.percentile(0.99) / 1000);
    }
    std::string late;
    if (s_.arrival == Arrival::Spaced) {
      late = fmt::format(" sent late p50/p99 {:.0f}/{:.0f}us", st.lateP50Us, st.lateP99Us);
    }
    fmt::print(
        "  [{}] {:>6.0f}/s {} sent {:>7} ({:>6.0f}/s){} in time {:6.2f}% all {:6.2f}% "
        "drops {:>6} cpu {:5.1f}us/dgram{} | cores: target {:.0f}% broker {:.0f}% bench {:.0f}% "
        "other {:.0f}% |{}\n",
        label_, st.rate, st.pass() ? "ok  " : "LOST", st.sent,
        st.sendSeconds > 0 ? st.sent / st.sendSeconds : 0, late, st.inTimeShare() * 100,
        st.share() * 100, st.socketDrops, st.cpuPerDatagramUs(), latency, st.targetShare * 100,
        st.brokerShare * 100, st.benchShare * 100, st.otherShare * 100, threads);
    std::fflush(stdout);
  }

  const Settings& s_;
  const FrameLayout& layout_;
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

using Runs = std::vector<RunFigures>;
using Field = double RunFigures::*;

double medianOf(const Runs& runs, Field field) {
  if (runs.empty()) return NAN;
  std::vector<double> v;
  for (const auto& r : runs) v.push_back(r.*field);
  return median(std::move(v));
}

std::string num(double v, const char* spec) {
  return std::isnan(v) ? "-" : fmt::format(fmt::runtime(spec), v);
}

std::string runsOf(const Runs& runs, Field field, const char* spec) {
  std::string out;
  for (const auto& r : runs) {
    if (!out.empty()) out += " ";
    out += num(r.*field, spec);
  }
  return out;
}

std::string verdict(bool ok) { return ok ? "PASS" : "FAIL"; }

// One target on a figure of the driver: the condition as text and its
// verdict ("-" when a figure it needs is missing).
struct Check {
  std::string text;
  std::function<std::optional<bool>(double driver, double bare, double node)> judge;
};

struct Row {
  std::string cells[8];  // figure, driver, bare, node, driver/bare, driver/node, target, result
};

void printTable(const std::vector<Row>& rows) {
  size_t w[8] = {};
  for (const auto& r : rows) {
    for (int i = 0; i < 8; ++i) w[i] = std::max(w[i], r.cells[i].size());
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& c = rows[i].cells;
    fmt::print("{:<{}}  {:>{}}  {:>{}}  {:>{}}  {:>{}}  {:>{}}  {:<{}}  {}\n", c[0], w[0], c[1],
               w[1], c[2], w[2], c[3], w[3], c[4], w[4], c[5], w[5], c[6], w[6], c[7]);
    if (i == 0) {
      size_t total = 14;
      for (size_t x : w) total += x;
      fmt::print("{}\n", std::string(total, '-'));
    }
  }
}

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
  if (!s.driverSettings.empty()) {
    std::string list;
    for (const auto& [k, v] : s.driverSettings) list += fmt::format(" {}={}", k, v);
    fmt::print("driver settings:{}\n", list);
  }
  fmt::print("\n");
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
  auto sub = Subscriber::start("127.0.0.1", (*services)->mqttPort(),
                               fmt::format("data/{}/#", kProject), *layout);
  if (!sub) {
    fmt::print(stderr, "throughput_bench: {}\n", sub.error().message());
    return 2;
  }
  fmt::print("{} arrivals, frame {} ({} bytes, {} values), script {}\n", arrivalName(s.arrival),
             layout->name, layout->size, layout->fields.size(), scriptPath.string());
  Runner runner(s, *layout, **sub, (*services)->mosquittoPid());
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
        runs[program].push_back(runner.measure(kKeys[program], **t));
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
  using udpdrv::bench::Arrival;
  using udpdrv::bench::Settings;
  // Progress lines show up at once when the output goes to a file or a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Settings s;
  CLI::App app{
      "udp-driver beside a bare C++ loop and a Node.js bridge: CPU, sustained rate, latency and "
      "memory through a real mosquitto"};
  std::vector<std::string> settings;
  std::string arrival = "spaced";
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
  app.add_option("--node", s.node, "the node executable (default: node on the PATH)");
  app.add_option("--bridge", s.bridge, "the Node.js bridge's bridge.js");
  app.add_option("--driver-setting", settings,
                 "key=value added to the driver's config.yaml (nested keys with dots), repeatable");
  app.add_option("--only", s.only, "measure only one program")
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
