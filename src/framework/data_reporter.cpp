/*
 * Turns warnings, recoveries and log lines into JSON bodies and publishes them on topics built
 * from project, table and device. Warnings and recoveries follow one path: check the ids, encode,
 * publish under the configured time-out, and hand the first error back to the caller. A warning
 * without a table id first has it looked up in a snapshot of the device caches. The last-value
 * cache guards its map with a reader-writer lock.
 */
#include "framework/data_reporter.h"

#include <mutex>

#include "common/logger.h"

namespace udpdrv {

// Fails when the device is unknown or the choice is ambiguous. A device listed in tables t1 and t2
// has a set of size 2 and is an error, although `cacheConfig` would name the last one; listed
// twice in t1, the set has size 1 and t1 is returned.
Result<std::string> resolveTable(const DeviceCaches* caches, const std::string& deviceId) {
  if (caches == nullptr) return fail(Error("传入表id为空且未在配置中找到"));
  auto it = caches->cacheConfig.find(deviceId);
  if (it == caches->cacheConfig.end()) return fail(Error("传入表id为空且未在配置中找到"));
  if (auto n = caches->cacheConfigNum.find(deviceId);
      n != caches->cacheConfigNum.end() && n->second.size() > 1) {
    return fail(Error("传入表id为空且在配置中找到多个表id"));
  }
  return it->second;
}

// Returns a copy, so the result stays valid after the lock is released; nullopt tells "never
// stored" from a stored 0.
std::optional<double> LastValueCache::load(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void LastValueCache::store(const std::string& key, double value) {
  std::unique_lock lock(mu_);
  values_.insert_or_assign(key, value);
}

DataReporter::DataReporter(const Config& config, std::shared_ptr<mq::MQ> mq, CachesSource caches)
    : config_(config), mq_(std::move(mq)), caches_(std::move(caches)) {
  registerMetrics();
}

Context DataReporter::publishContext() const {
  // A time-out of zero or less bounds nothing: the connector waits as long
  // as it needs (a deadline already past would fail every publish).
  if (config_.MQ.Timeout.count() <= 0) return Context();
  return Context().withTimeout(config_.MQ.Timeout);
}

Result<void> DataReporter::WriteWarning(const Context&, const Warn& warn) {
  std::string tableId = warn.TableId;
  if (tableId.empty()) {
    // The local shared_ptr keeps this snapshot alive while `resolveTable` works on the raw
    // pointer, even if a start request swaps the caches meanwhile.
    auto caches = caches_ ? caches_() : nullptr;
    auto resolved = resolveTable(caches.get(), warn.TableDataId);
    if (!resolved) return fail(resolved.error());
    tableId = std::move(*resolved);
  }
  if (warn.TableDataId.empty()) return fail(Error("设备id为空"));
  if (tableId.empty()) return fail(Error("表id为空"));

  auto body = json::encode(makeWarnSend(warn, tableId));
  if (!body) return fail(body.error());
  return mq_->Publish(publishContext(), warningTopic(config_.Project, tableId, warn.TableDataId),
                      *body);
}

Result<void> DataReporter::WriteWarningRecovery(const Context&, const std::string& tableId,
                                                const std::string& deviceId,
                                                const WarnRecovery& recovery) {
  if (tableId.empty()) return fail(Error("表id为空"));
  if (deviceId.empty()) return fail(Error("设备id为空"));
  if (recovery.ID.empty()) return fail(Error("报警id为空"));

  auto body = json::encode(makeWarnRecoverySend(recovery));
  if (!body) return fail(body.error());
  return mq_->Publish(publishContext(), warningRecoveryTopic(config_.Project, tableId, deviceId),
                      *body);
}

void DataReporter::Log(std::string_view level, const std::string& tableId,
                       const std::string& deviceId, std::string_view message) {
  auto body = encodeLogPayload(message, std::chrono::system_clock::now());
  if (!body) return;
  // Log lines for the platform are best effort: nobody is told of a failure.
  (void)mq_->Publish(Context(), logTopic(config_.Project, level, tableId, deviceId), *body);
}

}  // namespace udpdrv
