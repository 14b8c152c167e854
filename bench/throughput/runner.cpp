#include "runner.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "proc.h"

namespace udpdrv::bench {

using namespace std::chrono_literals;

namespace {

std::atomic<bool> interrupted{false};

// Other processes may use this much of a core before a step is begun, or
// while it runs before it is repeated (once): helpers building on the same
// two cores turn every figure into noise.
constexpr double kQuiet = 0.15;
constexpr double kNoisy = 0.25;
// The bare publisher's messages a second that the subscriber can tell
// apart; well above what two cores let a broker confirm.
constexpr double kPublisherCeiling = 200'000;

struct ThreadShare {
  std::string name;
  double share = 0;  // of one core over the step
};

double share(const std::optional<ProcSample>& a, const std::optional<ProcSample>& b,
             double window) {
  return a && b ? (b->cpuSeconds - a->cpuSeconds) / window : 0.0;
}

}  // namespace

void onSignal(int) { interrupted.store(true); }

void checkInterrupted() {
  if (interrupted.load()) throw Interrupted{};
}

// CPU counters of everything that shares the two cores.
struct Runner::Snapshot {
  int64_t at = nowNs();
  std::optional<ProcSample> target, broker, self;
  std::optional<double> machine;
  std::map<pid_t, ThreadCpu> threads;

