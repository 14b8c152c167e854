// Keeps the lines that any datagram can cause (a script that throws, a bad
// result) from flooding the log when a device, or someone posing as one,
// sends them by the thousand: per site (the kind of line) and sender, at
// most `perSender` lines in each interval, and per site at most `perSite`
// whatever the senders (source addresses cost an attacker nothing). A line
// held back is only counted; the next line of that site and sender that is
// written is told how many were held back since, so that the log says so.
// Counters of the outcomes are kept by the callers and count every datagram.
//
// Threading: admit may be called from any thread; `mu_` guards the windows.
// It takes the lock only for lines about to be written, never per datagram.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace udpdrv {

class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    size_t perSender = 3;
    size_t perSite = 20;
    std::chrono::milliseconds interval{1000};
    // Senders tracked at once; past it the windows start afresh (what they
    // had held back is forgotten, the counters still have it).
    size_t maxKeys = 4096;
  };

  struct Verdict {
    bool write = false;
    // Lines of this site and sender held back before this one was let
    // through; only set when `write`.
    uint64_t heldBack = 0;
  };

  LogLimiter() : LogLimiter(Options{}) {}
  explicit LogLimiter(Options options) : options_(options) {}

  // Whether a line of `site` about `sender` may be written at `now`.
  Verdict admit(std::string_view site, std::string_view sender,
                Clock::time_point now = Clock::now());

 private:
  struct Window {
    Clock::time_point start{};
    size_t written = 0;
    uint64_t heldBack = 0;  // since the last line written
  };
  // Opens a new window when the interval has passed since the last one.
  void roll(Window& w, Clock::time_point now) const;

  const Options options_;
  std::mutex mu_;
  std::unordered_map<std::string, Window> senders_;  // key: site + '\0' + sender
  std::unordered_map<std::string, Window> sites_;
};

}  // namespace udpdrv
