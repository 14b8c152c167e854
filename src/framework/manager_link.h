// The link to the driver manager, as the application object sees it.
//
// The manager starts, configures and questions the driver over a link the
// framework does not implement itself: `link/` does, over gRPC, and the
// process entry hands its starter to the application object. Keeping the
// interface here lets the framework forward the unary calls and read the
// device caches without depending on the transport.
//
// Lifecycle: the application object starts one link when it runs the
// driver (`ManagerLinkStarter`) and stops it once at shutdown.
//
// Threads: every operation may be called from any thread; `Stop` waits for
// the link's own threads, driver operations in progress included.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "framework/config.h"
#include "framework/interfaces.h"
#include "framework/reports.h"

namespace udpdrv {

// The devices of the last start configuration the manager sent.
struct DeviceCaches {
  // Device id to the last table, in configuration order, that lists it.
  std::unordered_map<std::string, std::string> cacheConfig;
  // Device id to every distinct table that lists it.
  std::unordered_map<std::string, std::set<std::string>> cacheConfigNum;
};

class ManagerLink {
 public:
  virtual ~ManagerLink() = default;

  // Ends the link and waits for every task of it. Idempotent.
  virtual void Stop() = 0;

  // Unary calls with the caller's context (its deadline, no headers).
  // A transport failure and a refusal come back as errors with their texts.
  virtual Result<void> WriteEvent(const Context& ctx, const Event& event) = 0;
  virtual Result<void> RunLog(const Context& ctx, const Log& log) = 0;
  // The manager's result object.
  virtual Result<std::map<std::string, json::Json>> UpdateTableData(const Context& ctx,
                                                                    const TableData& data) = 0;
  // The device record the manager holds.
  virtual Result<json::Json> FindDevice(const Context& ctx, const std::string& tableId,
                                        const std::string& deviceId) = 0;

  // The current device caches; never null (empty before the first start).
  virtual std::shared_ptr<const DeviceCaches> deviceCaches() const = 0;
};

// Starts a link that hands the manager's requests to `driver` (with `app`
// as the driver's application) and returns at once. `config` outlives the
// link; a start request may replace its `GroupID`.
using ManagerLinkStarter =
    std::function<std::shared_ptr<ManagerLink>(App& app, Driver& driver, Config& config)>;

}  // namespace udpdrv
