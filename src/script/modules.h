// The CommonJS loader behind `require`, and the console.
//
// `require(id)` gives the built-in modules "console" (the global console)
// and "util" (util.format), and otherwise loads module files under the
// runtime's module root (setModuleRoot; the working directory unless set)
// as Node does: "./x" and "../x" relative to the requiring module's folder
// (the root for scripts), "/x" absolute, other names from node_modules
// folders upwards to the root; x, x.js, x.json, then x/package.json "main",
// x/index.js, x/index.json. A file outside the root (links resolved) is
// refused as not found, with the same error as a missing one. Each runtime
// has its own module cache; the compiled code of module files is shared by
// all runtimes through the registry.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "script/runtime.h"

namespace udpdrv::script {

// Compiled module files by path. Process-wide; safe for concurrent use.
class ModuleRegistry {
 public:
  static ModuleRegistry& shared();
  std::shared_ptr<const std::vector<uint8_t>> cached(const std::string& path) const;
  void store(const std::string& path, std::shared_ptr<const std::vector<uint8_t>> code);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const std::vector<uint8_t>>> compiled_;
};

// Defines the globals `require` and `console`.
Result<> installRequire(Runtime& rt);

// Where require() of `rt` finds module files from now on; empty: the
// working directory at each require.
void setModuleRoot(Runtime& rt, const std::filesystem::path& root);

}  // namespace udpdrv::script
