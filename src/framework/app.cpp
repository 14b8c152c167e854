/*
 * Builds the application, runs the driver until it is told to stop, and takes everything down in
 * order. newApp creates the object only after the settings have been checked and the queue opened;
 * the first step to fail becomes an InitFailure. The methods share one link, null until run stores
 * it: calls meant for the manager fetch it through link() and fail without it, while log messages
 * go straight to the queue. Shutdown goes from the driver to the link, the queue and then the
 * endpoints, so each part stops before what it may still be using.
 */
#include "framework/app.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "common/metrics.h"
#include "framework/settings.h"

namespace udpdrv {
namespace {

constexpr const char* kStartModule = "启动驱动";
constexpr const char* kStopModule = "停止驱动";

// What shutdown did with the messages the connector still held.
struct ShutdownMetrics {
  metrics::Counter& published;
  metrics::Counter& givenUp;

  // The static is initialised on the first call, which run makes after the drain, so neither
  // series is registered here before shutdown.
  static ShutdownMetrics& get() {
    auto& r = metrics::global();
    static ShutdownMetrics m{
        r.counter("udp_driver_shutdown_messages_total",
                  "Messages the connector still held at shutdown, by what became of them within "
                  "server.drainTimeout.",
                  {{"outcome", "published"}}),
        r.counter("udp_driver_shutdown_messages_total", "", {{"outcome", "given_up"}}),
    };
    return m;
  }
};

}  // namespace

Result<std::chrono::milliseconds> drainTimeoutSetting(const Settings& settings) {
  std::chrono::nanoseconds timeout = kDefaultDrainTimeout;
  if (auto r = settings.decodeKey("server.drainTimeout", timeout); !r) return fail(r.error());
  if (timeout.count() < 0) {
    return fail(errorf("配置解析错误: 'server.drainTimeout' must not be negative, got {}",
                       formatDuration(timeout)));
  }
  // Rounds up, so a setting of 200 microseconds becomes 1 ms; truncation would make it 0 and leave
  // the drain no time at all.
  return std::chrono::ceil<std::chrono::milliseconds>(timeout);
}

// reporter_ is built from mq_, not from the parameter, which has been moved from by then. Members
// are initialised in the order of their declaration, so mq_ must stay declared before reporter_.
Application::Application(Config& config, mq::Connection mq, ManagerLinkStarter startLink,
                         CachesSource caches)
    : config_(config),
      mq_(std::move(mq.mq)),
      startLink_(std::move(startLink)),
      clean_(std::move(mq.cleanup)),
      reporter_(config, mq_,
                caches ? std::move(caches)
                       : CachesSource([this]() -> std::shared_ptr<const DeviceCaches> {
                           // Asks for the link on each call because none exists yet during
                           // construction. Until run stores one, the source yields null.
                           auto l = link();
                           return l ? l->deviceCaches() : nullptr;
                         })) {}

// After a completed run this repeats its stops: link_ and the endpoints are still set, so their
// stop calls must bear being made twice. Only the queue's release is guarded, by cleanUp.
Application::~Application() {
  if (auto l = link()) l->Stop();
  cleanUp();
  stopEndpoints();
}

void Application::stopEndpoints() {
  if (pprof_) pprof_->stop();
  if (metrics_) metrics_->stop();
  if (summary_) summary_->stop();
}

// Hands out a shared copy taken under the lock, so a caller can use the link without holding
// linkMu_ and keeps it alive meanwhile.
std::shared_ptr<ManagerLink> Application::link() const {
  std::lock_guard lock(linkMu_);
  return link_;
}

void Application::cleanUp() {
  // Empties clean_ before calling it, so a second cleanUp, such as the destructor's after run,
  // does nothing.
  if (auto clean = std::exchange(clean_, nullptr)) clean();
}

int Application::run(Driver& driver) {
  // The starter receives this object and may call methods that take linkMu_, so it runs before the
  // lock is taken; holding the mutex here could deadlock. Calls made meanwhile still find no link.
  std::shared_ptr<ManagerLink> l = startLink_ ? startLink_(*this, driver, config_) : nullptr;
  {
    std::lock_guard lock(linkMu_);
    link_ = l;
  }

  const std::string signal = waiter_.wait();

  const auto log = [this] {
    return logger::WithContext(withGroup(Context().withModule(kStopModule), config_));
  };
  // One bound for the whole drain: the driver handles what it has read
  // (within the same time-out, which it has from the same setting), then
  // the connector sends what it holds until the deadline. Stop's context
  // stays empty, as the interface has it.
  const auto deadline = std::chrono::steady_clock::now() + drainTimeout_;
  // The driver stops first, while the link and the queue still work for what it has left to
  // handle. An error is only logged, since the remaining steps must run either way.
  if (auto r = driver.Stop(Context(), *this); !r) log().Warnf("驱动停止: {}", r.error());
  if (l) l->Stop();
  // The deadline was fixed before the driver was stopped, so this gets what is left: with 5 s in
  // all and 2 s spent on the stops above, 3 s remain.
  const mq::DrainResult drained = mq_->drain(deadline);
  ShutdownMetrics& m = ShutdownMetrics::get();
  m.published.inc(drained.sent);
  m.givenUp.inc(drained.held);
  if (drained.held > 0) {
    log().Warnf("关闭服务: 缓存的消息已发送 {} 条, {} 条未能在 {} 内发送", drained.sent,
                drained.held, formatDuration(drainTimeout_));
  } else if (drained.sent > 0) {
    log().Infof("关闭服务: 缓存的消息已发送 {} 条", drained.sent);
  }
  cleanUp();
  stopEndpoints();
  log().Debugf("关闭服务: 信号={}", signal);
  return 0;
}

void Application::Start(Driver& driver) {
  const int status = run(driver);
  std::fflush(stdout);
  std::fflush(stderr);
  // std::exit does not unwind the stack, so an application owned by a local variable is never
  // destroyed. Whatever must happen at shutdown has to be done in run.
  std::exit(status);
}

void Application::publishLog(std::string_view level, const std::string& tableId,
                             const std::string& deviceId, const json::Json& message) {
  auto body = encodeLogPayload(message, std::chrono::system_clock::now());
  // Log lines for the platform are best effort: nobody is told of a failure.
  if (!body) return;
  (void)mq_->Publish(Context(), logTopic(config_.Project, level, tableId, deviceId), *body);
}

Result<void> Application::WriteEvent(const Context& ctx, const Event& event) {
  auto l = link();
  if (!l) return fail(Error("驱动管理连接未启动"));
  return l->WriteEvent(ctx, event);
}

Result<void> Application::RunLog(const Context& ctx, const Log& log) {
  auto l = link();
  if (!l) return fail(Error("驱动管理连接未启动"));
  return l->RunLog(ctx, log);
}

Result<json::Json> Application::FindDevice(const Context& ctx, const std::string& tableId,
                                           const std::string& deviceId) {
  auto l = link();
  if (!l) return fail(Error("驱动管理连接未启动"));
  return l->FindDevice(ctx, tableId, deviceId);
}

Result<void> Application::UpdateTableData(const Context& ctx, const std::string& tableId,
                                          const std::string& recordId, const json::Json& data) {
  auto l = link();
  if (!l) return fail(Error("驱动管理连接未启动"));
  // Only success or the error is passed on; a value in the link's result is dropped.
  auto r = l->UpdateTableData(ctx, TableData{tableId, recordId, data});
  if (!r) return fail(r.error());
  return {};
}

std::expected<std::unique_ptr<Application>, InitFailure> newApp(const AppOptions& options,
                                                                Settings& settings,
                                                                Config& config) {
  // Before any thread exists, so that every thread inherits the mask.
  blockTerminationSignals();

  // Keeps the exit status LoadConfig chose, whereas each refusal below carries 2.
  if (auto r = LoadConfig(options.input, settings, config); !r) return std::unexpected(r.error());
  auto refuse = [](std::string text) { return std::unexpected(InitFailure{std::move(text), 2}); };
  if (config.Project.empty()) return refuse("项目id未配置或未传参");
  if (config.ServiceID.empty()) return refuse("服务id未配置或未传参");
  if (config.Driver.ID.empty() || config.Driver.Name.empty()) {
    return refuse("驱动id或name不能为空");
  }

  config.Log.Syslog.ProjectId = config.Project;
  // Must be set before InitLogger reads config.Log. The parts were checked above, so none is
  // empty: project "p1", service "s1" and driver "d1" give "p1-s1-d1".
  config.Log.Syslog.ServiceName =
      fmt::format("{}-{}-{}", config.Project, config.ServiceID, config.Driver.ID);
  logger::InitLogger(config.Log, options.logOutput);
  logger::WithContext(withGroup(Context().withModule(kStartModule), config))
      .Infof("启动配置={}", DescribeConfig(config));

  auto conn = mq::NewMQ(config.MQ);
  if (!conn) {
    std::string out = fmt::format("初始化消息队列错误: {}", conn.error());
    // The fixed text does not say what was wrong with the setting.
    if (std::string detail = mq::unknownTypeDetail(config.MQ.Type); !detail.empty()) {
      out += "\n" + detail;
    }
    return refuse(std::move(out));
  }

  auto metricsConfig = metricsSetting(settings);
  if (!metricsConfig)
    return refuse(fmt::format("读取 metrics 配置失败, {}", metricsConfig.error()));

  auto drainTimeout = drainTimeoutSetting(settings);
  if (!drainTimeout) return refuse(fmt::format("读取 server 配置失败, {}", drainTimeout.error()));

  auto app = std::make_unique<Application>(config, std::move(*conn), options.startLink);
  app->setDrainTimeout(*drainTimeout);
  if (config.Pprof.Enable) app->setPprof(PprofServer::start(config.Pprof));
  metrics::devicePoints().setLimit(static_cast<size_t>(metricsConfig->PerDevice));
  // The summary is created even when the endpoint is disabled. Its callback holds config by
  // reference and loads GroupID on each call, so it sees later changes, and config must outlive
  // the application.
  app->setMetrics(metricsConfig->Enable ? MetricsServer::start(*metricsConfig) : nullptr,
                  std::make_unique<MetricsSummary>(metricsConfig->SummaryInterval,
                                                   [&config] { return config.GroupID.load(); }));
  return app;
}

std::unique_ptr<App> NewApp(int argc, char** argv, ManagerLinkStarter startLink,
                            std::string commands) {
  AppOptions options;
  options.startLink = std::move(startLink);
  if (argc > 0 && argv[0] != nullptr) options.input.program = argv[0];
  for (int i = 1; i < argc; ++i) options.input.args.emplace_back(argv[i]);
  options.input.commands = std::move(commands);
  auto app = newApp(options, GlobalSettings(), GlobalConfig());
  // ExitWith must not return: the line below dereferences app, which holds no value after a
  // failure.
  if (!app) ExitWith(app.error());
  return std::move(*app);
}

}  // namespace udpdrv
