/*
 * Lends script VMs and takes them back. borrow hands out an idle VM, repeats the last build error
 * while it is fresh, or else runs the factory; the Lease it returns calls giveBack when it ends,
 * unless discarded. The mutex covers the idle list and the failure record but is not held while
 * the factory runs or a surplus VM is freed, so that slow work does not block other borrowers.
 */
#include "script/vm_pool.h"

#include "common/metrics.h"

namespace udpdrv::script {
namespace {

struct PoolMetrics {
  metrics::Counter& built;
  metrics::Counter& failed;
  metrics::Gauge& live;

  static PoolMetrics& get() {
    auto& r = metrics::global();
    static PoolMetrics m{
        r.counter("udp_driver_vm_builds_total", "Parse-script VMs built, by result.",
                  {{"result", "ok"}}),
        r.counter("udp_driver_vm_builds_total", "", {{"result", "failed"}}),
        r.gauge("udp_driver_vm_pool_vms", "Parse-script VMs alive (in use or idle)."),
    };
    return m;
  }
};

}  // namespace

VmPool::VmPool(Factory factory, Options options) : factory_(std::move(factory)), options_(options) {
  PoolMetrics::get();
}

VmPool::~VmPool() { PoolMetrics::get().live.add(-static_cast<int64_t>(idle_.size())); }

Result<VmPool::Lease> VmPool::borrow() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto vm = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(vm));
    }
    // With the default of 1000 ms, a borrow 400 ms after a failure gets the stored error, and one
    // at 1000 ms builds again.
    if (lastFailure_ && Clock::now() - failedAt_ < options_.retryAfter) {
      return fail(*lastFailure_);
    }
  }
  auto vm = factory_();
  std::lock_guard lock(mu_);
  if (!vm) {
    PoolMetrics::get().failed.inc();
    failedBuilds_.fetch_add(1, std::memory_order_relaxed);
    lastFailure_ = vm.error();
    failedAt_ = Clock::now();
    return fail(vm.error());
  }
  builds_.fetch_add(1, std::memory_order_relaxed);
  PoolMetrics::get().built.inc();
  PoolMetrics::get().live.add(1);
  lastFailure_.reset();
  return Lease(*this, std::move(*vm));
}

void VmPool::giveBack(std::unique_ptr<ScriptVM> vm) {
  if (!vm) return;
  // An idle VM keeps no pointer to a socket that may be gone before the next borrow.
  vm->setListener(nullptr);
  std::unique_lock lock(mu_);
  if (idle_.size() < options_.maxIdle) {
    idle_.push_back(std::move(vm));
    return;
  }
  lock.unlock();
  // Dropped outside the lock: freeing a runtime takes a while.
  vm.reset();
  PoolMetrics::get().live.add(-1);
}

size_t VmPool::idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace udpdrv::script
