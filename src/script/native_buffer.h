// Native versions of the buffer library's fixed-size read methods.
//
// Parse scripts call a Buffer read method once per field, and in the
// interpreter each of the library's readers costs a JavaScript call plus a
// bounds check and a few property reads: a third of a 16-field parse step.
// These C functions replace them on Buffer.prototype with the same results
// and the same errors as the library's own code (buffer 6.0.3).
//
// How they stay exact: a call that reads only bytes inside a plain Buffer (a
// Uint8Array whose `length` is the typed array's own, see
// JSX_GetPlainUint8Array) with primitive number, boolean, undefined or null
// arguments is answered natively; it has no side effect the library's code
// would have had. Every other call (an error to throw, a read past the end
// with `noAssert`, an odd `this`, arguments whose conversion could run script
// code or throw) is handed to the library's original function, kept by the
// native one, so the library itself produces its result or error.
//
// Covered: readUInt8/16LE/16BE/32LE/32BE, readUIntLE/BE, readInt8/16LE/16BE/
// 32LE/32BE, readIntLE/BE, readFloatLE/BE, readDoubleLE/BE and the readUint*
// aliases (still the same function objects as their readUInt* names). The
// 64-bit methods are the runtime's own (buffer.h); the writers stay the
// library's.
//
// Threading: the functions run on the thread of the runtime that calls them.
#pragma once

#include "common/error.h"
#include "script/runtime.h"

namespace udpdrv::script {

// The names of the replaced methods, aliases included.
std::span<const char* const> nativeBufferReaderNames();

namespace detail {
// Replaces the readers on `proto` (Buffer.prototype, the library's functions
// still in place) with native ones that keep the originals.
Result<> installNativeBufferReaders(Runtime& rt, JSValueConst proto);
}  // namespace detail

}  // namespace udpdrv::script
