// One key/value store of the script contexts, shared by every runtime of the
// process, and the values in it.
//
// A value is stored twice: the script value itself, kept for the runtime
// that stored it (which gets that very value back and so sees later changes
// made through it), and a copy that belongs to no runtime, taken when the
// value is stored, from which every other runtime gets a fresh value of its
// own. No runtime ever reads another runtime's heap, and a runtime freed while
// its values are stored leaves only the copies behind.
//
// Threading: every operation may run on any thread at once. Operations that
// take a Runtime run on that runtime's thread. The store's lock is never held
// while script code runs.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <quickjs.h>

#include "common/error.h"
#include "script/js_value.h"
#include "script/kept_value.h"
#include "script/portable_value.h"

namespace udpdrv::script {

class Runtime;

// The global of every runtime that uses contexts, holding its owner id.
inline constexpr std::string_view kOwnerIdGlobal = "__owner_id__";

// A random version-4 UUID in its 36-character text form.
std::string newOwnerId();

// The owner id of `rt`: the text form of its global __owner_id__; when the
// global is absent (or undefined), a new id, stored there first. None, with
// the exception pending, when reading or converting the global threw.
std::optional<std::string> getOrSetOwner(Runtime& rt);

// A key or id argument of a context function in its text form.
struct ScriptKey {
  enum class State { Valid, Invalid, Threw };
  State state = State::Invalid;
  std::string text;
};
// `args[index]`: invalid when missing, undefined, null or NaN; otherwise its
// text form (a symbol gives "Symbol(description)"). Threw (exception
// pending) when the conversion ran script code that threw.
ScriptKey scriptKey(Runtime& rt, std::span<JSValueConst> args, size_t index);
// `args[index]` as a context id: invalid only when missing; otherwise its
// text form, so undefined names the context "undefined".
ScriptKey scriptId(Runtime& rt, std::span<JSValueConst> args, size_t index);

// One stored value. Immutable; shared by the store and its readers.
class DataValue {
 public:
  // The entry for `value`, stored by `rt` whose owner id is `owner`; on rt's
  // thread. None, with the exception pending, when reading the value for its
  // copy threw (a getter, a proxy trap).
  static std::shared_ptr<const DataValue> make(Runtime& rt, std::string owner, JSValueConst value);

  // The owner id of the runtime that stored the value.
  const std::string& Owner() const { return owner_; }
  // isSameOwner: whether a runtime with owner id `ownerId` stored the value.
  bool isSameOwner(std::string_view ownerId) const { return owner_ == ownerId; }

  // The value as `rt`, whose owner id is `ownerId`, reads it, on rt's
  // thread: the stored value itself when rt has the entry's owner and is the
  // runtime that stored it (owner ids are script globals and can be copied);
  // otherwise a new value made from the copy (exportToAnotherRuntime), or an
  // Error object when it cannot be made.
  JsValue ValueIn(Runtime& rt, std::string_view ownerId) const;

  DataValue(Runtime& rt, std::string owner, JSValueConst value, PortableValue copy);

 private:
  std::string owner_;
  KeptValue value_;
  PortableValue copy_;
};

using DataValuePtr = std::shared_ptr<const DataValue>;

class DataContext {
 public:
  DataContext() = default;
  DataContext(const DataContext&) = delete;
  DataContext& operator=(const DataContext&) = delete;

  // ---- script operations, on rt's thread ----
  // Stores `value` under the key's text form, replacing any entry: undefined;
  // an Error object "保存数据: 无效的 key" for an invalid key or "保存数据: 无效的
  // value" for a missing value (key checked first). The exception marker when
  // the key's conversion or the value's copy threw.
  JsValue Put(Runtime& rt, std::span<JSValueConst> args);
  // true when the key has an entry; false for an invalid key.
  JsValue ContainsKey(Runtime& rt, std::span<JSValueConst> args);
  // The keys as a script array of `rt`, in no fixed order (host use only).
  JsValue keysArray(Runtime& rt) const;

  // ---- host operations, any thread ----
  DataValuePtr Get(std::string_view key) const;
  DataValuePtr GetAndRemove(std::string_view key);
  void Remove(std::string_view key);
  void Clear();
  std::vector<std::string> keys() const;
  size_t size() const;

  // A new plain object of `rt` with the six store functions (`put`,
  // `containsKey`, `get`, `remove`, `getAndRemove`, `clear`) bound to `store`.
  static Result<JsValue> CreateObject(Runtime& rt, std::shared_ptr<DataContext> store);
  // Sets the six store functions on `object`, in that order.
  static Result<> Attach(Runtime& rt, JSValueConst object, std::shared_ptr<DataContext> store);

 private:
  mutable std::shared_mutex lock_;  // over data_
  std::map<std::string, DataValuePtr, std::less<>> data_;
};

namespace detail {
// Frees the values of `rt` that stores dropped on other threads, as a
// context function of rt returns.
class CollectOnExit {
 public:
  explicit CollectOnExit(Runtime& rt) : rt_(rt) {}
  ~CollectOnExit();
  CollectOnExit(const CollectOnExit&) = delete;
  CollectOnExit& operator=(const CollectOnExit&) = delete;

 private:
  Runtime& rt_;
};
}  // namespace detail

}  // namespace udpdrv::script
