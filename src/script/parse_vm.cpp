/*
 * Builds a runtime for one parse script and carries values between native code and its handler.
 * NewScriptVM runs the top-level code once, then takes out the handler, Uint8Array and
 * Buffer.prototype; later calls use those kept values, so a script that reassigns the globals
 * afterwards does not affect them. Call converts the arguments, starts a reply budget, arms the
 * deadline and enters the handler. Byte arguments go from Call through ToValue to BytesToBuffer,
 * whose failure travels back as a pending exception and ends as Call's error.
 */
#include "script/parse_vm.h"

#include <array>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "script/buffer.h"
#include "script/library.h"
#include "script/modules.h"
#include "script/script_logger.h"

namespace udpdrv::script {
namespace {

Error timeLimitError(std::chrono::milliseconds limit) {
  return errorf("数据处理脚本执行超时, 运行超过 {} 未结束, 已中断", formatLimit(limit));
}

// Uses the largest unit that divides evenly, so the text is exact: 2048 gives "2KiB", while 1536
// leaves 512 over and gives "1536B".
std::string formatSize(size_t bytes) {
  if (bytes % (1u << 20) == 0) return fmt::format("{}MiB", bytes >> 20);
  if (bytes % (1u << 10) == 0) return fmt::format("{}KiB", bytes >> 10);
  return fmt::format("{}B", bytes);
}

// Leaves the gate on every way out of a top-level run.
struct GateEntry {
  // Null when there is no gate or when entry was refused; leave() is then not called.
  RunGate* gate;
  ~GateEntry() {
    if (gate != nullptr) gate->leave();
  }
};

}  // namespace

// False, 0 and the empty string count as results.
bool isNothing(JSValueConst v) {
  if (JS_IsUndefined(v) || JS_IsNull(v)) return true;
  return JS_VALUE_GET_TAG(v) == JS_TAG_FLOAT64 && std::isnan(JS_VALUE_GET_FLOAT64(v));
}

Result<std::unique_ptr<ScriptVM>> ScriptVM::NewScriptVM(const Shared& shared,
                                                        const Program& program,
                                                        const std::string& group) {
  auto rt = GetVmCallback([&](Runtime& r) -> Result<> {
    return SetVM(r, {SetGroup(group), SetModule(shared.scriptId)});
  });
  if (!rt) return fail(rt.error());
  std::unique_ptr<ScriptVM> vm(new ScriptVM(std::move(*rt), shared));
  // No Runtime::Scope around the runs below: each must be the outermost
  // entry, which runs the promise jobs and clears an interruption.
  Runtime& r = *vm->runtime_;
  // The libraries are loaded: the limit is the script's to use from here.
  if (shared.memoryLimit > 0) {
    r.setMemoryLimit(shared.memoryLimit, errorf("数据处理脚本内存超限, 使用超过 {}, 已中断",
                                                formatSize(shared.memoryLimit)));
  }
  // Must come before the run, because top-level code may already call require().
  setModuleRoot(r, shared.moduleRoot);
  {
    // The top-level code is user code like the handler: under the same
    // time limit, and reachable by a stop.
    GateEntry entry{shared.gate.get()};
    if (entry.gate != nullptr && !entry.gate->enter(r, shared.topLevelTimeout, nullptr)) {
      // A refused entry has nothing to leave, so the guard is disarmed before it goes out of
      // scope.
      entry.gate = nullptr;
      return fail(Error("服务已停止"));
    }
    if (shared.topLevelTimeout.count() > 0) {
      r.setDeadline(std::chrono::steady_clock::now() + shared.topLevelTimeout,
                    timeLimitError(shared.topLevelTimeout));
    }
    auto ran = r.run(program);
    // Cleared before the result is examined, so a failed run leaves no deadline behind either.
    r.clearDeadline();
    if (!ran) {
      const Error& cause = ran.error();
      return fail(wrapf(cause, "解析脚本失败, {}", cause));
    }
  }
  // The top-level code defines the handler, so it can be looked up only after the run.
  auto handler = r.global("handler");
  if (!handler || !handler->isFunction()) return fail(Error("未找到 handler 函数"));
  vm->handler_ = std::move(*handler);

  auto buffer = r.global("Buffer");
  if (!buffer || buffer->isUndefined() || buffer->isNull()) {
    return fail(Error("未加载 Buffer 模块"));
  }
  // Only its presence is checked; BytesToBuffer does the conversion with the two values stored
  // below.
  JsValue from = r.getProperty(buffer->get(), "from");
  if (from.isUndefined() || from.isNull() || from.isException()) {
    return fail(Error("未找到 Buffer.from 方法"));
  }
  JsValue proto = r.getProperty(buffer->get(), "prototype");
  if (!JS_IsObject(proto.get())) return fail(Error("未找到 Buffer.prototype"));
  auto uint8Array = r.global("Uint8Array");
  if (!uint8Array || !JS_IsConstructor(r.context(), uint8Array->get())) {
    return fail(Error("未找到 Uint8Array"));
  }
  vm->uint8Array_ = std::move(*uint8Array);
  vm->bufferProto_ = std::move(proto);
  return vm;
}

// Arguments are converted before the deadline is set, so conversion does not use up the handler's
// time.
ScriptResult<JsValue> ScriptVM::Call(std::span<const Arg> args, std::chrono::milliseconds timeout) {
  Runtime& r = *runtime_;
  // The handler's few arguments live on the stack; longer lists are rare.
  constexpr size_t kInlineArgs = 4;
  std::array<JsValue, kInlineArgs> inlineArgs;
  std::vector<JsValue> moreArgs;
  if (args.size() > kInlineArgs) moreArgs.resize(args.size());
  // Four arguments stay in inlineArgs; with five, all of them go to moreArgs. The code below sees
  // only argv.
  std::span<JsValue> argv = args.size() > kInlineArgs
                                ? std::span<JsValue>(moreArgs)
                                : std::span<JsValue>(inlineArgs).first(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    if (const auto* js = std::get_if<JsValue>(&args[i])) {
      argv[i] = *js;
      continue;
    }
    JsValue v = ToValue(std::get<Value>(args[i]));
    if (v.isException()) {
      Runtime::Scope scope(r);
      // The failed conversion left its exception pending. It is taken out here and returned as the
      // error, and the handler is not called.
      JSValue exc = JS_GetException(r.context());
      std::string text = r.exceptionText(exc);
      JS_FreeValue(r.context(), exc);
      return std::unexpected(ScriptError(ScriptError::Kind::Thrown, Error(std::move(text))));
    }
    argv[i] = std::move(v);
  }
  // A limit of 0 becomes SIZE_MAX, since a budget of 0 would read as used up.
  replies_ = {shared_.replyLimit.datagrams > 0 ? shared_.replyLimit.datagrams : SIZE_MAX,
              shared_.replyLimit.bytes > 0 ? shared_.replyLimit.bytes : SIZE_MAX};
  if (timeout.count() > 0) {
    // The limit is the same call after call: its text is made once.
    if (timeout != timeoutErrorFor_) {
      // timeoutErrorFor_ starts at -1, which no positive timeout equals, so the first limited call
      // makes the text.
      timeoutError_ = timeLimitError(timeout);
      timeoutErrorFor_ = timeout;
    }
    r.setDeadline(std::chrono::steady_clock::now() + timeout, timeoutError_);
  }
  auto out = r.call(handler_.get(), JS_UNDEFINED, argv);
  if (timeout.count() > 0) r.clearDeadline();
  return out;
}

// Failure is an exception value with the error pending in the context; the caller must test for it
// and take the exception out.
JsValue ScriptVM::ToValue(const Value& v) {
  if (const Bytes* b = v.getIf<Bytes>()) {
    auto buf = BytesToBuffer(*b);
    if (!buf) {
      Runtime::Scope scope(*runtime_);
      JS_ThrowInternalError(runtime_->context(), "%s", buf.error().message().c_str());
      return JsValue::exception();
    }
    return std::move(*buf);
  }
  return runtime_->toValue(v);
}

Result<JsValue> ScriptVM::ToObject(JSValueConst v) {
  if (JS_IsUndefined(v) || JS_IsNull(v)) {
    return fail(Error("TypeError: Cannot convert undefined or null to object"));
  }
  // An object comes back as itself with one more reference, so changes reach the original; a
  // primitive such as 5 becomes a new wrapper through Object(5).
  if (JS_IsObject(v)) return JsValue::dup(runtime_->context(), v);
  Runtime& r = *runtime_;
  auto object = r.global("Object");
  if (!object) return fail(object.error());
  std::array<JsValue, 1> args{JsValue::dup(r.context(), v)};
  auto wrapped = r.call(object->get(), JS_UNDEFINED, args);
  if (!wrapped) return fail(wrapped.error());
  return std::move(*wrapped);
}

Result<Bytes> ScriptVM::BufferToBytes(JSValueConst v) {
  // Nothing is a success with no bytes, so the caller cannot tell it from an empty Buffer.
  if (isNothing(v)) return Bytes{};
  // The qualifier reaches the free function, which the member of the same name hides.
  auto view = script::BufferToBytes(*runtime_, v);
  if (!view) return fail(view.error().toError());
  return Bytes(view->begin(), view->end());
}

Result<JsValue> ScriptVM::BytesToBuffer(std::span<const uint8_t> bytes) {
  Runtime& r = *runtime_;
  JSContext* ctx = r.context();
  Runtime::Scope scope(r);
  // Takes the pending exception out of the context, so it cannot surface in a later call.
  auto failed = [&]() -> Result<JsValue> {
    JsValue exc(ctx, JS_GetException(ctx));
    return fail(Error(textOf(ctx, exc.get())));
  };
  // What Buffer.from(arrayBuffer) does, without running script code: a
  // view of a fresh ArrayBuffer holding the copy, made a Buffer.
  JsValue copy(ctx, JS_NewArrayBufferCopy(ctx, bytes.data(), bytes.size()));
  if (copy.isException()) return failed();
  JSValue argv[1] = {copy.get()};
  JsValue view(ctx, JS_CallConstructor(ctx, uint8Array_.get(), 1, argv));
  if (view.isException()) return failed();
  // Without this step the value would be a plain Uint8Array, lacking the Buffer methods.
  if (JS_SetPrototype(ctx, view.get(), bufferProto_.get()) < 0) return failed();
  return view;
}

bool ScriptVM::IsBuffer(JSValueConst v) { return script::IsBuffer(*runtime_, v); }

}  // namespace udpdrv::script
