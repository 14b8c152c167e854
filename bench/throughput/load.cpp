#include "load.h"

#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

namespace udpdrv::bench {
namespace {

constexpr unsigned kBatch = 64;
constexpr int64_t kTickNs = 1'000'000;
// Spaced: the thread wakes this long before a deadline and spins the rest,
// but never more than a tenth of the period, so that spinning costs at most
// some 10 % of a core at any rate. Wake-ups come late by a few to some tens
// of microseconds; the spin takes up the usual part of that.
constexpr int64_t kSpinNs = 20'000;

sockaddr_in loopback(int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return to;
}

timespec toTimespec(int64_t ns) {
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

double percentileOf(std::vector<int32_t>& v, double p) {
  if (v.empty()) return 0;
  const auto k = static_cast<size_t>(std::min<double>(v.size() - 1, p * (v.size() - 1) + 0.5));
  std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(k), v.end());
  return v[k];
}

}  // namespace

Result<std::unique_ptr<LoadGenerator>> LoadGenerator::open(int port, const FrameLayout& layout) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return fail(errorf("socket: {}", std::strerror(errno)));
  const int sndbuf = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  return std::unique_ptr<LoadGenerator>(new LoadGenerator(fd, port, layout));
}

LoadGenerator::~LoadGenerator() { ::close(fd_); }

LoadResult LoadGenerator::run(Arrival arrival, uint16_t step, double rate, double seconds,
                              SendTimes& times) {
  LoadResult result;
  std::thread t([&] {
    // Timers of this thread fire when due, not up to 50 µs later.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    result = arrival == Arrival::Spaced ? spaced(step, rate, seconds, times)
                                        : burst(step, rate, seconds, times);
  });
  t.join();
  return result;
}

LoadResult LoadGenerator::spaced(uint16_t step, double rate, double seconds, SendTimes& times) {
  const sockaddr_in to = loopback(port_);
  std::array<uint8_t, kMaxFrameSize> frame{};
  const uint64_t limit = std::min<uint64_t>(times.at.size(), static_cast<uint64_t>(rate * seconds));
  const double periodNs = 1e9 / rate;
  const int64_t spinNs = std::min<int64_t>(kSpinNs, static_cast<int64_t>(periodNs / 10));
  std::vector<int32_t> late;
  late.reserve(limit);

  const int64_t start = nowNs() + 1'000'000;  // the first deadline in a millisecond
  // A generator starved of CPU stops this long after its last deadline.
  const int64_t giveUp = start + static_cast<int64_t>(seconds * 1e9) + 2'000'000'000;
  int64_t first = 0, last = 0;
  uint64_t seq = 0;
  for (; seq < limit; ++seq) {
    encodeFrame(layout_, static_cast<uint16_t>(seq % kDevices), seq, step, frame.data());
    const int64_t due = start + static_cast<int64_t>(static_cast<double>(seq) * periodNs);
    if (due - nowNs() > spinNs) {
      const timespec wake = toTimespec(due - spinNs);
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
      }
    }
    int64_t at = nowNs();
    while (at < due) at = nowNs();
    if (at > giveUp) break;
    ssize_t r;
    do {
      r = ::sendto(fd_, frame.data(), layout_.size, 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to);
    } while (r < 0 && (errno == EINTR || errno == ENOBUFS || errno == EAGAIN));
    if (r < 0) break;  // nothing listens any more: what was sent is counted
    times.at[seq].store(at, std::memory_order_relaxed);
    if (first == 0) first = at;
    last = at;
    late.push_back(static_cast<int32_t>(std::min<int64_t>((at - due) / 1000, INT32_MAX)));
  }
  LoadResult res;
  res.sent = seq;
  res.seconds = first > 0 ? static_cast<double>(std::max<int64_t>(last - first, 1)) / 1e9 : 0;
  res.lateP50Us = percentileOf(late, 0.5);
  res.lateP99Us = percentileOf(late, 0.99);
  return res;
}

LoadResult LoadGenerator::burst(uint16_t step, double rate, double seconds, SendTimes& times) {
  const sockaddr_in to = loopback(port_);
  std::array<std::array<uint8_t, kMaxFrameSize>, kBatch> frames{};
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  for (unsigned i = 0; i < kBatch; ++i) {
    iov[i] = {frames[i].data(), layout_.size};
    msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
    msgs[i].msg_hdr.msg_namelen = sizeof to;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }

  const uint64_t limit = std::min<uint64_t>(times.at.size(), static_cast<uint64_t>(rate * seconds));
  const int64_t durationNs = static_cast<int64_t>(seconds * 1e9);
  uint64_t seq = 0;
  int64_t first = 0, last = 0;

  // Sends sequence numbers [seq, upTo) in batches.
  auto sendUpTo = [&](uint64_t upTo) {
    while (seq < upTo) {
      const auto n = static_cast<unsigned>(std::min<uint64_t>(kBatch, upTo - seq));
      for (unsigned i = 0; i < n; ++i) {
        encodeFrame(layout_, static_cast<uint16_t>((seq + i) % kDevices), seq + i, step,
                    frames[i].data());
      }
      const int64_t at = nowNs();
      if (first == 0) first = at;
      unsigned done = 0;
      while (done < n) {
        const int r = ::sendmmsg(fd_, msgs.data() + done, n - done, 0);
        if (r < 0) {
          if (errno == EINTR || errno == ENOBUFS || errno == EAGAIN) continue;
          break;  // nothing listens any more: what was sent is counted
        }
        done += static_cast<unsigned>(r);
      }
      for (unsigned i = 0; i < done; ++i) times.at[seq + i].store(at, std::memory_order_relaxed);
      last = at;
      seq += done;
      if (done < n) return false;
    }
    return true;
  };

  const int64_t start = nowNs();
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (;;) {
    const int64_t elapsed = nowNs() - start;
    const auto due = std::min<uint64_t>(limit, static_cast<uint64_t>(rate * elapsed / 1e9));
    if (!sendUpTo(due) || seq >= limit || elapsed >= durationNs) break;
    // Absolute wake-ups: a late tick makes up for itself in the next batch.
    next.tv_nsec += kTickNs;
    if (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  LoadResult r;
  r.sent = seq;
  r.seconds = first > 0 ? static_cast<double>(std::max<int64_t>(last - first, 1)) / 1e9 : 0;
  return r;
}

}  // namespace udpdrv::bench
