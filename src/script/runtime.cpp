#include "script/runtime.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <quickjs_ext.h>

#include "script/buffer.h"

namespace udpdrv::script {

namespace {

// JS_NewClassID is not thread-safe, and ids are process-wide: allocate once.
std::once_flag classIdsOnce;
JSClassID gFunctionClass = 0;
JSClassID gMapClass = 0;

void allocateClassIds() {
  std::call_once(classIdsOnce, [] {
    JS_NewClassID(&gFunctionClass);
    JS_NewClassID(&gMapClass);
  });
}

// Integral numbers up to 2^53 in magnitude export as integers.
constexpr double kMaxSafe = 9007199254740992.0;

// Nesting beyond this exports as a script reference rather than recursing on.
constexpr int kMaxExportDepth = 256;

// ---- native functions ------------------------------------------------------

void finalizeFunction(JSRuntime*, JSValue val) {
  delete static_cast<NativeFunction*>(JS_GetOpaque(val, gFunctionClass));
}

JSValue callNative(JSContext* ctx, JSValueConst thisVal, int argc, JSValueConst* argv, int,
                   JSValue* data) {
  auto* fn = static_cast<NativeFunction*>(JS_GetOpaque(data[0], gFunctionClass));
  Runtime& rt = Runtime::from(ctx);
  // Nothing native runs once the script is being interrupted.
  if (rt.interrupted()) return rt.throwInterrupt(Error("interrupted")).release();
  try {
    return (*fn)(rt, thisVal, std::span<JSValueConst>(argv, static_cast<size_t>(argc))).release();
  } catch (const std::exception& e) {
    return JS_ThrowInternalError(ctx, "%s", e.what());
  }
}

// ---- live maps -------------------------------------------------------------

SharedMap* mapOf(JSValueConst obj) { return static_cast<SharedMap*>(JS_GetOpaque(obj, gMapClass)); }

void finalizeMap(JSRuntime*, JSValue val) { delete mapOf(val); }

// The string key of a property, or none for symbols.
std::optional<std::string> atomKey(JSContext* ctx, JSAtom atom) {
  JSValue v = JS_AtomToValue(ctx, atom);
  if (JS_IsSymbol(v)) {
    JS_FreeValue(ctx, v);
    return std::nullopt;
  }
  std::optional<std::string> out;
  size_t len = 0;
  if (const char* s = JS_ToCStringLen(ctx, &len, v)) {
    out.emplace(s, len);
    JS_FreeCString(ctx, s);
  } else {
    JS_FreeValue(ctx, JS_GetException(ctx));
  }
  JS_FreeValue(ctx, v);
  return out;
}

// Whether `target` is among the maps `v` holds. Each map is looked into
// once: a value whose maps share parts costs its size, not its unfolding.
bool reaches(const Value& v, const ValueMap* target, std::unordered_set<const ValueMap*>& seen,
             int depth = 0) {
  if (depth > kMaxExportDepth) return true;
  if (auto* m = v.getIf<SharedMap>()) {
    if (m->get() == target) return true;
    if (!seen.insert(m->get()).second) return false;
    for (const auto& [k, e] : **m) {
      if (reaches(e, target, seen, depth + 1)) return true;
    }
  } else if (auto* l = v.getIf<ValueList>()) {
    for (const auto& e : *l) {
      if (reaches(e, target, seen, depth + 1)) return true;
    }
  }
  return false;
}

// Stores the native form of `val` under `key`; -1 with a TypeError when the
// map would contain itself.
int storeInMap(JSContext* ctx, JSValueConst obj, const std::string& key, JSValueConst val) {
  SharedMap& m = *mapOf(obj);
  Runtime& rt = Runtime::from(ctx);
  bool truncated = false;
  Value native = rt.exportValue(val, &truncated);
  if (truncated) {
    JS_ThrowRangeError(ctx, "cannot store a value of more than %zu bytes", rt.copyBound());
    return -1;
  }
  std::unordered_set<const ValueMap*> seen;
  if (reaches(native, m.get(), seen)) {
    JS_ThrowTypeError(ctx, "cannot store a map inside itself");
    return -1;
  }
  (*m)[key] = std::move(native);
  return 1;
}

int mapGetOwnProperty(JSContext* ctx, JSPropertyDescriptor* desc, JSValueConst obj, JSAtom prop) {
  auto key = atomKey(ctx, prop);
  if (!key) return 0;
  const ValueMap& m = **mapOf(obj);
  auto it = m.find(*key);
  if (it == m.end()) return 0;
  if (desc != nullptr) {
    Value copy = it->second;  // conversion may run script code that changes the map
    JsValue v = Runtime::from(ctx).toValue(copy);
    if (v.isException()) return -1;
    desc->flags = JS_PROP_ENUMERABLE | JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE;
    desc->value = v.release();
    desc->getter = JS_UNDEFINED;
    desc->setter = JS_UNDEFINED;
  }
  return 1;
}

int mapGetOwnPropertyNames(JSContext* ctx, JSPropertyEnum** ptab, uint32_t* plen,
                           JSValueConst obj) {
  const ValueMap& m = **mapOf(obj);
  auto* tab = static_cast<JSPropertyEnum*>(js_malloc(ctx, sizeof(JSPropertyEnum) * (m.size() + 1)));
  if (tab == nullptr) return -1;
  uint32_t n = 0;
  for (const auto& [k, v] : m) {
    tab[n].is_enumerable = 1;
    tab[n].atom = JS_NewAtomLen(ctx, k.data(), k.size());
    ++n;
  }
  *ptab = tab;
  *plen = n;
  return 0;
}

int mapDeleteProperty(JSContext* ctx, JSValueConst obj, JSAtom prop) {
  if (auto key = atomKey(ctx, prop)) (*mapOf(obj))->erase(*key);
  return 1;
}

int mapDefineOwnProperty(JSContext* ctx, JSValueConst obj, JSAtom prop, JSValueConst val,
                         JSValueConst, JSValueConst, int flags) {
  auto key = atomKey(ctx, prop);
  if (!key || (flags & (JS_PROP_HAS_GET | JS_PROP_HAS_SET)) != 0) {
    // Only plain data lives in a native map.
    if ((flags & JS_PROP_THROW) != 0) {
      JS_ThrowTypeError(ctx, "a native map holds only data properties with text keys");
      return -1;
    }
    return 0;
  }
  if ((flags & JS_PROP_HAS_VALUE) == 0) return 1;
  return storeInMap(ctx, obj, *key, val);
}

int mapHasProperty(JSContext* ctx, JSValueConst obj, JSAtom prop) {
  if (auto key = atomKey(ctx, prop); key && (*mapOf(obj))->contains(*key)) return 1;
  JSValue proto = JS_GetPrototype(ctx, obj);
  int r = JS_IsObject(proto) ? JS_HasProperty(ctx, proto, prop) : 0;
  JS_FreeValue(ctx, proto);
  return r;
}

JSValue mapGetProperty(JSContext* ctx, JSValueConst obj, JSAtom prop, JSValueConst receiver) {
  if (auto key = atomKey(ctx, prop)) {
    const ValueMap& m = **mapOf(obj);
    if (auto it = m.find(*key); it != m.end()) {
      Value copy = it->second;
      return Runtime::from(ctx).toValue(copy).release();
    }
  }
  JSValue proto = JS_GetPrototype(ctx, obj);
  JSValue r =
      JS_IsObject(proto) ? JS_GetPropertyInternal(ctx, proto, prop, receiver, 0) : JS_UNDEFINED;
  JS_FreeValue(ctx, proto);
  return r;
}

int mapSetProperty(JSContext* ctx, JSValueConst obj, JSAtom prop, JSValueConst value, JSValueConst,
                   int flags) {
  auto key = atomKey(ctx, prop);
  if (!key) {
    if ((flags & JS_PROP_THROW) != 0) {
      JS_ThrowTypeError(ctx, "a native map holds only text keys");
      return -1;
    }
    return 0;
  }
  return storeInMap(ctx, obj, *key, value);
}

JSClassExoticMethods mapExotic = {
    .get_own_property = mapGetOwnProperty,
    .get_own_property_names = mapGetOwnPropertyNames,
    .delete_property = mapDeleteProperty,
    .define_own_property = mapDefineOwnProperty,
    .has_property = mapHasProperty,
    .get_property = mapGetProperty,
    .set_property = mapSetProperty,
};

int interruptHandler(JSRuntime*, void* opaque) {
  return checkInterrupt(*static_cast<Runtime*>(opaque));
}

}  // namespace

JSClassID Runtime::functionClassId() {
  allocateClassIds();
  return gFunctionClass;
}

JSClassID Runtime::mapClassId() {
  allocateClassIds();
  return gMapClass;
}

Result<std::unique_ptr<Runtime>> Runtime::create() {
  allocateClassIds();
  std::unique_ptr<Runtime> r(new Runtime());
  r->heldHead_.next = r->heldHead_.prev = &r->heldHead_;
  r->limitHook_ = JSXLimitHook{&Runtime::onLimitRefused, r.get()};
  r->rt_ = JSX_NewRuntimeWithLimitHook(&r->limitHook_);
  if (r->rt_ == nullptr) return fail(Error("cannot create the script runtime"));
  JS_SetMaxStackSize(r->rt_, kScriptStackSize);
  JS_SetInterruptHandler(r->rt_, interruptHandler, r.get());

  JSClassDef fnClass{};
  fnClass.class_name = "NativeFunction";
  fnClass.finalizer = finalizeFunction;
  JSClassDef mapClass{};
  mapClass.class_name = "Object";
  mapClass.finalizer = finalizeMap;
  mapClass.exotic = &mapExotic;
  if (JS_NewClass(r->rt_, gFunctionClass, &fnClass) != 0 ||
      JS_NewClass(r->rt_, gMapClass, &mapClass) != 0) {
    return fail(Error("cannot register the script runtime's classes"));
  }

  r->ctx_ = JS_NewContext(r->rt_);
  if (r->ctx_ == nullptr) return fail(Error("cannot create the script context"));
  JS_SetContextOpaque(r->ctx_, r.get());
  JSValue probe = JS_NewObject(r->ctx_);
  r->objectProto_ = JsValue(r->ctx_, JS_GetPrototype(r->ctx_, probe));
  JS_FreeValue(r->ctx_, probe);
  return r;
}

Runtime::~Runtime() {
  // Native references first: the interpreter refuses to shut down while any
  // of its objects is still referenced.
  while (heldHead_.next != &heldHead_) {
    detail::HeldSlot* s = heldHead_.next;
    unlinkHeld(s);
    JS_FreeValueRT(rt_, s->value);
    s->value = JS_UNDEFINED;
    s->runtime = nullptr;
  }
  kept_.clear();
  // Moved out first: freeing a state's script values runs finalizers, which
  // must find no half-destroyed state.
  auto keyed = std::move(keyed_);
  keyed_.clear();
  keyed.clear();
  objectProto_ = JsValue();
  if (ctx_ != nullptr) JS_FreeContext(ctx_);
  if (rt_ != nullptr) JS_FreeRuntime(rt_);
}

void Runtime::keep(const void* key, std::shared_ptr<void> state) {
  for (auto& [k, v] : keyed_) {
    if (k == key) {
      v = std::move(state);
      return;
    }
  }
  keyed_.emplace_back(key, std::move(state));
}

std::shared_ptr<void> Runtime::kept(const void* key) const {
  for (const auto& [k, v] : keyed_) {
    if (k == key) return v;
  }
  return nullptr;
}

void Runtime::linkHeld(detail::HeldSlot* s) {
  s->runtime = this;
  s->next = &heldHead_;
  s->prev = heldHead_.prev;
  heldHead_.prev->next = s;
  heldHead_.prev = s;
}

void Runtime::unlinkHeld(detail::HeldSlot* s) {
  s->prev->next = s->next;
  s->next->prev = s->prev;
  s->prev = s->next = nullptr;
}

// ---- running code ------------------------------------------------------------

void Runtime::runJobs() {
  JSContext* jobCtx = nullptr;
  while (!interrupted() && JS_IsJobPending(rt_)) {
    if (JS_ExecutePendingJob(rt_, &jobCtx) < 0 && !interrupted()) {
      // A failing job has no caller to report to (rejections stay inside
      // their promise).
      JS_FreeValue(ctx_, JS_GetException(ctx_));
    }
  }
}

ScriptResult<JsValue> Runtime::finish(JSValue v) {
  const bool outermost = depth_ == 1;
  std::optional<std::string> thrown;
  std::string stoppedAt;  // where an interruption found the script
  if (JS_IsException(v)) {
    JSValue exc = JS_GetException(ctx_);
    if (!interrupted()) {
      thrown = exceptionText(exc);
    } else {
      stoppedAt = stackOf(exc);
    }
    JS_FreeValue(ctx_, exc);
    v = JS_UNDEFINED;
  }
  // Promise jobs run after the call, as the outermost call ends.
  if (outermost) runJobs();
  if (interrupted()) {
    JS_FreeValue(ctx_, v);
    std::unique_lock lock(interruptMu_);
    Error e = interruptError_.value_or(Error("interrupted"));
    // The stack under the reason, as a thrown error's follows its text; the
    // bare reason stays the cause.
    if (!stoppedAt.empty()) e = Error(e.message() + "\n" + stoppedAt, e);
    const auto kind = memoryHit_ ? ScriptError::Kind::MemoryLimit : ScriptError::Kind::Interrupted;
    if (outermost) {
      // The run is over: clear the interruption so the runtime serves the
      // next call, and forget work queued by the stopped script.
      memoryHit_ = false;
      interruptError_.reset();
      interrupted_.store(false, std::memory_order_release);
      lock.unlock();
      JS_FreeValue(ctx_, JS_GetException(ctx_));
      JSX_DropPendingJobs(rt_);
    }
    return std::unexpected(ScriptError(kind, std::move(e)));
  }
  if (thrown) {
    return std::unexpected(ScriptError(ScriptError::Kind::Thrown, Error(std::move(*thrown))));
  }
  return JsValue(ctx_, v);
}

ScriptResult<JsValue> Runtime::run(const Program& program) {
  Scope scope(*this);
  auto code = program.bytecode();
  JSValue fn = JS_ReadObject(ctx_, code.data(), code.size(), JS_READ_OBJ_BYTECODE);
  if (JS_IsException(fn)) return finish(fn);
  return finish(JS_EvalFunction(ctx_, fn));
}

ScriptResult<JsValue> Runtime::eval(std::string_view source, std::string_view name) {
  Scope scope(*this);
  std::string text(source);  // QuickJS wants NUL-terminated input
  std::string file(name);
  return finish(JS_Eval(ctx_, text.c_str(), text.size(), file.c_str(), JS_EVAL_TYPE_GLOBAL));
}

ScriptResult<JsValue> Runtime::call(JSValueConst fn, JSValueConst thisVal,
                                    std::span<const JsValue> args) {
  Scope scope(*this);
  std::vector<JSValue> argv;
  argv.reserve(args.size());
  for (const auto& a : args) argv.push_back(a.get());
  return finish(JS_Call(ctx_, fn, thisVal, static_cast<int>(argv.size()), argv.data()));
}

// ---- globals and values ------------------------------------------------------

JsValue Runtime::globalObject() const { return JsValue(ctx_, JS_GetGlobalObject(ctx_)); }

ScriptResult<JsValue> Runtime::global(std::string_view name) {
  Scope scope(*this);
  JSAtom atom = JS_NewAtomLen(ctx_, name.data(), name.size());
  JSValue v = JSX_GetGlobalBinding(ctx_, atom);
  JS_FreeAtom(ctx_, atom);
  if (JS_IsException(v)) {
    JSValue exc = JS_GetException(ctx_);
    std::string text = exceptionText(exc);
    JS_FreeValue(ctx_, exc);
    return std::unexpected(ScriptError(ScriptError::Kind::Thrown, Error(std::move(text))));
  }
  return JsValue(ctx_, v);
}

Result<> Runtime::setGlobal(std::string_view name, JsValue value) {
  Scope scope(*this);
  JsValue g = globalObject();
  std::string key(name);
  if (JS_SetPropertyStr(ctx_, g.get(), key.c_str(), value.release()) < 0) {
    JSValue exc = JS_GetException(ctx_);
    std::string text = exceptionText(exc);
    JS_FreeValue(ctx_, exc);
    return fail(Error(std::move(text)));
  }
  return {};
}

JsValue Runtime::newObject() { return JsValue(ctx_, JS_NewObject(ctx_)); }
JsValue Runtime::newArray() { return JsValue(ctx_, JS_NewArray(ctx_)); }
JsValue Runtime::newString(std::string_view s) {
  return JsValue(ctx_, JS_NewStringLen(ctx_, s.data(), s.size()));
}

JsValue Runtime::newError(std::string_view message) {
  JsValue e(ctx_, JS_NewError(ctx_));
  JS_DefinePropertyValueStr(ctx_, e.get(), "message",
                            JS_NewStringLen(ctx_, message.data(), message.size()),
                            JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE);
  return e;
}

JsValue Runtime::newFunction(std::string_view name, NativeFunction fn) {
  JSValue data = JS_NewObjectClass(ctx_, static_cast<int>(gFunctionClass));
  if (JS_IsException(data)) return JsValue::exception();
  JS_SetOpaque(data, new NativeFunction(std::move(fn)));
  // Length 0: QuickJS pads missing arguments up to the declared length, and
  // the functions must see how many the script really passed.
  JSValue f = JS_NewCFunctionData(ctx_, callNative, 0, 0, 1, &data);
  JS_FreeValue(ctx_, data);
  if (JS_IsException(f)) return JsValue::exception();
  JS_DefinePropertyValueStr(ctx_, f, "name", JS_NewStringLen(ctx_, name.data(), name.size()),
                            JS_PROP_CONFIGURABLE);
  return JsValue(ctx_, f);
}

bool Runtime::setProperty(JSValueConst obj, std::string_view name, JsValue value) {
  Scope scope(*this);
  std::string key(name);
  if (JS_SetPropertyStr(ctx_, obj, key.c_str(), value.release()) < 0) {
    JS_FreeValue(ctx_, JS_GetException(ctx_));
    return false;
  }
  return true;
}

JsValue Runtime::getProperty(JSValueConst obj, std::string_view name) {
  Scope scope(*this);
  std::string key(name);
  return JsValue(ctx_, JS_GetPropertyStr(ctx_, obj, key.c_str()));
}

namespace {

// Rough native footprint of one exported value, for the copy bound.
constexpr size_t kExportNodeBytes = sizeof(Value) + 16;

struct Exporter {
  Runtime& rt;
  JSContext* ctx;
  size_t left;  // bytes the copy may still take
  bool truncated = false;
  std::vector<void*> path{};  // objects being exported, to spot cycles
  // Plain objects exported already: reached again, they are the same map,
  // so a graph of shared objects costs its size, not its unfolding.
  std::unordered_map<void*, SharedMap> maps{};

