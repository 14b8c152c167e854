#include "workbench/script_runner.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/logger.h"
#include "common/text.h"
#include "convert/convert.h"
#include "driver/device_loader.h"
#include "driver/udp_driver.h"
#include "model/records.h"
#include "script/parse_vm.h"
#include "script/vm_pool.h"
#include "workbench/explain.h"

namespace udpdrv::workbench {
namespace {

constexpr const char* kScriptId = "数据处理脚本";

// One record of the process logger (JSON form) as a frame event: the
// script's own lines apart from the driver's.
FrameEvent classify(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto record = json::parse(line);
  if (!record || !record->is_object()) return {FrameEvent::Kind::Note, "", std::string(line), ""};
  auto text = [&](const char* key) {
    auto it = record->find(key);
    return it != record->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string level = text("level");
  std::string msg = text("msg");
  // Point writing puts the reason of a failure beside the message.
  if (std::string detail = text("detail"); !detail.empty()) msg += ", " + detail;
  if (text("module") == kScriptId) return {FrameEvent::Kind::ScriptLog, level, std::move(msg), ""};
  if (level == "DEBUG") return {FrameEvent::Kind::Debug, level, std::move(msg), ""};
  if (level == "INFO") return {FrameEvent::Kind::Note, level, std::move(msg), ""};
  return {FrameEvent::Kind::Warning, level, std::move(msg), ""};
}

// A reported number as point writing reads it; none for what is no number.
std::optional<Decimal> numberOf(const FieldValue& value) {
  return std::visit(
      [](const auto& v) -> std::optional<Decimal> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return std::nullopt;
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
          return Decimal::fromInt(v);
        } else if constexpr (std::is_integral_v<T>) {
          return Decimal::fromUint(v);
        } else if constexpr (std::is_same_v<T, double>) {
          return Decimal::fromDouble(v);
        } else if constexpr (std::is_same_v<T, float>) {
          return Decimal::fromFloat(v);
        } else {
          return std::nullopt;
        }
      },
      value);
}

// The custom ids the devices answer to, as a start sets them: the device's
// customID, or its id when it has none.
std::vector<std::string> customIdsOf(const model::DriverInstance& instance) {
  std::vector<std::string> ids;
  for (const model::Model& table : instance.Models) {
    for (const model::Device& d : table.Devices) {
      std::string_view custom = trimSpace(d.Config.Settings.CustomId);
      std::string id(custom.empty() ? std::string_view(d.Id) : custom);
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
    }
  }
  return ids;
}

std::string projectOf(const model::DriverInstance& instance) {
  for (const model::Model& table : instance.Models) {
    if (!trimSpace(table.ProjectId).empty()) return std::string(trimSpace(table.ProjectId));
  }
  return "";
}

}  // namespace

ScriptRunner::ScriptRunner() : journal_(std::make_shared<Journal>()), sender_(*journal_) {}

ScriptRunner::~ScriptRunner() {
  // Script values first, while their contexts and the logger still exist.
  pipeline_.reset();
  managedCtx_.reset();
  app_.reset();
  logger::Config plain;
  plain.Level = 4;
  plain.Output = "stderr";
  logger::InitLogger(plain);
}

