// The metrics and profiling endpoints against hostile HTTP clients: the real
// executable with both on, one hostile client per case (endless bodies and
// request lines, headers sent a byte at a time, hundreds of silent
// connections), and while it is at work and after it, the process answers a
// well-behaved request, holds a bounded number of descriptors, stays small
// and still handles a datagram.
#include <fcntl.h>

#include <algorithm>
#include <filesystem>

#include <httplib.h>

#include "driver_fixture.h"

namespace udpdrv::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// What a hostile client tries to send: far more than any endpoint takes.
constexpr uint64_t kHugeBytes = 400ull << 20;
// Bounds the fixed server keeps, with room for a loaded, sanitized run: the
// server's own timeouts are 5 s idle and 10 s for a whole request.
constexpr auto kAnsweredWithin = 25s;
constexpr auto kCutOffWithin = 30s;
// Descriptors the process may hold beyond its resting count while attacked
// (the endpoints keep a few dozen connections at most) and after.
constexpr int kExtraFdsUnderAttack = 64;
constexpr int kExtraFdsAfter = 16;
// What the process may grow by while a client sends hundreds of MiB.
constexpr long kRssGrowthKiB = 100 << 10;

long vmRssKiB(pid_t pid) {
  std::istringstream in(readFile(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

int openDescriptors(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

bool alive(pid_t pid) {
  std::istringstream in(readFile(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("State:")) return line.find('Z') == std::string::npos;
  }
  return false;
}

// A raw TCP connection to 127.0.0.1, non-blocking, for clients no HTTP
// library would be.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  bool closed() const { return closed_; }
  const std::string& received() const { return received_; }

  // Sends what the socket takes now; -1 once the server has gone.
  ssize_t sendSome(std::string_view bytes) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    closed_ = true;
    return -1;
  }
  bool sendAll(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = sendSome(bytes);
      if (n < 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
      if (!bytes.empty()) waitFor(POLLOUT, 5s);
    }
    return true;
  }
  // Reads what has arrived; notes when the server closed or reset.
  void readAvailable() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        if (received_.size() < 4096) received_.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed_ = true;
      return;
    }
  }
  // Polls for `events`; the revents, 0 on timeout.
  short waitFor(short events, std::chrono::milliseconds wait) {
    pollfd p{fd_, events, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0 ? p.revents : 0;
  }

 private:
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
};

enum class Endpoint { Metrics, Pprof };

class HostileHttpE2E;

// One hostile client: what it does to the endpoint on `port` of the driver.
struct HostileCase {
  const char* name;
  Endpoint endpoint;
  std::function<void(HostileHttpE2E&, int port)> attack;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileHttpE2E : public DriverFixture, public ::testing::WithParamInterface<HostileCase> {
 protected:
  HostileHttpE2E() {
    metricsPort_ = testing::freeTcpPort();
    pprofPort_ = testing::freeTcpPort();
    extraConfig_ = fmt::format(
        "metrics:\n  enable: true\n  host: 127.0.0.1\n  port: {}\n  summaryInterval: 0s\n"
        "pprof:\n  enable: true\n  host: 127.0.0.1\n  port: \"{}\"\n",
        metricsPort_, pprofPort_);
  }

 public:
  // A well-behaved GET on a connection of its own, given the time the
  // server's timeouts allow; its status, or the client's error.
  std::string get(int port, const std::string& path) {
    httplib::Client http("127.0.0.1", port);
    http.set_connection_timeout(kAnsweredWithin);
    http.set_read_timeout(kAnsweredWithin);
    auto res = http.Get(path);
    if (!res) return httplib::to_string(res.error());
    return std::to_string(res->status);
  }
  std::string getMetrics() { return get(metricsPort_, "/metrics"); }
  std::string getOwn(int port) {
    return get(port, port == metricsPort_ ? "/metrics" : "/debug/pprof/");
  }

  // Sends `head`, then `chunk` over and over until `kHugeBytes` went or the
  // server stopped taking them; samples the driver's size on the way.
  struct Upload {
    uint64_t sent = 0;
    long peakRssKiB = 0;
    std::string answer;
  };
  Upload upload(int port, const std::string& head, const std::string& chunk) {
    Upload u;
    RawConnection c(port);
    EXPECT_TRUE(c.connected());
    if (!c.connected() || !c.sendAll(head)) return u;
    uint64_t nextSample = 0;
    while (u.sent < kHugeBytes && !c.closed()) {
      const short ready = c.waitFor(POLLIN | POLLOUT, 10s);
      if (ready == 0) break;  // neither reading nor answering: the server stopped taking it
      if (ready & (POLLIN | POLLHUP | POLLERR)) {
        c.readAvailable();
        if (!c.received().empty()) break;  // answered
        continue;
      }
      const size_t offset = u.sent % chunk.size();
      ssize_t n = c.sendSome(std::string_view(chunk).substr(offset));
      if (n > 0) u.sent += static_cast<uint64_t>(n);
      if (u.sent >= nextSample) {
        u.peakRssKiB = std::max(u.peakRssKiB, vmRssKiB(child_.pid));
        nextSample += 8 << 20;
        // Taken into memory already: more would only strain the machine.
        if (u.peakRssKiB - restingRssKiB_ >= kRssGrowthKiB) break;
      }
    }
    u.peakRssKiB = std::max(u.peakRssKiB, vmRssKiB(child_.pid));
    if (c.waitFor(POLLIN, 1s) != 0) c.readAvailable();
    u.answer = c.received().substr(0, c.received().find("\r\n"));
    return u;
  }

  // A huge request must be refused before the server takes it: the client
  // gets a 4xx status or a closed connection after a few MiB at most, and
  // the process does not grow by what was sent.
  void expectRefused(const Upload& u, const char* status) {
    EXPECT_LT(u.sent, kHugeBytes / 4) << "the server took the request";
    EXPECT_LT(u.peakRssKiB - restingRssKiB_, kRssGrowthKiB)
        << "resting " << restingRssKiB_ << " KiB, peak " << u.peakRssKiB << " KiB";
    if (!u.answer.empty()) {
      EXPECT_THAT(u.answer, HasSubstr(status));
    }
  }

  // `count` connections that open a request and then send one header byte
  // a second: the server must answer others meanwhile and cut each one off
  // in bounded time, however long it keeps sending.
  void slowHeaders(int port, int count) {
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < count; ++i) {
      slow.push_back(std::make_unique<RawConnection>(port));
      ASSERT_TRUE(slow.back()->connected());
      ASSERT_TRUE(slow.back()->sendAll("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
    }
    const auto start = Clock::now();
    std::thread trickle([&] {
      while (Clock::now() - start < kCutOffWithin) {
        for (auto& c : slow) {
          if (!c->closed()) c->sendSome("a");
          c->readAvailable();
        }
        if (std::ranges::all_of(slow, [](const auto& c) { return c->closed(); })) return;
        std::this_thread::sleep_for(1s);
      }
    });
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(getOwn(port), "200") << "while " << count << " clients send headers slowly";
    EXPECT_LE(openDescriptors(child_.pid), restingFds_ + kExtraFdsUnderAttack);
    trickle.join();
    for (auto& c : slow) {
      EXPECT_TRUE(c->closed())
          << "a client sending a header byte a second is still served after "
          << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count() << " s";
    }
  }

  // `count` connections that send nothing: the server must answer others
  // meanwhile, hold a bounded number of them and close each soon.
  void idleConnections(int port, int count) {
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < count; ++i) {
      idle.push_back(std::make_unique<RawConnection>(port));
      ASSERT_TRUE(idle.back()->connected()) << i;
    }
    const auto start = Clock::now();
    std::this_thread::sleep_for(500ms);
    EXPECT_LE(openDescriptors(child_.pid), restingFds_ + kExtraFdsUnderAttack)
        << count << " idle connections open";
    EXPECT_EQ(getOwn(port), "200") << "while " << count << " idle connections are open";
    testing::waitUntil(
        [&] {
          for (auto& c : idle) c->readAvailable();
          return std::ranges::all_of(idle, [](const auto& c) { return c->closed(); });
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kCutOffWithin -
                                                              (Clock::now() - start)));
    const auto open = std::ranges::count_if(idle, [](const auto& c) { return !c->closed(); });
    EXPECT_EQ(open, 0) << "idle connections the server still holds";
  }

  int port(Endpoint e) const { return e == Endpoint::Metrics ? metricsPort_ : pprofPort_; }

  int metricsPort_ = 0;
  int pprofPort_ = 0;
  int restingFds_ = 0;
  long restingRssKiB_ = 0;
};

std::string contentLengthHead(const char* method, const char* path) {
  return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n", method,
                     path, kHugeBytes);
}

std::string chunkedBody() { return "10000\r\n" + std::string(0x10000, 'a') + "\r\n"; }

const HostileCase kCases[] = {
    {"HugePostToMetrics", Endpoint::Metrics,
     [](HostileHttpE2E& t, int port) {
       t.expectRefused(
           t.upload(port, contentLengthHead("POST", "/metrics"), std::string(1 << 16, 'a')), "413");
     }},
    {"HugePutToAnyPath", Endpoint::Metrics,
     [](HostileHttpE2E& t, int port) {
       t.expectRefused(
           t.upload(port, contentLengthHead("PUT", "/no/such/path"), std::string(1 << 16, 'a')),
           "413");
     }},
    {"HugePostToPprofSymbol", Endpoint::Pprof,
     [](HostileHttpE2E& t, int port) {
       t.expectRefused(t.upload(port, contentLengthHead("POST", "/debug/pprof/symbol"),
                                std::string(1 << 16, 'a')),
                       "413");
     }},
    {"EndlessChunkedBody", Endpoint::Metrics,
     [](HostileHttpE2E& t, int port) {
       t.expectRefused(t.upload(port,
                                "POST /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n",
                                chunkedBody()),
                       "411");
     }},
    {"EndlessRequestLine", Endpoint::Pprof,
     [](HostileHttpE2E& t, int port) {
       t.expectRefused(t.upload(port, "GET /debug/pprof/", std::string(1 << 16, 'a')), "414");
     }},
    {"EndlessHeaders", Endpoint::Metrics,
     [](HostileHttpE2E& t, int port) {
       t.expectRefused(
           t.upload(port, "GET /metrics HTTP/1.1\r\n", "X-Filler: aaaaaaaaaaaaaaaa\r\n"), "431");
     }},
    {"SlowHeadersToMetrics", Endpoint::Metrics,
     [](HostileHttpE2E& t, int port) { t.slowHeaders(port, 8); }},
    {"SlowHeadersToPprof", Endpoint::Pprof,
     [](HostileHttpE2E& t, int port) { t.slowHeaders(port, 8); }},
    {"IdleConnectionsToMetrics", Endpoint::Metrics,
     [](HostileHttpE2E& t, int port) { t.idleConnections(port, 200); }},
    {"IdleConnectionsToPprof", Endpoint::Pprof,
     [](HostileHttpE2E& t, int port) { t.idleConnections(port, 200); }},
};

TEST_P(HostileHttpE2E, TheDriverStaysServiceable) {
  ASSERT_THAT(startDriver("start-1"), HasSubstr("\"code\":200")) << child_.stdoutText();
  Meter meter(udpPort_);
  ASSERT_THAT(meter.exchange(frame(1, 2450, 600)), HasSubstr("ACK meter-1"));
  ASSERT_EQ(getMetrics(), "200");
  ASSERT_EQ(get(pprofPort_, "/debug/pprof/"), "200");
  restingFds_ = openDescriptors(child_.pid);
  restingRssKiB_ = vmRssKiB(child_.pid);

  GetParam().attack(*this, port(GetParam().endpoint));

  ASSERT_TRUE(alive(child_.pid)) << child_.stdoutText();
  EXPECT_EQ(getMetrics(), "200");
  EXPECT_EQ(get(pprofPort_, "/debug/pprof/"), "200");
  int fds = 0;
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        fds = openDescriptors(child_.pid);
        return fds <= restingFds_ + kExtraFdsAfter;
      },
      kCutOffWithin))
      << "resting " << restingFds_ << ", now " << fds;
  EXPECT_THAT(meter.exchange(frame(1, 2450, 600)), HasSubstr("ACK meter-1"));
}

INSTANTIATE_TEST_SUITE_P(Clients, HostileHttpE2E, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace udpdrv::e2e
