#include "driver/parse_pipeline.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/format.h"
#include "common/log_limiter.h"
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
  metrics::Counter& memory;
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
        failure("memory"),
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

// An interruption is the time limit's doing only when the call lasted the
// whole limit; anything shorter was cut off from outside the script.
void countScriptFailure(ParseMetrics& m, const script::ScriptError& error,
                        std::chrono::steady_clock::duration took, std::chrono::milliseconds limit) {
  if (!error.interrupted()) {
    m.threw.inc();
  } else if (error.memoryLimit()) {
    m.memory.inc();
  } else if (limit.count() > 0 && took >= limit) {
    m.timedOut.inc();
  } else {
    m.interrupted.inc();  // a helper that failed beyond the script's reach
  }
}

// A slot still holds an earlier point: every member besides the fields is
// assigned here.
void stampPoint(Point& p, const model::Device& device, int64_t time) {
  p.Table = device.ModelId;
  p.ID = device.Id;
  p.CID.clear();
  p.UnixTime = time;
  if (p.FieldTypes) {
    p.FieldTypes->clear();
  } else {
    p.FieldTypes.emplace();
  }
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
                             std::unique_ptr<script::VmPool> pool, Options options,
                             std::shared_ptr<script::RunGate> gate)
    : deviceMgr_(std::move(deviceMgr)),
      pool_(std::move(pool)),
      options_(options),
      gate_(std::move(gate)) {
  ParseMetrics::get();
}

// Most datagrams log nothing: the logger and the sender's text are made for
// the first line that needs them.
class ParsePipeline::Datagram {
 public:
  Datagram(const UdpAddress& from, std::span<const uint8_t> bytes, LogLimiter* limiter)
      : from(from),
        bytes(bytes),
        debug(logger::IsLevelEnabled(kDebug)),
        metrics(ParseMetrics::get()),
        limiter_(limiter) {}

  // The logger for a warning of `site` (the outcome's metric label) about
  // this datagram, or null when the limiter holds the line back. The first
  // line let through after some were held back says how many.
  const logger::Logger* warn(std::string_view site) {
    if (limiter_ != nullptr) {
      auto verdict = limiter_->admit(site, from.ip());
      if (!verdict.write) return nullptr;
      if (verdict.heldBack > 0) {
        log().Warnf("解析数据: 客户端={}. 此前 {} 条同类警告 ({}) 因过于频繁未写出", sender(),
                    verdict.heldBack, site);
      }
    }
    return &log();
  }

  const logger::Logger& log() {
    if (!log_) {
      log_ = logger::WithContext(
          Context().withModule("数据处理").withGroup(GlobalConfig().GroupID.load()));
    }
    return *log_;
  }
  const std::string& sender() {
    if (!sender_) sender_ = from.toString();
    return *sender_;
  }

  const UdpAddress& from;
  const std::span<const uint8_t> bytes;
  const bool debug;  // the level as the datagram arrived
  ParseMetrics& metrics;
  // The handler ran its VM out of memory: the VM is not to serve again.
  bool vmSpent = false;

 private:
  LogLimiter* const limiter_;
  std::optional<logger::Logger> log_;
  std::optional<std::string> sender_;
};

Result<void> ParsePipeline::parse(DatagramSender& socket, const UdpAddress& from,
                                  std::span<const uint8_t> bytes, PointBuffer& points) {
  points.clear();
  Datagram d(from, bytes, options_.logLimiter.get());
  if (d.debug) d.log().Debugf("解析数据: 客户端={}. {}", d.sender(), formatBytes(bytes));

  // Every script value below is declared after the lease, so it is freed
  // before the VM goes back to the pool (which may drop the runtime).
  auto lease = borrowVm(d);
  if (!lease) return fail(std::move(lease.error()));
  script::ScriptVM& vm = **lease;
  auto args = handlerArgs(d, vm, socket);
  if (!args) return fail(std::move(args.error()));
  auto value = runHandler(d, vm, *args);
  if (!value) {
    // A runtime that ran out of memory may hold what the script had built
    // half-way: the next datagram gets a fresh one.
    if (d.vmSpent) lease->discard();
    return fail(std::move(value.error()));
  }

  if (auto decoded = decodeResults(d, vm.runtime(), value->get()); !decoded) return decoded;
  if (results_.empty()) {
    traceEmptyResults(d, vm.runtime(), value->get());
    return {};
  }
  for (const ParseResult& r : results_) addPoints(d, r, points);
  return reportOutcome(d, points);
}

Result<script::VmPool::Lease> ParsePipeline::borrowVm(Datagram& d) {
  auto lease = pool_->borrow();
  if (!lease) d.metrics.vmUnavailable.inc();
  return lease;
}

