// The script's `logger` (records into the process log with this logger's
// labels) and `apilib` (a pause) objects.
//
// A Log never changes after creation, so one instance serves many runtimes at
// once; writing goes through the thread-safe process-wide logger.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "script/runtime.h"

namespace udpdrv::script {

struct LogOptions {
  std::string Project;  // record field "projectId" (the logger's default when empty)
  std::string Module;   // "module"
  std::string Group;    // "group"
  std::string Key;      // "table"
};

using LogOption = std::function<void(LogOptions&)>;
LogOption SetGroup(std::string group);
LogOption SetModule(std::string module);

class Log {
 public:
  explicit Log(LogOptions options) : options_(std::move(options)) {}
  const LogOptions& options() const { return options_; }
  // The labels every record of this logger carries; empty ones are absent.
  Context context() const;

 private:
  LogOptions options_;
};

// The default logger object every runtime starts with (no labels).
const std::shared_ptr<const Log>& logLib();

// Installs `log` as the runtime's global `logger`. Its labels also become
// the ones `console` writes with (logContext), so that a script's console
// lines are told apart as the script's, like its logger lines.
Result<> installLogger(Runtime& rt, std::shared_ptr<const Log> log);

// The labels of the logger last installed in `rt`; none before the first.
Context logContext(const Runtime& rt);

// Makes a Log from the options, applied in order, and sets it as the
// runtime's global `logger`. The driver passes the framework's GroupID and
// the script id (the caller supplies the group: this library does not read
// the framework configuration).
Result<> SetVM(Runtime& rt, std::initializer_list<LogOption> options);

// Installs the shared `apilib` object (SleepMill).
Result<> installApilib(Runtime& rt);

}  // namespace udpdrv::script
