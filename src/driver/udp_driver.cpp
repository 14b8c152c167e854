#include "driver/udp_driver.h"

#include <string>
#include <string_view>

#include "common/logger.h"
#include "common/text.h"
#include "driver/config_model.h"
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

// The query document of a table: {"project": {field: 1, ...}} from the
// comma-separated `fields` setting (an empty setting gives the one key "").
json::Json projection(std::string_view fields) {
  json::Json project = json::Json::object();
  size_t start = 0;
  for (;;) {
    size_t comma = fields.find(',', start);
    std::string_view piece = fields.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    project[std::string(trimSpace(piece))] = 1;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return json::Json{{"project", std::move(project)}};
}

// The name a record's value type goes by in the start log.
std::string_view typeName(const json::Json& v) {
  switch (v.type()) {
    case json::Json::value_t::boolean:
      return "bool";
    case json::Json::value_t::object:
      return "map[string]interface {}";
    case json::Json::value_t::array:
      return "[]interface {}";
    case json::Json::value_t::null:
      return "<nil>";
    default:
      return "float64";
  }
}

std::string text(const json::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  return v.dump();
}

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

  // A bad start leaves the driver stopped, not running the old configuration.
  stopLocked();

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

  auto deviceMgr = std::make_shared<DeviceMgr>(32);
  const Context queryCtx = ctx.withTimeout(kQueryBudget);
  for (model::Model& configured : instance->Models) {
    const model::Model& table = deviceMgr->AddDevices(model::mergeConfig(std::move(configured)));
    if (table.Devices.empty()) {
      log.Infof("启动驱动: 设备表={}. 设备表内没有添加任何设备", table.Id);
      continue;
    }
    if (!options_.client) continue;
    auto records = options_.client->QueryTableDataByTableId(
        queryCtx, app.GetProjectId(), table.Id, projection(table.Config.Settings.Fields));
    if (!records) {
      log.Errorf("启动驱动: 设备表={}. 查询设备表中所有设备的信息失败, {}", table.Id,
                 records.error());
      continue;
    }
    if (records->empty()) continue;
    std::map<std::string, DeviceRecord> byId;
    for (const json::Json& record : *records) {
      auto found = record.is_object() ? record.find("id") : record.end();
      if (found == record.end()) {
        log.Errorf("启动驱动: 设备表={}. 未在设备信息中找到 'id' 字段的值, {}", table.Id,
                   record.dump());
        continue;
      }
      const json::Json& id = *found;
      if (!id.is_string()) {
        log.Errorf("启动驱动: 设备表={}. 设备编号的值 '{}' 不是个字符串, {}", table.Id, text(id),
                   typeName(id));
        continue;
      }
      DeviceRecord& fields = byId[id.get<std::string>()];
      fields.clear();  // a later record with the same id replaces the earlier one
      for (const auto& [key, value] : record.items()) fields.emplace(key, value);
    }
    if (auto added = deviceMgr->AddDeviceInfos(table.Id, std::move(byId)); !added) {
      log.Errorf("启动驱动: 设备表={}. 将设备信息添加到设备管理器失败, {}", table.Id,
                 added.error());
    }
  }

  if (options_.managedCtx) options_.managedCtx->Intersection({});

  script::ScriptVM::Shared shared{.scriptId = kScriptId,
                                  .writeTimeout = effectiveWriteTimeout(settings.WriteTimeout),
                                  .managedCtx = options_.managedCtx,
                                  .deviceMgr = deviceMgr};
  auto pool = std::make_unique<script::VmPool>([shared, program = std::move(*program)] {
    // The script logger takes the group configured when the VM is built.
    return script::ScriptVM::NewScriptVM(shared, program, GlobalConfig().GroupID.load());
  });
  auto pipeline = std::make_shared<ParsePipeline>(
      deviceMgr, std::move(pool),
      ParsePipeline::Options{.allowMultiTables = settings.AllowMultiTables,
                             .handlerTimeout = options_.handlerTimeout});
  auto server = std::make_unique<Server>(
      app, pipeline,
      Server::Options{.port = options_.port, .groupId = GlobalConfig().GroupID.load()});
  if (auto started = server->start(queryCtx); !started) {
    log.Errorf("启动驱动: 启动 UDP 服务失败, {}", started.error());
    return fail(wrapf(started.error(), "启动 UDP 服务失败, {}", started.error()));
  }
  server_ = std::move(server);
  return {};
}

Result<void> UdpDriver::Stop(const Context&, App&) {
  std::lock_guard lock(mu_);
  stopLocked();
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
