// The script library: ready-equipped runtimes for user scripts.
//
// A runtime from GetVm holds, in the order they are installed: `require` (a
// CommonJS loader: the built-in modules "console" and "util", and module
// files from the local file system), `console` (to the process log at the
// matching level), `_state` (an object backed by a native string-keyed map),
// the embedded library bundles (bcd, Buffer, lodash, cryptoJs, moment, xmlJs,
// formulajsformulajs, iconvLite) with the aliases `_`, `CryptoJS`, `Buffer`
// (the class), `formulajs` and `iconv`, the native 64-bit Buffer methods,
// `apilib`, `logger` and `crc`.
//
// The bundles were compiled to bytecode at build time and are checked once,
// on first use; every runtime loads the bytecode without parsing it. GetVm
// may be called from any thread at once.
#pragma once

#include <expected>
#include <functional>
#include <memory>

#include "common/error.h"
#include "common/response_error.h"
#include "script/runtime.h"

namespace udpdrv::script {

// Offered to hosts whose script lacks its handler function: status 400,
// code 100040004, "脚本函数handler未找到".
extern const ResponseError HandlerError;

// A new runtime, or a response error: 100040001 when the runtime or `_state`
// cannot be made, 100040002 when a bundle fails to run (its text is the
// interpreter's error text).
std::expected<std::unique_ptr<Runtime>, ResponseError> GetVm();

// GetVm, then `callback` (when present) on the new runtime; an error of
// either is returned and the runtime dropped. GetVm's response errors arrive
// as their text (ResponseError::toError).
using VmCallback = std::function<Result<>(Runtime&)>;
Result<std::unique_ptr<Runtime>> GetVmCallback(const VmCallback& callback);

// Loads and checks the embedded bundles now rather than on the first GetVm;
// a bundle that cannot be read or loaded ends the process with
// "read %s err,%s" / "compile %s err,%s".
void initPackages();

}  // namespace udpdrv::script
