// Messages a test's own subscriber received, waited for by count. The
// connectors run handlers on several threads: messages published close
// together may be recorded in any order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "mq/mq.h"

namespace udpdrv::testing {

struct Received {
  std::string topic;
  std::string payload;
};

class Inbox {
 public:
  mq::Handler handler() {
    return [this](const std::string& topic, const std::vector<std::string>&,
                  std::span<const uint8_t> payload) {
      std::lock_guard lock(mu_);
      items_.push_back({topic, std::string(payload.begin(), payload.end())});
      cv_.notify_all();
    };
  }
  // Everything received once there are `n` messages or after `timeout`.
  std::vector<Received> waitFor(size_t n,
                                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return items_.size() >= n; });
    return items_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> items_;
};

}  // namespace udpdrv::testing
