// Native form of script values: what the runtime exports script values to and
// imports native values from (Runtime::exportValue / Runtime::toValue).
//
//   undefined, null          <-> nil
//   boolean                  <-> bool
//   number                   <-> int64 when integral with magnitude <= 2^53
//                                (and not -0), double otherwise
//   string                   <-> std::string (UTF-8)
//   Uint8Array, Buffer       <-> bytes (a copy; imported as a new Buffer)
//   array                    <-> list
//   plain object             <-> string-keyed map; imported as a live map
//                                object whose properties read and write the
//                                native map itself
//   anything else (function, Date, symbol, BigInt, other typed arrays...)
//                            <-> ScriptRef, a reference into its runtime
//
// Maps are shared by reference, as the interpreter's native maps are; lists
// and bytes are values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <quickjs.h>

namespace udpdrv::script {

class Runtime;
class Value;

using ValueList = std::vector<Value>;
using ValueMap = std::map<std::string, Value>;
using SharedMap = std::shared_ptr<ValueMap>;
using Bytes = std::vector<uint8_t>;

namespace detail {
// One script value held from native code. Linked into its runtime, which
// releases every slot still alive before it frees the interpreter.
struct HeldSlot {
  Runtime* runtime = nullptr;  // null once released
  JSValue value = JS_UNDEFINED;
  HeldSlot* prev = nullptr;
  HeldSlot* next = nullptr;
  HeldSlot() = default;
  HeldSlot(const HeldSlot&) = delete;
  HeldSlot& operator=(const HeldSlot&) = delete;
  ~HeldSlot();
};
}  // namespace detail

// A script value without a native form, kept alive by native code. Use it
// only on the runtime's thread; after the runtime is gone it holds nothing.
class ScriptRef {
 public:
  ScriptRef(Runtime& runtime, JSValueConst v);
  // The runtime the value lives in, or null once that runtime is gone.
  Runtime* runtime() const { return slot_->runtime; }
  JSValueConst get() const { return slot_->value; }
  bool operator==(const ScriptRef& o) const { return slot_ == o.slot_; }

 private:
  std::shared_ptr<detail::HeldSlot> slot_;
};

class Value {
 public:
  using Storage = std::variant<std::monostate, bool, int64_t, double, std::string, Bytes, ValueList,
                               SharedMap, ScriptRef>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value(T i)
      : v_(static_cast<int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(ValueList l) : v_(std::move(l)) {}
  Value(SharedMap m) : v_(m ? Storage(std::move(m)) : Storage()) {}
  Value(ScriptRef r) : v_(std::move(r)) {}
  static Value map(ValueMap m = {}) { return Value(std::make_shared<ValueMap>(std::move(m))); }

  bool isNil() const { return std::holds_alternative<std::monostate>(v_); }
  template <class T>
  const T* getIf() const {
    return std::get_if<T>(&v_);
  }
  const Storage& storage() const { return v_; }

  // Deep equality; script references compare by identity.
  bool operator==(const Value& o) const;

 private:
  Storage v_;
};

// The default text form of a native value: "<nil>", true, 12, 1.5, text as it
// is, bytes and lists as "[1 2]", maps as "map[a:1 b:2]" with sorted keys.
// A script reference prints as the script's String() of it.
std::string formatDefault(const Value& v);

}  // namespace udpdrv::script