  // Share of a core that processes other than the program, the broker and
  // the bench used from `a` to this one.
  double othersShareSince(const Snapshot& a) const {
    const double window = std::max(1e-3, (at - a.at) / 1e9);
    if (!a.machine || !machine) return 0;
    return std::max(0.0, (*machine - *a.machine) / window - share(a.target, target, window) -
                             share(a.broker, broker, window) - share(a.self, self, window));
  }
};

struct Runner::Step {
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
  double brokerShare = 0;  // the broker's CPU, share of a core over the step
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

Runner::Runner(const Settings& s, const FrameLayout& layout) : s_(s), layout_(layout) {}
Runner::~Runner() = default;

RunFigures Runner::measure(const std::string& label, Target& target, Subscriber& sub, pid_t broker,
                           const Scope& scope) {
  label_ = label;
  target_ = &target;
  sub_ = &sub;
  broker_ = broker;
  auto gen = LoadGenerator::open(target.udpPort(), layout_);
  if (!gen) throw std::runtime_error(gen.error().message());
  gen_ = std::move(*gen);

  RunFigures f;
  std::this_thread::sleep_for(1s);  // start-up work settles
  if (auto idle = sampleProcess(target.pid())) f.rssIdleMb = idle->rssKb / 1024.0;

  // Warm-up: also proves that datagrams come through, with every value.
  sub_->wantSample();
  Step warm = step(1000, 1);
  if (warm.delivered == 0) {
    throw std::runtime_error(fmt::format("{}: no message came through; its output ends with:\n{}",
                                         label, target.logTail()));
  }
  const std::string sample = sub_->sample();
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
  const double first = std::min(kCpuRate, s_.maxRate);
  double lo = 0, hi = 0;
  double cameThrough = 0;  // the rate the messages came at in the last step that did not hold
  std::optional<Step> atLo;
  for (double rate = first; scope.search; rate = std::min(rate * 2, s_.maxRate)) {
    Step st = step(rate, s_.seconds);
    measured(rate, st);
    if (!st.pass()) {
      hi = rate;
      cameThrough = st.deliveredRate;
      break;
    }
    lo = rate;
    atLo = std::move(st);
    if (rate >= s_.maxRate) break;
  }
  // A program far below the first rate: the rate it kept up is worth
  // knowing too, and the rate that came through in a step it did not hold
  // says where to look. A program that falls behind works at its capacity,
  // so no rate well above that can hold: the bisection stays below it too.
  if (scope.searchDown && lo == 0 && hi > 0) {
    double ceiling = hi;
    while (lo == 0) {
      ceiling = std::min(ceiling, std::ceil(1.25 * cameThrough / 50) * 50);
      const double rate = std::floor(std::min(hi / 2, 0.9 * cameThrough) / 25) * 25;
      if (rate < s_.minRate) break;
      Step st = step(rate, s_.seconds);
      measured(rate, st);
      if (st.pass()) {
        lo = rate;
        atLo = std::move(st);
        break;
      }
      hi = rate;
      cameThrough = st.deliveredRate;
    }
    if (lo > 0 && ceiling > lo) hi = std::min(hi, ceiling);
  }
  // Steps of 500/s from the first rate up; finer below it.
  const double grain = hi > first ? 500 : 50;
  for (int i = 0; i < s_.bisections && hi > 0 && lo > 0; ++i) {
    const double mid = std::round((lo + hi) / 2 / grain) * grain;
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
  if (scope.search) f.sustained = lo;
  if (atLo) f.cpuAtSustained = atLo->cpuPerDatagramUs();
  if (scope.latency && std::isnan(f.p99At10k))
    measured(kLatencyRate, step(kLatencyRate, s_.seconds));
  if (std::isnan(f.cpuAt5k)) measured(kCpuRate, step(kCpuRate, s_.seconds));

  if (auto end = sampleProcess(target.pid())) f.rssPeakMb = end->hwmKb / 1024.0;
  gen_.reset();
  target_ = nullptr;
  return f;
}

PublisherFigures Runner::measurePublisher(const std::string& label, const PublisherStart& start,
                                          Subscriber& sub, pid_t broker) {
  label_ = label;
  sub_ = &sub;
  broker_ = broker;
  target_ = nullptr;
  waitQuiet();
  double noise = 0;
  PublisherFigures f = publishOnce(start, noise);
  if (s_.quietWait > 0 && noise > kNoisy) {
    fmt::print("  [{}] other processes took {:.0f}% of a core: once more\n", label_, noise * 100);
    waitQuiet();
    f = publishOnce(start, noise);
  }
  noise_.push_back(noise);
  return f;
}

PublisherFigures Runner::publishOnce(const PublisherStart& start, double& noise) {
  checkInterrupted();
  if (++stepId_ == 0) ++stepId_;
  const auto limit = static_cast<uint64_t>(kPublisherCeiling * s_.seconds);
  // No send times: the publisher's messages give no latency.
  sub_->beginStep(stepId_, std::make_shared<SendTimes>(limit + 64));
  auto publisher = start(stepId_, limit);
  if (!publisher) throw std::runtime_error(publisher.error().message());
  target_ = publisher->get();
  // Shares of the cores while it publishes: from now to the last look
  // while it still ran (its counters go when it ends).
  const Snapshot before = snapshot();
  Snapshot last = before;
  const auto deadline = Clock::now() + std::chrono::duration<double>(s_.seconds) + 60s;
  while ((*publisher)->running()) {
    checkInterrupted();
    if (Clock::now() > deadline) {
      throw std::runtime_error(
          fmt::format("{}: still publishing long after --seconds; its output "
                      "ends with:\n{}",
                      label_, (*publisher)->logTail()));
    }
    std::this_thread::sleep_for(100ms);
    Snapshot now = snapshot();
    if ((*publisher)->running()) last = std::move(now);
  }
  auto report = (*publisher)->finish();
  if (!report) throw std::runtime_error(fmt::format("{}: {}", label_, report.error().message()));
  drain();
  const StepCounts counts = sub_->finishStep();
  target_ = nullptr;

  PublisherFigures f;
  f.rate = report->rate;
  f.confirmed = report->confirmed;
  f.received = counts.delivered;
  f.cpuPerMessageUs = report->cpuUs;
  const double window = std::max(1e-3, (last.at - before.at) / 1e9);
  f.brokerShare = share(before.broker, last.broker, window);
  noise = last.othersShareSince(before);
  if (s_.verbose) {
    const bool match = f.received == f.confirmed && counts.duplicates == 0;
    fmt::print(
        "  [{}] confirmed {:>7} in {:.2f} s ({:>6.0f}/s){} nacked {} received {:>7}{} cpu "
        "{:5.1f}us/msg | cores: publisher {:.0f}% broker {:.0f}% bench {:.0f}% other {:.0f}%\n",
        label_, report->confirmed, report->seconds, report->rate,
        report->published >= limit ? fmt::format(" (stopped at the limit of {})", limit) : "",
        report->nacked, counts.delivered,
        match ? " (all)" : fmt::format(" (NOT the confirmed count; {} twice)", counts.duplicates),
        report->cpuUs, share(before.target, last.target, window) * 100, f.brokerShare * 100,
        share(before.self, last.self, window) * 100, noise * 100);
    std::fflush(stdout);
  }
  return f;
}

Runner::Snapshot Runner::snapshot() const {
  Snapshot s;
  if (target_ != nullptr) {
    s.target = sampleProcess(target_->pid());
    s.threads = sampleThreads(target_->pid());
  }
  s.broker = sampleProcess(broker_);
  s.self = sampleProcess(::getpid());
  s.machine = machineBusySeconds();
  return s;
}

Runner::Step Runner::step(double rate, double seconds) {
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
void Runner::waitQuiet() {
  if (s_.quietWait <= 0 || waited_ > 5 * s_.quietWait) return;
  const auto end = Clock::now() + std::chrono::duration<double>(s_.quietWait);
  bool told = false;
  for (;;) {
    checkInterrupted();
    const Snapshot a = snapshot();
    std::this_thread::sleep_for(500ms);
    const Snapshot b = snapshot();
    const double other = b.othersShareSince(a);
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

Runner::Step Runner::stepOnce(double rate, double seconds) {
  checkInterrupted();
  if (++stepId_ == 0) ++stepId_;
  const auto capacity = static_cast<size_t>(rate * seconds) + 64;
  auto times = std::make_shared<SendTimes>(capacity);
  sub_->beginStep(stepId_, times);

  const auto sockBefore = sampleUdpSocket(target_->udpPort());
  const Snapshot before = snapshot();
  const LoadResult load = gen_->run(s_.arrival, stepId_, rate, seconds, *times);
  std::this_thread::sleep_for(std::chrono::duration<double>(grace()));
  const uint64_t inTime = sub_->delivered();
  // Shares of the cores over the sending: the drain would dilute them.
  const Snapshot sending = snapshot();
  drain();
  const Snapshot after = snapshot();
  const auto sockAfter = sampleUdpSocket(target_->udpPort());
  StepCounts counts = sub_->finishStep();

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
  st.otherShare = sending.othersShareSince(before);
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
double Runner::grace() const { return std::max(0.25, 0.05 * s_.seconds); }

// Until the program has read its socket empty (if it reads one) and no
// message came for a while, so that one step's backlog is not the next
// step's load.
void Runner::drain() {
  const auto end = Clock::now() + std::chrono::duration<double>(s_.drainSeconds);
  uint64_t last = sub_->delivered();
  auto quietSince = Clock::now();
  while (Clock::now() < end) {
    std::this_thread::sleep_for(50ms);
    const uint64_t now = sub_->delivered();
    if (now != last) {
      last = now;
      quietSince = Clock::now();
      continue;
    }
    std::optional<SocketSample> sock;
    if (target_ != nullptr && target_->udpPort() > 0) sock = sampleUdpSocket(target_->udpPort());
    const bool empty = !sock || sock->queuedBytes == 0;
    if (empty && Clock::now() - quietSince >= 750ms) return;
  }
}

void Runner::report(const Step& st) const {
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

}  // namespace udpdrv::bench
