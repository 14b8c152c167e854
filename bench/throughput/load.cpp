#include "load.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "frame.h"

namespace udpdrv::bench {
namespace {

constexpr unsigned kBatch = 64;
constexpr int64_t kTickNs = 1'000'000;

}  // namespace

Result<std::unique_ptr<LoadGenerator>> LoadGenerator::open(int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return fail(errorf("socket: {}", std::strerror(errno)));
  const int sndbuf = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  return std::unique_ptr<LoadGenerator>(new LoadGenerator(fd, port));
}

LoadGenerator::~LoadGenerator() { ::close(fd_); }

LoadResult LoadGenerator::run(uint16_t step, double rate, double seconds, SendTimes& times) {
  LoadResult result;
  std::thread t([&] { result = send(step, rate, seconds, times); });
  t.join();
  return result;
}

LoadResult LoadGenerator::send(uint16_t step, double rate, double seconds, SendTimes& times) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port_));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::array<std::array<uint8_t, kFrameSize>, kBatch> frames{};
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  for (unsigned i = 0; i < kBatch; ++i) {
    iov[i] = {frames[i].data(), kFrameSize};
    msgs[i].msg_hdr.msg_name = &to;
    msgs[i].msg_hdr.msg_namelen = sizeof to;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }

  const uint64_t capacity = times.at.size();
  const auto limit =
      rate > 0 ? std::min<uint64_t>(capacity, static_cast<uint64_t>(rate * seconds)) : capacity;
  const int64_t durationNs = static_cast<int64_t>(seconds * 1e9);
  uint64_t seq = 0;
  int64_t first = 0, last = 0;

  // Sends sequence numbers [seq, upTo) in batches.
  auto sendUpTo = [&](uint64_t upTo) {
    while (seq < upTo) {
      const auto n = static_cast<unsigned>(std::min<uint64_t>(kBatch, upTo - seq));
      for (unsigned i = 0; i < n; ++i) {
        Frame f;
        f.device = static_cast<uint16_t>((seq + i) % kDevices);
        f.temperature = static_cast<int32_t>(seq + i);
        f.humidity = step;
        encodeFrame(f, frames[i].data());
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
  if (rate > 0) {
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int64_t tick = 1;; ++tick) {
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
  } else {
    while (seq < limit && nowNs() - start < durationNs) {
      if (!sendUpTo(std::min<uint64_t>(limit, seq + kBatch))) break;
    }
  }
  LoadResult r;
  r.sent = seq;
  r.seconds = first > 0 ? static_cast<double>(std::max<int64_t>(last - first, 1)) / 1e9 : 0;
  return r;
}

}  // namespace udpdrv::bench
