// A small fixed pool of threads that runs message handlers off a
// connector's network thread, several at a time, so that a slow handler
// stalls neither the keep-alive nor the other handlers.
//
// Threading: post() may be called from any thread. stop() joins the pool's
// threads; it must not be called from one of them. Tasks run in no
// particular order with respect to each other.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace udpdrv::mq {

class HandlerPool {
 public:
  explicit HandlerPool(size_t threads);
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Queues `task`; dropped once the pool is stopping.
  void post(std::function<void()> task);
  // Lets the running tasks finish and drops the queued ones. Idempotent.
  void stop();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace udpdrv::mq
