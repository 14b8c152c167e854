// Idle parse-script VMs of one UDP server, built on demand by the factory
// the driver object gives.
//
// Lifecycle: one pool per server (per driver start). A borrow takes an idle
// VM or builds one; a returned VM waits for the next borrow unless enough
// are idle already, then it is dropped. With one receive task, one VM is
// in use at a time.
//
// A script that cannot be built (no handler, a top-level exception) would
// otherwise cost a full runtime build for every datagram: after a failed
// build the pool tries again at most once per `retryAfter`, and meanwhile
// answers every borrow with the last build error at once.
//
// Threading: borrow and giveBack may be called from any thread; the
// factory runs on the borrower's thread, outside the pool's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/error.h"
#include "script/parse_vm.h"

namespace udpdrv::script {

class VmPool {
 public:
  using Factory = std::function<Result<std::unique_ptr<ScriptVM>>()>;
  using Clock = std::chrono::steady_clock;

  struct Options {
    size_t maxIdle = 2;
    std::chrono::milliseconds retryAfter{1000};
  };

  explicit VmPool(Factory factory) : VmPool(std::move(factory), Options{}) {}
  VmPool(Factory factory, Options options);
  ~VmPool();
  VmPool(const VmPool&) = delete;
  VmPool& operator=(const VmPool&) = delete;

  // A VM handed back to its pool when the lease ends.
  class Lease {
   public:
    Lease(VmPool& pool, std::unique_ptr<ScriptVM> vm) : pool_(&pool), vm_(std::move(vm)) {}
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (vm_ && !discard_) pool_->giveBack(std::move(vm_));
    }
    ScriptVM& operator*() { return *vm_; }
    ScriptVM* operator->() { return vm_.get(); }
    // Drops the VM when the lease ends instead of handing it back: its
    // runtime is not fit for another datagram (it ran out of memory).
    void discard() { discard_ = true; }

   private:
    VmPool* pool_;
    std::unique_ptr<ScriptVM> vm_;
    bool discard_ = false;
  };

  // An idle VM or a freshly built one; the build's error otherwise.
  Result<Lease> borrow();
  void giveBack(std::unique_ptr<ScriptVM> vm);

  size_t idle() const;
  // VMs built so far, and builds that failed.
  uint64_t builds() const { return builds_.load(std::memory_order_relaxed); }
  uint64_t failedBuilds() const { return failedBuilds_.load(std::memory_order_relaxed); }

 private:
  const Factory factory_;
  const Options options_;
  mutable std::mutex mu_;  // guards idle_, lastFailure_, failedAt_
  std::vector<std::unique_ptr<ScriptVM>> idle_;
  std::optional<Error> lastFailure_;
  Clock::time_point failedAt_{};
  std::atomic<uint64_t> builds_{0};
  std::atomic<uint64_t> failedBuilds_{0};
};

}  // namespace udpdrv::script
