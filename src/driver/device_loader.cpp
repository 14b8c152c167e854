#include "driver/device_loader.h"

#include <map>
#include <string_view>

#include "common/logger.h"
#include "common/text.h"
#include "script/json_value.h"
#include "script/value.h"

namespace udpdrv {
namespace {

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

// Ids of skipped records named in the start's log line, at most.
constexpr size_t kSkippedIdsShown = 5;

std::string text(const json::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  return v.dump();
}

}  // namespace

std::shared_ptr<DeviceMgr> loadDevices(const Context& ctx, std::vector<model::Model> models,
                                       TableDataSource* records, const std::string& projectId) {
  auto log = logger::WithContext(ctx);
  auto deviceMgr = std::make_shared<DeviceMgr>(32);
  for (model::Model& configured : models) {
    const model::Model& table = deviceMgr->AddDevices(model::mergeConfig(std::move(configured)));
    if (table.Devices.empty()) {
      log.Infof("启动驱动: 设备表={}. 设备表内没有添加任何设备", table.Id);
      continue;
    }
    if (records == nullptr) continue;
    auto found = records->QueryTableDataByTableId(ctx, projectId, table.Id,
                                                  projection(table.Config.Settings.Fields));
    if (!found) {
      log.Errorf("启动驱动: 设备表={}. 查询设备表中所有设备的信息失败, {}", table.Id,
                 found.error());
      continue;
    }
    if (found->empty()) continue;
    std::map<std::string, DeviceRecord> byId;
    for (const json::Json& record : *found) {
      auto member = record.is_object() ? record.find("id") : record.end();
      if (member == record.end()) {
        log.Errorf("启动驱动: 设备表={}. 未在设备信息中找到 'id' 字段的值, {}", table.Id,
                   script::formatDefault(script::fromJson(record)));
        continue;
      }
      const json::Json& id = *member;
      if (!id.is_string()) {
        log.Errorf("启动驱动: 设备表={}. 设备编号的值 '{}' 不是个字符串, {}", table.Id, text(id),
                   typeName(id));
        continue;
      }
      DeviceRecord& fields = byId[id.get<std::string>()];
      fields.clear();  // a later record with the same id replaces the earlier one
      for (const auto& [key, value] : record.items()) fields.emplace(key, value);
    }
    std::vector<std::string> skipped = deviceMgr->AddDeviceInfos(table.Id, std::move(byId));
    if (!skipped.empty()) {
      // Usually devices bound to other driver instances: one line per table,
      // however many there are.
      std::string first;
      for (size_t i = 0; i < skipped.size() && i < kSkippedIdsShown; ++i) {
        if (i > 0) first += ", ";
        first += skipped[i];
      }
      if (skipped.size() > kSkippedIdsShown) first += ", ...";
      log.Errorf(
          "启动驱动: 设备表={}. 将设备信息添加到设备管理器失败, 未在设备表 '{}' 中找到设备 "
          "'{}' 的自定义标识; 共跳过 {} 条未配置设备的记录 ({})",
          table.Id, table.Id, skipped.front(), skipped.size(), first);
    }
  }
  return deviceMgr;
}

}  // namespace udpdrv
