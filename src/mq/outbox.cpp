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

std::string Outbox::encode(const OutboxMessage& message) {
  std::string out;
  out.reserve(4 + message.topic.size() + message.payload.size());
  putU32(out, static_cast<uint32_t>(message.topic.size()));
  out += message.topic;
  out += message.payload;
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

std::expected<void, Outbox::Refused> Outbox::push(OutboxMessage&& message) {
  if (memory_.size() < options_.memory) {
    memoryBytes_ += sizeOf(message);
    memory_.push_back(std::move(message));
    return {};
  }
  if (!spool_) return std::unexpected(Refused{Refusal::MemoryFull, {}});
  // The oldest in memory makes room; with no memory at all, the message
  // itself goes to disk.
  const OutboxMessage& oldest = memory_.empty() ? message : memory_.front();
  if (auto r = spool_->append(encode(oldest)); !r) {
    const bool full = r.error().message().starts_with("spool full");
    return std::unexpected(Refused{full ? Refusal::SpoolFull : Refusal::SpoolError, r.error()});
  }
  ++spooledTotal_;
  if (!memory_.empty()) {
    memoryBytes_ -= sizeOf(memory_.front());
    memory_.pop_front();
    memoryBytes_ += sizeOf(message);
    memory_.push_back(std::move(message));
  }
  return {};
}

void Outbox::requeue(std::vector<OutboxMessage> messages) {
  for (auto& m : messages) {
    memoryBytes_ += sizeOf(m);
    auto at = front_.end();
    while (at != front_.begin() && std::prev(at)->seq > m.seq) --at;
    front_.insert(at, std::move(m));
  }
}

Result<OutboxMessage> Outbox::front() {
  if (!front_.empty()) return front_.front();
  if (spooled() > 0) {
    auto record = spool_->front();
    if (!record) return fail(record.error());
    auto message = decode(*record);
    if (!message) return fail(Error("spool: a record that is not a message"));
    return std::move(*message);
  }
  return memory_.front();
}

void Outbox::pop() {
  if (!front_.empty()) {
    memoryBytes_ -= sizeOf(front_.front());
    front_.pop_front();
  } else if (spooled() > 0) {
    spool_->pop();
    ++takenFromSpoolTotal_;
  } else if (!memory_.empty()) {
    memoryBytes_ -= sizeOf(memory_.front());
    memory_.pop_front();
  }
}

std::vector<OutboxMessage> Outbox::takeMemory() {
  std::vector<OutboxMessage> out(std::make_move_iterator(front_.begin()),
                                 std::make_move_iterator(front_.end()));
  out.insert(out.end(), std::make_move_iterator(memory_.begin()),
             std::make_move_iterator(memory_.end()));
  front_.clear();
  memory_.clear();
  memoryBytes_ = 0;
  return out;
}

Result<size_t> Outbox::persist() {
  if (!spool_) return size_t{0};
  const size_t moved = front_.size() + memory_.size();
  std::vector<std::string> older;
  older.reserve(front_.size());
  for (const auto& m : front_) older.push_back(encode(m));
  if (auto r = spool_->prepend(older); !r) return fail(r.error());
  spooledTotal_ += front_.size();
  for (const auto& m : front_) memoryBytes_ -= sizeOf(m);
  front_.clear();
  while (!memory_.empty()) {
    if (auto r = spool_->append(encode(memory_.front())); !r) return fail(r.error());
    ++spooledTotal_;
    memoryBytes_ -= sizeOf(memory_.front());
    memory_.pop_front();
  }
  if (auto r = spool_->sync(); !r) return fail(r.error());
  return moved;
}

void Outbox::tick() {
  if (spool_) spool_->syncIfDue();
}

}  // namespace udpdrv::mq
