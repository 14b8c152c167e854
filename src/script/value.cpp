/*
 * Holds script values from native code, compares native values deeply and writes their default
 * text form. A ScriptRef links one slot into its runtime, and whichever of the two goes first lets
 * go of the value. Text is built by a recursive append that writes nested lists and maps into a
 * single string.
 */
#include "script/value.h"

#include <fmt/format.h>

#include "common/format.h"
#include "script/runtime.h"

namespace udpdrv::script {

namespace detail {

HeldSlot::~HeldSlot() {
  // A null runtime means that the value has already been released; freeing it again here would be
  // a double free.
  if (runtime != nullptr) {
    runtime->unlinkHeld(this);
    JS_FreeValueRT(JS_GetRuntime(runtime->context()), value);
  }
}

}  // namespace detail

ScriptRef::ScriptRef(Runtime& runtime, JSValueConst v)
    : slot_(std::make_shared<detail::HeldSlot>()) {
  slot_->value = JS_DupValue(runtime.context(), v);
  runtime.linkHeld(slot_.get());
}

bool Value::operator==(const Value& o) const {
  // The types must match first, so int64 1 and double 1.0 differ.
  if (v_.index() != o.v_.index()) return false;
  // Plain variant equality would compare only the map pointers; this also compares contents, after
  // a quick test for the same map.
  if (auto* m = getIf<SharedMap>()) {
    const auto& om = std::get<SharedMap>(o.v_);
    return m->get() == om.get() || **m == *om;
  }
  return v_ == o.v_;
}

namespace {

void append(std::string& out, const Value& v);

void appendScriptRef(std::string& out, const ScriptRef& r) {
  Runtime* rt = r.runtime();
  if (rt == nullptr) {
    out += "<released>";
    return;
  }
  JSContext* ctx = rt->context();
  const char* s = JS_ToCString(ctx, r.get());
  if (s == nullptr) {
    // The conversion can run the script's own toString and throw; the exception is dropped so that
    // formatting leaves none pending.
    JS_FreeValue(ctx, JS_GetException(ctx));
    out += "<script value>";
    return;
  }
  out += s;
  JS_FreeCString(ctx, s);
}

void append(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out += fmt::format_int(x).str();
        } else if constexpr (std::is_same_v<T, double>) {
          out += formatFloat(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // Text goes in without quotes, so a list holding "a b" prints as [a b], the same as one
          // holding "a" and "b".
          out += x;
        } else if constexpr (std::is_same_v<T, Bytes>) {
          out += formatBytes(x);
        } else if constexpr (std::is_same_v<T, ValueList>) {
          out.push_back('[');
          for (size_t i = 0; i < x.size(); ++i) {
            if (i > 0) out.push_back(' ');
            append(out, x[i]);
          }
          out.push_back(']');
        } else if constexpr (std::is_same_v<T, SharedMap>) {
          out += "map[";
          bool first = true;
          for (const auto& [k, e] : *x) {
            if (!first) out.push_back(' ');
            first = false;
            out += k;
            out.push_back(':');
            append(out, e);
          }
          out.push_back(']');
        } else {
          appendScriptRef(out, x);
        }
      },
      v.storage());
}

}  // namespace

std::string formatDefault(const Value& v) {
  std::string out;
  append(out, v);
  return out;
}

}  // namespace udpdrv::script
