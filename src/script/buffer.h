// Buffers across the host boundary, and the native Buffer methods.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "common/response_error.h"
#include "script/js_value.h"
#include "script/runtime.h"

namespace udpdrv::script {

// The bytes of a Buffer (any object with an ArrayBuffer `buffer` and integer
// `offset` and `length` properties) as a view, not a copy: writing through
// it changes the script's Buffer, and it is valid only while the runtime
// keeps the ArrayBuffer. Refusals are response errors 100040007 to 100040010;
// an empty Buffer and a plain Uint8Array (no `offset`) are refused.
std::expected<std::span<uint8_t>, ResponseError> BufferToBytes(Runtime& rt, JSValueConst value);

// A new Buffer of the runtime (through the global Buffer.from) holding a copy
// of the bytes. Response errors 100040011 to 100040013 when Buffer.from is
// missing; when Buffer.from throws, an error with the thrown value's text.
std::expected<JsValue, ResponseError> BytesToBuffer(Runtime& rt, std::span<const uint8_t> bytes);

// True for an object that has a property `buffer`, own or inherited, whatever
// its value (every typed array counts).
bool IsBuffer(Runtime& rt, JSValueConst value);

namespace detail {
// Sets the native methods on `proto` (Buffer.prototype): the eight
// read/write(Big)(U)Int64(LE|BE) methods of the runtime's own, and the
// library's fixed-size readers done natively (native_buffer.h).
Result<> installBuffer64(Runtime& rt, JSValueConst proto);
}  // namespace detail

}  // namespace udpdrv::script
