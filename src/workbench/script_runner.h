// The heart of `udp-driver script run`: the driver's own data path for one
// instance configuration, with the network replaced by recorders. Frames go
// through the real parse step (ParsePipeline with a VM pool built as a
// driver start builds it) and the framework's real point writing
// (Application::WritePoints over a recording message queue); replies go to
// a recording sender. What each frame did comes back as its events, in the
// order they happened.
//
// Lifecycle: one per run. The VM pool keeps its VM and the script contexts
// persist from frame to frame, as they do for one driver start. While it
// lives, the runner owns the process logger: every record becomes an event
// (the script's logger, the driver's warnings); the destructor puts a plain
// stderr logger back.
//
// Threading: create, setupEvents and runFrame on one thread that has a
// script-sized stack (script::kScriptThreadStackSize).
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/udp_socket.h"
#include "driver/config_model.h"
#include "driver/parse_pipeline.h"
#include "driver/script_settings.h"
#include "driver/table_data_source.h"
#include "framework/app.h"
#include "script/managed_context.h"
#include "workbench/recorders.h"

namespace udpdrv::workbench {

class ScriptRunner {
 public:
  struct Options {
    // Where device records come from; null: there are none.
    std::shared_ptr<TableDataSource> records;
    std::chrono::milliseconds handlerTimeout{10000};
    // Memory, replies and module files: the driver's defaults.
    ScriptLimits limits{};
    // How syntax errors and stack traces name the script: "parser" as in
    // the driver, or the file it came from ("parse.js").
    std::string scriptName = "parser";
    // Compiled as the file holds it, leading blank lines included, so that
    // line numbers are the editor's; the driver trims the instance's text.
    bool scriptAsWritten = false;
  };

  // Errors, as a driver start reports them: "数据处理脚本不能为空",
  // "解析数据处理脚本失败, ..." (with the line), and the VM build's errors
  // ("未找到 handler 函数", "解析脚本失败, ..." for a top-level exception).
  static Result<std::unique_ptr<ScriptRunner>> create(model::DriverInstance instance,
                                                      Options options);
  ~ScriptRunner();
  ScriptRunner(const ScriptRunner&) = delete;
  ScriptRunner& operator=(const ScriptRunner&) = delete;

  // What building the registry and the first VM logged.
  std::vector<FrameEvent> setupEvents() { return journal_->take(); }
  // One datagram as the server's receive task handles it: parse, then
  // WritePoints for every point; failures become Error events. A common
  // warning or error is followed by a Hint event that says what to change,
  // and a value a range rule changed is told by a Range event before its
  // message.
  std::vector<FrameEvent> runFrame(const UdpAddress& from, std::span<const uint8_t> bytes);

  // The project in the topics: the one the instance's tables name.
  const std::string& project() const { return config_.Project; }

 private:
  ScriptRunner();
  // Range events for the values of `point` its tags' range rules change.
  void explainRanges(const Point& point);
  std::vector<FrameEvent> withHints(std::vector<FrameEvent> events) const;

  // Declared first: the logger and the script contexts write into it until
  // everything below is gone.
  std::shared_ptr<Journal> journal_;
  RecordingSender sender_;
  Config config_;
  std::unique_ptr<Application> app_;
  std::shared_ptr<script::ManagedContext> managedCtx_;
  std::shared_ptr<ParsePipeline> pipeline_;
  // The custom ids the configured devices answer to, for hints.
  std::vector<std::string> knownIds_;
  // The points of the frame being run, kept from frame to frame.
  PointBuffer points_;
};

}  // namespace udpdrv::workbench
