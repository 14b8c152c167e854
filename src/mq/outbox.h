// Every message a publisher accepted and its broker does not have yet, in
// publish order: a log with a read position. Behind the read position are
// the messages handed to the link and not yet settled (in flight); after it
// those waiting to be sent (unsent). A message leaves the log only once it
// is settled, and only when every older one is too, so what the log holds
// is always one run of the publish order.
//
// Where the log lives:
// - Memory only (no spool): a queue in memory, at most `memory` unsent
//   messages (messages in flight do not count: the link's window bounds
//   them). A kill loses all of it.
// - With a spool: the spool file, written (write(2)) before `push` returns:
//   a kill loses nothing pushed; a crash of the machine what the last
//   fdatasync did not cover (`sync` bounds it). Memory holds only the
//   sequence numbers of the messages in flight. Opening finds what an
//   earlier process left, all of it unsent and older than anything pushed
//   since.
//
// A link that breaks `rewind`s the log: every message in flight and not
// settled is unsent again and is sent again from the log, in its place,
// so order survives any number of link losses and restarts. Messages
// settled behind an unsettled one are sent again too: duplicates are
// possible, losses are not.
//
// Sequence numbers: `take` gives each message the next number of this
// process, so the messages in flight are in increasing order; the link
// settles by that number. A message taken again after a rewind gets a new
// one; settling an old number that is no longer in flight does nothing.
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
// the payload. `seq` is its number while in flight (see Outbox).
struct OutboxMessage {
  uint64_t seq = 0;
  std::string topic;
  std::string payload;
};

class Outbox {
 public:
  struct Options {
    size_t memory = 10000;                // unsent messages kept in memory, without a spool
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

  // Adds an unsent message after every other one. A refused message is
  // not in the log.
  std::expected<void, Refused> push(std::string_view topic, std::string_view payload);
  // Adds a message after every other one and takes it at once: the caller
  // hands it to the link itself. Only when nothing is unsent. Without a
  // spool never refused (nothing waits). Returns its sequence number.
  std::expected<uint64_t, Refused> pushTaken(std::string_view topic, std::string_view payload);

  // The oldest unsent message, now in flight, with its sequence number
  // set. Precondition `unsent() > 0`. An error when the spool cannot give
  // it back (a record that fails its checks, dropped with the rest of its
  // segment: `skipped` counts them): the caller reports it.
  Result<OutboxMessage> take();
  // The message in flight with `seq` is done with: the broker has it, or
  // refused it for good. Messages leave the log once every older one is
  // settled. Unknown numbers are ignored. Returns how many left the log.
  size_t settle(uint64_t seq);
  // The link did not take the message taken last, as `seq`: it is the
  // oldest unsent again. Nothing when `seq` is not the newest in flight
  // (a rewind came first).
  void giveBack(uint64_t seq);
  // Every message in flight and not settled is unsent again, in its place.
  // Returns how many were in flight.
  size_t rewind();

  uint64_t size() const { return spool_ ? spool_->records() : memory_.size(); }
  bool empty() const { return size() == 0; }
  uint64_t unsent() const { return size() - inFlight_.size(); }
  uint64_t inFlight() const { return inFlight_.size(); }
  bool spooled() const { return spool_ != nullptr; }
  uint64_t spoolBytes() const { return spool_ ? spool_->bytes() : 0; }
  uint64_t memoryBytes() const { return memoryBytes_; }
  // What opening the spool found, and what it dropped since (all zero
  // without one).
  Spool::Found found() const { return spool_ ? spool_->found() : Spool::Found{}; }
  Spool::Skipped skipped() const { return spool_ ? spool_->skipped() : Spool::Skipped{}; }

  // Everything still in the log, oldest first, leaving it empty: without a
  // spool, what a shutdown drops. With a spool nothing is taken: it stays
  // on disk for the next process.
  std::vector<OutboxMessage> takeMemory();
  // Lets the spool sync when its interval has passed.
  void tick();
  // Syncs the spool now.
  Result<void> sync();

  // The spool's record for a message, and back; exposed for the tests.
  static std::string encode(std::string_view topic, std::string_view payload);
  static std::optional<OutboxMessage> decode(std::string_view record);

 private:
  struct Flight {
    uint64_t seq;
    bool settled;
  };

  explicit Outbox(Options options) : options_(std::move(options)) {}

  static uint64_t sizeOf(const OutboxMessage& m) { return m.topic.size() + m.payload.size(); }
  std::expected<void, Refused> append(std::string_view topic, std::string_view payload);
  // Removes the settled messages at the head.
  size_t popSettled();

  const Options options_;
  uint64_t nextSeq_ = 1;
  std::unique_ptr<Spool> spool_;
  // Without a spool, the log itself: the first inFlight_.size() are in
  // flight, the rest unsent.
  std::deque<OutboxMessage> memory_;
  uint64_t memoryBytes_ = 0;  // topics and payloads of memory_
  // The messages in flight, oldest first, by increasing sequence number.
  std::deque<Flight> inFlight_;
};

}  // namespace udpdrv::mq
