// Owning handle on one QuickJS value: copying takes a reference, destruction
// drops it. A JsValue belongs to its runtime's thread and must not outlive the
// runtime.
#pragma once

#include <utility>

#include <quickjs.h>

namespace udpdrv::script {

class JsValue {
 public:
  JsValue() = default;
  // Takes over the reference `v` holds.
  JsValue(JSContext* ctx, JSValue v) noexcept : ctx_(ctx), v_(v) {}
  // Takes a new reference on a borrowed value.
  static JsValue dup(JSContext* ctx, JSValueConst v) { return JsValue(ctx, JS_DupValue(ctx, v)); }
  static JsValue undefined() { return {}; }
  // The marker a native function returns after throwing.
  static JsValue exception() { return JsValue(nullptr, JS_EXCEPTION); }

  JsValue(const JsValue& o) : ctx_(o.ctx_), v_(o.ctx_ ? JS_DupValue(o.ctx_, o.v_) : o.v_) {}
  JsValue(JsValue&& o) noexcept
      : ctx_(std::exchange(o.ctx_, nullptr)), v_(std::exchange(o.v_, JS_UNDEFINED)) {}
  JsValue& operator=(JsValue o) noexcept {
    std::swap(ctx_, o.ctx_);
    std::swap(v_, o.v_);
    return *this;
  }
  ~JsValue() {
    if (ctx_ != nullptr) JS_FreeValue(ctx_, v_);
  }

  JSValueConst get() const { return v_; }
  JSContext* context() const { return ctx_; }
  // Hands the reference to the caller (for returning to QuickJS).
  JSValue release() {
    ctx_ = nullptr;
    return std::exchange(v_, JS_UNDEFINED);
  }

  bool isException() const { return JS_IsException(v_); }
  bool isUndefined() const { return JS_IsUndefined(v_); }
  bool isNull() const { return JS_IsNull(v_); }
  bool isObject() const { return JS_IsObject(v_); }
  bool isFunction() const { return ctx_ != nullptr && JS_IsFunction(ctx_, v_); }

 private:
  JSContext* ctx_ = nullptr;
  JSValue v_ = JS_UNDEFINED;
};

}  // namespace udpdrv::script
