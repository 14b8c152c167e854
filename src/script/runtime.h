// One script runtime: a QuickJS JSRuntime with its single JSContext.
//
// Lifecycle: made by GetVm/GetVmCallback (library.h) with everything a user
// script expects already installed; destroyed by its owner (a VM pool, a
// test). Destruction frees every script value, so no JsValue or ScriptRef of
// the runtime may be used afterwards.
//
// Threading: a runtime is used by one thread at a time, not necessarily the
// one that created it: every entry from the host re-reads the stack top of the
// calling thread (JS_UpdateStackTop). Only interrupt() may be called from
// another thread while a script runs. Threads that run scripts need a stack
// of at least kScriptThreadStackSize.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <quickjs.h>
#include <quickjs_ext.h>

#include "common/error.h"
#include "script/js_value.h"
#include "script/value.h"

namespace udpdrv::script {

// How deep scripts may recurse, in bytes of the thread's stack (QuickJS's
// default of 256 KiB allows only some 430 nested calls).
inline constexpr size_t kScriptStackSize = 4u << 20;
// Stack size for threads that run scripts: the script's share plus room for
// the host code below and the native code above it.
inline constexpr size_t kScriptThreadStackSize = 8u << 20;

// Failure of a script run. `Thrown`: the script threw (the text is the thrown
// value's text, with the stack trace for Error objects). `Interrupted`: the
// run was ended by interruption (a failing native function such as a 64-bit
// Buffer method or a crc function, or interrupt()); the text is the
// interruption's error, followed by the stack trace of where the script
// was stopped when the interpreter can tell (the bare error is the cause),
// and cannot have been caught by the script. `MemoryLimit`: an interruption
// because the runtime's heap reached its memory limit; the runtime may hold
// half-built state of the stopped script and is best dropped.
class ScriptError : public Error {
 public:
  enum class Kind { Thrown, Interrupted, MemoryLimit };
  ScriptError(Kind kind, Error e) : Error(std::move(e)), kind_(kind) {}
  Kind kind() const { return kind_; }
  bool interrupted() const { return kind_ != Kind::Thrown; }
  bool memoryLimit() const { return kind_ == Kind::MemoryLimit; }

 private:
  Kind kind_;
};

template <class T = void>
using ScriptResult = std::expected<T, ScriptError>;

// A script compiled to bytecode once and run in any number of runtimes.
// Immutable; shared freely between threads.
class Program {
 public:
  // Compiles `source` as a global (non-module, non-strict) script whose
  // source name is `name`. A syntax error is returned as the script's error
  // text.
  static Result<Program> compile(std::string_view source, std::string name);
  // Wraps bytecode produced by JS_WriteObject of the same QuickJS build.
  Program(std::string name, std::shared_ptr<const std::vector<uint8_t>> bytecode)
      : name_(std::move(name)), code_(*bytecode), owner_(std::move(bytecode)) {}
  // Bytecode that lives as long as the process (embedded in the executable).
  static Program embedded(std::string name, std::span<const uint8_t> bytecode) {
    return Program(std::move(name), bytecode);
  }

  const std::string& name() const { return name_; }
  std::span<const uint8_t> bytecode() const { return code_; }

 private:
  Program(std::string name, std::span<const uint8_t> code) : name_(std::move(name)), code_(code) {}
  std::string name_;
  std::span<const uint8_t> code_;
  std::shared_ptr<const void> owner_;  // keeps code_ alive, when not static
};

class Runtime;

// A function offered to scripts. It runs on the runtime's thread inside a
// script call; it returns its result, JsValue::exception() after throwing,
// or rt.throwInterrupt(...) to end the script run.
using NativeFunction =
    std::function<JsValue(Runtime& rt, JSValueConst thisVal, std::span<JSValueConst> args)>;

class Runtime {
 public:
  // A bare runtime: ECMAScript built-ins only. Hosts want GetVm().
  static Result<std::unique_ptr<Runtime>> create();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The runtime behind a context made by this class.
  static Runtime& from(JSContext* ctx) { return *static_cast<Runtime*>(JS_GetContextOpaque(ctx)); }

