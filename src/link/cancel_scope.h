// Cancellation for the link's background tasks: a scope that can be
// cancelled by itself or together with its parent, and a sleep that a
// cancellation cuts short so that stopping never waits out a pause.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace udpdrv {

class CancelScope {
 public:
  CancelScope() = default;
  // Cancelled when `parent` is (at once if it already is).
  explicit CancelScope(std::stop_token parent) {
    link_ = std::make_unique<std::stop_callback<std::function<void()>>>(
        std::move(parent), std::function<void()>([this] { source_.request_stop(); }));
  }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

  void cancel() { source_.request_stop(); }
  bool cancelled() const { return source_.stop_requested(); }
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  // Declared after source_: unlinked before the source goes away.
  std::unique_ptr<std::stop_callback<std::function<void()>>> link_;
};

// Sleeps for `d` unless `token` is cancelled first. True when the full time passed.
inline bool sleepFor(const std::stop_token& token, std::chrono::nanoseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, token, d, [] { return false; });
  return !token.stop_requested();
}

}  // namespace udpdrv
