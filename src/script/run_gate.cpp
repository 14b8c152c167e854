#include "script/run_gate.h"

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/context.h"
#include "common/logger.h"
#include "common/metrics.h"
#include "script/runtime.h"

namespace udpdrv::script {

// The process's one watchdog thread: looks at every gate a few times a
// second. Started with the first gate; the thread ends with the process.
class Watchdog {
 public:
  static Watchdog& get() {
    // Never destroyed: gates may outlive static destruction at exit.
    static Watchdog* w = new Watchdog();
    return *w;
  }

  void add(RunGate* g) {
    std::lock_guard lock(mu_);
    gates_.push_back(g);
    if (!started_) {
      std::thread([this] { loop(); }).detach();
      started_ = true;
    }
  }

  void remove(RunGate* g) {
    std::lock_guard lock(mu_);
    gates_.erase(std::remove(gates_.begin(), gates_.end(), g), gates_.end());
  }

 private:
  static constexpr std::chrono::milliseconds kPeriod{250};

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait_for(lock, kPeriod);
      // Gates unregister under mu_, so every one seen here is alive.
      const auto now = RunGate::Clock::now();
      for (RunGate* g : gates_) g->check(now);
    }
  }

  std::mutex mu_;  // guards gates_; held while gates are checked
  std::condition_variable cv_;
  std::vector<RunGate*> gates_;
  bool started_ = false;
};

namespace {

metrics::Counter& overruns() {
  static metrics::Counter& c = metrics::global().counter(
      "udp_driver_script_overruns_total",
      "Script runs still going a second past their time limit, in built-in code that cannot be "
      "interrupted.");
  return c;
}

}  // namespace

std::string formatLimit(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

RunGate::RunGate() {
  overruns();
  Watchdog::get().add(this);
}

RunGate::~RunGate() { Watchdog::get().remove(this); }

bool RunGate::enter(Runtime& rt, std::chrono::milliseconds limit, const UdpAddress* sender) {
  // Read before the lock: the clock is the costlier part.
  const auto now = limit.count() > 0 ? Clock::now() : Clock::time_point{};
  std::lock_guard lock(mu_);
  if (closed_) return false;
  running_ = &rt;
  limit_ = limit;
  if (limit.count() > 0) {
    started_ = now;
    if (sender != nullptr) {
      sender_ = *sender;
    } else {
      sender_.reset();
    }
    reported_ = false;
  }
  return true;
}

void RunGate::leave() {
  std::lock_guard lock(mu_);
  running_ = nullptr;
}

void RunGate::close(Error e) {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (running_ != nullptr) running_->interrupt(std::move(e));
}

bool RunGate::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void RunGate::check(Clock::time_point now) {
  std::string label;
  std::chrono::milliseconds limit;
  {
    std::lock_guard lock(mu_);
    if (running_ == nullptr || limit_.count() <= 0 || reported_) return;
    if (now - started_ < limit_ + kOverrunGrace) return;
    reported_ = true;
    label = sender_ ? "客户端=" + sender_->toString() : std::string("顶层代码");
    limit = limit_;
  }
  overruns().inc();
  logger::WithContext(Context().withModule("数据处理"))
      .Warnf(
          "解析数据: {}. 数据处理脚本超出时限 {} 已逾 {}s 仍未结束: 停在无法中断的内置函数中, "
          "由内存限制约束",
          label, formatLimit(limit), kOverrunGrace.count());
}

}  // namespace udpdrv::script
