// A parse-script VM: one runtime in which the user's compiled parse script
// has run once, with its `handler` found and a Buffer converter at hand.
//
// Lifecycle: made by NewScriptVM (the VM pool's factory), owned by the pool;
// borrowed by the parse step for one datagram at a time. Its runtime holds
// the script's globals, so state kept there lives exactly as long as this
// VM; the pool may drop VMs whenever it likes.
//
// Threading: used by one thread at a time (the borrower). It shares only the
// ManagedContext (locked internally) and the read-only device directory
// with other VMs.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/udp_socket.h"
#include "script/device_directory.h"
#include "script/js_value.h"
#include "script/managed_context.h"
#include "script/run_gate.h"
#include "script/runtime.h"
#include "script/value.h"

namespace udpdrv::script {

// Undefined, null or NaN: what a handler returns when it found nothing.
bool isNothing(JSValueConst v);

class ScriptVM {
 public:
  // What the replies to one datagram may add up to (0: no bound); past it
  // send and sendTo throw. A datagram must not buy more traffic toward the
  // address it claims to come from than this.
  struct ReplyLimit {
    size_t datagrams = 16;
    size_t bytes = 64 * 1024;
  };

  // What every VM of one driver start shares.
  struct Shared {
    // Names the script in its logger's records ("数据处理脚本").
    std::string scriptId;
    // Replies sent by the script wait at most this long for the socket.
    std::chrono::milliseconds writeTimeout{5000};
    std::shared_ptr<ManagedContext> managedCtx;
    std::shared_ptr<const DeviceDirectory> deviceMgr;
    // The top-level code runs through it, so that a stop reaches it too
    // (none: nothing stops it but its time limit).
    std::shared_ptr<RunGate> gate{};
    // Time limit of the top-level code (the driver gives the handler's);
    // 0 = none.
    std::chrono::milliseconds topLevelTimeout{0};
    // Heap limit of each VM's runtime in bytes; 0 = none.
    size_t memoryLimit = 0;
    ReplyLimit replyLimit{};
    // Where require() finds module files; empty = the working directory.
    std::filesystem::path moduleRoot{};
  };

  // Builds a runtime (the script library's), sets its script logger to
  // `group` and the script id, runs `program` in it once and picks up
  // `handler` and `Buffer.from`. Errors: the library's own, "解析脚本失败,
  // %+v" when the top-level code throws, "未找到 handler 函数",
  // "未加载 Buffer 模块", "未找到 Buffer.from 方法".
  static Result<std::unique_ptr<ScriptVM>> NewScriptVM(const Shared& shared, const Program& program,
                                                       const std::string& group);

  ~ScriptVM();
  ScriptVM(const ScriptVM&) = delete;
  ScriptVM& operator=(const ScriptVM&) = delete;

  // The VM extends its runtime: every runtime operation is available here.
  Runtime& runtime() { return *runtime_; }
  Runtime* operator->() { return runtime_.get(); }

  // Where replies go out; set by the parse step before each call. Targets
  // send through the VM's current one, so a target a script kept from an
  // earlier datagram still answers through the server's socket.
  void setListener(DatagramSender* socket) { listener_ = socket; }

  // A handler argument: a script value as it is, or a native value that
  // goes through ToValue (bytes arrive as a new Buffer).
  using Arg = std::variant<JsValue, Value>;
  // Calls `handler` with `this` undefined. A thrown exception or an
  // interruption is the error. With a positive `timeout`, a handler still
  // running after it is interrupted at its next interrupt point and the
  // error names the time limit. Each call starts a new reply budget.
  ScriptResult<JsValue> Call(std::span<const Arg> args,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

  // Native to script value; bytes become a Buffer.
  JsValue ToValue(const Value& v);
  // `v` as an object of this runtime (primitives wrapped); fails for
  // undefined and null.
  Result<JsValue> ToObject(JSValueConst v);
  // A copy of a Buffer's bytes; undefined, null and NaN give no bytes.
  Result<Bytes> BufferToBytes(JSValueConst v);
  // A new Buffer holding a copy of `bytes`.
  Result<JsValue> BytesToBuffer(std::span<const uint8_t> bytes);
  // An object with a `buffer` property, own or inherited.
  bool IsBuffer(JSValueConst v);

  // The target object handed to `handler` with a datagram from `sender`.
  Result<JsValue> newTarget(const UdpAddress& sender);

 private:
  ScriptVM(std::unique_ptr<Runtime> rt, Shared shared)
      : runtime_(std::move(rt)), shared_(std::move(shared)) {}

  // Declared first: destroyed last, after every value of it below.
  std::unique_ptr<Runtime> runtime_;
  Shared shared_;
  DatagramSender* listener_ = nullptr;
  // What the replies of the current call may still take; reset by Call.
  struct ReplyBudget {
    size_t datagrams = 0;
    size_t bytes = 0;
  };
  ReplyBudget replies_;
  JsValue handler_;
  // What Buffer.from(arrayBuffer) uses, taken once the script has run: a
  // Buffer is a Uint8Array with Buffer.prototype.
  JsValue uint8Array_;   // the global Uint8Array
  JsValue bufferProto_;  // Buffer.prototype
  // The error a call cut off at its limit ends with, for that limit.
  std::chrono::milliseconds timeoutErrorFor_{-1};
  Error timeoutError_;

  // The target's methods that do not depend on the sender: built with the
  // first target, then given to every later one (creating them per datagram
  // cost more than the rest of the target together).
  struct Method {
    JSAtom name;
    JsValue fn;
  };
  Result<void> buildTargetMethods();
  std::vector<Method> targetMethods_;
  bool targetMethodsBuilt_ = false;

  // The sender's properties of the target, kept per sender address: devices
  // send from the same address again and again. Strings are immutable and
  // `send` depends on nothing else, so every target of a sender may share
  // them. Emptied when it reaches kMaxSenders.
  static constexpr size_t kMaxSenders = 1024;
  struct SenderKey {
    std::array<unsigned char, sizeof(sockaddr_storage)> bytes{};
    socklen_t size = 0;
    bool operator==(const SenderKey& o) const {
      return size == o.size && std::equal(bytes.begin(), bytes.begin() + size, o.bytes.begin());
    }
  };
  struct SenderKeyHash {
    size_t operator()(const SenderKey& k) const;
  };
  struct SenderValues {
    JsValue remoteAddr;
    JsValue ip;
    JsValue send;
  };
  Result<const SenderValues*> senderValues(const UdpAddress& sender);
  std::unordered_map<SenderKey, SenderValues, SenderKeyHash> senders_;
  // Names of the sender's properties, made with the methods.
  JSAtom remoteAddrAtom_ = JS_ATOM_NULL;
  JSAtom ipAtom_ = JS_ATOM_NULL;
  JSAtom portAtom_ = JS_ATOM_NULL;
  JSAtom sendAtom_ = JS_ATOM_NULL;

  // A target without values, kept for the life of the VM: every target is
  // made with its layout at once instead of property by property (each added
  // property would grow the new object, and its layout, again).
  JsValue targetModel_;
  std::vector<JSValue> targetValues_;  // scratch of newTarget
  Result<void> buildTargetModel();
};

}  // namespace udpdrv::script
