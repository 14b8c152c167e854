// Messages that wait for the broker, in publish order: a bounded queue in
// memory and, when configured, a spool on disk behind it for what memory
// cannot hold and for what must outlive the process.
//
// Order: what the spool holds is always older than what memory holds.
// While memory has room, a message goes there; once it is full, its oldest
// message moves to the end of the spool to make room, so a long outage
// fills the disk from the oldest message on and memory keeps the newest.
// Taking goes oldest first: the spool, then memory. At shutdown `persist`
// appends memory to the spool, which the next process takes first, before
// anything it publishes itself.
//
// A message handed back by a broken link was taken before anything that
// waits here: `requeue` puts it in front of everything, spool included,
// ordered by its publish sequence among the other handed-back ones.
//
// Threading: none of its own; the owner serialises every call.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "mq/spool.h"

namespace udpdrv::mq {

// One message for the broker: the topic as the connector writes it, and
// the payload. `seq` is the publisher's order within this process.
struct OutboxMessage {
  uint64_t seq = 0;
  std::string topic;
  std::string payload;
};

class Outbox {
 public:
  struct Options {
    size_t memory = 10000;                // messages kept in memory
    std::optional<Spool::Options> spool;  // none: memory only
  };
  // Why `push` refused a message.
  enum class Refusal { MemoryFull, SpoolFull, SpoolError };
  struct Refused {
    Refusal why;
    Error error;  // the spool's error; empty for MemoryFull
  };

  // Opens the spool, if any, with what an earlier process left in it.
  static Result<std::unique_ptr<Outbox>> open(Options options);

  // Adds a message after every other one. A refused message is left as
  // it was.
  std::expected<void, Refused> push(OutboxMessage&& message);
  // Puts messages handed back by a broken link in front of every other
  // one, by their `seq` among those already handed back. Never refused:
  // they were accepted once.
  void requeue(std::vector<OutboxMessage> messages);

  bool empty() const { return size() == 0; }
  uint64_t size() const { return front_.size() + spooled() + memory_.size(); }
  uint64_t spooled() const { return spool_ ? spool_->records() : 0; }
  uint64_t spooledBytes() const { return spool_ ? spool_->bytes() : 0; }
  uint64_t inMemory() const { return front_.size() + memory_.size(); }
  uint64_t memoryBytes() const { return memoryBytes_; }
  // Since opening: messages written to the spool, and taken from it.
  uint64_t spooledTotal() const { return spooledTotal_; }
  uint64_t takenFromSpoolTotal() const { return takenFromSpoolTotal_; }
  // What opening the spool found (all zero without one).
  Spool::Found found() const { return spool_ ? spool_->found() : Spool::Found{}; }

  // The oldest message. An error when the spool cannot give it (a file
  // gone); `pop` then skips it.
  Result<OutboxMessage> front();
  void pop();
  // Everything in memory, oldest first, leaving memory empty.
  std::vector<OutboxMessage> takeMemory();

  // Shutdown with a spool: what memory holds goes to disk, in order, and
  // the spool is synced. Returns how many messages went there; without a
  // spool, nothing happens and 0 is returned.
  Result<size_t> persist();
  // Lets the spool sync when its interval has passed.
  void tick();

  // The spool's record for a message, and back; exposed for the tests.
  static std::string encode(const OutboxMessage& message);
  static std::optional<OutboxMessage> decode(std::string_view record);

 private:
  explicit Outbox(Options options) : options_(std::move(options)) {}

  static uint64_t sizeOf(const OutboxMessage& m) { return m.topic.size() + m.payload.size(); }

  const Options options_;
  uint64_t memoryBytes_ = 0;  // topics and payloads of front_ and memory_
  uint64_t spooledTotal_ = 0;
  uint64_t takenFromSpoolTotal_ = 0;
  std::deque<OutboxMessage> front_;   // handed back; before everything
  std::unique_ptr<Spool> spool_;      // then these, older than memory_
  std::deque<OutboxMessage> memory_;  // then these, newest last
};

}  // namespace udpdrv::mq
