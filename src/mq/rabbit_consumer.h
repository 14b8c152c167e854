// One RabbitMQ consumer (one Consume): its declarations, the channel it
// consumes on, and the thread that runs its handler, so that handlers of
// different consumers run concurrently and the deliveries of one consumer
// one after another.
//
// Threading: the connector's connection thread sets `channel` and pushes
// deliveries; the consumer's own thread runs the handler. `mu` guards the
// pending deliveries and the ending flags.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <amqp.h>

#include "mq/mq.h"

namespace udpdrv::mq::rabbit {

// `key` split at "." by the rules of Consume's split count.
std::vector<std::string> splitKey(std::string_view key, int splitCount);

struct Delivery {
  std::string routingKey;
  std::string body;
};

// One Consume: its declarations, its channel on the current connection, and
// the thread that runs its handler.
struct Consumer {
  std::string queue;
  std::string exchange;
  std::string key;  // routing key and consumer tag
  int splitCount = 0;
  Handler handler;

  // Connection thread only: the channel it consumes on, 0 while it does not.
  amqp_channel_t channel = 0;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Delivery> pending;  // guarded by mu
  bool ending = false;           // guarded by mu: deliver what is pending, then end
  bool stopping = false;         // guarded by mu: end after the running handler
  std::atomic<bool> finished{false};
  std::thread thread;

  void push(Delivery d) {
    std::lock_guard lock(mu);
    if (ending || stopping) return;
    pending.push_back(std::move(d));
    cv.notify_one();
  }
  void end(bool dropPending) {
    std::lock_guard lock(mu);
    ending = true;
    if (dropPending) stopping = true;
    cv.notify_one();
  }
  void join() {
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // a handler that shuts the connector down
    } else {
      thread.join();
    }
  }
  // The consumer's thread: runs the handler for each delivery.
  void run();
};

}  // namespace udpdrv::mq::rabbit
