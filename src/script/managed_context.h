// The script contexts: key/value stores that every runtime of the process
// shares. Named contexts are chosen by the scripts; device contexts are meant
// to be keyed by a device's custom identifier and are pruned by the driver at
// every start.
//
// Lifecycle: one ManagedContext per process, made by the process entry and
// shared by the driver object and every parse-script VM. Script functions
// installed by Attach keep it alive. A DataContext lives in its map until it
// is removed or pruned; store objects made before keep working on it.
//
// Threading: every operation may run on any thread at once; `lock_` guards
// the named contexts, `deviceLock_` the device contexts, and each DataContext
// has its own lock. No operation holds two of them at once, and none is held
// while script code runs.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <quickjs.h>

#include "common/error.h"
#include "script/data_context.h"

namespace udpdrv::script {

class Runtime;

class ManagedContext : public std::enable_shared_from_this<ManagedContext> {
 public:
  // An empty registry. The lines announcing new contexts go to `out`.
  static std::shared_ptr<ManagedContext> create(std::FILE* out = stdout);
  ManagedContext(const ManagedContext&) = delete;
  ManagedContext& operator=(const ManagedContext&) = delete;

  // Gives `rt` its owner id (the global __owner_id__) when it has none, then
  // sets on `target`, in this order, `getContext`, `removeContext`,
  // `getContextIds`, `getDeviceContext`, `removeDeviceContext` and
  // `getDeviceContextIds`, bound to this registry. On rt's thread; fails
  // when reading the owner id threw or a property cannot be set.
  Result<> Attach(Runtime& rt, JSValueConst target);

  // The named context `id`, created (and announced on `out`) when missing.
  std::shared_ptr<DataContext> GetContext(std::string_view id);
  void RemoveContext(std::string_view id);
  std::vector<std::string> GetContextIds() const;

  // The device context `id`, created (and announced) when missing.
  std::shared_ptr<DataContext> GetDeviceContext(std::string_view id);
  void RemoveDeviceContext(std::string_view id);
  std::vector<std::string> GetDeviceContextIds() const;

  // Keeps only the device contexts whose id is one of `customIds` (the
  // custom identifiers of the configured devices); an empty list drops them
  // all. Named contexts are never touched.
  void Intersection(std::span<const std::string> customIds);

 private:
  explicit ManagedContext(std::FILE* out) : out_(out) {}
  using Map = std::map<std::string, std::shared_ptr<DataContext>, std::less<>>;
  std::shared_ptr<DataContext> getOrCreate(std::shared_mutex& lock, Map& map, std::string_view id,
                                           bool device);

  std::FILE* out_;
  mutable std::shared_mutex lock_;  // over contexts_
  Map contexts_;
  mutable std::shared_mutex deviceLock_;  // over deviceContexts_
  Map deviceContexts_;
};

}  // namespace udpdrv::script
