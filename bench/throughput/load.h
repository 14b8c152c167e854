// The UDP load generator: sensor frames to 127.0.0.1:<port>, paced at a
// given rate in one of two arrival modes.
//
//   spaced  every datagram on its own (one sendto), at its own time:
//           datagram i is due at start + i / rate, as independent field
//           devices send. The thread sleeps to each absolute deadline and
//           spins only the last few microseconds, so that it takes little
//           of a core at the rates plants see.
//   burst   the datagrams due in each millisecond together, in sendmmsg
//           batches of up to 64: the way a gateway forwards, and a load
//           that lets a reader take many datagrams per wake-up.
//
// A step gives every datagram a sequence number (0, 1, ...) and records the
// time of the call that sent it, so that the subscriber can turn each
// message back into a latency.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/error.h"
#include "frame.h"

namespace udpdrv::bench {

using Clock = std::chrono::steady_clock;

inline int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

enum class Arrival { Spaced, Burst };

inline const char* arrivalName(Arrival a) { return a == Arrival::Spaced ? "spaced" : "burst"; }

// Send times of one step by sequence number (ns of Clock, 0: not sent).
// Written by the generator's thread, read by the subscriber's.
struct SendTimes {
  explicit SendTimes(size_t capacity) : at(capacity) {}
  std::vector<std::atomic<int64_t>> at;
};

struct LoadResult {
  uint64_t sent = 0;
  double seconds = 0;  // from the first send to the last
  // Spaced: how late the sends were against their deadlines (µs); a late
  // wake-up sends the datagrams it owes one after another.
  double lateP50Us = 0, lateP99Us = 0;
};

class LoadGenerator {
 public:
  static Result<std::unique_ptr<LoadGenerator>> open(int port, const FrameLayout& layout);
  ~LoadGenerator();
  LoadGenerator(const LoadGenerator&) = delete;
  LoadGenerator& operator=(const LoadGenerator&) = delete;

  // Sends `rate` datagrams a second for `seconds`, at most
  // `times.at.size()` of them, on a thread of its own; returns when done.
  // The step number goes into every frame.
  LoadResult run(Arrival arrival, uint16_t step, double rate, double seconds, SendTimes& times);

 private:
  LoadGenerator(int fd, int port, const FrameLayout& layout)
      : fd_(fd), port_(port), layout_(layout) {}
  LoadResult spaced(uint16_t step, double rate, double seconds, SendTimes& times);
  LoadResult burst(uint16_t step, double rate, double seconds, SendTimes& times);

  int fd_;
  int port_;
  const FrameLayout& layout_;
};

}  // namespace udpdrv::bench
