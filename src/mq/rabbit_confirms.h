// The publishing side of the RabbitMQ connector: messages on their way to
// one long-lived channel in confirm mode, what is written and awaits the
// broker's confirm, and which exchanges are known to take what.
//
// Why a confirm window and not a channel per publish: opening and closing
// a channel costs two round trips and a process on the broker, which held
// the connector to a few hundred messages a second. On one channel the
// messages are pipelined and the broker confirms them, often many at once
// (`basic.ack` with `multiple`).
//
// What a channel per publish gave, kept here: a refused publish (no such
// exchange, too large, not allowed) fails with the broker's own error and
// later publishes are unaffected. A refusal closes the channel and every
// message written after the refused one is discarded with it, and the
// close does not say which message it was. So:
// - a message is pipelined only when its exchange has already confirmed a
//   message, and one at least as large when it is above 256 KiB
//   (`ProvenExchanges`); any other is written alone, and its publisher
//   waits for the confirm, so the refusal is that publish's error;
// - when a pipelined channel is closed all the same (an exchange deleted
//   meanwhile), its unconfirmed messages are written again one at a time on
//   a new channel: the refused one fails with the broker's error, the
//   others go through. One that had reached a queue before the close is
//   then delivered twice: at least once, never lost.
//
// Threading: none of its own. `ConfirmWindow` belongs to the connection
// thread; `ProvenExchanges` is written by the connection thread under the
// connector's lock and read under it by publishers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace udpdrv::mq::rabbit {

// How a publisher that waits for its message's confirm learns the outcome;
// guarded by the connector's lock.
struct Ticket {
  enum class State {
    Waiting,
    Accepted,      // confirmed by the broker
    Refused,       // refused for good: `error` says why
    NotConnected,  // the link broke before the confirm: not taken
  };
  State state = State::Waiting;
  Error error;
  // The publisher stopped waiting (its deadline) once the message was
  // written: the outcome is the connector's to log and count.
  bool abandoned = false;
};

// One message for the publishing channel.
struct Outgoing {
  uint64_t seq = 0;  // the publisher's order
  std::string exchange;
  std::string key;
  std::string payload;
  // Set while a publisher waits for this message's confirm.
  std::shared_ptr<Ticket> ticket;
  // Written only with nothing else unconfirmed, and nothing written after
  // it until it is confirmed.
  bool alone = false;
};

// The exchanges that confirmed a message, with the largest one of each.
class ProvenExchanges {
 public:
  // Sizes no broker refuses unless told to on purpose (RabbitMQ's limit is
  // 16 MiB by default): the size of these is not checked alone. Waiting for
  // a confirm per new size stalled the publisher, as a confirm may take a
  // few hundred milliseconds when the broker is busy.
  static constexpr size_t kUnchecked = 256 * 1024;

  // Whether a message of `size` bytes to `exchange` may be pipelined.
  bool proven(const std::string& exchange, size_t size) const {
    auto it = largest_.find(exchange);
    return it != largest_.end() && size <= std::max(it->second, kUnchecked);
  }
  void confirmed(const std::string& exchange, size_t size) {
    size_t& largest = largest_[exchange];
    if (size > largest) largest = size;
  }
  void forget(const std::string& exchange) { largest_.erase(exchange); }
  void clear() { largest_.clear(); }

 private:
  // A transparent comparator: looked up per message without a copy.
  std::map<std::string, size_t, std::less<>> largest_;
};

// What is written on the current channel and not yet confirmed, by
// delivery tag (the channel's count of publishes, from 1).
class ConfirmWindow {
 public:
  explicit ConfirmWindow(size_t limit) : limit_(limit) {}

  // Whether a message may be written now: there is room, nothing written
  // alone waits for its confirm, and one to be written alone finds nothing
  // unconfirmed.
  bool admits(bool alone) const {
    if (aloneInFlight_) return false;
    if (alone) return inflight_.empty();
    return inflight_.size() < limit_;
  }
  void written(Outgoing m);

  // The broker confirmed (ack) or refused (nack) `tag`, or every tag up to
  // it with `multiple`; returns those messages, oldest first. Unknown tags
  // are ignored.
  std::vector<Outgoing> settle(uint64_t tag, bool multiple);
  // The channel is gone: every unconfirmed message, oldest first. Tags
  // start again at 1 on the next channel.
  std::vector<Outgoing> reset();

  size_t size() const { return inflight_.size(); }
  bool empty() const { return inflight_.empty(); }

 private:
  const size_t limit_;
  uint64_t lastTag_ = 0;
  bool aloneInFlight_ = false;
  std::deque<std::pair<uint64_t, Outgoing>> inflight_;  // by tag, ascending
};

// The outbox keys a message by one string: the exchange and the routing
// key, which may each hold any character, as "<exchange length>:<exchange>
// <routing key>" without the space.
std::string addressOf(std::string_view exchange, std::string_view key);
// The parts of an address; none when it is not one.
std::optional<std::pair<std::string_view, std::string_view>> splitAddress(std::string_view address);
// What messages show of an address: the routing key.
std::string_view shownTopic(std::string_view address);

}  // namespace udpdrv::mq::rabbit
