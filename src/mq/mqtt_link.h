// One MQTT session with the broker over libmosquitto, with publishes written
// to the socket by the thread that publishes.
//
// Lifecycle: open() makes the first connection and returns once the broker
// has accepted it (or failed, which is not retried). From then on the link
// reconnects by itself after every loss, with a back-off from 1 s doubling
// up to 10 minutes, until close().
//
// Threads and locks:
// - The link owns one network thread. It reads (acknowledgements, incoming
//   messages, ping responses), keeps the session alive, writes what the
//   socket could not take at once, notices a broken link and reconnects.
// - publish(), subscribe() and unsubscribe() may be called from any thread.
//   A publish is written on the caller's thread: no hand-over to another
//   thread, no wake-up, per message.
// - Every call into libmosquitto, from whichever thread, is made under one
//   lock (`mu_`), so the library's session is never used by two threads at
//   once. The Listener is called by the network thread with that lock held:
//   it must not call back into the link.
//
// A message counts as written once the library has handed all its bytes to
// the socket (the listener hears of each). publish() accepts a message the socket cannot take yet
// and the network thread writes it later; when the link breaks first, the listener gets every
// accepted message that was never written, oldest first, so that nothing accepted is lost with the
// library's queue. QoS 0 still loses what was written to a socket that had already broken.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "mq/buffered_publisher.h"
#include "mq/config.h"
#include "mq/mqtt_tls.h"
#include "mq/outbox.h"

struct mosquitto;
struct mosquitto_message;

namespace udpdrv::mq {

class MqttLink {
 public:
  using Clock = std::chrono::steady_clock;

  // A message accepted by publish() and not yet written; `seq` is the
  // publisher's order.
  using Unwritten = OutboxMessage;

  class Listener {
   public:
    virtual ~Listener() = default;
    // The broker accepted a connection (the first one included).
    virtual void linkUp() = 0;
    // An accepted connection broke; `unwritten` are the accepted messages
    // that never reached the socket, oldest first.
    virtual void linkDown(std::string cause, std::vector<Unwritten> unwritten) = 0;
    // A message on a subscribed topic; the views are valid during the call.
    virtual void message(std::string_view topic, std::span<const uint8_t> payload) = 0;
    // The accepted message published as `seq` has been written to the
    // socket whole. Called inside the library call that wrote it, on
    // whichever thread made it (the publisher's, or the network thread),
    // with the link's lock held.
    virtual void delivered(uint64_t seq) = 0;
    // Whether messages wait for the link: reconnection attempts then stay
    // a few seconds apart instead of backing off to minutes. Called on
    // the network thread with the link's lock held.
    virtual bool messagesWaiting() { return false; }
  };

  enum class Accepted {
    Yes,           // written, or queued for the network thread to write
    NotConnected,  // the link is down: nothing was taken
    TimedOut,      // no room before the deadline: nothing was taken
  };

  // Connects and waits for the broker's answer, at most the configured
  // connect timeout. `listener` must outlive the link.
  static Result<std::unique_ptr<MqttLink>> open(const MQTTConfig& settings, Listener& listener);
  ~MqttLink();  // close()
  MqttLink(const MqttLink&) = delete;
  MqttLink& operator=(const MqttLink&) = delete;

  // Writes one QoS 0 message, or queues it when the socket is full. While
  // more than kMaxUnwritten messages wait for the socket, waits for room
  // until `deadline`. An error: the library refused the message itself
  // (e.g. a topic with wildcards), which no retry changes.
  // Not once `fence` has passed (NotConnected).
  Result<Accepted> publish(uint64_t seq, const LinkFence& fence, const std::string& topic,
                           std::span<const uint8_t> payload,
                           std::optional<Clock::time_point> deadline);
  // Subscribe (QoS 0) or unsubscribe and wait for the broker's
  // acknowledgement until `deadline`.
  Result<void> subscribe(const std::string& filter, Clock::time_point deadline);
  Result<void> unsubscribe(const std::string& filter, Clock::time_point deadline);

  // Writes what is still queued (allowing `grace`), disconnects and stops
  // the network thread. Returns the accepted messages that were never
  // written, oldest first. Idempotent; afterwards every call fails as not
  // connected.
  std::vector<Unwritten> close(std::chrono::milliseconds grace);
  // Accepted messages the socket has not taken whole yet.
  size_t unwritten();

  // Bound on accepted messages waiting for the socket, so that a stalled
  // broker cannot grow the library's queue without limit.
  static constexpr size_t kMaxUnwritten = 4096;

 private:
  enum class State {
    Connecting,  // the first connection, not answered yet
    Up,          // the broker accepted the session
    Down,        // broken or refused; reconnecting after the back-off
    Closed,
  };

  MqttLink(const MQTTConfig& settings, Listener& listener);
  Result<void> start();
  void run();  // the network thread
  // After a library call: a broken link is reported and a reconnection
  // scheduled. Network thread, mu_ held.
  void afterDisconnect();
  void reconnect();
  // When the next reconnection attempt is due: the back-off's time, or
  // sooner while messages wait.
  Clock::time_point dueAttempt();
  void wake();
  // Drops from pending_ what the library has written since. mu_ held.
  void trimPending();
  Result<void> awaitAck(int mid, Clock::time_point deadline);

  // libmosquitto callbacks; all run inside a library call made under mu_.
  static void onLog(mosquitto*, void* self, int level, const char* text);
  // The text of a failure `rc`, with OpenSSL's reason for a TLS one.
  std::string causeOf(int rc, int err);
  static void onConnect(mosquitto*, void* self, int rc);
  static void onDisconnect(mosquitto*, void* self, int rc);
  static void onPublish(mosquitto*, void* self, int mid);
  static void onMessage(mosquitto*, void* self, const mosquitto_message* msg);
  static void onSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);
  static void onUnsubscribe(mosquitto*, void* self, int mid);
  enum class Ack { Waiting, Done, Refused };
  void acked(int mid, Ack ack);

  const MQTTConfig settings_;
  Listener& listener_;
  const int wakeFd_;  // eventfd: wakes the network thread

  // The library session and everything below it to the next blank line.
  std::mutex mu_;
  mosquitto* mosq_ = nullptr;
  std::unique_ptr<MqttTls> tls_;  // with TLS; destroyed after mosq_ (the destructor's body)
  std::string tlsError_;          // OpenSSL's last error while connecting
  State state_ = State::Connecting;
  bool disconnected_ = false;  // set by the library's disconnect callback
  std::string disconnectCause_;
  std::string refusal_;  // the broker's CONNACK refusal, if any
  // Messages handed to the library and written by it, counted in the
  // library's order (its queue is first in, first out).
  uint64_t handed_ = 0;
  uint64_t written_ = 0;
  // The handed messages not known to be written: index = handed_ count
  // when the message was handed.
  std::deque<std::pair<uint64_t, Unwritten>> pending_;
  // The seq of the message inside mosquitto_publish: written at once, it is
  // not in pending_ yet.
  uint64_t publishingSeq_ = 0;
  Clock::time_point nextAttempt_;
  std::chrono::seconds backoff_{1};

  // The first connection's outcome, for open().
  std::mutex firstMu_;
  std::condition_variable firstCv_;
  std::optional<Result<void>> first_;  // guarded by firstMu_

  // Subscribe/unsubscribe acknowledgements awaited, by message id.
  std::mutex ackMu_;
  std::condition_variable ackCv_;
  std::map<int, Ack> acks_;  // guarded by ackMu_

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace udpdrv::mq