  // Takes `n` bytes of the bound; false (and the copy truncated) when they
  // are not there.
  bool charge(size_t n) {
    if (n > left) {
      truncated = true;
      left = 0;
      return false;
    }
    left -= n;
    return true;
  }

  Value number(double d) {
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= kMaxSafe &&
        !(d == 0 && std::signbit(d))) {
      return Value(static_cast<int64_t>(d));
    }
    return Value(d);
  }

  // Reads obj[key] for an export; a throwing getter gives nil.
  Value property(JSValueConst obj, JSAtom atom) {
    JSValue v = JS_GetProperty(ctx, obj, atom);
    if (JS_IsException(v)) {
      JS_FreeValue(ctx, JS_GetException(ctx));
      return Value();
    }
    Value out = truncated ? Value() : exportValue(v);
    JS_FreeValue(ctx, v);
    return out;
  }

  Value bytes(JSValueConst v) {
    size_t offset = 0, length = 0, perElement = 0;
    JSValue ab = JS_GetTypedArrayBuffer(ctx, v, &offset, &length, &perElement);
    if (JS_IsException(ab)) {
      JS_FreeValue(ctx, JS_GetException(ctx));
      return Value(Bytes{});
    }
    size_t size = 0;
    uint8_t* data = JS_GetArrayBuffer(ctx, &size, ab);
    Bytes out;
    if (!charge(length)) {
      JS_FreeValue(ctx, ab);
      return Value();
    }
    if (data != nullptr && offset + length <= size) {
      out.assign(data + offset, data + offset + length);
    } else if (data == nullptr) {
      JS_FreeValue(ctx, JS_GetException(ctx));
    }
    JS_FreeValue(ctx, ab);
    return Value(std::move(out));
  }

