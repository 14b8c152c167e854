// An App that records the points written to it. WritePoints may be told to
// fail for chosen device ids. Thread-safe: the receive task writes, the test
// thread waits and reads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "framework/interfaces.h"

namespace udpdrv::testing {

// One mutex guards both lists and the set of failing ids. Both lists only grow, and each accepted
// point is in both while a refused one is in attempts_ alone. The remaining overrides are stubs:
// the ones returning void do nothing and the others report success.
class FakeApp : public App {
 public:
  Result<void> WritePoints(const Context&, const Point& point) override {
    std::lock_guard lock(mu_);
    // Recorded before the refusal check, so a refused write still counts towards
    // waitForAttempts().
    attempts_.push_back(point);
    // The lock is held until return, so a woken waiter cannot run before written_ has been updated
    // as well.
    cv_.notify_all();
    if (failIds_.contains(point.ID)) return fail(Error("publish refused"));
    written_.push_back(point);
    return {};
  }

  void failFor(std::string id) {
    std::lock_guard lock(mu_);
    // Affects later writes only; an id stays refused for the life of the object.
    failIds_.insert(std::move(id));
  }

  // Waits until `n` WritePoints calls were made; false after `timeout`.
  bool waitForAttempts(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    // The count runs from construction: after waiting for 2, a test expecting one more write waits
    // for 3.
    return cv_.wait_for(lock, timeout, [&] { return attempts_.size() >= n; });
  }

  std::vector<Point> written() {
    std::lock_guard lock(mu_);
    // Copied under the lock, so the caller can iterate while writes go on.
    return written_;
  }
  std::vector<Point> attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }

  Result<json::Json> FindDevice(const Context&, const std::string&, const std::string&) override {
    return json::Json();
  }
  std::string GetProjectId() override { return "project"; }
  void LogDebug(const std::string&, const std::string&, const json::Json&) override {}
  void LogInfo(const std::string&, const std::string&, const json::Json&) override {}
  void LogWarn(const std::string&, const std::string&, const json::Json&) override {}
  void LogError(const std::string&, const std::string&, const json::Json&) override {}
  Result<void> RunLog(const Context&, const Log&) override { return {}; }
  void Start(Driver&) override {}
  Result<void> UpdateTableData(const Context&, const std::string&, const std::string&,
                               const json::Json&) override {
    return {};
  }
  Result<void> WriteEvent(const Context&, const Event&) override { return {}; }
  Result<void> WriteWarning(const Context&, const Warn&) override { return {}; }
  Result<void> WriteWarningRecovery(const Context&, const std::string&, const std::string&,
                                    const WarnRecovery&) override {
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> failIds_;
  std::vector<Point> attempts_;
  std::vector<Point> written_;
};

}  // namespace udpdrv::testing
