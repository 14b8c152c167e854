/*
 * Keeps two maps from id to store, one for named contexts and one for device contexts, and offers
 * them to scripts as native functions. A script call turns its first argument into an id, finds or
 * makes the store under that map's own lock, and wraps it in a script object after the lock is
 * released. Both maps go through the same helpers, which take a lock and its map as a pair.
 * Removing or pruning takes a store out of its map, while holders of the shared pointer keep it
 * alive.
 */
#include "script/managed_context.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "common/logger.h"
#include "script/runtime.h"

namespace udpdrv::script {

std::shared_ptr<ManagedContext> ManagedContext::create(std::FILE* out) {
  // The constructor is private and out of std::make_shared's reach, hence the plain new. Attach
  // needs a shared_ptr owner for shared_from_this.
  return std::shared_ptr<ManagedContext>(new ManagedContext(out));
}

std::shared_ptr<DataContext> ManagedContext::getOrCreate(std::shared_mutex& lock, Map& map,
                                                         std::string_view id, bool device) {
  {
    // Lookups of existing ids run in parallel. The pointer is copied before the lock goes, so a
    // removal right after cannot destroy the store under the caller.
    std::shared_lock shared(lock);
    if (auto it = map.find(id); it != map.end()) return it->second;
  }
  std::unique_lock exclusive(lock);
  // Another thread may have made it between the two locks.
  if (auto it = map.find(id); it != map.end()) return it->second;
  auto store = std::make_shared<DataContext>();
  // Inserted before the message is printed, and with the lock still held, so the count includes
  // the new entry: the first context of an empty map is announced with 1.
  map.emplace(std::string(id), store);
  // Standard output, not the logger: an operator's trace of what scripts made.
  // The id is the script's text: escaped, so that it cannot forge lines.
  if (device) {
    fmt::print(out_, "创建设备上下文, deviceId = {}, 共有 {} 个上下文对象\r\n",
               logger::printable(id), map.size());
  } else {
    fmt::print(out_, "创建上下文, contextId = {}, 共有 {} 个上下文对象\r\n", logger::printable(id),
               map.size());
  }
  std::fflush(out_);
  return store;
}

std::shared_ptr<DataContext> ManagedContext::GetContext(std::string_view id) {
  return getOrCreate(lock_, contexts_, id, false);
}

std::shared_ptr<DataContext> ManagedContext::GetDeviceContext(std::string_view id) {
  return getOrCreate(deviceLock_, deviceContexts_, id, true);
}

namespace {

// An unknown id is ignored. Locals are destroyed in reverse order, so `removed` must stay declared
// before the lock; after it, the last reference could run the store's destructor with the map
// locked.
void removeFrom(std::shared_mutex& lock, auto& map, std::string_view id) {
  std::shared_ptr<DataContext> removed;  // dropped after the lock
  std::unique_lock exclusive(lock);
  if (auto it = map.find(id); it != map.end()) {
    removed = std::move(it->second);
    map.erase(it);
  }
}

// Copies the ids, in the map's sorted order, so that script values are built from them with no
// lock held.
std::vector<std::string> idsOf(std::shared_mutex& lock, const auto& map) {
  std::shared_lock shared(lock);
  std::vector<std::string> out;
  out.reserve(map.size());
  for (const auto& [id, store] : map) out.push_back(id);
  return out;
}

JsValue idArray(Runtime& rt, const std::vector<std::string>& ids) {
  Runtime::Scope scope(rt);
  JsValue arr = rt.newArray();
  for (size_t i = 0; i < ids.size(); ++i) {
    // JS_SetPropertyUint32 takes over the reference it is given, so the string is released to it
    // and not freed here.
    JS_SetPropertyUint32(rt.context(), arr.get(), static_cast<uint32_t>(i),
                         rt.newString(ids[i]).release());
  }
  return arr;
}

// Deletes the runtime's global `name`, when there is one that can be deleted.
void deleteGlobal(Runtime& rt, const std::string& name) {
  Runtime::Scope scope(rt);
  JSContext* ctx = rt.context();
  JsValue global = rt.globalObject();
  JSAtom atom = JS_NewAtomLen(ctx, name.data(), name.size());
  // With flags 0, a property that cannot be deleted gives 0 and no exception. A negative result
  // means one was thrown; it is taken off the context so that it does not surface in a later call.
  if (JS_DeleteProperty(ctx, global.get(), atom, 0) < 0) JS_FreeValue(ctx, JS_GetException(ctx));
  JS_FreeAtom(ctx, atom);
}

JsValue storeObject(Runtime& rt, std::shared_ptr<DataContext> store) {
  auto obj = DataContext::CreateObject(rt, std::move(store));
  if (!obj) return rt.newError(obj.error().message());
  return std::move(*obj);
}

}  // namespace

void ManagedContext::RemoveContext(std::string_view id) { removeFrom(lock_, contexts_, id); }

void ManagedContext::RemoveDeviceContext(std::string_view id) {
  removeFrom(deviceLock_, deviceContexts_, id);
}

std::vector<std::string> ManagedContext::GetContextIds() const { return idsOf(lock_, contexts_); }

std::vector<std::string> ManagedContext::GetDeviceContextIds() const {
  return idsOf(deviceLock_, deviceContexts_);
}

// Ids without a context are not created, and a repeated id changes nothing. With contexts a, b, c
// and `customIds` b, b, d, `kept` gets b; after the swap the map holds b, and the old a, b, c
// entries are dropped, b's store living on through its copied pointer.
void ManagedContext::Intersection(std::span<const std::string> customIds) {
  Map kept;
  std::unique_lock exclusive(deviceLock_);
  if (!customIds.empty() && !deviceContexts_.empty()) {
    for (const auto& id : customIds) {
      if (auto it = deviceContexts_.find(id); it != deviceContexts_.end()) kept.emplace(*it);
    }
  }
  // The dropped contexts go with `kept`, after the lock is released.
  kept.swap(deviceContexts_);
}

Result<> ManagedContext::Attach(Runtime& rt, JSValueConst target) {
  // A failure leaves an exception pending in the runtime; it is taken out and turned into the
  // returned error's text.
  if (!getOrSetOwner(rt)) {
    Runtime::Scope scope(rt);
    JSValue exc = JS_GetException(rt.context());
    std::string text = rt.exceptionText(exc);
    JS_FreeValue(rt.context(), exc);
    return fail(errorf("cannot read {}: {}", kOwnerIdGlobal, text));
  }
  std::shared_ptr<ManagedContext> self = shared_from_this();
  using Args = std::span<JSValueConst>;

  // A call without an id does nothing and returns undefined.
  auto getter = [self](bool device) {
    return [self, device](Runtime& r, JSValueConst, Args args) {
      detail::CollectOnExit collect(r);
      ScriptKey id = scriptId(r, args, 0);
      if (id.state == ScriptKey::State::Threw) return JsValue::exception();
      if (id.state == ScriptKey::State::Invalid) return JsValue::undefined();
      return storeObject(r, device ? self->GetDeviceContext(id.text) : self->GetContext(id.text));
    };
  };
  auto remover = [self](bool device) {
    return [self, device](Runtime& r, JSValueConst, Args args) {
      detail::CollectOnExit collect(r);
      ScriptKey id = scriptId(r, args, 0);
      if (id.state == ScriptKey::State::Threw) return JsValue::exception();
      if (id.state == ScriptKey::State::Invalid) return JsValue::undefined();
      // For the id "a" the global is `__a__`, or `__device_a__` for a device. Just the calling
      // runtime's global goes, while the store leaves the map for every runtime.
      if (device) {
        deleteGlobal(r, fmt::format("__device_{}__", id.text));
        self->RemoveDeviceContext(id.text);
      } else {
        deleteGlobal(r, fmt::format("__{}__", id.text));
        self->RemoveContext(id.text);
      }
      return JsValue::undefined();
    };
  };
  auto lister = [self](bool device) {
    return [self, device](Runtime& r, JSValueConst, Args) {
      detail::CollectOnExit collect(r);
      return idArray(r, device ? self->GetDeviceContextIds() : self->GetContextIds());
    };
  };

  struct Fn {
    const char* name;
    NativeFunction fn;
  };
  Fn fns[] = {
      {"getContext", getter(false)},          {"removeContext", remover(false)},
      {"getContextIds", lister(false)},       {"getDeviceContext", getter(true)},
      {"removeDeviceContext", remover(true)}, {"getDeviceContextIds", lister(true)},
  };
  // Stops at the first failure; functions already set on `target` stay there.
  for (auto& f : fns) {
    JsValue fn = rt.newFunction(f.name, std::move(f.fn));
    if (fn.isException() || !rt.setProperty(target, f.name, std::move(fn))) {
      JS_FreeValue(rt.context(), JS_GetException(rt.context()));
      return fail(errorf("cannot set the context function {}", f.name));
    }
  }
  return {};
}

}  // namespace udpdrv::script
