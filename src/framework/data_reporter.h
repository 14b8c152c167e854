// Data reporting: what the application object publishes on the message
// queue for a driver. Points are converted and range-checked before they
// are published (point_writer.cpp); warnings, recoveries and log lines are
// published as given (data_reporter.cpp).
//
// Lifecycle: one per application object, for the life of the process.
//
// Threads: any thread may call any operation at once; in this driver all
// points come from the UDP receive thread. The device caches are read
// through `CachesSource` while a start request may swap them (every call
// takes one snapshot and uses only that). `cacheValue` is a concurrent map:
// each lookup and each replacement is atomic, the pair is not, so two calls
// for the same data point at the same moment may compare with the same
// previous value and the later replacement wins.
#pragma once

#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/context.h"
#include "common/error.h"
#include "framework/config.h"
#include "framework/manager_link.h"
#include "framework/reports.h"
#include "model/records.h"
#include "mq/mq.h"

namespace udpdrv {

// The device caches in effect right now; null counts as empty.
using CachesSource = std::function<std::shared_ptr<const DeviceCaches>()>;

// The table of `deviceId` when the caller left it open: the one table of
// the caches that lists the device.
Result<std::string> resolveTable(const DeviceCaches* caches, const std::string& deviceId);

// Last value the range rules asked to keep, per "table__device__tag".
class LastValueCache {
 public:
  // Writes the key of one data point into `out` (cleared first, its memory
  // kept).
  static void keyOf(std::string& out, std::string_view table, std::string_view device,
                    std::string_view tag) {
    out.clear();
    fmt::format_to(std::back_inserter(out), "{}__{}__{}", table, device, tag);
  }
  std::optional<double> load(const std::string& key) const;
  void store(const std::string& key, double value);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, double> values_;  // guarded by mu_
};

class DataReporter {
 public:
  // `config` and `mq` outlive the reporter.
  DataReporter(const Config& config, std::shared_ptr<mq::MQ> mq, CachesSource caches);

  // Resolves the table, checks the point and publishes it (writePointToTable).
  Result<void> WritePoints(const Context& ctx, const Point& point);
  // Converts every value of `point` and publishes one message on
  // data/<project>/<table>/<device>, waiting at most `mq.timeout`. Its log
  // lines add the table and the driver group to `ctx`.
  Result<void> writePointToTable(const Context& ctx, const std::string& tableId,
                                 const Point& point);

  // Published on warningStorage/<project>/<table>/<device>.
  Result<void> WriteWarning(const Context& ctx, const Warn& warn);
  // Published on warningUpdate/<project>/<table>/<device>.
  Result<void> WriteWarningRecovery(const Context& ctx, const std::string& tableId,
                                    const std::string& deviceId, const WarnRecovery& recovery);
  // Published on logs/<project>/<level>/<table>/<device>; failures are dropped.
  void Log(std::string_view level, const std::string& tableId, const std::string& deviceId,
           std::string_view message);

  const LastValueCache& cacheValue() const { return cacheValue_; }

 private:
  // A fresh context (not the caller's) bounded by `mq.timeout` when it is
  // positive, unbounded otherwise.
  Context publishContext() const;
  // Makes the point-writing series show before the first point.
  static void registerMetrics();

  const Config& config_;
  std::shared_ptr<mq::MQ> mq_;
  CachesSource caches_;
  LastValueCache cacheValue_;
};

}  // namespace udpdrv