  Value object(JSValueConst v) {
    void* id = JS_VALUE_GET_PTR(v);
    if (static_cast<int>(path.size()) >= kMaxExportDepth ||
        std::find(path.begin(), path.end(), id) != path.end()) {
      return Value(ScriptRef(rt, v));
    }
    switch (JSX_GetObjectKind(ctx, v)) {
      case JSX_KIND_UINT8_ARRAY:
        return bytes(v);
      case JSX_KIND_ARRAY: {
        path.push_back(id);
        int64_t len = 0;
        JSValue lv = JS_GetPropertyStr(ctx, v, "length");
        JS_ToInt64(ctx, &len, lv);
        JS_FreeValue(ctx, lv);
        ValueList list;
        // A length is no promise of elements (new Array(1e9) holds none).
        list.reserve(static_cast<size_t>(std::clamp<int64_t>(len, 0, 1024)));
        for (int64_t i = 0; i < len; ++i) {
          if (!charge(kExportNodeBytes)) break;
          JSAtom a = JS_NewAtomUInt32(ctx, static_cast<uint32_t>(i));
          list.push_back(property(v, a));
          JS_FreeAtom(ctx, a);
        }
        path.pop_back();
        return Value(std::move(list));
      }
      case JSX_KIND_PLAIN: {
        if (SharedMap* m = mapOf(v)) return Value(*m);
        if (auto it = maps.find(id); it != maps.end()) return Value(it->second);
        path.push_back(id);
        JSPropertyEnum* tab = nullptr;
        uint32_t len = 0;
        auto map = std::make_shared<ValueMap>();
        if (JS_GetOwnPropertyNames(ctx, &tab, &len, v, JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY) ==
            0) {
          for (uint32_t i = 0; i < len && !truncated; ++i) {
            auto key = atomKey(ctx, tab[i].atom);
            if (!key || !charge(kExportNodeBytes + key->size())) continue;
            (*map)[*key] = property(v, tab[i].atom);
          }
          for (uint32_t i = 0; i < len; ++i) JS_FreeAtom(ctx, tab[i].atom);
          js_free(ctx, tab);
        } else {
          JS_FreeValue(ctx, JS_GetException(ctx));
        }
        path.pop_back();
        maps.emplace(id, map);
        return Value(std::move(map));
      }
      default:
        if (mapOf(v) != nullptr) return Value(*mapOf(v));
        return Value(ScriptRef(rt, v));
    }
  }

