// throughput_bare_loop: the bare C++ reference the driver is compared with.
// One thread, one loop: it polls the UDP socket and libmosquitto's socket,
// reads datagrams with recvmmsg, and publishes for each sensor frame a JSON
// text of the driver's shape on the driver's topic
// (data/<project>/<table>/s<n>) at QoS 0. libmosquitto runs without a
// thread of its own (no mosquitto_loop_start, no mosquitto_threaded_set):
// mosquitto_publish writes on this thread, and the loop calls
// mosquitto_loop_read/_write/_misc itself. No script, no device registry,
// no exact decimals.
//
//   throughput_bare_loop --port 9000 --mqtt 127.0.0.1:1883 [--project bench]
//                        [--table sensors] [--read-buffer 4194304]
//                        [--frame sensor2|sensor16]
//
// Prints "ready" on standard output once it listens and is connected;
// SIGTERM or SIGINT ends it.
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "frame.h"
#include "message.h"

namespace {

using namespace udpdrv::bench;

std::atomic<bool> stopping{false};

void onSignal(int) { stopping.store(true); }

constexpr unsigned kBatch = 64;

struct Mqtt {
  mosquitto* m = nullptr;
  bool connected = false;  // CONNACK accepted; set by the connect callback on this thread
  int64_t lastAttempt = 0;
  uint64_t failed = 0;
};

int64_t nowMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Ends a lost connection's round trip: read and write errors become a
// reconnect, tried at most once a second.
void reconnectIfLost(Mqtt& q, int rc) {
  if (rc == MOSQ_ERR_SUCCESS) return;
  q.connected = false;
  const int64_t now = nowMs(std::chrono::system_clock::now());
  if (now - q.lastAttempt < 1000) return;
  q.lastAttempt = now;
  mosquitto_reconnect(q.m);
}

int run(int port, const std::string& mqtt, const std::string& project, const std::string& table,
        int readBuffer, const FrameLayout& layout) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    std::perror("socket");
    return 1;
  }
  if (readBuffer > 0 &&
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &readBuffer, sizeof readBuffer) != 0) {
    std::perror("SO_RCVBUF");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("bind");
    return 1;
  }

  const size_t colon = mqtt.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "--mqtt wants host:port\n");
    return 1;
  }
  const std::string host = mqtt.substr(0, colon);
  const int mqttPort = std::stoi(mqtt.substr(colon + 1));
  mosquitto_lib_init();
  Mqtt q;
  q.m = mosquitto_new(nullptr, true, &q);
  if (q.m == nullptr) {
    std::perror("mosquitto_new");
    return 1;
  }
  mosquitto_int_option(q.m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(
      q.m, [](mosquitto*, void* self, int rc) { static_cast<Mqtt*>(self)->connected = rc == 0; });
  if (int rc = mosquitto_connect(q.m, host.c_str(), mqttPort, 60); rc != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "connect %s: %s\n", mqtt.c_str(), mosquitto_strerror(rc));
    return 1;
  }
  // The CONNACK, read on this thread like everything else.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!q.connected && !stopping.load()) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "connect %s: no answer\n", mqtt.c_str());
      return 1;
    }
    pollfd p{mosquitto_socket(q.m), POLLIN, 0};
    if (mosquitto_want_write(q.m)) p.events |= POLLOUT;
    ::poll(&p, 1, 100);
    if (p.revents & POLLOUT) mosquitto_loop_write(q.m, 1);
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      if (int rc = mosquitto_loop_read(q.m, 1); rc != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "connect %s: %s\n", mqtt.c_str(), mosquitto_strerror(rc));
        return 1;
      }
    }
  }
  int effective = 0;
  socklen_t len = sizeof effective;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &effective, &len);
  std::printf("ready port=%d rcvbuf=%d frame=%s\n", port, effective, layout.name);
  std::fflush(stdout);

  std::array<std::array<uint8_t, 2048>, kBatch> buffers{};
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  for (unsigned i = 0; i < kBatch; ++i) {
    iov[i] = {buffers[i].data(), buffers[i].size()};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  const std::vector<const FieldSpec*> fields = publishedOrder(layout);

  const std::string prefix = fmt::format("data/{}/{}/s", project, table);
  std::string topic, payload;
  while (!stopping.load()) {
    const int sock = mosquitto_socket(q.m);
    std::array<pollfd, 2> p{};
    p[0] = {fd, POLLIN, 0};
    p[1] = {sock, static_cast<short>(POLLIN | (mosquitto_want_write(q.m) ? POLLOUT : 0)), 0};
    // A second at most, so that keep-alive and a signal are seen.
    const int ready = ::poll(p.data(), sock >= 0 ? 2 : 1, 1000);
    if (ready < 0 && errno != EINTR) {
      std::perror("poll");
      break;
    }
    if (sock >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      reconnectIfLost(q, mosquitto_loop_read(q.m, 1));
    }
    if (p[0].revents & POLLIN) {
      // What the socket holds now, a batch at a time.
      for (;;) {
        const int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) break;
        const int64_t now = nowMs(std::chrono::system_clock::now());
        for (int i = 0; i < n; ++i) {
          if (msgs[i].msg_len != layout.size) continue;
          const uint8_t* frame = buffers[i].data();
          const unsigned device = frameDevice(frame);
          topic.clear();
          fmt::format_to(std::back_inserter(topic), "{}{}", prefix, device);
          formatMessage(payload, fields, device, frame, now);
          const int rc =
              mosquitto_publish(q.m, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                payload.data(), 0, false);
          if (rc != MOSQ_ERR_SUCCESS && q.failed++ == 0) {
            std::fprintf(stderr, "publish: %s\n", mosquitto_strerror(rc));
          }
        }
        if (static_cast<unsigned>(n) < kBatch) break;
      }
    }
    if (mosquitto_socket(q.m) >= 0 && mosquitto_want_write(q.m)) {
      reconnectIfLost(q, mosquitto_loop_write(q.m, 1));
    }
    reconnectIfLost(q, mosquitto_loop_misc(q.m));
  }
  mosquitto_disconnect(q.m);
  mosquitto_loop_write(q.m, 1);
  mosquitto_destroy(q.m);
  mosquitto_lib_cleanup();
  ::close(fd);
  if (q.failed > 0) {
    std::fprintf(stderr, "%llu publishes failed\n", static_cast<unsigned long long>(q.failed));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "bare C++ UDP-to-MQTT reference for the throughput bench (libmosquitto, one thread)"};
  int port = 0;
  std::string mqtt;
  std::string project = "bench";
  std::string table = "sensors";
  std::string frame = "sensor2";
  int readBuffer = 4 << 20;
  app.add_option("--port", port, "UDP port to listen on (127.0.0.1)")->required();
  app.add_option("--mqtt", mqtt, "broker host:port")->required();
  app.add_option("--project", project);
  app.add_option("--table", table);
  app.add_option("--read-buffer", readBuffer, "SO_RCVBUF to request, bytes (0: system default)");
  app.add_option("--frame", frame, "the bench's frame")
      ->check(CLI::IsMember({kSensor2.name, kSensor16.name}));
  CLI11_PARSE(app, argc, argv);

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  return run(port, mqtt, project, table, readBuffer,
             frame == kSensor16.name ? kSensor16 : kSensor2);
}