// The target answers the sender through `socket`; the bytes arrive as a
// Buffer. A VM that cannot make them counts as one not to be had.
Result<ParsePipeline::HandlerArgs> ParsePipeline::handlerArgs(Datagram& d, script::ScriptVM& vm,
                                                              DatagramSender& socket) {
  vm.setListener(&socket);
  auto target = vm.newTarget(d.from);
  if (!target) {
    d.metrics.vmUnavailable.inc();
    return fail(std::move(target.error()));
  }
  auto buffer = vm.BytesToBuffer(d.bytes);
  if (!buffer) {
    d.metrics.vmUnavailable.inc();
    return fail(std::move(buffer.error()));
  }
  return HandlerArgs{std::move(*target), std::move(*buffer)};
}

// Runs the handler where stop() can interrupt it, under the time limit.
Result<script::JsValue> ParsePipeline::runHandler(Datagram& d, script::ScriptVM& vm,
                                                  const HandlerArgs& args) {
  if (!gate_->enter(vm.runtime(), options_.handlerTimeout, &d.from)) {
    return fail(Error("服务已停止"));
  }
  const auto started = std::chrono::steady_clock::now();
  auto value = vm.Call(args, options_.handlerTimeout);
  const auto took = std::chrono::steady_clock::now() - started;
  gate_->leave();
  d.metrics.handlerSeconds.observe(std::chrono::duration<double>(took).count());
  if (!value) {
    d.vmSpent = value.error().memoryLimit();
    countScriptFailure(d.metrics, value.error(), took, options_.handlerTimeout);
    if (auto* w = d.warn("threw"))
      w->Warnf("解析数据: 客户端={}. 执行数据处理脚本失败, {}, {}", d.sender(),
               formatBytes(d.bytes), value.error());
    return fail(std::move(value.error()));
  }
  return std::move(*value);
}

// Reads the handler's return value into results_, reusing their memory.
Result<void> ParsePipeline::decodeResults(Datagram& d, script::Runtime& rt, JSValueConst value) {
  if (script::isNothing(value)) {
    d.metrics.noValidResult.inc();
    if (auto* w = d.warn("no_valid_result"))
      w->Warnf("解析数据: 客户端={}. 数据处理脚本未返回有效对象, {}, {}", d.sender(),
               formatBytes(d.bytes), script::formatScriptValue(rt, value));
    return fail(Error("数据处理脚本未返回有效数据"));
  }
  if (auto read = readParseResults(rt, value, results_); !read) {
    d.metrics.noValidResult.inc();
    if (auto* w = d.warn("no_valid_result"))
      w->Warnf("解析数据: 客户端={}. 数据处理脚本未返回有效对象, {}, {}", d.sender(),
               script::formatScriptValue(rt, value), read.error());
    return fail(wrapf(read.error(), "数据处理脚本未返回有效对象, {}", read.error()));
  }
  return {};
}

// An empty list is a valid answer (nothing to report), so it is no warning.
void ParsePipeline::traceEmptyResults(Datagram& d, script::Runtime& rt, JSValueConst value) {
  if (d.debug) {
    d.log().Debugf("解析数据: 客户端={}. 数据处理脚本返回结果为空, {}, {}", d.sender(),
                   formatBytes(d.bytes), script::formatScriptValue(rt, value));
  }
}

// One point per device the result names. A result that cannot give any is
// skipped and the next one is read.
void ParsePipeline::addPoints(Datagram& d, const ParseResult& r, PointBuffer& points) {
  const std::string_view id = trimSpace(r.ID);
  if (!hasIdAndValues(d, r, id)) return;
  const std::string_view table = trimSpace(r.Table);
  const DeviceMgr::DeviceList* devices = resolveDevices(d, table, id);
  if (devices == nullptr) return;
  for (const model::Device* device : *devices) addPoint(d, r, table, *device, points);
}

bool ParsePipeline::hasIdAndValues(Datagram& d, const ParseResult& r, std::string_view id) {
  if (id.empty()) {
    d.metrics.blankId.inc();
    if (auto* w = d.warn("blank_id"))
      w->Warnf("解析数据: 客户端={}. 解析脚本处理结果, id 字段为空, {}", d.sender(),
               formatParseResult(r));
    return false;
  }
  if (r.Values.empty()) {
    d.metrics.noValues.inc();
    if (auto* w = d.warn("no_values"))
      w->Warnf("解析数据: 设备={},客户端={}. 解析脚本处理结果, values 为空", id, d.sender());
    return false;
  }
  return true;
}

