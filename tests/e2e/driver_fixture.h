// The driver as operators run it, for end-to-end tests: mosquitto, etcd,
// the in-process dev-platform (device records) and dev-manager, and the
// real executable started with a generated config.yaml. A test fixture
// derived from DriverFixture may set `extraConfig_` (YAML appended to the
// config), `serverConfig_` (more keys of the "server" section) and
// `instance_` (the instance configuration the manager sends) and `env_`
// (settings in the environment, e.g. "MQ.SPOOL.DIR") in its constructor.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.h"
#include "grpc_tsan_suppressions.h"
#include "manager_server.h"
#include "mq/mq.h"
#include "platform/registry.h"
#include "platform_server.h"
#include "support/child_process.h"
#include "support/etcd_server.h"
#include "support/mosquitto.h"
#include "support/mq_inbox.h"
#include "support/service_process.h"

namespace udpdrv::e2e {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace dm = devmanager;
namespace dp = devplatform;

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The instance with its parse script's source passed through `edit`.
inline std::string withParseHandler(const std::string& instance,
                                    const std::function<void(std::string&)>& edit) {
  auto doc = json::parse(instance);
  EXPECT_TRUE(doc);
  auto& script = (*doc)["device"]["settings"]["parseHandler"];
  std::string source = script.get<std::string>();
  edit(source);
  script = source;
  return doc->dump();
}

// The example meter script with `first` run at the start of its handler and
// `topLevel` before the whole script.
inline std::string withHandlerPrologue(const std::string& instance, const std::string& first,
                                       const std::string& topLevel = "") {
  return withParseHandler(instance, [&](std::string& source) {
    const std::string head = "function handler(client, data) {";
    const auto at = source.find(head);
    EXPECT_NE(at, std::string::npos) << "the example script has no handler";
    if (at == std::string::npos) return;
    source.insert(at + head.size(), first);
    source = topLevel + "\n" + source;
  });
}

// A meter frame of the example script: meter n, temperature x100, humidity x10.
inline std::string frame(int meter, int32_t temp, uint16_t hum) {
  uint8_t b[16] = {0xAA, 0x55};
  b[2] = static_cast<uint8_t>(meter >> 8);
  b[3] = static_cast<uint8_t>(meter);
  for (int i = 0; i < 4; ++i)
    b[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(temp) >> (24 - 8 * i));
  b[8] = static_cast<uint8_t>(hum >> 8);
  b[9] = static_cast<uint8_t>(hum);
  const uint32_t pa = 100000;
  for (int i = 0; i < 4; ++i) b[10 + i] = static_cast<uint8_t>(pa >> (24 - 8 * i));
  return std::string(reinterpret_cast<char*>(b), 16);
}

// A device's socket: sends frames, collects replies.
class Meter {
 public:
  explicit Meter(int port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    to_.sin_family = AF_INET;
    to_.sin_port = htons(static_cast<uint16_t>(port));
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~Meter() { ::close(fd_); }
  // Sends and returns the reply, or "" after `wait`.
  std::string exchange(const std::string& bytes, std::chrono::milliseconds wait = 2s) {
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_);
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return "";
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_;
  sockaddr_in to_{};
};

// A frame of meter 3 (boiler b1) whose pressure field carries `seq`; the
// boiler's pressure tag publishes it as seq / 1000 with three decimals.
inline std::string seqFrame(uint32_t seq) {
  std::string f = frame(3, 2000, 0);
  for (int i = 0; i < 4; ++i) f[10 + i] = static_cast<char>(seq >> (24 - 8 * i));
  return f;
}

// The sequence numbers published for boiler b1.
inline std::set<uint32_t> publishedSeqs(const std::vector<testing::Received>& messages) {
  std::set<uint32_t> seqs;
  for (const auto& m : messages) {
    if (m.topic != "data/demo/boilers/b1") continue;
    auto doc = json::parse(m.payload);
    if (!doc) continue;
    const double pressure = (*doc)["fields"]["pressure"].get<double>();
    seqs.insert(static_cast<uint32_t>(std::llround(pressure * 1000)));
  }
  return seqs;
}

// The sequence numbers published to `inbox`, once `done` says so of them or
// after `timeout`.
inline std::set<uint32_t> awaitSeqs(testing::Inbox& inbox,
                                    const std::function<bool(const std::set<uint32_t>&)>& done,
                                    std::chrono::seconds timeout) {
  std::set<uint32_t> seqs;
  testing::waitUntil(
      [&] {
        seqs = publishedSeqs(inbox.waitFor(0, std::chrono::milliseconds(0)));
        return done(seqs);
      },
      timeout);
  return seqs;
}

// Sends seqFrame(0), seqFrame(1), ... evenly spaced at `rate` per second
// from a connected socket, until stopped. A connected socket is told of the
// kernel's "port unreachable" answers (ECONNREFUSED on its next call);
// replies are read and ignored.
class Stream {
 public:
  // `first`: the sequence number of the first frame.
  Stream(int port, int rate, uint32_t first = 0)
      : fd_(::socket(AF_INET, SOCK_DGRAM, 0)), first_(first) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    thread_ = std::thread([this, rate] { run(rate); });
  }
  ~Stream() {
    stop();
    ::close(fd_);
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint32_t sent() const { return sent_; }
  int refused() const { return refused_; }

 private:
  void run(int rate) {
    const auto spacing = std::chrono::nanoseconds(1'000'000'000 / rate);
    auto next = std::chrono::steady_clock::now();
    char reply[256];
    while (!stop_) {
      const std::string f = seqFrame(first_ + sent_);
      if (::send(fd_, f.data(), f.size(), 0) == static_cast<ssize_t>(f.size())) {
        ++sent_;
      } else if (errno == ECONNREFUSED) {
        ++refused_;
      }
      while (::recv(fd_, reply, sizeof reply, MSG_DONTWAIT) >= 0 || errno == ECONNREFUSED) {
        if (errno == ECONNREFUSED) {
          ++refused_;
          errno = 0;
        }
      }
      next += spacing;
      std::this_thread::sleep_until(next);
    }
  }

  int fd_;
  const uint32_t first_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> sent_{0};
  std::atomic<int> refused_{0};
};

class DriverFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto mosquitto = testing::Mosquitto::binary();
    UDPDRV_REQUIRE_BINARY(mosquitto, "mosquitto");
    auto etcdBin = testing::EtcdServer::binary();
    UDPDRV_REQUIRE_BINARY(etcdBin, "etcd");
    auto b = testing::Mosquitto::start(*mosquitto);
    ASSERT_TRUE(b) << b.error().message();
    broker_ = std::move(*b);
    auto e = testing::EtcdServer::start(*etcdBin);
    ASSERT_TRUE(e) << e.error().message();
    etcd_ = std::move(*e);

    auto records = json::parse(readFile(EXAMPLES_DIR "/records.json"));
    ASSERT_TRUE(records);
    dp::PlatformServer::Options po;
    for (const auto& [table, list] : records->items()) {
      for (const auto& r : list) po.tables[table].push_back(r);
    }
    po.ak = "e2e";
    po.sk = secret_;
    auto p = dp::PlatformServer::start(po);
    ASSERT_TRUE(p) << p.error().message();
    platform_ = std::move(*p);
    auto etcdClient = etcd_->client();
    ASSERT_TRUE(etcdClient);
    platform::Registry registry(*etcdClient);
    for (const char* service : {"core", "spm"}) {
      ASSERT_TRUE(registry.Register(Context(), platform_->instance(service, "e2e", {})));
    }
    startManager(0);

    udpPort_ = testing::freeTcpPort();  // a free TCP port is almost surely a free UDP one
    std::ofstream(dir_.path() / "config.yaml") << fmt::format(
        "serviceId: e2e\ndriver:\n  id: drv\n  name: udp\n"
        "mq:\n  type: mqtt\n  timeout: 5s\n  mqtt:\n    host: {}\n    port: {}\n"
        "driverGrpc:\n  host: 127.0.0.1\n  port: {}\n  waitTime: 200ms\n"
        "  health:\n    requestTime: 1s\n    retry: 1\n"
        "server:\n  port: {}\n{}"
        "etcd:\n  endpoints: [\"{}\"]\n"
        "grpcClient:\n  type: project\n  projectId: demo\n  ak: e2e\n  sk: \"\"\n{}",
        broker_->host(), broker_->port(), manager_->port(), udpPort_, serverConfig_,
        etcd_->endpoint(), extraConfig_);
    ASSERT_NO_FATAL_FAILURE(launch());
  }

