/*
 * Exposes the process-wide metrics registry in two independent ways: an HTTP endpoint that renders
 * it on request, and a thread that logs what changed in each period. The settings are decoded and
 * range-checked first, and the resulting record supplies the endpoint's address. The summary
 * thread keeps the previous samples, compares them with fresh ones and sleeps on a condition
 * variable, so that stopping wakes it at once for a last report. Both parts stop in their
 * destructors at the latest.
 */
#include "framework/metrics_server.h"

#include <map>

#include <fmt/format.h>
#include <httplib.h>

#include "common/context.h"
#include "common/logger.h"
#include "framework/bounded_http_server.h"
#include "framework/http_listen.h"
#include "framework/settings.h"

namespace udpdrv {
namespace {

constexpr const char* kModule = "启动驱动";
constexpr std::string_view kPrefix = "udp_driver_";
// GET /metrics takes no body; the room is for a probe that sends a few bytes.
constexpr size_t kMaxBodyBytes = 1 << 10;

// "udp_driver_x" becomes "x"; a series without the prefix keeps its full name.
std::string shortName(std::string_view series) {
  if (series.starts_with(kPrefix)) series.remove_prefix(kPrefix.size());
  return std::string(series);
}

std::string number(double v) { return fmt::format("{}", v); }

}  // namespace

Result<MetricsConfig> metricsSetting(const Settings& settings) {
  MetricsConfig cfg;
  std::chrono::nanoseconds interval = cfg.SummaryInterval;
  // Decoded as 64 bits and narrowed only after the range check, so a value too large for int is
  // reported rather than cut.
  int64_t perDevice = 0;
  if (auto r = settings.decodeKey("metrics.enable", cfg.Enable); !r) return fail(r.error());
  if (auto r = settings.decodeKey("metrics.host", cfg.Host); !r) return fail(r.error());
  if (auto r = settings.decodeKey("metrics.port", cfg.Port); !r) return fail(r.error());
  if (auto r = settings.decodeKey("metrics.perDevice", perDevice); !r) return fail(r.error());
  if (auto r = settings.decodeKey("metrics.summaryInterval", interval); !r) {
    return fail(r.error());
  }
  if (perDevice < 0 || perDevice > 100000) {
    return fail(errorf("配置解析错误: 'metrics.perDevice' must be between 0 and 100000, got {}",
                       perDevice));
  }
  if (interval.count() < 0) {
    return fail(errorf("配置解析错误: 'metrics.summaryInterval' must not be negative, got {}",
                       formatDuration(interval)));
  }
  cfg.PerDevice = static_cast<int>(perDevice);
  // Rounds up because an interval of zero starts no summary thread: 1 ns becomes 1 ms instead of
  // switching the summary off, 1500 µs becomes 2 ms, and a configured 0 stays 0.
  cfg.SummaryInterval = std::chrono::ceil<std::chrono::milliseconds>(interval);
  return cfg;
}

// ---- endpoint ----

MetricsServer::MetricsServer()
    : server_(
          std::make_unique<BoundedHttpServer>(HttpServerLimits{.maxBodyBytes = kMaxBodyBytes})) {}

std::unique_ptr<MetricsServer> MetricsServer::start(const MetricsConfig& cfg) {
  const std::string addr = httpAddress(cfg.Host, cfg.Port);
  const auto log = logger::WithContext(Context().withModule(kModule));
  log.Infof("metrics启动: 地址={}", addr);

  std::unique_ptr<MetricsServer> s(new MetricsServer());
  s->server_->routes().Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(metrics::global().render(), "text/plain; version=0.0.4; charset=utf-8");
  });
  auto bound = s->server_->bind(cfg.Host, cfg.Port);
  if (bound) {
    s->port_ = *bound;
    // A failed start is stored in `bound`, so it shares the log line and null return of a failed
    // bind; the half-built server is then destroyed on return.
    if (auto started = s->server_->start(); !started) bound = fail(started.error());
  }
  if (!bound) {
    log.Errorf("metrics启动: 地址={}. {}", addr, bound.error());
    return nullptr;
  }
  return s;
}

void MetricsServer::stop() {
  if (server_) server_->stop();
}

MetricsServer::~MetricsServer() { stop(); }

// ---- summary line ----

std::string summarizeMetrics(const std::vector<metrics::Registry::Sample>& before,
                             const std::vector<metrics::Registry::Sample>& now) {
  // Counters appear only when they changed, gauges only when not zero. With a counter at 5 before
  // and 8 now, the text holds "=8(+3)"; a series absent before counts from 0.
  std::map<std::string, double> previous;
  for (const auto& s : before) previous[s.series] = s.value;
  std::string counters;
  std::string gauges;
  for (const auto& s : now) {
    if (s.counter) {
      auto it = previous.find(s.series);
      const double change = s.value - (it == previous.end() ? 0 : it->second);
      if (change == 0) continue;
      counters += fmt::format("{}{}={}(+{})", counters.empty() ? "" : " ", shortName(s.series),
                              number(s.value), number(change));
    } else if (s.value != 0) {
      gauges += fmt::format(" {}={}", shortName(s.series), number(s.value));
    }
  }
  // Gauges alone make no line, so an idle process logs nothing. Each gauge brings its own leading
  // space, which is why the two texts join directly.
  if (counters.empty()) return "";
  return counters + gauges;
}

MetricsSummary::MetricsSummary(std::chrono::milliseconds interval,
                               std::function<std::string()> group)
    : group_(std::move(group)) {
  // Without a thread, `stop` still works, since it joins only a joinable one.
  if (interval.count() <= 0) return;
  thread_ = std::thread([this, interval] { loop(interval); });
}

MetricsSummary::~MetricsSummary() { stop(); }

void MetricsSummary::stop() {
  {
    // The flag is set under the mutex so that the loop cannot miss the wake-up between testing it
    // and going to sleep. The lock must be released before the join, because the loop needs it to
    // leave its wait.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // After the join the thread is no longer joinable, so the destructor may call this again after
  // an explicit stop.
  if (thread_.joinable()) thread_.join();
}

void MetricsSummary::loop(std::chrono::milliseconds interval) {
  const Context ctx = Context().withModule("运行统计");
  auto previous = metrics::global().samples();
  auto since = std::chrono::steady_clock::now();
  auto report = [&](std::chrono::nanoseconds period) {
    auto now = metrics::global().samples();
    if (std::string text = summarizeMetrics(previous, now); !text.empty()) {
      // Runs on the summary thread with `mu_` held, so the callback must not call `stop`: it would
      // block on its own lock.
      const std::string group = group_ ? group_() : std::string();
      logger::WithContext(group.empty() ? ctx : ctx.withGroup(group))
          .Infof("运行统计: 最近 {} {}", formatDuration(period), text);
    }
    previous = std::move(now);
  };
  std::unique_lock lock(mu_);
  // The wait returns false only when the interval has passed without a stop; a spurious wake-up
  // goes back to waiting. If the stop came before the first wait, the loop body is skipped and
  // only the final report runs.
  while (!cv_.wait_for(lock, interval, [this] { return stopping_; })) {
    report(interval);
    // Restarted after each report, so the last period covers only the time since then.
    since = std::chrono::steady_clock::now();
  }
  // The last, shorter period: what shutdown did shows too.
  report(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since));
}

}  // namespace udpdrv