  Value exportValue(JSValueConst v) {
    switch (JS_VALUE_GET_TAG(v)) {
      case JS_TAG_UNDEFINED:
      case JS_TAG_NULL:
      case JS_TAG_UNINITIALIZED:
        return Value();
      case JS_TAG_BOOL:
        return Value(JS_VALUE_GET_BOOL(v) != 0);
      case JS_TAG_INT:
        return Value(static_cast<int64_t>(JS_VALUE_GET_INT(v)));
      case JS_TAG_FLOAT64:
        return number(JS_VALUE_GET_FLOAT64(v));
      case JS_TAG_STRING: {
        // Measured before the copy is made: a string's length in UTF-16
        // units bounds its UTF-8 bytes to three times as many.
        if (!charge(JSX_StringLength(v))) return Value();
        return Value(textOf(ctx, v));
      }
      case JS_TAG_OBJECT:
        return object(v);
      default:  // symbols, BigInt and the like
        return Value(ScriptRef(rt, v));
    }
  }
};

}  // namespace

Value Runtime::exportValue(JSValueConst v, bool* truncated) {
  Scope scope(*this);
  Exporter e{*this, ctx_, copyBound()};
  Value out = e.exportValue(v);
  if (truncated != nullptr) *truncated = e.truncated;
  return out;
}

