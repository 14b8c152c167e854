/*
 * Worker threads take tasks from the front of one mutex-guarded queue and run them until stop() is
 * called.
 */
#include "mq/handler_pool.h"

namespace udpdrv::mq {

HandlerPool::HandlerPool(size_t threads) {
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

HandlerPool::~HandlerPool() { stop(); }

void HandlerPool::post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  tasks_.push_back(std::move(task));
  cv_.notify_one();
}

void HandlerPool::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    tasks_.clear();
    cv_.notify_all();
  }
  // Joined outside the lock: a worker must retake mu_ after its task before it can see stopping_
  // and return.
  for (auto& t : threads_) t.join();
}

void HandlerPool::run() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
    if (stopping_) return;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    // Released because a task may itself call post(), which locks mu_.
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace udpdrv::mq
