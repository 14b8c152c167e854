// Holding messages back for a moment so that they reach a connector's
// sending thread together.
//
// A client that writes on a thread of its own (MQTT) costs a cross-thread
// wake-up and a contended lock for every message handed to it one at a
// time. While a PublishBatch lives on a thread, such a connector's Publish
// checks the message as usual (a link that is down, a full offline buffer
// still fail at once) but only queues it; the queued messages are handed
// over together, in publish order, when the batch ends, every kMaxHeld
// messages, or when its owner finds them held too long (a slow script
// between two messages). A failure found then is logged and counted by the
// connector.
// Connectors that do not hold messages publish at once, batch or not.
//
// A batch belongs to the thread that opened it. A batch opened while
// another one is open on the same thread joins the outer one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"

namespace udpdrv::mq {

struct HeldMessage {
  std::string topic;
  std::string payload;
  uint64_t seq = 0;  // the connector's publish order
  std::optional<Context::Clock::time_point> deadline;
};

// A connector that can take held messages.
class HeldSink {
 public:
  virtual ~HeldSink() = default;
  // Hands one held message to the client; reports failures itself.
  virtual void sendHeld(HeldMessage&& message) noexcept = 0;
};

class PublishBatch {
 public:
  // Enough to save most wake-ups, few enough to add little latency.
  static constexpr size_t kMaxHeld = 16;

  PublishBatch();
  ~PublishBatch();  // hands over what is held
  PublishBatch(const PublishBatch&) = delete;
  PublishBatch& operator=(const PublishBatch&) = delete;

  // The batch open on the calling thread, or null.
  static PublishBatch* current();

  // Queues `message` for `sink`; a full batch is handed over first.
  void hold(std::shared_ptr<HeldSink> sink, HeldMessage&& message);
  // Hands over everything held, in the order it was held.
  void flush() noexcept;
  // Hands over everything held when the first of it was held longer ago
  // than `limit`.
  void flushIfHeldLongerThan(std::chrono::steady_clock::duration limit) noexcept;

 private:
  struct Entry {
    std::shared_ptr<HeldSink> sink;
    HeldMessage message;
  };
  // The thread's entry storage, kept between batches: a fresh one per batch
  // would cost an allocation large enough to make malloc consolidate.
  static std::vector<Entry>& spare();

  std::vector<Entry> held_;
  std::chrono::steady_clock::time_point firstHeld_;
  bool owner_ = false;  // false when joined to an outer batch
};

}  // namespace udpdrv::mq
