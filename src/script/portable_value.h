// A copy of a script value that belongs to no runtime: taken on the value's
// own runtime, and turned into a new value of any runtime on that runtime's
// thread. This is how the shared script contexts hand a value stored by one
// runtime to another without reading the other runtime's heap.
//
// What a copy keeps, and what it becomes in a runtime:
//   undefined, null, NaN          -> undefined
//   other numbers, texts,
//   booleans, BigInts             -> the same primitive
//   symbols                       -> undefined
//   a Buffer test object (any
//   object with a `buffer`)       -> its bytes, a new Buffer; when its bytes
//                                    cannot be read, or the runtime cannot
//                                    make a Buffer, an Error object with the
//                                    failure's text
//   an object with own enumerable
//   text-keyed properties         -> a new plain object with those
//                                    properties, in the source's order (an
//                                    array becomes an object keyed by index)
//   an empty array                -> a new empty array
//   an empty plain object         -> a new empty native map object
//   anything else (functions,
//   dates, maps, promises...)     -> undefined
//
// A reference back to an object that encloses it becomes undefined; an object
// reached twice without a cycle is copied once and shared in the result. A
// copy larger than the runtime's copy bound (its memory limit) fails with a
// RangeError.
// Nesting deeper than kMaxPortableDepth becomes undefined.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <quickjs.h>

#include "script/js_value.h"
#include "script/value.h"

namespace udpdrv::script {

class Runtime;

inline constexpr int kMaxPortableDepth = 1000;

class PortableValue {
 public:
  // Copies `v` of `rt`, on rt's thread. Reading the value may run its code
  // (getters, proxy traps, a Buffer's `offset`); when that throws, the
  // result is none and the exception is left pending in `rt`.
  static std::optional<PortableValue> capture(Runtime& rt, JSValueConst v);

  // A new value of `rt` built from the copy (exportToAnotherRuntime), on
  // rt's thread. Never an exception: failures become Error objects.
  JsValue materialize(Runtime& rt) const;

  struct Node;

 private:
  explicit PortableValue(std::shared_ptr<const Node> root) : root_(std::move(root)) {}
  std::shared_ptr<const Node> root_;
};

struct PortableValue::Node {
  enum class Kind : uint8_t {
    Undefined,
    Bool,
    Int,
    Float,
    String,
    BigInt,
    Bytes,
    Failure,  // a Buffer whose bytes could not be read: `text` is why
    EmptyArray,
    EmptyMap,
    Object,
  };
  Kind kind = Kind::Undefined;
  bool boolean = false;
  int32_t integer = 0;
  double number = 0;
  std::string text;  // String, BigInt (decimal), Failure
  Bytes bytes;
  std::vector<std::pair<std::string, std::shared_ptr<const Node>>> properties;  // Object
};

}  // namespace udpdrv::script
