/*
 * Keeps a key-value store that several script runtimes can share, and gives a runtime's object the
 * functions that work on it. An entry holds the value in two forms: one tied to the owner that put
 * it, and a portable copy captured at that moment. A read compares the reader's owner id, kept in
 * a global of its runtime, with the entry's and picks the form to hand out. Keys and values are
 * converted before the map's lock is taken, because conversion can run script code. Entries that
 * are replaced, removed or cleared are let go after the lock is released.
 */
#include "script/data_context.h"

#include <cmath>
#include <mutex>
#include <random>
#include <utility>

#include <fmt/format.h>
#include <quickjs_ext.h>

#include "script/runtime.h"

namespace udpdrv::script {

namespace {

// The text form of a script value, as String(v) gives it; none, with the
// exception pending, when that threw.
std::optional<std::string> textForm(Runtime& rt, JSValueConst v) {
  JSContext* ctx = rt.context();
  // Symbols need their own path because the engine's string conversion throws for them.
  // Symbol("a") gives "Symbol(a)".
  if (JS_IsSymbol(v)) {
    JSAtom atom = JS_ValueToAtom(ctx, v);
    const char* d = JS_AtomToCString(ctx, atom);
    JS_FreeAtom(ctx, atom);
    if (d == nullptr) return std::nullopt;
    std::string out = fmt::format("Symbol({})", d);
    JS_FreeCString(ctx, d);
    return out;
  }
  size_t len = 0;
  const char* s = JS_ToCStringLen(ctx, &len, v);
  if (s == nullptr) return std::nullopt;
  std::string out(s, len);
  JS_FreeCString(ctx, s);
  return out;
}

// Without an owner id the exception is still pending, so the exception marker is passed straight
// on to the script.
JsValue readValue(Runtime& rt, const DataValue& entry) {
  auto owner = getOrSetOwner(rt);
  if (!owner) return JsValue::exception();
  return entry.ValueIn(rt, *owner);
}

}  // namespace

std::string newOwnerId() {
  // One generator per thread, seeded once, so making an id needs no lock.
  thread_local std::mt19937_64 gen{[] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }()};
  uint64_t hi = gen();
  uint64_t lo = gen();
  // The two masks fix single hex digits of the text: the third group starts with 4, and the fourth
  // with 8, 9, a or b.
  hi = (hi & ~0xF000ull) | 0x4000ull;                          // version 4
  lo = (lo & ~0xC000000000000000ull) | 0x8000000000000000ull;  // RFC 4122 variant
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xFFFF,
                     hi & 0xFFFF, lo >> 48, lo & 0xFFFFFFFFFFFFull);
}

std::optional<std::string> getOrSetOwner(Runtime& rt) {
  Runtime::Scope scope(rt);
  JSContext* ctx = rt.context();
  JSAtom atom = JS_NewAtomLen(ctx, kOwnerIdGlobal.data(), kOwnerIdGlobal.size());
  JsValue v(ctx, JSX_GetGlobalBinding(ctx, atom));
  JS_FreeAtom(ctx, atom);
  if (v.isException()) return std::nullopt;
  // An existing value is taken as it is, in text form, so a script that sets the global itself
  // decides its owner id. Only undefined counts as not set.
  if (!v.isUndefined()) return textForm(rt, v.get());
  std::string id = newOwnerId();
  // A runtime that refuses the global (a frozen global object) gets a new
  // id at every call, and so copies of its own values.
  (void)rt.setGlobal(kOwnerIdGlobal, rt.newString(id));
  return id;
}

// Missing, undefined, null and NaN are no keys. Everything else goes by its text, so 1 and "1" are
// the same key, and 0, false and the empty string are valid ones.
ScriptKey scriptKey(Runtime& rt, std::span<JSValueConst> args, size_t index) {
  if (index >= args.size()) return {};
  JSValueConst v = args[index];
  if (JS_IsUndefined(v) || JS_IsNull(v)) return {};
  if (JS_VALUE_GET_TAG(v) == JS_TAG_FLOAT64 && std::isnan(JS_VALUE_GET_FLOAT64(v))) return {};
  return scriptId(rt, args, index);
}

