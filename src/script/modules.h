// The CommonJS loader behind `require`, and the console.
//
// `require(id)` gives the built-in modules "console" (the global console)
// and "util" (util.format), and otherwise loads module files from the local
// file system as Node does: "./x" and "../x" relative to the requiring
// module's folder (the working directory for scripts), "/x" absolute, other
// names from node_modules folders upwards; x, x.js, x.json, then
// x/package.json "main", x/index.js, x/index.json. Each runtime has its own
// module cache; the compiled code of module files is shared by all runtimes
// through the registry.
#pragma once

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

}  // namespace udpdrv::script