// The devices that get the result's values: one, or with allowMultiTables
// every one found; null when none does.
const DeviceMgr::DeviceList* ParsePipeline::resolveDevices(Datagram& d, std::string_view table,
                                                           std::string_view id) {
  const DeviceMgr::DeviceList* found = findDevices(d, table, id);
  if (found == nullptr) return nullptr;
  if (found->size() > 1 && !options_.allowMultiTables) {
    d.metrics.multipleDevices.inc();
    if (auto* w = d.warn("multiple_devices"))
      w->Warnf(
          "解析数据: 设备={},客户端={}. 解析脚本处理结果, 根据自定义标识 '{}' 找到多个设备, {}", id,
          d.sender(), id, formatDevices(*found));
    return nullptr;
  }
  return found;
}

// The devices with custom id `id`: in `table` when the result names one,
// else in every table (gathered into candidates_, whose memory is kept).
const DeviceMgr::DeviceList* ParsePipeline::findDevices(Datagram& d, std::string_view table,
                                                        std::string_view id) {
  if (!table.empty()) {
    const DeviceMgr::DeviceList* found = deviceMgr_->GetDeviceWithTable(table, id);
    if (found != nullptr && !found->empty()) return found;
    d.metrics.unknownId.inc();
    if (auto* w = d.warn("unknown_id"))
      w->Warnf("解析数据: 设备表={},设备={},客户端={}. 未在设备表中找到自定义标识关联的设备", table,
               id, d.sender());
    return nullptr;
  }
  if (deviceMgr_->GetDeviceInto(id, candidates_)) return &candidates_;
  d.metrics.unknownId.inc();
  if (auto* w = d.warn("unknown_id"))
    w->Warnf("解析数据: 设备={},客户端={}. 根据自定义标识 '{}' 未找到设备", id, d.sender(), id);
  return nullptr;
}

// The point of one device: the result's values for the device's data
// points. A device none of whose data points has a value gets no point.
void ParsePipeline::addPoint(Datagram& d, const ParseResult& r, std::string_view table,
                             const model::Device& device, PointBuffer& points) {
  const std::vector<Tag>& tags = device.Config.Tags;
  if (tags.empty()) {
    d.metrics.noDataPoints.inc();
    if (auto* w = d.warn("no_data_points"))
      w->Warnf("解析数据: 设备表={},设备={},客户端={}. 设备表和设备都未添加数据点", table,
               device.Id, d.sender());
    return;
  }
  if (logger::IsLevelEnabled(kDebug)) {
    logger::Debugf("解析数据: 设备表={},设备={},客户端={}. 解析数据, 数据点列表 {}, 脚本返回值 {}",
                   table, device.Id, d.sender(), formatTags(tags), formatParseResult(r));
  }
  Point& p = points.add();
  std::vector<Field>& fields = p.Fields ? *p.Fields : p.Fields.emplace();
  fillFields(d, r, table, device, fields);
  if (fields.empty()) {
    points.dropLast();
    d.metrics.noMatchingValue.inc();
    if (d.warn("no_matching_value") != nullptr)
      logger::Warnf("解析数据: 设备表={},设备={},客户端={}. 未从 values 字段中解析出有效数据, {}",
                    table, device.Id, d.sender(), formatParseResult(r));
    return;
  }
  if (d.debug) {
    d.log().Debugf("解析数据: 设备表={},设备={},客户端={}. 处理后的最终有效值, {}", table,
                   device.Id, d.sender(), formatFields(fields));
  }
  stampPoint(p, device, r.Time);
}

// Fields are assigned into the slot's list, which keeps its memory.
void ParsePipeline::fillFields(Datagram& d, const ParseResult& r, std::string_view table,
                               const model::Device& device, std::vector<Field>& fields) {
  size_t count = 0;
  for (const Tag& tag : device.Config.Tags) {
    const FieldValue* value = r.find(tag.ID);
    if (value == nullptr) {
      if (auto* w = d.warn("missing_value"))
        w->Warnf("解析数据: 设备表={},设备={},客户端={}. 未在脚本返回值中找数据点 '{}' 的值, {}",
                 table, device.Id, d.sender(), tag.ID, formatParseResult(r));
      continue;
    }
    Field& f = count < fields.size() ? fields[count] : fields.emplace_back();
    ++count;
    f.Tag = tag;
    f.Value = *value;
  }
  fields.resize(count);
}

// The points are counted; when every result came to nothing, that is the
// datagram's error.
Result<void> ParsePipeline::reportOutcome(Datagram& d, const PointBuffer& points) {
  if (points.empty()) {
    d.metrics.allRejected.inc();
    return fail(Error("数据处理脚本的返回结果全部解析失败"));
  }
  d.metrics.points.inc(points.size());
  return {};
}

void ParsePipeline::stop() { gate_->close(Error("服务已停止, 数据处理脚本被中断")); }

}  // namespace udpdrv
