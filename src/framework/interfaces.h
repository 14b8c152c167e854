// The two interfaces between a driver and the framework.
//
// `Driver` is implemented by the driver object and called by the framework
// when the driver manager asks for something. `App` is implemented by the
// framework's application object and called by the driver to report data.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/json.h"
#include "model/records.h"

namespace udpdrv {

// Reports for the platform (warnings, their recoveries, events and log
// lines); defined with the application object.
struct Warn;
struct WarnRecovery;
struct Event;
struct Log;

class App;

// Results of manager requests other than start and schema are any JSON
// value, sent back as the "result" member of the answer.
using AnyResult = Result<json::Json>;

class Driver {
 public:
  virtual ~Driver() = default;
  // Every operation but Stop receives a context with the manager's deadline.
  virtual AnyResult BatchRun(const Context& ctx, App& app, const BatchCommand& cmd) = 0;
  virtual AnyResult Debug(const Context& ctx, App& app, const Bytes& data) = 0;
  virtual AnyResult HttpProxy(const Context& ctx, App& app, const std::string& type,
                              const std::map<std::string, std::vector<std::string>>& header,
                              const Bytes& data) = 0;
  virtual AnyResult Run(const Context& ctx, App& app, const Command& cmd) = 0;
  virtual Result<std::string> Schema(const Context& ctx, App& app) = 0;
  virtual Result<void> Start(const Context& ctx, App& app, const Bytes& config) = 0;
  virtual Result<void> Stop(const Context& ctx, App& app) = 0;
  virtual AnyResult WriteTag(const Context& ctx, App& app, const Command& cmd) = 0;
};

class App {
 public:
  virtual ~App() = default;
  // Looks a device record up through the manager; the record as JSON.
  virtual Result<json::Json> FindDevice(const Context& ctx, const std::string& tableId,
                                        const std::string& deviceId) = 0;
  virtual std::string GetProjectId() = 0;
  // A log line for the platform about one device. The message is any JSON
  // value and goes out as that value (a text as a string, a number as a
  // number, an object as an object); one that cannot be encoded is dropped.
  virtual void LogDebug(const std::string& tableId, const std::string& deviceId,
                        const json::Json& message) = 0;
  virtual void LogInfo(const std::string& tableId, const std::string& deviceId,
                       const json::Json& message) = 0;
  virtual void LogWarn(const std::string& tableId, const std::string& deviceId,
                       const json::Json& message) = 0;
  virtual void LogError(const std::string& tableId, const std::string& deviceId,
                        const json::Json& message) = 0;
  virtual Result<void> RunLog(const Context& ctx, const Log& log) = 0;
  // Runs the process until a termination signal; does not return.
  virtual void Start(Driver& driver) = 0;
  virtual Result<void> UpdateTableData(const Context& ctx, const std::string& tableId,
                                       const std::string& recordId, const json::Json& data) = 0;
  virtual Result<void> WriteEvent(const Context& ctx, const Event& event) = 0;
  virtual Result<void> WritePoints(const Context& ctx, const Point& point) = 0;
  virtual Result<void> WriteWarning(const Context& ctx, const Warn& warn) = 0;
  virtual Result<void> WriteWarningRecovery(const Context& ctx, const std::string& tableId,
                                            const std::string& deviceId,
                                            const WarnRecovery& recovery) = 0;
};

}  // namespace udpdrv
