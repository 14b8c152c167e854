// Operators' view of the data path: the process's counters served as
// Prometheus text on their own listener, and summarised in the log.
//
//   GET /metrics   every series (text exposition format 0.0.4)
//
// Settings (all optional):
//   metrics.enable           serve /metrics (default false)
//   metrics.host             listen host; empty = every interface; IPv6 literals as is
//   metrics.port             listen port (default "9464"; "0" lets the system choose)
//   metrics.perDevice        give up to this many devices a series of their own (default 0)
//   metrics.summaryInterval  period of the summary log line (default "1m"; "0s" = none)
//
// The endpoint has no authentication: bind it to loopback (metrics.host:
// 127.0.0.1) unless the network is trusted. Hostile clients are held to the
// limits of `BoundedHttpServer`; a request body past 1 KiB is refused.
//
// Lifecycle: started by the application object; serves until stopped
// (destructor) or the process ends. Threads: those of its
// `BoundedHttpServer` (a front and two workers); the summary line has a
// thread of its own (MetricsSummary).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/metrics.h"

namespace udpdrv {

class BoundedHttpServer;
class Settings;

struct MetricsConfig {
  bool Enable = false;
  std::string Host;
  std::string Port = "9464";
  int PerDevice = 0;
  std::chrono::milliseconds SummaryInterval{60000};
};

// The "metrics.*" settings; a value of the wrong type is an error naming
// the key.
Result<MetricsConfig> metricsSetting(const Settings& settings);

class MetricsServer {
 public:
  // Logs "metrics启动: 地址=…", binds and serves in the background. A
  // failure to listen is logged and gives null; the process goes on
  // without the endpoint.
  static std::unique_ptr<MetricsServer> start(const MetricsConfig& cfg);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  int port() const { return port_; }
  void stop();

 private:
  MetricsServer();
  std::unique_ptr<BoundedHttpServer> server_;
  int port_ = 0;
};

// Logs one info line per interval with every counter that changed (its
// total and the change) and every gauge that is not zero; nothing when
// no counter changed.
//
// Threads: the lines are written by a thread of its own, which `stop` (or
// the destructor) ends and joins; `group` is called on that thread.
class MetricsSummary {
 public:
  // `group`, when given, is asked for the driver group at each line (a
  // start request may change it); an empty group is left out.
  explicit MetricsSummary(std::chrono::milliseconds interval,
                          std::function<std::string()> group = nullptr);
  ~MetricsSummary();  // stops
  MetricsSummary(const MetricsSummary&) = delete;
  MetricsSummary& operator=(const MetricsSummary&) = delete;
  // Writes the line of the last, shorter period (when a counter changed)
  // and ends the thread.
  void stop();

 private:
  void loop(std::chrono::milliseconds interval);
  std::function<std::string()> group_;  // set before the thread starts
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

// The summary of what changed between two readings of the registry:
// "name=total(+change)" for each counter that changed, "name=value" for
// each gauge that is not zero, the "udp_driver_" prefix left out; empty
// when no counter changed.
std::string summarizeMetrics(const std::vector<metrics::Registry::Sample>& before,
                             const std::vector<metrics::Registry::Sample>& now);

}  // namespace udpdrv