JsValue Runtime::toValue(const Value& v) {
  Scope scope(*this);
  return std::visit(
      [&](const auto& x) -> JsValue {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return JsValue(ctx_, JS_NULL);
        } else if constexpr (std::is_same_v<T, bool>) {
          return JsValue(ctx_, JS_NewBool(ctx_, x));
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return JsValue(ctx_, JS_NewInt64(ctx_, x));
        } else if constexpr (std::is_same_v<T, double>) {
          return JsValue(ctx_, JS_NewFloat64(ctx_, x));
        } else if constexpr (std::is_same_v<T, std::string>) {
          return newString(x);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          auto buf = BytesToBuffer(*this, x);
          if (!buf) {
            JS_ThrowInternalError(ctx_, "%s", buf.error().text().c_str());
            return JsValue::exception();
          }
          return std::move(*buf);
        } else if constexpr (std::is_same_v<T, ValueList>) {
          JsValue arr = newArray();
          for (size_t i = 0; i < x.size(); ++i) {
            JsValue e = toValue(x[i]);
            if (e.isException()) return e;
            JS_SetPropertyUint32(ctx_, arr.get(), static_cast<uint32_t>(i), e.release());
          }
          return arr;
        } else if constexpr (std::is_same_v<T, SharedMap>) {
          JSValue obj = JS_NewObjectProtoClass(ctx_, objectProto_.get(), gMapClass);
          if (JS_IsException(obj)) return JsValue::exception();
          JS_SetOpaque(obj, new SharedMap(x));
          return JsValue(ctx_, obj);
        } else {
          // A reference into another runtime cannot be used here.
          if (x.runtime() != this) return JsValue(ctx_, JS_UNDEFINED);
          return JsValue::dup(ctx_, x.get());
        }
      },
      v.storage());
}

