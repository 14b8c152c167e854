// A joinable thread with a chosen stack size: threads that run scripts need
// more stack than the system's default promises.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

#include "common/error.h"

namespace udpdrv {

class SizedThread {
 public:
  SizedThread() = default;
  // Starts `body` on a new thread with at least `stackSize` bytes of stack.
  static Result<SizedThread> start(size_t stackSize, std::function<void()> body);

  SizedThread(SizedThread&& o) noexcept;
  SizedThread& operator=(SizedThread&& o) noexcept;
  SizedThread(const SizedThread&) = delete;
  SizedThread& operator=(const SizedThread&) = delete;
  // A thread still running is joined.
  ~SizedThread();

  bool joinable() const { return started_; }
  // True on the thread itself (which must not join itself).
  bool isCurrent() const;
  void join();

 private:
  pthread_t thread_{};
  bool started_ = false;
};

}  // namespace udpdrv