  JSContext* context() const { return ctx_; }
  JSRuntime* jsRuntime() const { return rt_; }

  // ---- running code (host entry points) ----
  // Each runs the code, then the pending promise jobs, and returns the
  // result or the failure. After an interruption the runtime serves later
  // calls normally.
  ScriptResult<JsValue> run(const Program& program);
  ScriptResult<JsValue> eval(std::string_view source, std::string_view name = "<eval>");
  ScriptResult<JsValue> call(JSValueConst fn, JSValueConst thisVal, std::span<const JsValue> args);

  // ---- globals and values ----
  JsValue globalObject() const;
  // A global binding as script code sees it: top-level let/const/class
  // first, then properties of the global object; undefined when absent.
  ScriptResult<JsValue> global(std::string_view name);
  // Sets a property of the global object.
  Result<> setGlobal(std::string_view name, JsValue value);
  JsValue newObject();
  JsValue newArray();
  JsValue newString(std::string_view s);
  // An Error object with the message (for functions that return errors).
  JsValue newError(std::string_view message);
  JsValue newFunction(std::string_view name, NativeFunction fn);
  // Sets obj[name]; false when the interpreter refused (exception cleared).
  bool setProperty(JSValueConst obj, std::string_view name, JsValue value);
  JsValue getProperty(JSValueConst obj, std::string_view name);

  // Native form of a script value. Never fails: a property getter that
  // throws leaves that property nil. An object reached twice becomes one
  // shared native map. The copy is bounded by copyBound(): what lies beyond
  // it is left nil, and `truncated` (when given) tells so.
  Value exportValue(JSValueConst v, bool* truncated = nullptr);
  // Script value of a native value; an exception value when the conversion
  // threw (bytes need the global Buffer).
  JsValue toValue(const Value& v);

  // The text form of a thrown value: String(value), plus the stack trace of
  // Error objects.
  std::string exceptionText(JSValueConst exc);
  // The stack trace of an Error object ("    at handler (parse.js:5)"
  // lines), empty for other values.
  std::string stackOf(JSValueConst exc);

  // ---- interruption ----
  // Asks the running script to stop with `e` as the interruption's error;
  // safe from any thread. Without a running script, the next run stops at
  // once.
  void interrupt(Error e);
  // For native functions: interrupts with `e` and throws an uncatchable
  // error, so the script stops before its next step. Return its result.
  JsValue throwInterrupt(Error e);
  bool interrupted() const { return interrupted_.load(std::memory_order_acquire); }

  // Bounds the script runs that follow: once `at` has passed, the running
  // script is interrupted with `e` at its next interrupt point (function
  // calls and loop back-jumps, polled every few thousand steps, and the
  // backtracking of regular expressions). Other single long built-in calls
  // (sorting or joining a huge array) are not cut short.
  // On the runtime's thread; stays in force until clearDeadline.
  void setDeadline(std::chrono::steady_clock::time_point at, Error e);
  void clearDeadline();
  // Waits `d`, cut short when the deadline passes first (the run is then
  // interrupted) or when the run is interrupted from another thread. For
  // native functions that pause.
  void sleepFor(std::chrono::milliseconds d);

  // ---- memory ----
  // Limits the interpreter's heap of this runtime to `bytes` (0: no limit)
  // from now on. A run that needs more is interrupted with `e` (kind
  // MemoryLimit); the script may see an "out of memory" error first but
  // cannot go on past its next interrupt point. Cycle collections run
  // before the heap reaches three quarters of the limit.
  void setMemoryLimit(size_t bytes, Error e);
  size_t memoryLimit() const { return memoryLimit_; }
  // The most a native copy of a script value (exportValue, the copies the
  // shared contexts take) may hold, in bytes: the memory limit, or
  // kCopyBoundWithoutLimit without one. A copy must never outgrow the heap
  // it comes from by expanding shared references.
  size_t copyBound() const { return memoryLimit_ > 0 ? memoryLimit_ : kCopyBoundWithoutLimit; }
  static constexpr size_t kCopyBoundWithoutLimit = size_t{1} << 30;

