// The link to the driver manager over gRPC.
//
// `GrpcManagerLink` keeps one connection to the manager: a connect loop dials it,
// opens the seven request streams (schema, start, run, write-tag,
// batch-run, debug, HTTP proxy), hands every request to the `Driver` and
// sends the outcome back as a `GrpcResult`, and runs the health check that
// decides when the connection is renewed. It also offers the unary calls
// the application object forwards (event, command log, record update and
// look-up), and keeps the device caches that point writing reads.
//
// Lifecycle: created and started once by the application object through
// the starter the process entry gives it (`GrpcManagerLink::Start`),
// stopped once at shutdown (`Stop`); no restart.
//
// Threads: one connect-loop thread, which also runs the health check; per
// connection seven stream threads; one thread per received request except
// start requests, which the start stream's thread handles one at a time in
// arrival order. `Stop` (or the destructor) cancels and joins them all; it
// waits for driver operations in progress to return.
//
// Shared state: the device caches are an immutable snapshot replaced
// atomically by each start request, so readers on any thread always see a
// complete set; `streamCount` is atomic; `Config.GroupID` is replaced
// through its own synchronised holder.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "framework/config.h"
#include "framework/interfaces.h"
#include "framework/manager_link.h"
#include "framework/reports.h"
#include "link/cancel_scope.h"
#include "link/grpc_result.h"

namespace udpdrv {

class LinkConnection;

// The part of a start configuration the framework reads itself.
struct InstanceDevice {
  std::string Id;  // "id"
};
struct InstanceTable {
  std::string Id;                       // "id"
  std::vector<InstanceDevice> Devices;  // "devices"
};
struct Instance {
  std::string ID;                     // "id"
  std::optional<bool> Debug;          // "debug": null counts as absent
  std::string GroupId;                // "groupId"
  std::vector<InstanceTable> Tables;  // "tables"
};
Result<void> decode(const json::Json& in, InstanceDevice& out);
Result<void> decode(const json::Json& in, InstanceTable& out);
Result<void> decode(const json::Json& in, Instance& out);
// Decodes a start configuration; the error is the decoder's text.
Result<Instance> decodeInstance(std::string_view config);

// The devices of a decoded start configuration.
DeviceCaches buildDeviceCaches(const Instance& instance);

// Number of request streams a healthy connection has open.
inline constexpr int32_t kStreamTotal = 7;

class GrpcManagerLink final : public ManagerLink {
 public:
  // Reads its settings and identity from `config`, which outlives the
  // client; a start request may replace `config.GroupID`.
  GrpcManagerLink(App& app, Driver& driver, Config& config);
  ~GrpcManagerLink() override;  // stops the link if Stop was not called
  GrpcManagerLink(const GrpcManagerLink&) = delete;
  GrpcManagerLink& operator=(const GrpcManagerLink&) = delete;

  // Creates a client and launches its connect loop; returns at once.
  static std::unique_ptr<GrpcManagerLink> Start(App& app, Driver& driver,
                                                Config& config = GlobalConfig());

  // Cancels the connect loop, closes the connection and waits for every
  // task of the link (request handlers included) to end. Idempotent.
  void Stop() override;

  // A gRPC failure comes back as statusError; a refusal as the manager's info text.
  Result<void> WriteEvent(const Context& ctx, const Event& event) override;
  Result<void> RunLog(const Context& ctx, const Log& log) override;
  Result<std::map<std::string, json::Json>> UpdateTableData(const Context& ctx,
                                                            const TableData& data) override;
  Result<json::Json> FindDevice(const Context& ctx, const std::string& tableId,
                                const std::string& deviceId) override;

  std::shared_ptr<const DeviceCaches> deviceCaches() const override;
  // Request streams open right now.
  int32_t streamCount() const { return streamCount_.load(); }

 private:
  template <class W, class R>
  struct OpenStream;

  void launchConnectLoop();
  void connectLoop(std::stop_token loopToken);
  Result<void> run(const Context& loopCtx, std::stop_token loopToken);
  Result<std::shared_ptr<LinkConnection>> connDriver(const Context& ctx);
  void close();
  void startStreams(const Context& loopCtx, std::stop_token connToken,
                    const std::shared_ptr<LinkConnection>& conn);

  // Health check (health_check.cpp).
  void healthCheck(const Context& connCtx, std::stop_token connToken, LinkConnection& conn);
  struct HealthReply;
  Result<HealthReply> healthRequest(LinkConnection& conn);

  // The seven streams: open, serve until it ends, return why it ended.
  Result<void> SchemaStream(const Context& ctx, const std::shared_ptr<LinkConnection>& conn);
  Result<void> StartStream(const Context& ctx, const std::shared_ptr<LinkConnection>& conn);
  Result<void> RunStream(const Context& ctx, const std::shared_ptr<LinkConnection>& conn);
  Result<void> WriteTagStream(const Context& ctx, const std::shared_ptr<LinkConnection>& conn);
  Result<void> BatchRunStream(const Context& ctx, const std::shared_ptr<LinkConnection>& conn);
  Result<void> DebugStream(const Context& ctx, const std::shared_ptr<LinkConnection>& conn);
  Result<void> HttpProxyStream(const Context& ctx, const std::shared_ptr<LinkConnection>& conn);
  template <class W, class R, class Open, class Handle>
  Result<void> serveStream(std::string_view prefix, const Context& ctx,
                           const std::shared_ptr<LinkConnection>& conn, Open open, Handle handle);

  // Decodes a start configuration, refills the caches and starts the
  // driver. `sendFailure` gets the line to log if the answer is lost.
  GrpcResult handleStart(const std::string& config, std::string_view& sendFailure);
  struct CommandKind;
  template <class S, class Req>
  void commandRequest(const CommandKind& kind, const std::shared_ptr<S>& s, Req req);

  // Runs a stream task or request handler in a thread of its own.
  void spawn(std::function<void()> fn);

  // A context with the group key when a group is configured.
  Context withGroup(Context ctx) const;
  // A handler's context: empty, module, group and the manager's deadline.
  Context handlerContext(std::string_view module) const;
  std::shared_ptr<LinkConnection> currentConnection() const;

  App& app_;
  Driver& driver_;
  Config& config_;

  // Held in write mode while connecting and closing (the only users).
  std::shared_mutex lock_;
  // The current connection, replaced on every reconnect; read by the unary calls.
  mutable std::mutex connMu_;
  std::shared_ptr<LinkConnection> conn_;  // guarded by connMu_

  CancelScope clean_;  // cancels the connect loop
  std::thread loop_;
  std::atomic<bool> stopped_{false};

  // Stream and request handler threads; finished ones are joined when the
  // next starts, the rest by Stop. A stream of a closed connection may
  // still be finishing while the next connection's streams run.
  std::mutex tasksMu_;
  std::map<std::thread::id, std::thread> tasks_;  // guarded by tasksMu_
  std::vector<std::thread::id> finished_;         // guarded by tasksMu_

  // Start requests never overlap, not even across a reconnect.
  std::mutex startMu_;

  // Swapped whole by start requests (the start stream's thread).
  mutable std::mutex cachesMu_;
  std::shared_ptr<const DeviceCaches> caches_;  // guarded by cachesMu_
  std::atomic<int32_t> streamCount_{0};
};

}  // namespace udpdrv
