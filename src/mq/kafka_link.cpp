#include "mq/kafka_link.h"

#include <algorithm>
#include <exception>

namespace udpdrv::mq::kafka {

Result<void> Link::start() {
  std::lock_guard start(startMu_);
  if (prober_.joinable()) return {};
  {
    std::lock_guard lock(stateMu_);
    if (state_ == State::Closed) return {};
  }
  try {
    prober_ = std::thread([this] { probeLoop(); });
  } catch (const std::exception& e) {
    return fail(Error(e.what()));
  }
  return {};
}

void Link::stop() {
  std::lock_guard start(startMu_);
  {
    // Under changeMu_: a change under way is announced before the link
    // closes, none after.
    std::lock_guard change(changeMu_);
    std::lock_guard lock(stateMu_);
    state_ = State::Closed;
    cv_.notify_all();
  }
  if (prober_.joinable()) prober_.join();
}

std::optional<uint64_t> Link::admit() {
  std::lock_guard lock(stateMu_);
  if (state_ != State::Up) return std::nullopt;
  return epoch_;
}

void Link::lost(std::optional<uint64_t> epoch, const std::string& cause) {
  std::lock_guard change(changeMu_);
  {
    std::lock_guard lock(stateMu_);
    if (state_ != State::Up || (epoch && *epoch != epoch_)) return;
    state_ = State::Down;
    cv_.notify_all();
  }
  listener_.linkDown(cause);
  // After the state changed: what is produced from now on is refused, and
  // what was produced before and is still queued fails now.
  cluster_.purgeQueued();
}

void Link::probeLoop() {
  std::unique_lock lock(stateMu_);
  auto pause = kFirstPause;
  for (;;) {
    cv_.wait(lock, [&] { return state_ != State::Up; });
    if (state_ == State::Closed) return;
    if (cv_.wait_for(lock, pause, [&] { return state_ == State::Closed; })) return;
    lock.unlock();
    const bool answered = cluster_.probe();
    if (answered) {
      std::lock_guard change(changeMu_);
      bool up = false;
      {
        std::lock_guard relock(stateMu_);
        if (state_ == State::Down) {
          state_ = State::Up;
          ++epoch_;
          up = true;
        }
      }
      if (up) listener_.linkUp();
    } else {
      // librdkafka puts a message whose request failed back in its queue
      // to retry it, possibly after the purge that followed the loss.
      std::lock_guard change(changeMu_);
      cluster_.purgeQueued();
    }
    lock.lock();
    pause = answered ? kFirstPause : std::min<std::chrono::milliseconds>(pause * 2, kMaxPause);
  }
}

}  // namespace udpdrv::mq::kafka
