#include "driver/parse_pipeline.h"

#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/format.h"
#include "common/logger.h"
#include "common/text.h"
#include "framework/config.h"
#include "framework/settings.h"
#include "script/json_value.h"

namespace udpdrv {
namespace {

constexpr int kDebug = 5;

std::string formatDevices(const DeviceMgr::DeviceList& devices) {
  std::string out = "[";
  for (size_t i = 0; i < devices.size(); ++i) {
    if (i > 0) out += ' ';
    out += fmt::format("{{Id:{} ModelId:{}}}", devices[i]->Id, devices[i]->ModelId);
  }
  return out + "]";
}

std::string formatFields(const std::vector<Field>& fields) {
  std::string out = "[";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ' ';
    out += fmt::format("{{{} {}}}", fields[i].Tag.ID, formatFieldValue(fields[i].Value));
  }
  return out + "]";
}

std::string formatTags(const std::vector<Tag>& tags) {
  auto text = json::encode(tags);
  return text ? *text : "[]";
}

}  // namespace

Result<std::chrono::milliseconds> handlerTimeoutSetting(const Settings& settings) {
  std::chrono::nanoseconds limit = std::chrono::seconds(10);
  if (auto r = settings.decodeKey("script.handlerTimeout", limit); !r) return fail(r.error());
  if (limit.count() < 0) {
    return fail(errorf("配置解析错误: 'script.handlerTimeout' must not be negative, got {}",
                       formatDuration(limit)));
  }
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit);
  return ms;
}

ParsePipeline::ParsePipeline(std::shared_ptr<const DeviceMgr> deviceMgr,
                             std::unique_ptr<script::VmPool> pool, Options options)
    : deviceMgr_(std::move(deviceMgr)), pool_(std::move(pool)), options_(options) {}

Result<std::vector<Point>> ParsePipeline::parse(DatagramSender& socket, const UdpAddress& from,
                                                std::span<const uint8_t> bytes) {
  auto log = logger::WithContext(
      Context().withModule("数据处理").withGroup(GlobalConfig().GroupID.load()));
  const bool debug = log.IsLevelEnabled(kDebug);
  const std::string sender = from.toString();
  if (debug) log.Debugf("解析数据: 客户端={}. {}", sender, formatBytes(bytes));

  // Every script value below is declared after the lease, so it is freed
  // before the VM goes back to the pool (which may drop the runtime).
  auto lease = pool_->borrow();
  if (!lease) return fail(lease.error());
  script::ScriptVM& vm = **lease;
  script::Runtime& rt = vm.runtime();
  vm.setListener(&socket);

  auto target = vm.newTarget(from);
  if (!target) return fail(target.error());
  auto buffer = vm.BytesToBuffer(bytes);
  if (!buffer) return fail(buffer.error());
  std::array<script::ScriptVM::Arg, 2> args{std::move(*target), std::move(*buffer)};
  auto value = vm.Call(args, options_.handlerTimeout);
  if (!value) {
    log.Warnf("解析数据: 客户端={}. 执行数据处理脚本失败, {}, {}", sender, formatBytes(bytes),
              value.error());
    return fail(value.error());
  }
  if (script::isNothing(value->get())) {
    log.Warnf("解析数据: 客户端={}. 数据处理脚本未返回有效对象, {}, {}", sender, formatBytes(bytes),
              script::formatScriptValue(rt, value->get()));
    return fail(Error("数据处理脚本未返回有效数据"));
  }

  auto tree = script::toJson(rt, value->get());
  auto results = tree ? decodeParseResults(*tree) : fail(tree.error());
  if (!results) {
    log.Warnf("解析数据: 客户端={}. 数据处理脚本未返回有效对象, {}, {}", sender,
              script::formatScriptValue(rt, value->get()), results.error());
    return fail(wrapf(results.error(), "数据处理脚本未返回有效对象, {}", results.error()));
  }
  if (results->empty()) {
    if (debug) {
      log.Debugf("解析数据: 客户端={}. 数据处理脚本返回结果为空, {}, {}", sender,
                 formatBytes(bytes), script::formatScriptValue(rt, value->get()));
    }
    return std::vector<Point>{};
  }

  std::vector<Point> points;
  points.reserve(results->size());
  for (const ParseResult& r : *results) {
    const std::string_view id = trimSpace(r.ID);
    if (id.empty()) {
      log.Warnf("解析数据: 客户端={}. 解析脚本处理结果, id 字段为空, {}", sender,
                formatParseResult(r));
      continue;
    }
    if (!r.Values || r.Values->empty()) {
      log.Warnf("解析数据: 设备={},客户端={}. 解析脚本处理结果, values 为空", id, sender);
      continue;
    }

    const std::string_view table = trimSpace(r.Table);
    DeviceMgr::DeviceList candidates;
    if (!table.empty()) {
      const DeviceMgr::DeviceList* found = deviceMgr_->GetDeviceWithTable(table, id);
      if (found == nullptr || found->empty()) {
        log.Warnf("解析数据: 设备表={},设备={},客户端={}. 未在设备表中找到自定义标识关联的设备",
                  table, id, sender);
        continue;
      }
      candidates = *found;
    } else {
      auto found = deviceMgr_->GetDevice(id);
      if (!found) {
        log.Warnf("解析数据: 设备={},客户端={}. 根据自定义标识 '{}' 未找到设备", id, sender, id);
        continue;
      }
      candidates = std::move(*found);
    }
    if (candidates.size() > 1 && !options_.allowMultiTables) {
      log.Warnf(
          "解析数据: 设备={},客户端={}. 解析脚本处理结果, 根据自定义标识 '{}' 找到多个设备, {}", id,
          sender, id, formatDevices(candidates));
      continue;
    }

    for (const model::Device* device : candidates) {
      const std::vector<Tag>& tags = device->Config.Tags;
      if (tags.empty()) {
        log.Warnf("解析数据: 设备表={},设备={},客户端={}. 设备表和设备都未添加数据点", table,
                  device->Id, sender);
        continue;
      }
      if (logger::IsLevelEnabled(kDebug)) {
        logger::Debugf(
            "解析数据: 设备表={},设备={},客户端={}. 解析数据, 数据点列表 {}, 脚本返回值 {}", table,
            device->Id, sender, formatTags(tags), formatParseResult(r));
      }
      std::vector<Field> fields;
      fields.reserve(tags.size());
      for (const Tag& tag : tags) {
        auto it = r.Values->find(tag.ID);
        if (it == r.Values->end()) {
          log.Warnf("解析数据: 设备表={},设备={},客户端={}. 未在脚本返回值中找数据点 '{}' 的值, {}",
                    table, device->Id, sender, tag.ID, formatParseResult(r));
          continue;
        }
        Field& f = fields.emplace_back();
        f.Tag = tag;
        decodeFieldValue(it->second, f.Value);
      }
      if (fields.empty()) {
        logger::Warnf("解析数据: 设备表={},设备={},客户端={}. 未从 values 字段中解析出有效数据, {}",
                      table, device->Id, sender, formatParseResult(r));
        continue;
      }
      if (debug) {
        log.Debugf("解析数据: 设备表={},设备={},客户端={}. 处理后的最终有效值, {}", table,
                   device->Id, sender, formatFields(fields));
      }
      Point& p = points.emplace_back();
      p.Table = device->ModelId;
      p.ID = device->Id;
      p.Fields = std::move(fields);
      p.UnixTime = r.Time;
      p.FieldTypes.emplace();
    }
  }
  if (points.empty()) return fail(Error("数据处理脚本的返回结果全部解析失败"));
  return points;
}

}  // namespace udpdrv
