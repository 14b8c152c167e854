#include "driver/parse_pipeline.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/format.h"
#include "common/logger.h"
#include "common/metrics.h"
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

// Where the parse step stopped short, by reason; registered with the first
// pipeline so that every series shows from the start.
struct ParseMetrics {
  metrics::Counter& vmUnavailable;
  metrics::Counter& threw;
  metrics::Counter& timedOut;
  metrics::Counter& interrupted;
  metrics::Counter& noValidResult;
  metrics::Counter& allRejected;
  metrics::Counter& blankId;
  metrics::Counter& noValues;
  metrics::Counter& unknownId;
  metrics::Counter& multipleDevices;
  metrics::Counter& noDataPoints;
  metrics::Counter& noMatchingValue;
  metrics::Counter& points;
  metrics::Histogram& handlerSeconds;

  static ParseMetrics& get() {
    auto& r = metrics::global();
    auto failure = [&](const char* kind) -> metrics::Counter& {
      return r.counter("udp_driver_script_failures_total",
                       "Datagrams whose parse script failed, by kind.", {{"kind", kind}});
    };
    auto skipped = [&](const char* reason) -> metrics::Counter& {
      return r.counter("udp_driver_results_skipped_total",
                       "Results of the parse script that gave no point, by reason.",
                       {{"reason", reason}});
    };
    static ParseMetrics m{
        failure("vm_unavailable"),
        failure("threw"),
        failure("timeout"),
        failure("interrupted"),
        failure("no_valid_result"),
        failure("all_results_rejected"),
        skipped("blank_id"),
        skipped("no_values"),
        skipped("unknown_id"),
        skipped("multiple_devices"),
        skipped("no_data_points"),
        skipped("no_matching_value"),
        r.counter("udp_driver_points_parsed_total",
                  "Points the parse step built (one per device and result)."),
        r.histogram("udp_driver_handler_duration_seconds", "Run time of the script's handler.",
                    {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                     0.5, 1, 2.5, 5, 10}),
    };
    return m;
  }
};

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
    : deviceMgr_(std::move(deviceMgr)), pool_(std::move(pool)), options_(options) {
  ParseMetrics::get();
}