std::string Runtime::exceptionText(JSValueConst exc) {
  std::string text = textOf(ctx_, exc);
  if (std::string stack = stackOf(exc); !stack.empty()) text += "\n" + stack;
  return text;
}

std::string Runtime::stackOf(JSValueConst exc) {
  std::string s;
  if (!JS_IsError(ctx_, exc)) return s;
  JSValue stack = JS_GetPropertyStr(ctx_, exc, "stack");
  if (JS_IsString(stack)) {
    s = textOf(ctx_, stack);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  } else if (JS_IsException(stack)) {
    JS_FreeValue(ctx_, JS_GetException(ctx_));
  }
  JS_FreeValue(ctx_, stack);
  return s;
}

// ---- interruption ------------------------------------------------------------

void Runtime::interrupt(Error e) {
  {
    std::lock_guard lock(interruptMu_);
    // The first interruption of a run is the one reported.
    if (!interruptError_) interruptError_ = std::move(e);
    interrupted_.store(true, std::memory_order_release);
  }
  interruptCv_.notify_all();
}

int checkInterrupt(Runtime& r) {
  if (r.interrupted()) return 1;
  if (r.deadline_ && std::chrono::steady_clock::now() >= *r.deadline_) {
    r.interrupt(r.deadlineError_.value_or(Error("interrupted")));
    return 1;
  }
  return 0;
}