// Looser than scriptKey: only a missing argument is invalid, and undefined becomes the text
// "undefined".
ScriptKey scriptId(Runtime& rt, std::span<JSValueConst> args, size_t index) {
  if (index >= args.size()) return {};
  Runtime::Scope scope(rt);
  auto text = textForm(rt, args[index]);
  if (!text) return {ScriptKey::State::Threw, {}};
  return {ScriptKey::State::Valid, std::move(*text)};
}

// ---- DataValue ----------------------------------------------------------------

DataValue::DataValue(Runtime& rt, std::string owner, JSValueConst value, PortableValue copy)
    : owner_(std::move(owner)), value_(rt, value), copy_(std::move(copy)) {}

std::shared_ptr<const DataValue> DataValue::make(Runtime& rt, std::string owner,
                                                 JSValueConst value) {
  auto copy = PortableValue::capture(rt, value);
  // Null means the exception is still pending; Put relies on this when it returns the exception
  // marker.
  if (!copy) return nullptr;
  return std::make_shared<const DataValue>(rt, std::move(owner), value, std::move(*copy));
}

// A matching owner id alone is not enough: when the kept value cannot be had in this runtime, the
// portable copy serves here too.
JsValue DataValue::ValueIn(Runtime& rt, std::string_view ownerId) const {
  if (isSameOwner(ownerId)) {
    if (auto v = value_.get(rt)) return std::move(*v);
  }
  return copy_.materialize(rt);
}

// ---- DataContext --------------------------------------------------------------

JsValue DataContext::Put(Runtime& rt, std::span<JSValueConst> args) {
  ScriptKey key = scriptKey(rt, args, 0);
  if (key.state == ScriptKey::State::Threw) return JsValue::exception();
  if (key.state == ScriptKey::State::Invalid) return rt.newError("保存数据: 无效的 key");
  if (args.size() < 2) return rt.newError("保存数据: 无效的 value");
  auto owner = getOrSetOwner(rt);
  if (!owner) return JsValue::exception();
  // Copied before the lock: the copy may run the script's getters.
  DataValuePtr entry = DataValue::make(rt, std::move(*owner), args[1]);
  if (!entry) return JsValue::exception();
  // Declared outside the locked block, so the old entry is released only after the unlock and
  // other threads do not wait for it.
  DataValuePtr replaced;
  {
    std::unique_lock lock(lock_);
    // One lookup serves both cases: a new key gets an empty slot, a known key keeps its slot, and
    // the exchange fills it and hands back what was there.
    auto [it, inserted] = data_.try_emplace(std::move(key.text));
    replaced = std::exchange(it->second, std::move(entry));
  }
  return JsValue::undefined();
}

JsValue DataContext::ContainsKey(Runtime& rt, std::span<JSValueConst> args) {
  ScriptKey key = scriptKey(rt, args, 0);
  if (key.state == ScriptKey::State::Threw) return JsValue::exception();
  bool found = false;
  // An invalid key is answered with false, not with an error.
  if (key.state == ScriptKey::State::Valid) {
    std::shared_lock lock(lock_);
    found = data_.contains(key.text);
  }
  return JsValue(rt.context(), JS_NewBool(rt.context(), found));
}

JsValue DataContext::keysArray(Runtime& rt) const {
  // Works on a copy of the names, so the lock is already free while script objects are made.
  std::vector<std::string> names = keys();
  Runtime::Scope scope(rt);
  JsValue arr = rt.newArray();
  for (size_t i = 0; i < names.size(); ++i) {
    JS_SetPropertyUint32(rt.context(), arr.get(), static_cast<uint32_t>(i),
                         rt.newString(names[i]).release());
  }
  return arr;
}

// The returned pointer shares ownership, so the entry stays usable after another thread removes it
// from the map.
DataValuePtr DataContext::Get(std::string_view key) const {
  std::shared_lock lock(lock_);
  auto it = data_.find(key);
  return it == data_.end() ? nullptr : it->second;
}

// Lookup and erase happen under one exclusive lock, so of two callers racing for a key only one
// gets the entry.
DataValuePtr DataContext::GetAndRemove(std::string_view key) {
  std::unique_lock lock(lock_);
  auto it = data_.find(key);
  if (it == data_.end()) return nullptr;
  DataValuePtr out = std::move(it->second);
  data_.erase(it);
  return out;
}

void DataContext::Remove(std::string_view key) {
  // Must stay declared before the lock: locals are destroyed in reverse order, so the lock is
  // released first and the entry after it.
  DataValuePtr removed;
  std::unique_lock lock(lock_);
  if (auto it = data_.find(key); it != data_.end()) {
    removed = std::move(it->second);
    data_.erase(it);
  }
}

