// throughput_bare_rabbit: the broker's own limit for the driver's messages
// on this machine, the reference of `throughput_bench --mq rabbit`.
//
// rabbitmq-c (the driver's AMQP library), one connection, one channel in
// confirm mode, and no UDP, no script: it publishes the messages the driver
// publishes for the bench's frames -- the driver's routing key
// (data.<project>.<table>.s<n>), a JSON text of the driver's shape and size
// (message.h) -- for --seconds, as fast as the broker confirms them. The
// publishes are pipelined: up to --window messages wait for their
// confirmation at a time, and the broker's basic.ack (with `multiple`)
// frees the window as it goes. Each message carries its sequence number and
// --step in the values, as the bench's datagrams do, so that the bench's
// subscriber counts them as it counts the driver's.
//
//   throughput_bare_rabbit --amqp 127.0.0.1:5672 --user bench --exchange bench
//                          --seconds 5 [--step 1] [--limit N] [--window 1000]
//                          [--vhost /] [--project bench] [--table sensors]
//                          [--frame sensor2|sensor16]
//
// The password comes from the environment variable AMQP_PASSWORD, never
// from the command line. Prints one line when done:
//
//   published=N confirmed=N nacked=N seconds=S rate=R cpu_us=C
//
// rate: confirmed messages a second from the first publish to the last
// confirmation; cpu_us: its own CPU per confirmed message. Exit status 0,
// or 1 with the reason on standard error. SIGTERM or SIGINT stops the
// publishing early.
#include <signal.h>
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "amqp_link.h"
#include "frame.h"
#include "message.h"

namespace {

using namespace udpdrv::bench;
using Clock = std::chrono::steady_clock;

std::atomic<bool> stopping{false};
void onSignal(int) { stopping.store(true); }

constexpr amqp_channel_t kChannel = 1;
// Publishes between looks at what the broker sent back, while the window
// has room: a look costs a system call.
constexpr uint64_t kLookEvery = 64;
// The broker owes the last confirmations at most this long after the end.
constexpr auto kConfirmWait = std::chrono::seconds(30);

struct Options {
  AmqpAddress address;
  std::string exchange;
  std::string project = "bench";
  std::string table = "sensors";
  const FrameLayout* layout = &kSensor2;
  double seconds = 5;
  uint16_t step = 1;
  uint64_t limit = UINT64_MAX;
  uint64_t window = 1000;
};

// Which of the published messages the broker has confirmed (or refused).
// Delivery tags count from 1 in publishing order; at most `window` of them
// are open, so a ring of that size holds them.
class Confirmations {
 public:
  explicit Confirmations(uint64_t window) : settled_(window, 0) {}

  void published() { ++published_; }
  uint64_t open() const { return published_ - (lowest_ - 1); }
  uint64_t confirmed() const { return confirmed_; }
  uint64_t nacked() const { return nacked_; }

  void settle(uint64_t tag, bool multiple, bool ack) {
    if (tag > published_) return;  // not ours
    for (uint64_t t = multiple ? lowest_ : tag; t <= tag; ++t) mark(t, ack);
    while (lowest_ <= published_ && settled_[lowest_ % settled_.size()]) {
      settled_[lowest_ % settled_.size()] = 0;
      ++lowest_;
    }
  }

 private:
  void mark(uint64_t tag, bool ack) {
    if (tag < lowest_) return;
    uint8_t& s = settled_[tag % settled_.size()];
    if (s) return;
    s = 1;
    ++(ack ? confirmed_ : nacked_);
  }

