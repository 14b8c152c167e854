// throughput_ceiling: the bare C++ reference the driver is compared with.
// It reads datagrams with recvmmsg on one thread and publishes, for each
// sensor frame, a JSON text of the driver's shape on the driver's topic
// (data/<project>/<table>/s<n>) with Paho at QoS 0: no script, no device
// registry, no exact decimals, no per-message wait.
//
//   throughput_ceiling --port 9000 --mqtt 127.0.0.1:1883 [--project bench]
//                      [--table sensors] [--read-buffer 4194304]
//
// Prints "ready" on standard output once it listens and is connected;
// SIGTERM or SIGINT ends it.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <string>

#include <fmt/format.h>
#include <mqtt/async_client.h>
#include <CLI/CLI.hpp>

#include "frame.h"

namespace {

using namespace udpdrv::bench;

std::atomic<bool> stopping{false};

void onSignal(int) { stopping.store(true); }

// Publishing does not wait for each message, but keeps fewer in flight than
// the client's command queue takes (Paho's default of 100 buffered messages
// also holds while connected: beyond it a publish fails with "No more
// messages can be buffered").
constexpr size_t kPublishWindow = 64;
constexpr unsigned kBatch = 64;

int run(int port, const std::string& mqtt, const std::string& project, const std::string& table,
        int readBuffer) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    std::perror("socket");
    return 1;
  }
  if (readBuffer > 0 &&
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &readBuffer, sizeof readBuffer) != 0) {
    std::perror("SO_RCVBUF");
  }
  // Wakes the loop regularly so that a signal is noticed.
  timeval tick{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("bind");
    return 1;
  }

  mqtt::async_client client("tcp://" + mqtt, "");
  try {
    mqtt::connect_options opts;
    opts.set_clean_session(true);
    opts.set_keep_alive_interval(std::chrono::seconds(60));
    opts.set_mqtt_version(MQTTVERSION_3_1_1);
    client.connect(opts)->wait();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "connect %s: %s\n", mqtt.c_str(), e.what());
    return 1;
  }
  int effective = 0;
  socklen_t len = sizeof effective;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &effective, &len);
  std::printf("ready port=%d rcvbuf=%d\n", port, effective);
  std::fflush(stdout);

  std::array<std::array<uint8_t, 2048>, kBatch> buffers{};
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  for (unsigned i = 0; i < kBatch; ++i) {
    iov[i] = {buffers[i].data(), buffers[i].size()};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  const std::string prefix = fmt::format("data/{}/{}/s", project, table);
  std::deque<mqtt::delivery_token_ptr> window;
  std::string topic, payload;
  uint64_t failed = 0;
  while (!stopping.load()) {
    const int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (n <= 0) continue;  // the tick, or a signal
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    for (int i = 0; i < n; ++i) {
      if (msgs[i].msg_len != kFrameSize) continue;
      const Frame f = decodeFrame(buffers[i].data());
      topic.clear();
      fmt::format_to(std::back_inserter(topic), "{}{}", prefix, f.device);
      payload.clear();
      fmt::format_to(std::back_inserter(payload),
                     R"({{"id":"s{}","cid":"","source":"device","fields":{{)"
                     R"("humidity":{},"temperature":{}}},"time":{},"fieldTypes":{{}}}})",
                     f.device, f.humidity / 10.0, f.temperature / 100.0, now);
      try {
        if (window.size() >= kPublishWindow) {
          window.front()->wait();
          window.pop_front();
        }
        window.push_back(client.publish(topic, payload.data(), payload.size(), 0, false));
      } catch (const std::exception& e) {
        if (failed++ == 0) std::fprintf(stderr, "publish: %s\n", e.what());
      }
    }
  }
  try {
    client.disconnect()->wait_for(std::chrono::seconds(2));
  } catch (const std::exception&) {
    // Ending anyway.
  }
  ::close(fd);
  if (failed > 0)
    std::fprintf(stderr, "%llu publishes failed\n", static_cast<unsigned long long>(failed));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"bare C++ UDP-to-MQTT reference for the throughput bench"};
  int port = 0;
  std::string mqtt;
  std::string project = "bench";
  std::string table = "sensors";
  int readBuffer = 4 << 20;
  app.add_option("--port", port, "UDP port to listen on (127.0.0.1)")->required();
  app.add_option("--mqtt", mqtt, "broker host:port")->required();
  app.add_option("--project", project);
  app.add_option("--table", table);
  app.add_option("--read-buffer", readBuffer, "SO_RCVBUF to request, bytes (0: system default)");
  CLI11_PARSE(app, argc, argv);

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  return run(port, mqtt, project, table, readBuffer);
}
