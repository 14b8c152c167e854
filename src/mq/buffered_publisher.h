// The publishing side a connector shares with the others: a message goes
// straight to the broker while the link is ready and nothing waits;
// otherwise it waits in an outbox (memory, then the spool when one is
// configured), which a sender thread empties in publish order as soon as
// the link is ready again. A message the broker refuses for good fails its
// publish (or, once it waited, is dropped with a line and a count); one
// that found no link is kept.
//
// The connector reports its link: `linkChanged` whenever it goes up or
// down (publishes are kept from then on), `linkReady` once a link is up and
// the connection callbacks have run, `linkLost` with the accepted messages
// a broken link never wrote (they go back in front of everything).
//
// Lifecycle: `open` starts the sender; `beginClose` refuses new publishes
// and stops the sender; `finishClose`, once the link is closed, saves what
// is held to the spool or drops it with a count and a warning.
//
// Threads: `publish` from any thread, the link reports from the
// connector's threads, one sender thread of its own. `mu_` guards the link
// state and the outbox and is never held while calling the link, so the
// link may report with its own lock held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/metrics.h"
#include "mq/mq.h"
#include "mq/outbox.h"

namespace udpdrv::mq {

// The connector's link, as the publisher uses it.
class PublishLink {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Sent {
    Yes,           // sent, or taken to be sent in order
    NotConnected,  // the link is down: nothing was taken
    TimedOut,      // no room before the deadline: nothing was taken
  };
  virtual ~PublishLink() = default;
  // Hands one message to the link, waiting at most until `deadline` (none:
  // as long as the link needs). An error: the message is refused for good,
  // which no retry changes.
  virtual Result<Sent> send(uint64_t seq, const std::string& topic,
                            std::span<const uint8_t> payload,
                            std::optional<Clock::time_point> deadline) = 0;
  // Messages taken and not yet written to the broker's socket.
  virtual size_t unwritten() { return 0; }
};

class BufferedPublisher {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::string label;  // the metrics' connector label, "mqtt"
    std::string name;   // the connector in messages, "MQTT"
    size_t memory = 10000;
    std::optional<Spool::Options> spool;
    // What messages show of a topic, when the connector keys its messages
    // by more than the topic (RabbitMQ: the exchange too).
    std::string_view (*shown)(std::string_view topic) = nullptr;
  };

  // Opens the outbox (and the spool, with what an earlier process left)
  // and starts the sender. `link` outlives the publisher.
  static Result<std::unique_ptr<BufferedPublisher>> open(Options options, PublishLink& link);
  ~BufferedPublisher();  // beginClose + finishClose, when not done
  BufferedPublisher(const BufferedPublisher&) = delete;
  BufferedPublisher& operator=(const BufferedPublisher&) = delete;

  // Sends or keeps one message. Errors: "<name> 连接已关闭", "<name> 发布超时",
  // "<name> 未连接且离线缓存已满(<n>条)", "spool full (<n> bytes)", each with
  // ": topic=<topic>"; or the link's refusal.
  Result<void> publish(const std::string& topic, std::span<const uint8_t> payload,
                       std::optional<Clock::time_point> deadline);

  // The link went up or down; returns the new link generation.
  uint64_t linkChanged();
  // The link of `generation` is up and its callbacks have run.
  void linkReady(uint64_t generation);
  // Accepted messages a broken link never wrote, oldest first; returns how
  // many were put back.
  size_t linkLost(std::vector<OutboxMessage> unwritten);

  // Messages that wait for the link (not those the link has taken).
  uint64_t waiting();

  // Shutdown, before closing: waits for what is held to go out (see MQ::drain).
  DrainResult drain(Clock::time_point deadline);
  void beginClose();
  // With the link closed: `unwritten` (what it never wrote) and what waits
  // go to the spool, or are dropped, counted and logged without one.
  void finishClose(std::vector<OutboxMessage> unwritten);

 private:
  enum class Lifecycle { Open, Closing, Closed };
  struct Metrics {
    metrics::Gauge& buffered;
    metrics::Gauge& bufferedBytes;
    metrics::Gauge& spoolMessages;
    metrics::Gauge& spoolBytes;
    metrics::Counter& overflows;
    metrics::Counter& refused;
    metrics::Counter& requeued;
    metrics::Counter& spooled;
    metrics::Counter& spoolDrained;
    metrics::Counter& spoolRefused;
    metrics::Counter& spoolCuts;
    metrics::Counter& spoolCutBytes;
    metrics::Counter& failed;
    explicit Metrics(const std::string& label);
  };

  BufferedPublisher(Options options, PublishLink& link);
  void senderLoop();
  // Sends the oldest waiting message; mu_ held on entry and exit.
  void sendOne(std::unique_lock<std::mutex>& lock);
  // Keeps a message, or refuses it when the outbox is full; mu_ held.
  Result<void> keepLocked(OutboxMessage message);
  // Brings the gauges and the spool's counters up to date; mu_ held.
  void reportLocked();
  Result<void> failed(Error e);
  std::string_view shown(const std::string& topic) const {
    return options_.shown ? options_.shown(topic) : std::string_view(topic);
  }

  const Options options_;
  PublishLink& link_;
  Metrics metrics_;
  // The outbox's totals as last counted, guarded by mu_.
  uint64_t countedSpooled_ = 0;
  uint64_t countedDrained_ = 0;

  std::mutex mu_;
  struct State {
    std::condition_variable cv;  // wakes the sender and drain
    Lifecycle lifecycle = Lifecycle::Open;
    bool ready = false;       // the link is up and its callbacks have run
    uint64_t generation = 0;  // bumped on every link change
    uint64_t nextSeq = 1;     // publish order
    std::unique_ptr<Outbox> outbox;
  } state_;  // guarded by mu_

  std::thread sender_;
};

}  // namespace udpdrv::mq
