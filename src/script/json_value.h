// Script values as JSON trees and back, for results that leave a script as
// data (the parse result) and platform records that enter one (device
// objects).
#pragma once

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
// a cycle". On the runtime's thread.
Result<json::Json> toJson(Runtime& rt, JSValueConst v);

// The native form of a JSON tree (null → nil, objects → maps, numbers →
// int64 when integral and within ±2^53, else double), ready for
// Runtime::toValue.
Value fromJson(const json::Json& j);

}  // namespace udpdrv::script
