// The parse step of a UDP server: runs the user's parse script on one
// datagram and turns what it returns into one Point per device.
//
// Lifecycle: one per server (per driver start), owning that start's VM pool
// and sharing its device registry. Threading: parse runs on the server's
// receive task only; the registry is read without locks. stop() may come
// from any thread: the run gate it closes is thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "common/log_limiter.h"
#include "driver/device_registry.h"
#include "driver/parse_result.h"
#include "driver/udp_server.h"
#include "script/run_gate.h"
#include "script/vm_pool.h"

namespace udpdrv {

class Settings;

// The handler time limit from the process setting "script.handlerTimeout"
// (a duration; "10s" when nothing sets it, "0s" for no limit). A value that
// is not a duration, or a negative one, is an error naming the key.
Result<std::chrono::milliseconds> handlerTimeoutSetting(const Settings& settings);

class ParsePipeline : public DatagramParser {
 public:
  struct Options {
    // Several devices found for one custom id all get the values (else
    // none does).
    bool allowMultiTables = false;
    // A handler still running after this is interrupted; 0 = no limit.
    std::chrono::milliseconds handlerTimeout{10000};
    // Holds back warnings that datagrams cause too often; null: every one
    // is written (the workbench, which reports each frame).
    std::shared_ptr<LogLimiter> logLimiter{};
  };

  // `gate` is the one the pool's VMs run their top-level code through, so
  // that stop() reaches a VM being built as well as a handler.
  ParsePipeline(std::shared_ptr<const DeviceMgr> deviceMgr, std::unique_ptr<script::VmPool> pool,
                Options options,
                std::shared_ptr<script::RunGate> gate = std::make_shared<script::RunGate>());

  // Borrows a VM, calls `handler(target, Buffer)` and builds the points
  // into `points`. Errors: the script's failure (thrown, interrupted, or the
  // VM could not be built), "数据处理脚本未返回有效数据", "数据处理脚本未返回有效对象,
  // %+v", "数据处理脚本的返回结果全部解析失败". An empty list is no points and no
  // error.
  Result<void> parse(DatagramSender& socket, const UdpAddress& from, std::span<const uint8_t> bytes,
                     PointBuffer& points) override;
  // Interrupts the script code running (a handler, or the top-level code
  // of a VM being built) with "服务已停止, 数据处理脚本被中断"; later parses
  // fail with "服务已停止".
  void stop() override;

  script::VmPool& pool() { return *pool_; }

 private:
  // The datagram being parsed, with the logger and sender text its steps
  // share; lives on parse's stack.
  class Datagram;
  using HandlerArgs = std::array<script::ScriptVM::Arg, 2>;

  // The steps of parse, in order. A step that ends the datagram (or drops
  // one result, or one device of it) has counted and logged why.
  Result<script::VmPool::Lease> borrowVm(Datagram& d);
  static Result<HandlerArgs> handlerArgs(Datagram& d, script::ScriptVM& vm, DatagramSender& socket);
  Result<script::JsValue> runHandler(Datagram& d, script::ScriptVM& vm, const HandlerArgs& args);
  Result<void> decodeResults(Datagram& d, script::Runtime& rt, JSValueConst value);
  static void traceEmptyResults(Datagram& d, script::Runtime& rt, JSValueConst value);
  void addPoints(Datagram& d, const ParseResult& r, PointBuffer& points);
  static Result<void> reportOutcome(Datagram& d, const PointBuffer& points);

  // Parts of the steps above.
  static bool hasIdAndValues(Datagram& d, const ParseResult& r, std::string_view id);
  const DeviceMgr::DeviceList* resolveDevices(Datagram& d, std::string_view table,
                                              std::string_view id);
  const DeviceMgr::DeviceList* findDevices(Datagram& d, std::string_view table,
                                           std::string_view id);
  static void addPoint(Datagram& d, const ParseResult& r, std::string_view table,
                       const model::Device& device, PointBuffer& points);
  static void fillFields(Datagram& d, const ParseResult& r, std::string_view table,
                         const model::Device& device, std::vector<Field>& fields);

  const std::shared_ptr<const DeviceMgr> deviceMgr_;
  const std::unique_ptr<script::VmPool> pool_;
  const Options options_;
  // Scratch of `parse`, kept so that a datagram reuses the memory of the
  // one before; owned by the thread that parses (the receive task).
  std::vector<ParseResult> results_;
  DeviceMgr::DeviceList candidates_;

  // Where stop() reaches the running script; thread-safe.
  const std::shared_ptr<script::RunGate> gate_;
};

}  // namespace udpdrv
