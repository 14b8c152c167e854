// The publishing side a connector shares with the others. Every message a
// publish accepts goes into an outbox (the log of everything the broker does
// not have yet: memory, or the spool on disk when one is configured) before
// the publish returns, and stays there until the link settles it. A message
// goes straight to the link from the publishing thread while the link is
// ready and nothing waits; otherwise the sender thread sends what waits, in
// publish order, as soon as the link is ready again. Only one message is in
// the hands of the link's `send` at a time (the publisher's or the
// sender's), so nothing overtakes a message the link has not taken yet.
//
// The connector reports its link: `linkChanged` whenever it goes up or down
// (publishes are kept from then on), `linkReady` once a link is up and the
// connection callbacks have run, `linkLost` when a link broke: everything
// it had taken and not settled is sent again, from the outbox, in its place.
// `settled(seq)` tells that the link is done with a message it took: the
// broker has it, or refused it for good (the connector then counted and
// logged the refusal). With a spool a message leaves the disk only then, so
// a kill at any instant sends again what the broker may not have, and loses
// nothing accepted.
//
// Lifecycle: `open` starts the sender; `beginClose` refuses new publishes
// and stops the sender; `finishClose`, once the link is closed, leaves what
// is held in the spool, or drops it with a count and a warning without one.
//
// Threads: `publish` from any thread, the link reports from the
// connector's threads (also from inside `send`), one sender thread of its
// own. `mu_` guards the link state and the outbox and is never held while
// calling the link, so the link may report with its own lock held.
#pragma once

#include <atomic>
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

// The link generation a message was taken in. A link commits a message to
// its connection only while that generation is current (checked under the
// lock that orders its commits with its reports of link changes): a send
// that began before the link broke must not go out on the next connection,
// ahead of the older messages the break sends again.
class LinkFence {
 public:
  LinkFence(const std::atomic<uint64_t>& now, uint64_t taken) : now_(&now), taken_(taken) {}
  bool current() const { return now_->load(std::memory_order_acquire) == taken_; }

 private:
  const std::atomic<uint64_t>* now_;
  uint64_t taken_;
};

// The connector's link, as the publisher uses it.
class PublishLink {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Sent {
    Yes,           // taken: the link settles it later
    Delivered,     // taken, and the broker has it already
    NotConnected,  // the link is down: nothing was taken
    TimedOut,      // no room before the deadline: nothing was taken
  };
  virtual ~PublishLink() = default;
  // Hands one message to the link, waiting at most until `deadline` (none:
  // as long as the link needs). `seq` names it in `settled`; past `fence`
  // the link must not take it (NotConnected). An error: the message is
  // refused for good, which no retry changes.
  virtual Result<Sent> send(uint64_t seq, const LinkFence& fence, const std::string& topic,
                            std::span<const uint8_t> payload,
                            std::optional<Clock::time_point> deadline) = 0;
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

  // Sends or keeps one message; `deadline` bounds the wait for room in the
  // link (past it the message is kept for the sender). Errors:
  // "<name> 连接已关闭", "<name> 未连接且离线缓存已满(<n>条)",
  // "spool full (<n> bytes)" or the spool's write error, each with
  // ": topic=<topic>"; or the link's refusal.
  Result<void> publish(const std::string& topic, std::span<const uint8_t> payload,
                       std::optional<Clock::time_point> deadline);

  // The link went up or down; returns the new link generation.
  uint64_t linkChanged();
  // The link of `generation` is up and its callbacks have run.
  void linkReady(uint64_t generation);
  // The link broke: what it took and did not settle is sent again. Returns
  // how many messages that is.
  size_t linkLost();
  // The link is done with the message it took as `seq`.
  void settled(uint64_t seq);

  // Messages that wait for the link (not those the link has taken).
  uint64_t waiting();

  // Shutdown, before closing: waits for what is held to go out (see MQ::drain).
  DrainResult drain(Clock::time_point deadline);
  void beginClose();
  // With the link closed: what is held stays in the spool, or is dropped,
  // counted and logged without one.
  void finishClose();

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
  // The link's answer to a send of `seq` begun at `generation` and `epoch`:
  // what it means for the outbox. Returns the link's refusal, if any; mu_
  // held.
  Result<void> sentLocked(const Result<PublishLink::Sent>& sent, uint64_t seq, uint64_t generation,
                          uint64_t epoch);
  // Settles `seq` and counts what left the spool; mu_ held.
  void settleLocked(uint64_t seq);
  // The outbox refused a message: counted, and the publish's error; mu_ held.
  Result<void> refusedLocked(const Outbox::Refused& why, const std::string& topic);
  // Brings the gauges up to date; mu_ held.
  void reportLocked();
  Result<void> failed(Error e);
  std::string_view shown(const std::string& topic) const {
    return options_.shown ? options_.shown(topic) : std::string_view(topic);
  }

  const Options options_;
  PublishLink& link_;
  Metrics metrics_;

  std::mutex mu_;
  struct State {
    std::condition_variable cv;  // wakes the sender and drain
    Lifecycle lifecycle = Lifecycle::Open;
    bool ready = false;       // the link is up and its callbacks have run
    uint64_t generation = 0;  // bumped on every link change; also in generationNow_
    // Bumped by every linkLost: an answer to a send that began before it
    // no longer applies to the outbox, which was rewound meanwhile.
    uint64_t epoch = 0;
    bool inHand = false;  // a message is in the link's send
    std::unique_ptr<Outbox> outbox;
  } state_;                                 // guarded by mu_
  std::atomic<uint64_t> generationNow_{0};  // for the links' fences
  uint64_t countedSkipped_ = 0;             // the spool's skipped records, counted; mu_

  std::thread sender_;
};

}  // namespace udpdrv::mq