  std::vector<uint8_t> settled_;
  uint64_t published_ = 0;
  uint64_t lowest_ = 1;  // the lowest tag not yet settled
  uint64_t confirmed_ = 0, nacked_ = 0;
};

// Reads one frame from the broker, waiting at most `wait`; confirmations
// go to `c`. False with `error` set when the channel or the connection is
// gone.
bool readFrame(amqp_connection_state_t conn, Confirmations& c, timeval wait, bool& got,
               std::string& error) {
  amqp_frame_t frame{};
  const int s = amqp_simple_wait_frame_noblock(conn, &frame, &wait);
  got = false;
  if (s == AMQP_STATUS_TIMEOUT) return true;
  if (s != AMQP_STATUS_OK) {
    error = amqp_error_string2(s);
    return false;
  }
  got = true;
  if (frame.frame_type != AMQP_FRAME_METHOD) return true;
  switch (frame.payload.method.id) {
    case AMQP_BASIC_ACK_METHOD: {
      const auto* m = static_cast<const amqp_basic_ack_t*>(frame.payload.method.decoded);
      c.settle(m->delivery_tag, m->multiple != 0, true);
      return true;
    }
    case AMQP_BASIC_NACK_METHOD: {
      const auto* m = static_cast<const amqp_basic_nack_t*>(frame.payload.method.decoded);
      c.settle(m->delivery_tag, m->multiple != 0, false);
      return true;
    }
    case AMQP_CHANNEL_CLOSE_METHOD:
    case AMQP_CONNECTION_CLOSE_METHOD: {
      amqp_rpc_reply_t r{};
      r.reply_type = AMQP_RESPONSE_SERVER_EXCEPTION;
      r.reply = frame.payload.method;
      error = amqpReplyText(r);
      return false;
    }
    default:
      return true;
  }
}

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int run(const Options& o) {
  std::string error;
  amqp_connection_state_t conn = amqpLogin(o.address, error);
  if (conn == nullptr) {
    fmt::print(stderr, "{}\n", error);
    return 1;
  }
  auto failWith = [&](const std::string& what) {
    fmt::print(stderr, "{}\n", what);
    amqp_destroy_connection(conn);
    return 1;
  };
  amqp_channel_open(conn, kChannel);
  if (auto e = amqpReplyText(amqp_get_rpc_reply(conn)); !e.empty()) {
    return failWith("open a channel: " + e);
  }
  amqp_confirm_select(conn, kChannel);
  if (auto e = amqpReplyText(amqp_get_rpc_reply(conn)); !e.empty()) {
    return failWith("confirm mode: " + e);
  }

  // As the driver publishes data: transient, text/plain.
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  props.delivery_mode = 1;
  const amqp_bytes_t exchange = amqpBytes(o.exchange);
  const std::vector<const FieldSpec*> fields = publishedOrder(*o.layout);
  const std::string prefix = fmt::format("data.{}.{}.s", o.project, o.table);
  std::array<uint8_t, kMaxFrameSize> frame{};
  std::string key, body;

  Confirmations c(o.window);
  const double cpuBefore = cpuSeconds();
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  auto lastConfirmation = start;
  std::optional<Clock::time_point> stoppedAt;
  uint64_t seq = 0;
  for (;;) {
    const auto now = Clock::now();
    const bool sending = now < end && seq < o.limit && !stopping.load(std::memory_order_relaxed);
    if (!sending && !stoppedAt) stoppedAt = now;
    if (!sending && c.open() == 0) break;
    if (sending && c.open() < o.window) {
      const auto device = static_cast<uint16_t>(seq % kDevices);
      encodeFrame(*o.layout, device, seq, o.step, frame.data());
      const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
      formatMessage(body, fields, device, frame.data(), ms);
      key.clear();
      fmt::format_to(std::back_inserter(key), "{}{}", prefix, device);
      if (int s = amqp_basic_publish(conn, kChannel, exchange, amqpBytes(key), 0, 0, &props,
                                     amqpBytes(body));
          s != AMQP_STATUS_OK) {
        return failWith(fmt::format("publish: {}", amqp_error_string2(s)));
      }
      c.published();
      ++seq;
      if (seq % kLookEvery != 0) continue;
    }
    // What has come back: with the window full, or the publishing over,
    // wait for a frame; then take whatever else is there without waiting.
    if (stoppedAt && Clock::now() > *stoppedAt + kConfirmWait) {
      return failWith(fmt::format("{} confirmations still open {} s after the end", c.open(),
                                  kConfirmWait.count()));
    }
    const uint64_t settled = c.confirmed() + c.nacked();
    timeval wait = !sending || c.open() >= o.window ? timeval{1, 0} : timeval{0, 0};
    for (bool got = true; got; wait = timeval{0, 0}) {
      if (!readFrame(conn, c, wait, got, error)) return failWith(error);
    }
    amqp_maybe_release_buffers(conn);
    if (c.confirmed() + c.nacked() != settled) lastConfirmation = Clock::now();
  }
  const double cpu = cpuSeconds() - cpuBefore;
  const double seconds = std::chrono::duration<double>(lastConfirmation - start).count();
  fmt::print("published={} confirmed={} nacked={} seconds={:.3f} rate={:.0f} cpu_us={:.2f}\n", seq,
             c.confirmed(), c.nacked(), seconds,
             seconds > 0 ? static_cast<double>(c.confirmed()) / seconds : 0.0,
             c.confirmed() > 0 ? cpu * 1e6 / static_cast<double>(c.confirmed()) : 0.0);
  std::fflush(stdout);
  amqpClose(conn);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "the broker's own limit for the driver's messages: rabbitmq-c, one channel in confirm "
      "mode, pipelined publishes for a fixed time"};
  Options o;
  std::string amqp, frame = kSensor2.name;
  app.add_option("--amqp", amqp, "broker host:port")->required();
  app.add_option("--user", o.address.user, "user name (the password: AMQP_PASSWORD)")->required();
  app.add_option("--vhost", o.address.vhost, "virtual host");
  app.add_option("--exchange", o.exchange, "the topic exchange the driver publishes on")
      ->required();
  app.add_option("--project", o.project);
  app.add_option("--table", o.table);
  app.add_option("--frame", frame, "the bench's frame")
      ->check(CLI::IsMember({kSensor2.name, kSensor16.name}));
  app.add_option("--seconds", o.seconds, "how long to publish")->check(CLI::PositiveNumber);
  app.add_option("--step", o.step, "the step number the messages carry");
  app.add_option("--limit", o.limit, "publish at most this many messages");
  app.add_option("--window", o.window, "messages waiting for their confirmation at most")
      ->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);
  const size_t colon = amqp.rfind(':');
  if (colon == std::string::npos) {
    fmt::print(stderr, "--amqp wants host:port\n");
    return 1;
  }
  o.address.host = amqp.substr(0, colon);
  o.address.port = std::atoi(amqp.c_str() + colon + 1);
  if (const char* password = std::getenv("AMQP_PASSWORD")) o.address.password = password;
  o.layout = frame == kSensor16.name ? &kSensor16 : &kSensor2;

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  return run(o);
}