Result<std::unique_ptr<ScriptRunner>> ScriptRunner::create(model::DriverInstance instance,
                                                           Options options) {
  const model::InstanceSettings& settings = instance.Config.Settings;
  if (trimSpace(settings.ParseScript).empty()) return fail(Error("数据处理脚本不能为空"));
  const std::string_view source = options.scriptAsWritten ? std::string_view(settings.ParseScript)
                                                          : trimSpace(settings.ParseScript);
  auto program = script::Program::compile(source, options.scriptName);
  if (!program) return fail(wrapf(program.error(), "解析数据处理脚本失败, {}", program.error()));

  std::unique_ptr<ScriptRunner> runner(new ScriptRunner());
  // Everything at debug level: the script's logger.Debug lines are shown;
  // the driver's own debug lines are kept apart as Debug events.
  logger::Config capture;
  capture.Level = 5;
  capture.Format = "json";
  logger::InitLogger(capture, [journal = runner->journal_](std::string_view line) {
    journal->add(classify(line));
  });

  runner->config_.Project = projectOf(instance);
  runner->knownIds_ = customIdsOf(instance);
  auto deviceMgr = loadDevices(Context().withModule("启动驱动"), std::move(instance.Models),
                               options.records.get(), runner->config_.Project);

  std::FILE* contextOut = runner->journal_->contextOut();
  runner->managedCtx_ = script::ManagedContext::create(contextOut != nullptr ? contextOut : stderr);
  // The driver's limits, so that a script behaves here as it will there.
  auto gate = std::make_shared<script::RunGate>();
  script::ScriptVM::Shared shared{.scriptId = kScriptId,
                                  .writeTimeout = effectiveWriteTimeout(settings.WriteTimeout),
                                  .managedCtx = runner->managedCtx_,
                                  .deviceMgr = deviceMgr,
                                  .gate = gate,
                                  .topLevelTimeout = options.handlerTimeout,
                                  .memoryLimit = options.limits.memoryLimit,
                                  .replyLimit = options.limits.replyLimit,
                                  .moduleRoot = options.limits.moduleRoot};
  auto pool = std::make_unique<script::VmPool>([shared, program = std::move(*program)] {
    return script::ScriptVM::NewScriptVM(shared, program, "");
  });
  runner->pipeline_ = std::make_shared<ParsePipeline>(
      deviceMgr, std::move(pool),
      ParsePipeline::Options{.allowMultiTables = settings.AllowMultiTables,
                             .handlerTimeout = options.handlerTimeout,
                             .logLimiter = nullptr},
      std::move(gate));
  runner->app_ = std::make_unique<Application>(
      runner->config_, mq::Connection{std::make_shared<RecordingMQ>(*runner->journal_), nullptr},
      /*startLink=*/nullptr);

  // The VM the frames will use, built now: a script that cannot serve is
  // told once, not as the failure of every frame.
  if (auto lease = runner->pipeline_->pool().borrow(); !lease) return fail(lease.error());
  return runner;
}

std::vector<FrameEvent> ScriptRunner::runFrame(const UdpAddress& from,
                                               std::span<const uint8_t> bytes) {
  journal_->take();  // anything logged between frames belongs to none
  if (bytes.empty()) {
    journal_->add({FrameEvent::Kind::Warning, "WARN",
                   fmt::format("接收数据: 客户端={}. 接收到的数据长度为 0", from.toString()), ""});
    return journal_->take();
  }
  if (auto parsed = pipeline_->parse(sender_, from, bytes, points_); !parsed) {
    journal_->add(
        {FrameEvent::Kind::Error, "", fmt::format("解析数据失败, {}", parsed.error()), ""});
  } else if (points_.empty()) {
    journal_->add({FrameEvent::Kind::Note, "", "数据解析结果为空", ""});
  } else {
    for (const Point& point : points_.points()) {
      explainRanges(point);
      if (auto r = app_->WritePoints(Context(), point); !r) {
        journal_->add({FrameEvent::Kind::Error, "",
                       fmt::format("发送实时数据失败, {}, {}", formatPoint(point), r.error()), ""});
      }
    }
  }
  return withHints(journal_->take());
}

void ScriptRunner::explainRanges(const Point& point) {
  if (!point.Fields || point.Table.empty()) return;
  std::string key;
  for (const Field& field : *point.Fields) {
    if (!field.Tag.Range) continue;
    auto raw = numberOf(field.Value);
    if (!raw) continue;
    // What point writing is about to compute, from the same saved value.
    const Decimal value = convert::Value(field.Tag, *raw);
    std::optional<Decimal> preVal;
    LastValueCache::keyOf(key, point.Table, point.ID, field.Tag.ID);
    if (auto saved = app_->lastValues().load(key)) preVal = Decimal::fromDouble(*saved);
    const convert::RangeResult r = convert::Range(field.Tag.Range, preVal, value);
    if (auto why = explainRange(field.Tag, preVal, value, r)) {
      journal_->add({FrameEvent::Kind::Range, "", fmt::format("{}: {}", point.ID, *why), ""});
    }
  }
}

std::vector<FrameEvent> ScriptRunner::withHints(std::vector<FrameEvent> events) const {
  std::vector<FrameEvent> out;
  out.reserve(events.size());
  std::vector<std::string> given;  // a failure is often both logged and returned: hint once
  for (FrameEvent& e : events) {
    std::string hint;
    if (e.kind == FrameEvent::Kind::Warning || e.kind == FrameEvent::Kind::Error) {
      hint = hintFor(e.text, knownIds_);
    }
    out.push_back(std::move(e));
    if (hint.empty() || std::find(given.begin(), given.end(), hint) != given.end()) continue;
    given.push_back(hint);
    out.push_back({FrameEvent::Kind::Hint, "", std::move(hint), ""});
  }
  return out;
}

}  // namespace udpdrv::workbench
