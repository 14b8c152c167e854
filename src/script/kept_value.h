// Script values that process-wide stores keep on behalf of the runtime that
// made them.
//
// A store shared by every runtime may drop a value on any thread (another
// runtime overwrites the entry, the driver prunes the device contexts), but
// only the thread using a runtime may touch its heap. So a KeptValue dropped
// anywhere is handed to its runtime's ValueKeeper, which frees it when the
// runtime next collects (on its own thread); and when the runtime is freed,
// its keeper frees every value still kept, so that stores never point into a
// freed runtime.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include <quickjs.h>

#include "script/js_value.h"

namespace udpdrv::script {

class Runtime;
class KeptValue;

// One per runtime, made on first use and kept by the runtime. It outlives the
// runtime, empty, for as long as KeptValues refer to it.
class ValueKeeper {
 public:
  // The keeper of `rt`, made when it has none. Runtime's thread.
  static std::shared_ptr<ValueKeeper> of(Runtime& rt);
  // The keeper of `rt`, or null. Runtime's thread.
  static ValueKeeper* find(const Runtime& rt);

  // Frees the values dropped since the last collect. Runtime's thread.
  void collect();

  // Values kept or waiting to be freed (for tests).
  size_t pending() const;
  size_t live() const;

  ValueKeeper(const ValueKeeper&) = delete;
  ValueKeeper& operator=(const ValueKeeper&) = delete;
  ~ValueKeeper();

 private:
  friend class KeptValue;
  struct Guard;
  explicit ValueKeeper(JSRuntime* rt) : rt_(rt) {}
  // Called as the runtime is freed: frees every value, then refuses new work.
  void release();

  mutable std::mutex mu_;
  JSRuntime* rt_;                        // null once the runtime is freed; guarded by mu_
  std::unordered_set<KeptValue*> live_;  // values holding a reference; guarded by mu_
  std::vector<JSValue> dropped_;         // references to free on the runtime's thread; mu_
  std::atomic<bool> hasDropped_{false};  // dropped_ is not empty (a lock-free early out)
};

// A reference to one script value, created on its runtime's thread and
// destroyable on any thread.
class KeptValue {
 public:
  KeptValue(Runtime& rt, JSValueConst v);
  ~KeptValue();
  KeptValue(const KeptValue&) = delete;
  KeptValue& operator=(const KeptValue&) = delete;

  // A new reference to the value, when `rt` is the runtime it lives in (and
  // that runtime is alive); none otherwise. Runtime's thread.
  std::optional<JsValue> get(Runtime& rt) const;

 private:
  friend class ValueKeeper;
  std::shared_ptr<ValueKeeper> keeper_;
  JSValue value_;  // JS_UNDEFINED once the runtime freed it; guarded by keeper_->mu_
};

}  // namespace udpdrv::script
