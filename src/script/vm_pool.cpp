#include "script/vm_pool.h"

namespace udpdrv::script {

Result<VmPool::Lease> VmPool::borrow() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto vm = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(vm));
    }
    if (lastFailure_ && Clock::now() - failedAt_ < options_.retryAfter) {
      return fail(*lastFailure_);
    }
  }
  auto vm = factory_();
  std::lock_guard lock(mu_);
  if (!vm) {
    failedBuilds_.fetch_add(1, std::memory_order_relaxed);
    lastFailure_ = vm.error();
    failedAt_ = Clock::now();
    return fail(vm.error());
  }
  builds_.fetch_add(1, std::memory_order_relaxed);
  lastFailure_.reset();
  return Lease(*this, std::move(*vm));
}

void VmPool::giveBack(std::unique_ptr<ScriptVM> vm) {
  if (!vm) return;
  vm->setListener(nullptr);
  std::unique_lock lock(mu_);
  if (idle_.size() < options_.maxIdle) {
    idle_.push_back(std::move(vm));
    return;
  }
  lock.unlock();
  // Dropped outside the lock: freeing a runtime takes a while.
  vm.reset();
}

size_t VmPool::idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace udpdrv::script