  // Starts the executable (again) with the generated configuration.
  void launch() {
    std::map<std::string, std::string> env = env_;
    env["GRPCCLIENT.SK"] = secret_;
    child_ = testing::Child::spawn(UDP_DRIVER_BINARY,
                                   {"--config", dir_.path().string(), "--project", "demo"},
                                   dir_.path(), env);
    ASSERT_GT(child_.pid, 0);
  }

  void TearDown() override {
    if (child_.pid > 0) {
      kill(child_.pid, SIGTERM);
      EXPECT_EQ(child_.wait(), 0) << child_.stdoutText();
    }
  }

  void startManager(int port) {
    dm::ManagerServer::Options o;
    o.address = fmt::format("127.0.0.1:{}", port);
    auto m = dm::ManagerServer::start(o);
    ASSERT_TRUE(m) << m.error().message();
    manager_ = std::move(*m);
  }

  // Waits for the driver's streams, starts it with the example instance and
  // returns the manager's answer.
  std::string startDriver(const std::string& request) {
    if (!manager_->waitFor([](const dm::Stats& s) { return s.allOpen(); }, 30s)) {
      return "streams not open: " + child_.stdoutText();
    }
    if (auto r = manager_->sendStart(request, instance_); !r) {
      return r.error().message();
    }
    auto answer = manager_->awaitAnswer(dm::Stream::Start, request, 30s);
    return answer ? answer->payload : "no answer";
  }

  std::string extraConfig_;
  std::string serverConfig_;                // more keys under "server:", indented by two
  std::map<std::string, std::string> env_;  // settings given the process by environment
  std::string instance_ = readFile(EXAMPLES_DIR "/instance.json");
  const std::string secret_ = "e2e-secret-" + std::to_string(::getpid());
  testing::TempDir dir_{"driver-e2e"};
  std::unique_ptr<testing::Mosquitto> broker_;
  std::unique_ptr<testing::EtcdServer> etcd_;
  std::unique_ptr<dp::PlatformServer> platform_;
  std::unique_ptr<dm::ManagerServer> manager_;
  int udpPort_ = 0;
  testing::Child child_;
};

inline mq::Connection subscriber(testing::Mosquitto& broker, testing::Inbox& inbox) {
  mq::Config c;
  c.Type = "mqtt";
  c.MQTT.Host = broker.host();
  c.MQTT.Port = broker.port();
  c.MQTT.KeepAlive = 60;
  c.MQTT.ConnectTimeout = 20;
  c.MQTT.ProtocolVersion = 4;
  c.MQTT.OfflineBuffer = 100;
  auto conn = mq::NewMQ(c);
  EXPECT_TRUE(conn) << conn.error().message();
  if (!conn) return {};
  EXPECT_TRUE(conn->mq->Consume(Context().withTimeout(20s), {"data", "#"}, -1, inbox.handler()));
  return std::move(*conn);
}

}  // namespace udpdrv::e2e
