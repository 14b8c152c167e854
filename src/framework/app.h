// The application object: the framework's side of a driver process.
//
// `NewApp` finishes start-up (configuration, mandatory settings, logger,
// message queue, optional profiling endpoint) and returns the object that
// implements `App`; the process entry then hands it the driver with
// `Start`, which runs the link to the driver manager (opened with the
// starter the process entry gave `NewApp`) until SIGINT or SIGTERM, stops
// the driver and the link, releases the message queue and ends the process
// with status 0.
//
// Lifecycle: one per process, created on the main thread, alive until the
// process exits. `NewApp` blocks SIGINT and SIGTERM on the main thread
// before any other thread exists, so every later thread inherits the mask
// and the signals reach only the waiting `Start`.
//
// Shutdown drains: the driver handles what it has read and the connector
// sends what it holds, both within `server.drainTimeout` (5 s when unset);
// what could not be sent is counted and logged with its number.
//
// Threads: `Start`/`run` run on the main thread and only wait there. The
// data-reporting operations are called from any thread (the UDP receive
// thread, link handlers); the link is set once by `run` when it starts and
// read under a lock by the forwarded calls.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/logger.h"
#include "framework/config.h"
#include "framework/data_reporter.h"
#include "framework/interfaces.h"
#include "framework/manager_link.h"
#include "framework/metrics_server.h"
#include "framework/pprof_server.h"
#include "framework/termination.h"
#include "mq/mq.h"

namespace udpdrv {

inline constexpr std::chrono::milliseconds kDefaultDrainTimeout{5000};

// The process setting "server.drainTimeout" (a duration such as "5s"):
// how long shutdown may take to handle the datagrams read and send the
// messages held. Negative values are an error naming the key.
Result<std::chrono::milliseconds> drainTimeoutSetting(const Settings& settings);

class Application final : public App {
 public:
  // `config` outlives the object. `startLink` opens the link to the
  // manager when `run` starts; without it `run` runs the driver with no
  // manager (tools that never call it). `caches`, when given, replaces the
  // link's device caches for point writing and warnings (tests, tools).
  Application(Config& config, mq::Connection mq, ManagerLinkStarter startLink,
              CachesSource caches = {});
  // Stops what `run` would stop if it has not run: link, message queue, profiling.
  ~Application() override;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Runs the driver until a termination signal or `requestStop`, then
  // drains and shuts down; returns the exit status (0).
  int run(Driver& driver);
  // Ends `run` as a termination signal would; any thread, before or during `run`.
  void requestStop() { waiter_.requestStop(); }
  // `run`, then ends the process with its status.
  [[noreturn]] void Start(Driver& driver) override;

  std::string GetProjectId() override { return config_.Project; }

  Result<void> WritePoints(const Context& ctx, const Point& point) override {
    return reporter_.WritePoints(ctx, point);
  }
  Result<void> writePointToTable(const Context& ctx, const std::string& tableId,
                                 const Point& point) {
    return reporter_.writePointToTable(ctx, tableId, point);
  }
  // The data points' saved values, by "<table>__<device>__<tag>", as range
  // rules read them (for tools that explain a rule's decision).
  const LastValueCache& lastValues() const { return reporter_.cacheValue(); }
  Result<void> WriteWarning(const Context& ctx, const Warn& warn) override {
    return reporter_.WriteWarning(ctx, warn);
  }
  Result<void> WriteWarningRecovery(const Context& ctx, const std::string& tableId,
                                    const std::string& deviceId,
                                    const WarnRecovery& recovery) override {
    return reporter_.WriteWarningRecovery(ctx, tableId, deviceId, recovery);
  }
  // Published on logs/<project>/<level>/<table>/<device>, without deadline;
  // a message that cannot be encoded and a failed publish are dropped.
  void LogDebug(const std::string& tableId, const std::string& deviceId,
                const json::Json& message) override {
    publishLog("debug", tableId, deviceId, message);
  }
  void LogInfo(const std::string& tableId, const std::string& deviceId,
               const json::Json& message) override {
    publishLog("info", tableId, deviceId, message);
  }
  void LogWarn(const std::string& tableId, const std::string& deviceId,
               const json::Json& message) override {
    publishLog("warn", tableId, deviceId, message);
  }
  void LogError(const std::string& tableId, const std::string& deviceId,
                const json::Json& message) override {
    publishLog("error", tableId, deviceId, message);
  }

  // Forwarded to the link; before `run` has started it they fail
  // with "驱动管理连接未启动".
  Result<void> WriteEvent(const Context& ctx, const Event& event) override;
  Result<void> RunLog(const Context& ctx, const Log& log) override;
  Result<json::Json> FindDevice(const Context& ctx, const std::string& tableId,
                                const std::string& deviceId) override;
  Result<void> UpdateTableData(const Context& ctx, const std::string& tableId,
                               const std::string& recordId, const json::Json& data) override;

  // The profiling endpoint, null when disabled or when it failed to start.
  const PprofServer* pprof() const { return pprof_.get(); }
  void setPprof(std::unique_ptr<PprofServer> server) { pprof_ = std::move(server); }
  // The metrics endpoint (null when disabled or when it failed to start)
  // and the periodic summary line.
  const MetricsServer* metricsServer() const { return metrics_.get(); }
  // Bound on the drain at shutdown (driver and connector together).
  void setDrainTimeout(std::chrono::milliseconds timeout) { drainTimeout_ = timeout; }
  void setMetrics(std::unique_ptr<MetricsServer> server, std::unique_ptr<MetricsSummary> summary) {
    metrics_ = std::move(server);
    summary_ = std::move(summary);
  }

 private:
  std::shared_ptr<ManagerLink> link() const;
  void publishLog(std::string_view level, const std::string& tableId, const std::string& deviceId,
                  const json::Json& message);
  void cleanUp();
  void stopEndpoints();

  Config& config_;
  std::shared_ptr<mq::MQ> mq_;
  ManagerLinkStarter startLink_;
  mutable std::mutex linkMu_;
  std::shared_ptr<ManagerLink> link_;  // guarded by linkMu_; set by run
  std::function<void()> clean_;        // releases the message queue; run once
  DataReporter reporter_;              // holds cacheValue
  std::unique_ptr<PprofServer> pprof_;
  std::unique_ptr<MetricsServer> metrics_;
  std::unique_ptr<MetricsSummary> summary_;
  TerminationWaiter waiter_;
  std::chrono::milliseconds drainTimeout_ = kDefaultDrainTimeout;
};

// What start-up reads besides the configuration; tests give their own.
struct AppOptions {
  InitInput input;               // command line and environment
  logger::LineWriter logOutput;  // replaces the configured log output when set
  ManagerLinkStarter startLink;  // opens the link to the manager when the driver runs
};

// The start-up steps without ending the process: load the configuration
// into `config` (and `settings`), check the mandatory settings, install the
// logger, connect the message queue, start profiling when enabled. A
// failure carries the message for standard error and the exit status 2.
std::expected<std::unique_ptr<Application>, InitFailure> newApp(const AppOptions& options,
                                                                Settings& settings, Config& config);

// Start-up for the process, on GlobalConfig() and GlobalSettings(): on
// failure writes the message to standard error and exits with status 2;
// --help writes the usage (with `commands`, see InitInput) to standard
// output and exits with status 0.
std::unique_ptr<App> NewApp(int argc, char** argv, ManagerLinkStarter startLink,
                            std::string commands = "");

}  // namespace udpdrv
