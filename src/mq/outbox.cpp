#include "mq/outbox.h"

#include <algorithm>

namespace udpdrv::mq {
namespace {

void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

}  // namespace

Result<std::unique_ptr<Outbox>> Outbox::open(Options options) {
  std::unique_ptr<Outbox> box(new Outbox(std::move(options)));
  if (box->options_.spool) {
    auto spool = Spool::open(*box->options_.spool);
    if (!spool) return fail(spool.error());
    box->spool_ = std::move(*spool);
  }
  return box;
}

std::string Outbox::encode(std::string_view topic, std::string_view payload) {
  std::string out;
  out.reserve(4 + topic.size() + payload.size());
  putU32(out, static_cast<uint32_t>(topic.size()));
  out += topic;
  out += payload;
  return out;
}

std::optional<OutboxMessage> Outbox::decode(std::string_view record) {
  if (record.size() < 4) return std::nullopt;
  uint32_t topicSize = 0;
  for (int i = 0; i < 4; ++i) {
    topicSize |= static_cast<uint32_t>(static_cast<uint8_t>(record[static_cast<size_t>(i)]))
                 << (8 * i);
  }
  if (record.size() - 4 < topicSize) return std::nullopt;
  return OutboxMessage{0, std::string(record.substr(4, topicSize)),
                       std::string(record.substr(4 + topicSize))};
}

std::expected<void, Outbox::Refused> Outbox::append(std::string_view topic,
                                                    std::string_view payload) {
  if (!spool_) {
    memoryBytes_ += topic.size() + payload.size();
    memory_.push_back({0, std::string(topic), std::string(payload)});
    return {};
  }
  if (auto r = spool_->append(encode(topic, payload)); !r) {
    const bool full = r.error().message().starts_with("spool full");
    return std::unexpected(Refused{full ? Refusal::SpoolFull : Refusal::SpoolError, r.error()});
  }
  return {};
}

std::expected<void, Outbox::Refused> Outbox::push(std::string_view topic,
                                                  std::string_view payload) {
  if (!spool_ && unsent() >= options_.memory) {
    return std::unexpected(Refused{Refusal::MemoryFull, {}});
  }
  return append(topic, payload);
}

std::expected<uint64_t, Outbox::Refused> Outbox::pushTaken(std::string_view topic,
                                                           std::string_view payload) {
  if (auto r = append(topic, payload); !r) return std::unexpected(r.error());
  if (spool_) spool_->skip();
  const uint64_t seq = nextSeq_++;
  if (!spool_) memory_.back().seq = seq;
  inFlight_.push_back({seq, false});
  return seq;
}

Result<OutboxMessage> Outbox::take() {
  if (!spool_) {
    const uint64_t seq = nextSeq_++;
    inFlight_.push_back({seq, false});
    OutboxMessage& m = memory_[inFlight_.size() - 1];
    m.seq = seq;
    return m;
  }
  // A record that fails its checks is dropped by the spool, with the rest
  // of its segment: nothing of it stays in the log.
  auto record = spool_->next();
  if (!record) return fail(record.error());
  const uint64_t seq = nextSeq_++;
  inFlight_.push_back({seq, false});
  auto message = decode(*record);
  if (!message) {
    // Whole and checked, but not a message: nothing to send, and it leaves
    // the log with the settled ones.
    settle(seq);
    return fail(Error("spool: a record that is not a message"));
  }
  message->seq = seq;
  return std::move(*message);
}

size_t Outbox::settle(uint64_t seq) {
  auto it = std::lower_bound(inFlight_.begin(), inFlight_.end(), seq,
                             [](const Flight& f, uint64_t s) { return f.seq < s; });
  if (it == inFlight_.end() || it->seq != seq) return 0;
  it->settled = true;
  return popSettled();
}

size_t Outbox::popSettled() {
  size_t n = 0;
  while (!inFlight_.empty() && inFlight_.front().settled) {
    inFlight_.pop_front();
    if (spool_) {
      spool_->pop();
    } else {
      memoryBytes_ -= sizeOf(memory_.front());
      memory_.pop_front();
    }
    ++n;
  }
  return n;
}

void Outbox::giveBack(uint64_t seq) {
  if (inFlight_.empty() || inFlight_.back().seq != seq) return;
  inFlight_.pop_back();
  if (spool_) {
    // The read position goes back one record: rare (no link, or no room in
    // it), and the messages in flight are at most the link's window.
    spool_->rewind();
    for (size_t i = 0; i < inFlight_.size(); ++i) spool_->skip();
  }
}

size_t Outbox::rewind() {
  size_t n = 0;
  for (const Flight& f : inFlight_) n += f.settled ? 0 : 1;
  inFlight_.clear();
  if (spool_) spool_->rewind();
  return n;
}

std::vector<OutboxMessage> Outbox::takeMemory() {
  if (spool_) return {};
  std::vector<OutboxMessage> out(std::make_move_iterator(memory_.begin()),
                                 std::make_move_iterator(memory_.end()));
  memory_.clear();
  inFlight_.clear();
  memoryBytes_ = 0;
  return out;
}

void Outbox::tick() {
  if (spool_) spool_->syncIfDue();
}

Result<void> Outbox::sync() { return spool_ ? spool_->sync() : Result<void>{}; }

}  // namespace udpdrv::mq