void DataContext::Clear() {
  // Same order as in Remove. The swap makes the locked part short however many entries there are.
  decltype(data_) old;
  std::unique_lock lock(lock_);
  old.swap(data_);
}

std::vector<std::string> DataContext::keys() const {
  std::shared_lock lock(lock_);
  std::vector<std::string> out;
  out.reserve(data_.size());
  for (const auto& [k, v] : data_) out.push_back(k);
  return out;
}

size_t DataContext::size() const {
  std::shared_lock lock(lock_);
  return data_.size();
}

Result<JsValue> DataContext::CreateObject(Runtime& rt, std::shared_ptr<DataContext> store) {
  JsValue obj = rt.newObject();
  if (obj.isException()) {
    // The pending exception is taken and freed, as the failure is reported through the Result
    // instead.
    JS_FreeValue(rt.context(), JS_GetException(rt.context()));
    return fail(Error("cannot create the context object"));
  }
  if (auto r = Attach(rt, obj.get(), std::move(store)); !r) return fail(r.error());
  return obj;
}

// Each function holds its own shared pointer to the store, so the store outlives the caller's
// pointer, and one store can be attached to objects of several runtimes.
Result<> DataContext::Attach(Runtime& rt, JSValueConst object, std::shared_ptr<DataContext> store) {
  struct Fn {
    const char* name;
    NativeFunction fn;
  };
  using Args = std::span<JSValueConst>;
  // A missing entry reads as undefined, the same as a stored undefined; a script can tell them
  // apart with containsKey.
  auto get = [](Runtime& r, const DataValuePtr& entry) {
    return entry ? readValue(r, *entry) : JsValue::undefined();
  };
  Fn fns[] = {
      {"put",
       [store](Runtime& r, JSValueConst, Args args) {
         detail::CollectOnExit collect(r);
         return store->Put(r, args);
       }},
      {"containsKey",
       [store](Runtime& r, JSValueConst, Args args) {
         detail::CollectOnExit collect(r);
         return store->ContainsKey(r, args);
       }},
      {"get",
       [store, get](Runtime& r, JSValueConst, Args args) {
         detail::CollectOnExit collect(r);
         ScriptKey key = scriptKey(r, args, 0);
         if (key.state == ScriptKey::State::Threw) return JsValue::exception();
         if (key.state == ScriptKey::State::Invalid) return JsValue::undefined();
         return get(r, store->Get(key.text));
       }},
      {"remove",
       [store](Runtime& r, JSValueConst, Args args) {
         detail::CollectOnExit collect(r);
         ScriptKey key = scriptKey(r, args, 0);
         if (key.state == ScriptKey::State::Threw) return JsValue::exception();
         if (key.state == ScriptKey::State::Valid) store->Remove(key.text);
         return JsValue::undefined();
       }},
      {"getAndRemove",
       [store, get](Runtime& r, JSValueConst, Args args) {
         // Declared first, so it runs last: the entry taken out of the store is released at the
         // end of the return statement, before the collection.
         detail::CollectOnExit collect(r);
         ScriptKey key = scriptKey(r, args, 0);
         if (key.state == ScriptKey::State::Threw) return JsValue::exception();
         if (key.state == ScriptKey::State::Invalid) return JsValue::undefined();
         return get(r, store->GetAndRemove(key.text));
       }},
      {"clear",
       [store](Runtime& r, JSValueConst, Args) {
         detail::CollectOnExit collect(r);
         store->Clear();
         return JsValue::undefined();
       }},
  };
  for (auto& f : fns) {
    JsValue fn = rt.newFunction(f.name, std::move(f.fn));
    // Functions set before a failure stay on the object.
    if (fn.isException() || !rt.setProperty(object, f.name, std::move(fn))) {
      JS_FreeValue(rt.context(), JS_GetException(rt.context()));
      return fail(errorf("cannot set the context function {}", f.name));
    }
  }
  return {};
}

namespace detail {

CollectOnExit::~CollectOnExit() {
  // A runtime for which no keeper is found has nothing to collect.
  if (ValueKeeper* k = ValueKeeper::find(rt_)) k->collect();
}

}  // namespace detail

}  // namespace udpdrv::script
