/*
 * Runs a function on a POSIX thread with a chosen stack size and joins it when its owner goes
 * away. started_ marks the one object that must still join, so moves hand it over.
 */
#include "common/thread.h"

#include <cstring>
#include <memory>
#include <utility>

namespace udpdrv {
namespace {

void* runBody(void* arg) {
  // Frees the body when the thread function returns.
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

Result<SizedThread> SizedThread::start(size_t stackSize, std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return fail(errorf("cannot create a thread: {}", std::strerror(rc)));
  }
  pthread_attr_setstacksize(&attr, stackSize);
  // On the heap because start() may return before the new thread reads it; if creation fails,
  // heapBody still owns it.
  auto heapBody = std::make_unique<std::function<void()>>(std::move(body));
  SizedThread t;
  int rc = pthread_create(&t.thread_, &attr, runBody, heapBody.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(errorf("cannot create a thread: {}", std::strerror(rc)));
  heapBody.release();  // the thread owns it now
  t.started_ = true;
  return t;
}

SizedThread::SizedThread(SizedThread&& o) noexcept
    : thread_(o.thread_), started_(std::exchange(o.started_, false)) {}

SizedThread& SizedThread::operator=(SizedThread&& o) noexcept {
  if (this != &o) {
    // Waits for the thread held so far, whose handle is about to be overwritten.
    join();
    thread_ = o.thread_;
    started_ = std::exchange(o.started_, false);
  }
  return *this;
}

SizedThread::~SizedThread() { join(); }

bool SizedThread::isCurrent() const {
  return started_ && pthread_equal(thread_, pthread_self()) != 0;
}

void SizedThread::join() {
  if (!started_ || isCurrent()) return;
  pthread_join(thread_, nullptr);
  started_ = false;
}

}  // namespace udpdrv
