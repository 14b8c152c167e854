#include "workbench/script_runner.h"

#include <fmt/format.h>

#include "common/logger.h"
#include "common/text.h"
#include "driver/device_loader.h"
#include "driver/udp_driver.h"
#include "model/records.h"
#include "script/parse_vm.h"
#include "script/vm_pool.h"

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
  auto deviceMgr = loadDevices(Context().withModule("启动驱动"), std::move(instance.Models),
                               options.records.get(), runner->config_.Project);

  std::FILE* contextOut = runner->journal_->contextOut();
  runner->managedCtx_ = script::ManagedContext::create(contextOut != nullptr ? contextOut : stderr);
  script::ScriptVM::Shared shared{.scriptId = kScriptId,
                                  .writeTimeout = effectiveWriteTimeout(settings.WriteTimeout),
                                  .managedCtx = runner->managedCtx_,
                                  .deviceMgr = deviceMgr};
  auto pool = std::make_unique<script::VmPool>([shared, program = std::move(*program)] {
    return script::ScriptVM::NewScriptVM(shared, program, "");
  });
  runner->pipeline_ = std::make_shared<ParsePipeline>(
      deviceMgr, std::move(pool),
      ParsePipeline::Options{.allowMultiTables = settings.AllowMultiTables,
                             .handlerTimeout = options.handlerTimeout});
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
      if (auto r = app_->WritePoints(Context(), point); !r) {
        journal_->add({FrameEvent::Kind::Error, "",
                       fmt::format("发送实时数据失败, {}, {}", formatPoint(point), r.error()), ""});
      }
    }
  }
  return journal_->take();
}

}  // namespace udpdrv::workbench