  // Throws a TypeError with the message; returns the exception marker.
  JsValue throwTypeError(std::string_view message);

  // Bytes in use by the interpreter's heap of this runtime.
  int64_t memoryUsed() const;

  // Extension storage for modules that keep per-runtime native state (the
  // crc table caches): lives until the runtime is destroyed.
  void keep(std::shared_ptr<void> state) { kept_.push_back(std::move(state)); }
  // The same, findable again: one state per `key` (the address of an object
  // of the module that owns the state); a later keep under the key replaces
  // it. The state's destructor runs while the interpreter is still usable, so
  // it may free script values it holds.
  void keep(const void* key, std::shared_ptr<void> state);
  // The state kept under `key`, or null.
  std::shared_ptr<void> kept(const void* key) const;

  // Held by every host entry into the interpreter (the methods here hold it
  // themselves; hold it when calling the QuickJS API directly from host
  // code). The outermost one re-reads the stack top of the calling thread,
  // since the runtime may have moved to another thread since its last use.
  class Scope {
   public:
    explicit Scope(Runtime& r) : r_(r) {
      if (r_.depth_++ == 0) {
        JS_UpdateStackTop(r_.rt_);
        if (r_.interrupted()) JSX_RequestInterruptPoll(r_.ctx_);
        if (r_.memoryLimit_ > 0) JSX_CapGCThreshold(r_.rt_, r_.memoryLimit_ / 4 * 3);
      }
    }
    ~Scope() { --r_.depth_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Runtime& r_;
  };

  // Class ids of the runtime's native classes (allocated once per process).
  static JSClassID functionClassId();
  static JSClassID mapClassId();

  // Internal: link/unlink of held references (ScriptRef).
  void linkHeld(detail::HeldSlot* s);
  void unlinkHeld(detail::HeldSlot* s);

 private:
  Runtime() = default;
  ScriptResult<JsValue> finish(JSValue result);
  void runJobs();

  JSRuntime* rt_ = nullptr;
  JSContext* ctx_ = nullptr;
  JsValue objectProto_;
  int depth_ = 0;  // host entries in progress, on the using thread
  std::atomic<bool> interrupted_{false};
  std::mutex interruptMu_;  // guards interruptError_
  std::optional<Error> interruptError_;
  // Wakes a native pause (sleepFor) when the run is interrupted.
  std::condition_variable interruptCv_;
  // Owned by the runtime's thread (the interrupt handler runs there too).
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::optional<Error> deadlineError_;
  // The memory limit: set on the runtime's thread, read by the allocator's
  // hook there too. memoryHit_ says the limit stopped the current run.
  static void onLimitRefused(void* self);
  JSXLimitHook limitHook_{};
  size_t memoryLimit_ = 0;
  std::optional<Error> memoryError_;
  bool memoryHit_ = false;
  friend int checkInterrupt(Runtime& r);
  detail::HeldSlot heldHead_;  // circular list of live ScriptRefs
  std::vector<std::shared_ptr<void>> kept_;
  std::vector<std::pair<const void*, std::shared_ptr<void>>> keyed_;
};

// String(v) as UTF-8; empty when the conversion throws (the exception is
// cleared). On the runtime's thread, inside a Runtime::Scope.
std::string textOf(JSContext* ctx, JSValueConst v);

// Shows `v` in the form "%v" shows its native form.
std::string formatScriptValue(Runtime& rt, JSValueConst v);

}  // namespace udpdrv::script

// A script failure prints as the error it is.
template <>
struct fmt::formatter<udpdrv::script::ScriptError> : fmt::formatter<udpdrv::Error> {};
