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
//   once. The Listener is called with that lock held, from inside the
//   library call that caused the event: it must not call back into the link.
//
// What counts as delivered depends on the QoS of the settings. At 0, a
// message is delivered once the library has handed all its bytes to the
// socket; a socket that had already broken loses it. At 1, once the broker
// has acknowledged it (PUBACK); the network thread reads acknowledgements a
// few at a time, so a delivery is reported up to a few milliseconds after
// the broker sent it. The listener hears of each delivery by the seq the
// message was published with. publish() accepts a message the
// socket cannot take yet and the network thread writes it later; the link
// keeps a copy of every accepted message until it is delivered, and when
// the link breaks first, the listener gets those back, oldest first, so
// that nothing accepted is lost with the library's queue. At QoS 1 they
// include messages the broker took but whose acknowledgement was lost with
// the link: published again, those reach the broker twice. Nothing else is
// sent twice: each connection has a client of its own (makeClient), so
// libmosquitto never resends a message of an earlier one.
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
#include <utility>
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

  // A message accepted by publish() and not yet delivered; `seq` is the
  // publisher's order.
  using Unwritten = OutboxMessage;

  class Listener {
   public:
    virtual ~Listener() = default;
    // The broker accepted a connection (the first one included).
    virtual void linkUp() = 0;
    // An accepted connection broke; `unwritten` are the accepted messages
    // that were not delivered, oldest first (publish order).
    virtual void linkDown(std::string cause, std::vector<Unwritten> unwritten) = 0;
    // A message on a subscribed topic; the views are valid during the call.
    virtual void message(std::string_view topic, std::span<const uint8_t> payload) = 0;
    // The accepted message published with `seq` counts as delivered: at
    // QoS 0 it has been written to the socket whole, at QoS 1 the broker
    // has acknowledged it. Called exactly once for each such message,
    // inside the library call that wrote it or read the acknowledgement,
    // on whichever thread made that call (at QoS 0 usually the publisher's,
    // inside publish(); otherwise the network thread, or close()'s caller
    // during its grace), with the link's lock held. A message handed back
    // by linkDown() or close() was not delivered; when it is published
    // again, its delivery is reported under the seq it is published with
    // then.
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

  // Writes one message at the configured QoS (no retain), or queues it
  // when the socket is full or, at QoS 1, the library's window of messages
  // in flight is. While kMaxUnwritten accepted messages are not delivered
  // yet, waits for room until `deadline`. An error: the library refused the
  // message itself (e.g. a topic with wildcards), which no retry changes.
  // Not once `fence` has passed (NotConnected).
  Result<Accepted> publish(uint64_t seq, const LinkFence& fence, const std::string& topic,
                           std::span<const uint8_t> payload,
                           std::optional<Clock::time_point> deadline);
  // Subscribe (QoS 0) or unsubscribe and wait for the broker's
  // acknowledgement until `deadline`.
  Result<void> subscribe(const std::string& filter, Clock::time_point deadline);
  Result<void> unsubscribe(const std::string& filter, Clock::time_point deadline);

  // Writes what is still queued and, at QoS 1, waits for the broker's
  // acknowledgements (allowing `grace` for both), disconnects and stops the
  // network thread. Returns the accepted messages that were not delivered,
  // oldest first. Idempotent; afterwards every call fails as not connected.
  std::vector<Unwritten> close(std::chrono::milliseconds grace);
  // Accepted messages not delivered yet (at QoS 1: also those written and
  // not acknowledged), so a drain at shutdown waits for the broker.
  size_t unwritten();

  // Bound on accepted messages not delivered yet, so that a stalled broker
  // cannot grow the library's queue, or the copies kept for QoS 1, without
  // limit.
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
  // Replaces mosq_ with a new client, ready to connect. A connection never
  // reuses the client of the last one: libmosquitto would send that one's
  // unacknowledged QoS 1 messages again once the broker accepts it, while
  // the link has already handed them back to be published again. mu_ held.
  Result<void> makeClient();
  // Settings and callbacks of a new client; `tls` gets its TLS context.
  Result<void> configure(mosquitto* mosq, std::unique_ptr<MqttTls>& tls);
  void run();  // the network thread
  // After a library call: a broken link is reported and a reconnection
  // scheduled. Network thread, mu_ held.
  void afterDisconnect();
  void reconnect();
  // When the next reconnection attempt is due: the back-off's time, or
  // sooner while messages wait.
  Clock::time_point dueAttempt();
  void wake();
  // Empties pending_ into what a listener is handed back. mu_ held.
  std::vector<Unwritten> takePending();
  // Nothing left for close() to wait for: nothing queued to write and, at
  // QoS 1, nothing awaiting its acknowledgement. mu_ held.
  bool settled();
  // A subscribe or unsubscribe awaited: the client's session, whose
  // message ids start again with every client, and the message id.
  using AckKey = std::pair<uint64_t, int>;
  Result<void> awaitAck(AckKey key, Clock::time_point deadline);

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
  const int keepAlive_;  // seconds, as the library takes it
  const int qos_;        // 0 or 1
  const int wakeFd_;     // eventfd: wakes the network thread

  // The library session and everything below it to the next blank line.
  std::mutex mu_;
  mosquitto* mosq_ = nullptr;     // a new one for every connection (makeClient)
  std::unique_ptr<MqttTls> tls_;  // with TLS; destroyed after mosq_ (the destructor's body)
  uint64_t session_ = 0;          // counts the clients made
  std::string tlsError_;          // OpenSSL's last error while connecting
  State state_ = State::Connecting;
  bool disconnected_ = false;  // set by the library's disconnect callback
  std::string disconnectCause_;
  std::string refusal_;  // the broker's CONNACK refusal, if any
  // Accepted messages not delivered yet, in publish order, each with the
  // message id the library gave it (its publish callback names that id).
  struct Pending {
    int mid;
    Unwritten message;
  };
  std::deque<Pending> pending_;
  // The message inside the mosquitto_publish() call under way, which the
  // library may deliver before the call returns and before it is pending.
  struct InCall {
    bool active = false;
    int mid = 0;  // set by the library
    uint64_t seq = 0;
    bool delivered = false;
  } inCall_;
  Clock::time_point nextAttempt_;
  std::chrono::seconds backoff_{1};

  // The first connection's outcome, for open().
  std::mutex firstMu_;
  std::condition_variable firstCv_;
  std::optional<Result<void>> first_;  // guarded by firstMu_

  // Subscribe/unsubscribe acknowledgements awaited, by client and message id.
  std::mutex ackMu_;
  std::condition_variable ackCv_;
  std::map<AckKey, Ack> acks_;  // guarded by ackMu_

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace udpdrv::mq