Result<void> ParsePipeline::parse(DatagramSender& socket, const UdpAddress& from,
                                  std::span<const uint8_t> bytes, PointBuffer& points) {
  points.clear();
  // Most datagrams log nothing: the logger is made for the first line.
  std::optional<logger::Logger> made;
  auto log = [&]() -> const logger::Logger& {
    if (!made) {
      made = logger::WithContext(
          Context().withModule("数据处理").withGroup(GlobalConfig().GroupID.load()));
    }
    return *made;
  };
  const bool debug = logger::IsLevelEnabled(kDebug);
  // Only log lines need the sender's text.
  std::optional<std::string> senderText;
  auto sender = [&]() -> const std::string& {
    if (!senderText) senderText = from.toString();
    return *senderText;
  };
  if (debug) log().Debugf("解析数据: 客户端={}. {}", sender(), formatBytes(bytes));

  // Every script value below is declared after the lease, so it is freed
  // before the VM goes back to the pool (which may drop the runtime).
  ParseMetrics& m = ParseMetrics::get();
  auto lease = pool_->borrow();
  if (!lease) {
    m.vmUnavailable.inc();
    return fail(lease.error());
  }
  script::ScriptVM& vm = **lease;
  script::Runtime& rt = vm.runtime();
  vm.setListener(&socket);

  auto target = vm.newTarget(from);
  if (!target) {
    m.vmUnavailable.inc();
    return fail(target.error());
  }
  auto buffer = vm.BytesToBuffer(bytes);
  if (!buffer) {
    m.vmUnavailable.inc();
    return fail(buffer.error());
  }
  std::array<script::ScriptVM::Arg, 2> args{std::move(*target), std::move(*buffer)};
  {
    std::lock_guard lock(runningMu_);
    if (stopped_) return fail(Error("服务已停止"));
    running_ = &rt;
  }
  const auto started = std::chrono::steady_clock::now();
  auto value = vm.Call(args, options_.handlerTimeout);
  const auto took = std::chrono::steady_clock::now() - started;
  {
    std::lock_guard lock(runningMu_);
    running_ = nullptr;
  }
  m.handlerSeconds.observe(std::chrono::duration<double>(took).count());
  if (!value) {
    if (!value.error().interrupted()) {
      m.threw.inc();
    } else if (options_.handlerTimeout.count() > 0 && took >= options_.handlerTimeout) {
      m.timedOut.inc();
    } else {
      m.interrupted.inc();  // a helper that failed beyond the script's reach
    }
    log().Warnf("解析数据: 客户端={}. 执行数据处理脚本失败, {}, {}", sender(), formatBytes(bytes),
                value.error());
    return fail(value.error());
  }
  if (script::isNothing(value->get())) {
    m.noValidResult.inc();
    log().Warnf("解析数据: 客户端={}. 数据处理脚本未返回有效对象, {}, {}", sender(),
                formatBytes(bytes), script::formatScriptValue(rt, value->get()));
    return fail(Error("数据处理脚本未返回有效数据"));
  }

  std::vector<ParseResult>& results = results_;
  if (auto read = readParseResults(rt, value->get(), results); !read) {
    m.noValidResult.inc();
    log().Warnf("解析数据: 客户端={}. 数据处理脚本未返回有效对象, {}, {}", sender(),
                script::formatScriptValue(rt, value->get()), read.error());
    return fail(wrapf(read.error(), "数据处理脚本未返回有效对象, {}", read.error()));
  }
  if (results.empty()) {
    if (debug) {
      log().Debugf("解析数据: 客户端={}. 数据处理脚本返回结果为空, {}, {}", sender(),
                   formatBytes(bytes), script::formatScriptValue(rt, value->get()));
    }
    return {};
  }

  for (const ParseResult& r : results) {
    const std::string_view id = trimSpace(r.ID);
    if (id.empty()) {
      m.blankId.inc();
      log().Warnf("解析数据: 客户端={}. 解析脚本处理结果, id 字段为空, {}", sender(),
                  formatParseResult(r));
      continue;
    }
    if (r.Values.empty()) {
      m.noValues.inc();
      log().Warnf("解析数据: 设备={},客户端={}. 解析脚本处理结果, values 为空", id, sender());
      continue;
    }

    const std::string_view table = trimSpace(r.Table);
    const DeviceMgr::DeviceList* found = &candidates_;
    if (!table.empty()) {
      found = deviceMgr_->GetDeviceWithTable(table, id);
      if (found == nullptr || found->empty()) {
        m.unknownId.inc();
        log().Warnf("解析数据: 设备表={},设备={},客户端={}. 未在设备表中找到自定义标识关联的设备",
                    table, id, sender());
        continue;
      }
    } else if (!deviceMgr_->GetDeviceInto(id, candidates_)) {
      m.unknownId.inc();
      log().Warnf("解析数据: 设备={},客户端={}. 根据自定义标识 '{}' 未找到设备", id, sender(), id);
      continue;
    }
    const DeviceMgr::DeviceList& candidates = *found;
    if (candidates.size() > 1 && !options_.allowMultiTables) {
      m.multipleDevices.inc();
      log().Warnf(
          "解析数据: 设备={},客户端={}. 解析脚本处理结果, 根据自定义标识 '{}' 找到多个设备, {}", id,
          sender(), id, formatDevices(candidates));
      continue;
    }

    for (const model::Device* device : candidates) {
      const std::vector<Tag>& tags = device->Config.Tags;
      if (tags.empty()) {
        m.noDataPoints.inc();
        log().Warnf("解析数据: 设备表={},设备={},客户端={}. 设备表和设备都未添加数据点", table,
                    device->Id, sender());
        continue;
      }
      if (logger::IsLevelEnabled(kDebug)) {
        logger::Debugf(
            "解析数据: 设备表={},设备={},客户端={}. 解析数据, 数据点列表 {}, 脚本返回值 {}", table,
            device->Id, sender(), formatTags(tags), formatParseResult(r));
      }
      // Fields are assigned into the slot's list, which keeps its memory.
      Point& p = points.add();
      std::vector<Field>& fields = p.Fields ? *p.Fields : p.Fields.emplace();
      size_t count = 0;
      for (const Tag& tag : tags) {
        const FieldValue* value = r.find(tag.ID);
        if (value == nullptr) {
          log().Warnf(
              "解析数据: 设备表={},设备={},客户端={}. 未在脚本返回值中找数据点 '{}' 的值, {}",
              table, device->Id, sender(), tag.ID, formatParseResult(r));
          continue;
        }
        Field& f = count < fields.size() ? fields[count] : fields.emplace_back();
        ++count;
        f.Tag = tag;
        f.Value = *value;
      }
      fields.resize(count);
      if (fields.empty()) {
        points.dropLast();
        m.noMatchingValue.inc();
        logger::Warnf("解析数据: 设备表={},设备={},客户端={}. 未从 values 字段中解析出有效数据, {}",
                      table, device->Id, sender(), formatParseResult(r));
        continue;
      }
      if (debug) {
        log().Debugf("解析数据: 设备表={},设备={},客户端={}. 处理后的最终有效值, {}", table,
                     device->Id, sender(), formatFields(fields));
      }
      p.Table = device->ModelId;
      p.ID = device->Id;
      p.CID.clear();
      p.UnixTime = r.Time;
      if (p.FieldTypes) {
        p.FieldTypes->clear();
      } else {
        p.FieldTypes.emplace();
      }
    }
  }
  if (points.empty()) {
    m.allRejected.inc();
    return fail(Error("数据处理脚本的返回结果全部解析失败"));
  }
  m.points.inc(points.size());
  return {};
}

void ParsePipeline::stop() {
  std::lock_guard lock(runningMu_);
  stopped_ = true;
  // Interrupted under the lock: the runtime cannot have gone back to the
  // pool (and be used elsewhere) in between.
  if (running_ != nullptr) running_->interrupt(Error("服务已停止, 数据处理脚本被中断"));
}

}  // namespace udpdrv