void Runtime::setDeadline(std::chrono::steady_clock::time_point at, Error e) {
  deadline_ = at;
  deadlineError_ = std::move(e);
}

void Runtime::clearDeadline() {
  deadline_.reset();
  deadlineError_.reset();
}

void Runtime::sleepFor(std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  const bool limited = deadline_ && *deadline_ < until;
  if (limited) until = *deadline_;
  bool woken;
  {
    std::unique_lock lock(interruptMu_);
    woken = interruptCv_.wait_until(lock, until, [this] { return interrupted(); });
  }
  if (!woken && limited) interrupt(deadlineError_.value_or(Error("interrupted")));
  if (interrupted()) JSX_RequestInterruptPoll(ctx_);
}

JsValue Runtime::throwInterrupt(Error e) {
  std::string message = e.message();
  interrupt(std::move(e));
  JSX_RequestInterruptPoll(ctx_);
  JSValue err = JS_NewError(ctx_);
  JS_DefinePropertyValueStr(ctx_, err, "message",
                            JS_NewStringLen(ctx_, message.data(), message.size()),
                            JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE);
  JS_SetUncatchableError(ctx_, err, 1);
  JS_Throw(ctx_, err);
  return JsValue::exception();
}

JsValue Runtime::throwTypeError(std::string_view message) {
  std::string m(message);
  JS_ThrowTypeError(ctx_, "%s", m.c_str());
  return JsValue::exception();
}

