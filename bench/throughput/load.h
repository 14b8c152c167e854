// The UDP load generator: sensor frames to 127.0.0.1:<port> with sendmmsg,
// paced in batches every millisecond, or as fast as the socket takes them.
//
// A step gives every datagram a sequence number (0, 1, ...) and records the
// time of the sendmmsg call that carried it, so that the subscriber can
// turn each message back into a latency.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/error.h"

namespace udpdrv::bench {

using Clock = std::chrono::steady_clock;

inline int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Send times of one step by sequence number (ns of Clock, 0: not sent).
// Written by the generator's thread, read by the subscriber's.
struct SendTimes {
  explicit SendTimes(size_t capacity) : at(capacity) {}
  std::vector<std::atomic<int64_t>> at;
};

struct LoadResult {
  uint64_t sent = 0;
  double seconds = 0;  // from the first send to the last
};

class LoadGenerator {
 public:
  static Result<std::unique_ptr<LoadGenerator>> open(int port);
  ~LoadGenerator();
  LoadGenerator(const LoadGenerator&) = delete;
  LoadGenerator& operator=(const LoadGenerator&) = delete;

  // Sends `rate` datagrams a second (0: as fast as possible) for `seconds`,
  // at most `times.at.size()` of them, on a thread of its own; returns when
  // done. The step number goes into every frame.
  LoadResult run(uint16_t step, double rate, double seconds, SendTimes& times);

 private:
  explicit LoadGenerator(int fd, int port) : fd_(fd), port_(port) {}
  LoadResult send(uint16_t step, double rate, double seconds, SendTimes& times);

  int fd_;
  int port_;
};

}  // namespace udpdrv::bench
