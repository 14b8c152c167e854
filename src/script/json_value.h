// Script values as JSON trees and back, for results that leave a script as
// data (the parse result) and platform records that enter one (device
// objects).
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "script/runtime.h"
#include "script/value.h"

namespace udpdrv::script {

// The JSON form `v` takes when its native form is written as JSON text:
// undefined and null become null; numbers stay numbers (integers as
// integers); plain objects, class instances, errors and other objects give
// their own enumerable string-keyed properties (a throwing getter gives
// null); arrays and non-byte typed arrays give lists; Buffers, Uint8Arrays
// and ArrayBuffers give their bytes as base64 text; dates give ISO 8601
// text. Fails, as the encoder would, on NaN and infinite numbers, functions,
// symbols, BigInts and cycles: "json: unsupported value: NaN",
// "json: unsupported type: function", "json: unsupported value: encountered
// a cycle"; and on arrays and objects nested deeper than json::kMaxDepth,
// which a script makes in a loop: "json: unsupported value: nested deeper
// than 256 levels". Neither recurses past that depth. On the runtime's
// thread.
Result<json::Json> toJson(Runtime& rt, JSValueConst v);

// What `walkData` meets, value by value, in the order it meets them (object
// members in property order). The views are valid during the call only.
// Returning false stops the walk.
class DataSink {
 public:
  virtual ~DataSink() = default;
  virtual bool null() = 0;  // undefined and null
  virtual bool boolean(bool v) = 0;
  // A number toJson gives as an integer (whole, within ±2^53, not -0).
  virtual bool integer(int64_t v) = 0;
  // Any other finite number.
  virtual bool number(double v) = 0;
  virtual bool string(std::string_view v) = 0;
  virtual bool beginObject() = 0;
  virtual bool key(std::string_view k) = 0;
  virtual bool endObject() = 0;
  virtual bool beginArray() = 0;
  virtual bool endArray() = 0;
};

enum class WalkResult {
  Done,
  Stopped,      // the sink said so
  NotPlainData  // something only toJson can tell about
};

// Reads `v` as toJson would, without building a tree, as long as it is plain
// data: arrays, plain objects whose own enumerable properties are data
// properties (no getter runs), strings, booleans, null, undefined and finite
// numbers. Anything else (NaN, dates, byte arrays, class instances,
// functions, accessors, nesting beyond toJson's limit) ends the walk with
// NotPlainData before that value is reported or evaluated, so the caller
// can hand `v` to toJson for the answer. Strings and keys that are ASCII
// need no memory of their own. On the runtime's thread.
WalkResult walkData(Runtime& rt, JSValueConst v, DataSink& sink);

// The native form of a JSON tree (null → nil, objects → maps, numbers →
// int64 when integral and within ±2^53, else double), ready for
// Runtime::toValue. Trees from json::parse and toJson are never deeper
// than json::kMaxDepth; deeper levels of any other tree become nil rather
// than a recursion without bound.
Value fromJson(const json::Json& j);

}  // namespace udpdrv::script
