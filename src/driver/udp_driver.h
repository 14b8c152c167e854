// The driver object: what the framework starts, stops and asks for the
// schema. A start replaces whatever ran before with a fresh device registry
// and a fresh UDP server running the configured parse script, on the same
// bound socket: datagrams that arrive during the start wait for the new
// server instead of being refused.
//
// Lifecycle: one per process, made by the process entry; it owns the server
// of the last successful start. Threading: the framework calls Start from
// its start-request handling and Stop at shutdown, possibly from different
// threads; a lock of the driver's own keeps them apart. The other
// operations touch no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "driver/script_settings.h"
#include "driver/table_data_source.h"
#include "driver/udp_server.h"
#include "framework/interfaces.h"
#include "script/managed_context.h"

namespace udpdrv {

// The write time-out of replies: the instance's `writeTimeout` in
// milliseconds, 5000 when it is below 1.
std::chrono::milliseconds effectiveWriteTimeout(int64_t configured);

class UdpDriver : public Driver {
 public:
  struct Options {
    int port = 0;  // 0 binds an ephemeral port (tests)
    // The platform's table-data query; may be null (no device records).
    std::shared_ptr<TableDataSource> client;
    std::shared_ptr<script::ManagedContext> managedCtx;
    // Handler time limit, also of the script's top-level code; 0 = none.
    std::chrono::milliseconds handlerTimeout{10000};
    // Memory, replies and module files of the scripts (script.* settings).
    ScriptLimits scriptLimits{};
    // Socket receive buffer asked of the kernel, bytes; 0 = system default.
    int readBuffer = 0;
    // How long Stop may take to handle the datagrams already read.
    std::chrono::milliseconds drainTimeout{5000};
  };

  explicit UdpDriver(Options options);
  ~UdpDriver() override;

  // Replaces the running server. The old one is parked, not closed: its
  // socket stays bound through the start and the new server takes it over
  // with every datagram that waited; a failed start closes it.
  Result<void> Start(const Context& ctx, App& app, const Bytes& config) override;
  // Drains the running server: it reads no more and handles what it has
  // read, for at most the drain time-out (or until the context's deadline,
  // when it has one).
  Result<void> Stop(const Context& ctx, App& app) override;
  Result<std::string> Schema(const Context& ctx, App& app) override;
  AnyResult Run(const Context& ctx, App& app, const Command& cmd) override;
  AnyResult BatchRun(const Context& ctx, App& app, const BatchCommand& cmd) override;
  AnyResult WriteTag(const Context& ctx, App& app, const Command& cmd) override;
  AnyResult Debug(const Context& ctx, App& app, const Bytes& data) override;
  AnyResult HttpProxy(const Context& ctx, App& app, const std::string& type,
                      const std::map<std::string, std::vector<std::string>>& header,
                      const Bytes& data) override;

  // The bound port of the running server, 0 without one.
  int localPort();

 private:
  void stopLocked();

  const Options options_;
  // Shared by every server of the driver, so a new start does not open the
  // gate for a flood of warnings.
  const std::shared_ptr<LogLimiter> logLimiter_ = std::make_shared<LogLimiter>();
  std::mutex mu_;  // serialises Start and Stop; guards server_
  std::unique_ptr<Server> server_;
};

}  // namespace udpdrv