void Runtime::setMemoryLimit(size_t bytes, Error e) {
  memoryLimit_ = bytes;
  memoryError_ = std::move(e);
  JS_SetMemoryLimit(rt_, bytes > 0 ? bytes : static_cast<size_t>(-1));
  if (bytes > 0) JSX_CapGCThreshold(rt_, bytes / 4 * 3);
}

// Inside an allocation the limit refused: nothing here may allocate from
// the interpreter. The script is stopped at its next interrupt point, even
// when it catches the "out of memory" error the interpreter throws now.
void Runtime::onLimitRefused(void* self) {
  Runtime& r = *static_cast<Runtime*>(self);
  if (r.memoryLimit_ == 0 || !r.memoryError_) return;
  r.memoryHit_ = true;
  r.interrupt(*r.memoryError_);
  if (r.ctx_ != nullptr) JSX_RequestInterruptPoll(r.ctx_);
}

int64_t Runtime::memoryUsed() const {
  JSMemoryUsage u{};
  JS_ComputeMemoryUsage(rt_, &u);
  return u.malloc_size;
}

std::string formatScriptValue(Runtime& rt, JSValueConst v) {
  return formatDefault(rt.exportValue(v));
}

// ---- programs ----------------------------------------------------------------

Result<Program> Program::compile(std::string_view source, std::string name) {
  JSRuntime* rt = JS_NewRuntime();
  if (rt == nullptr) return fail(Error("cannot create the script runtime"));
  JS_SetMaxStackSize(rt, kScriptStackSize);
  JSContext* ctx = JS_NewContext(rt);
  if (ctx == nullptr) {
    JS_FreeRuntime(rt);
    return fail(Error("cannot create the script context"));
  }
  std::string text(source);
  JSValue fn = JS_Eval(ctx, text.c_str(), text.size(), name.c_str(),
                       JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_COMPILE_ONLY);
  Result<Program> out = fail(Error("cannot compile"));
  if (JS_IsException(fn)) {
    JSValue exc = JS_GetException(ctx);
    std::string msg = textOf(ctx, exc);
    if (JS_IsError(ctx, exc)) {
      JSValue stack = JS_GetPropertyStr(ctx, exc, "stack");
      std::string s = JS_IsString(stack) ? textOf(ctx, stack) : std::string();
      while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
      if (!s.empty()) msg += "\n" + s;
      JS_FreeValue(ctx, stack);
    }
    JS_FreeValue(ctx, exc);
    out = fail(Error(std::move(msg)));
  } else {
    size_t size = 0;
    uint8_t* bytes = JS_WriteObject(ctx, &size, fn, JS_WRITE_OBJ_BYTECODE);
    JS_FreeValue(ctx, fn);
    if (bytes != nullptr) {
      out = Program(std::move(name),
                    std::make_shared<const std::vector<uint8_t>>(bytes, bytes + size));
      js_free(ctx, bytes);
    } else {
      JS_FreeValue(ctx, JS_GetException(ctx));
    }
  }
  JS_FreeContext(ctx);
  JS_FreeRuntime(rt);
  return out;
}

std::string textOf(JSContext* ctx, JSValueConst v) {
  size_t len = 0;
  const char* s = JS_ToCStringLen(ctx, &len, v);
  if (s == nullptr) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return {};
  }
  std::string out(s, len);
  JS_FreeCString(ctx, s);
  return out;
}

}  // namespace udpdrv::script
