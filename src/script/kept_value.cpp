#include "script/kept_value.h"

#include <utility>

#include "script/runtime.h"

namespace udpdrv::script {

namespace {
const char kKeeperKey = 0;  // its address names the keeper among the runtime's states
}  // namespace

// Held by the runtime alone, so that its destruction marks the runtime's end
// even while KeptValues still share the keeper.
struct ValueKeeper::Guard {
  std::shared_ptr<ValueKeeper> keeper;
  ~Guard() { keeper->release(); }
};

std::shared_ptr<ValueKeeper> ValueKeeper::of(Runtime& rt) {
  if (auto g = std::static_pointer_cast<Guard>(rt.kept(&kKeeperKey))) return g->keeper;
  auto g = std::make_shared<Guard>();
  g->keeper = std::shared_ptr<ValueKeeper>(new ValueKeeper(rt.jsRuntime()));
  rt.keep(&kKeeperKey, g);
  return g->keeper;
}

ValueKeeper* ValueKeeper::find(const Runtime& rt) {
  auto g = std::static_pointer_cast<Guard>(rt.kept(&kKeeperKey));
  return g ? g->keeper.get() : nullptr;
}

ValueKeeper::~ValueKeeper() = default;

void ValueKeeper::collect() {
  // Freeing runs finalizers, which may drop more values (a store object
  // that held the last reference to its store): free until none is left,
  // never under the lock.
  while (hasDropped_.load(std::memory_order_acquire)) {
    std::vector<JSValue> values;
    JSRuntime* rt = nullptr;
    {
      std::lock_guard lock(mu_);
      values.swap(dropped_);
      hasDropped_.store(false, std::memory_order_relaxed);
      rt = rt_;
    }
    if (rt == nullptr) return;
    for (JSValue v : values) JS_FreeValueRT(rt, v);
  }
}

void ValueKeeper::release() {
  std::vector<JSValue> values;
  JSRuntime* rt = nullptr;
  {
    std::lock_guard lock(mu_);
    rt = std::exchange(rt_, nullptr);
    values.swap(dropped_);
    hasDropped_.store(false, std::memory_order_relaxed);
    for (KeptValue* k : live_) values.push_back(std::exchange(k->value_, JS_UNDEFINED));
    live_.clear();
  }
  // KeptValues destroyed by these finalizers find their keeper released.
  for (JSValue v : values) JS_FreeValueRT(rt, v);
}

size_t ValueKeeper::pending() const {
  std::lock_guard lock(mu_);
  return dropped_.size();
}

size_t ValueKeeper::live() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

KeptValue::KeptValue(Runtime& rt, JSValueConst v)
    : keeper_(ValueKeeper::of(rt)), value_(JS_DupValue(rt.context(), v)) {
  // Numbers, booleans and the like hold no memory of the runtime.
  if (JS_VALUE_HAS_REF_COUNT(value_)) {
    std::lock_guard lock(keeper_->mu_);
    keeper_->live_.insert(this);
  }
}

KeptValue::~KeptValue() {
  std::lock_guard lock(keeper_->mu_);
  if (keeper_->live_.erase(this) != 0) {
    keeper_->dropped_.push_back(value_);
    keeper_->hasDropped_.store(true, std::memory_order_release);
  }
}

std::optional<JsValue> KeptValue::get(Runtime& rt) const {
  if (ValueKeeper::find(rt) != keeper_.get()) return std::nullopt;
  std::lock_guard lock(keeper_->mu_);
  if (keeper_->rt_ == nullptr) return std::nullopt;
  return JsValue::dup(rt.context(), value_);
}

}  // namespace udpdrv::script
