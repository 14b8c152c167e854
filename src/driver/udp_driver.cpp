#include "driver/udp_driver.h"

#include <string>
#include <string_view>

#include "common/logger.h"
#include "common/text.h"
#include "driver/config_model.h"
#include "driver/device_loader.h"
#include "driver/device_registry.h"
#include "driver/parse_pipeline.h"
#include "driver/schema.h"
#include "framework/config.h"
#include "script/parse_vm.h"
#include "script/vm_pool.h"

namespace udpdrv {
namespace {

constexpr std::chrono::seconds kQueryBudget{60};
constexpr const char* kScriptId = "数据处理脚本";
// The socket the previous server parked, for the duration of one start:
// the new server takes it over, or it is closed when the start fails, so
// that a failed start leaves nothing listening.
class ParkedHold {
 public:
  explicit ParkedHold(std::optional<ParkedSocket> parked) : parked_(std::move(parked)) {}
  ~ParkedHold() {
    if (parked_) discardParked(std::move(*parked_));
  }
  ParkedHold(const ParkedHold&) = delete;
  ParkedHold& operator=(const ParkedHold&) = delete;
  // The parked socket if it listens on `port` (0: any), else none; either
  // way this hold is empty afterwards.
  std::optional<ParkedSocket> takeFor(int port) {
    if (parked_ && port != 0 && parked_->socket.localPort() != port) {
      discardParked(std::move(*parked_));
    }
    return std::exchange(parked_, std::nullopt);
  }

 private:
  std::optional<ParkedSocket> parked_;
};

}  // namespace

std::chrono::milliseconds effectiveWriteTimeout(int64_t configured) {
  return std::chrono::milliseconds(configured < 1 ? 5000 : configured);
}

UdpDriver::UdpDriver(Options options) : options_(std::move(options)) {}

UdpDriver::~UdpDriver() {
  std::lock_guard lock(mu_);
  stopLocked();
}

void UdpDriver::stopLocked() {
  if (server_) {
    server_->stop();
    server_.reset();
  }
}

int UdpDriver::localPort() {
  std::lock_guard lock(mu_);
  return server_ ? server_->localPort() : 0;
}

Result<void> UdpDriver::Start(const Context& ctx, App& app, const Bytes& config) {
  std::lock_guard lock(mu_);
  auto log = logger::WithContext(ctx);
  const std::string configText(config.begin(), config.end());
  log.Infof("启动驱动: {}", configText);

  // A bad start leaves the driver stopped, not running the old
  // configuration. The old server's socket stays bound meanwhile, so that
  // what devices send during the start waits for the new server.
  ParkedHold parked(server_ ? server_->park() : std::nullopt);
  server_.reset();

  auto instance = model::decodeDriverInstance(configText);
  if (!instance) {
    log.Errorf("启动驱动: 解析驱动配置失败, config = {}, {}", configText, instance.error());
    return fail(wrapf(instance.error(), "解析驱动配置失败, {}", instance.error()));
  }
  if (instance->Models.empty()) log.Warnf("启动驱动: 该驱动未关联任何设备表");

  const model::InstanceSettings& settings = instance->Config.Settings;
  const std::string_view source = trimSpace(settings.ParseScript);
  if (source.empty()) {
    log.Errorf("启动驱动: 驱动实例数据处理脚本不能为空");
    return fail(Error("数据处理脚本不能为空"));
  }
  auto program = script::Program::compile(source, "parser");
  if (!program) {
    log.Errorf("启动驱动: 解析数据处理脚本失败, {},\r\n {}", source, program.error());
    return fail(wrapf(program.error(), "解析数据处理脚本失败, {}", program.error()));
  }

  const Context queryCtx = ctx.withTimeout(kQueryBudget);
  auto deviceMgr =
      loadDevices(queryCtx, std::move(instance->Models), options_.client.get(), app.GetProjectId());

  if (options_.managedCtx) options_.managedCtx->Intersection({});

  auto gate = std::make_shared<script::RunGate>();
  const ScriptLimits& limits = options_.scriptLimits;
  script::ScriptVM::Shared shared{.scriptId = kScriptId,
                                  .writeTimeout = effectiveWriteTimeout(settings.WriteTimeout),
                                  .managedCtx = options_.managedCtx,
                                  .deviceMgr = deviceMgr,
                                  .gate = gate,
                                  .topLevelTimeout = options_.handlerTimeout,
                                  .memoryLimit = limits.memoryLimit,
                                  .replyLimit = limits.replyLimit,
                                  .moduleRoot = limits.moduleRoot};
  auto pool = std::make_unique<script::VmPool>([shared, program = std::move(*program)] {
    // The script logger takes the group configured when the VM is built.
    return script::ScriptVM::NewScriptVM(shared, program, GlobalConfig().GroupID.load());
  });
  auto pipeline = std::make_shared<ParsePipeline>(
      deviceMgr, std::move(pool),
      ParsePipeline::Options{.allowMultiTables = settings.AllowMultiTables,
                             .handlerTimeout = options_.handlerTimeout,
                             .logLimiter = logLimiter_},
      std::move(gate));
  auto server = std::make_unique<Server>(app, pipeline,
                                         Server::Options{.port = options_.port,
                                                         .groupId = GlobalConfig().GroupID.load(),
                                                         .readBuffer = options_.readBuffer,
                                                         .logLimiter = logLimiter_});
  // The server's own lines ("服务已启动, ...") carry neither the module nor
  // the group of the start request: a context of the same deadline only.
  const Context serverCtx =
      queryCtx.deadline() ? Context().withDeadline(*queryCtx.deadline()) : Context();
  if (auto started = server->start(serverCtx, parked.takeFor(options_.port)); !started) {
    log.Errorf("启动驱动: 启动 UDP 服务失败, {}", started.error());
    return fail(wrapf(started.error(), "启动 UDP 服务失败, {}", started.error()));
  }
  server_ = std::move(server);
  return {};
}

Result<void> UdpDriver::Stop(const Context& ctx, App&) {
  std::lock_guard lock(mu_);
  if (server_) {
    server_->drain(ctx.deadline().value_or(Context::Clock::now() + options_.drainTimeout));
    server_.reset();
  }
  return {};
}

Result<std::string> UdpDriver::Schema(const Context&, App&) { return schemaDocument(); }

AnyResult UdpDriver::Run(const Context&, App&, const Command&) {
  return fail(Error("不支持发送指令功能"));
}

AnyResult UdpDriver::BatchRun(const Context&, App&, const BatchCommand&) {
  return fail(Error("不支持批量写入指令"));
}

AnyResult UdpDriver::WriteTag(const Context&, App&, const Command&) {
  return fail(Error("不支持数据点写入"));
}

AnyResult UdpDriver::Debug(const Context&, App&, const Bytes&) {
  return fail(Error("不支持 debug"));
}

AnyResult UdpDriver::HttpProxy(const Context&, App&, const std::string&,
                               const std::map<std::string, std::vector<std::string>>&,
                               const Bytes&) {
  return fail(Error("不支持 Http Proxy 功能"));
}

}  // namespace udpdrv
