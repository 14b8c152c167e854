/*
 * Collects a thread's messages in its outermost batch, which the thread-local open points to, and
 * passes them to their sinks on a flush. Nested batches own nothing, so their destructors do
 * nothing.
 */
#include "mq/publish_batch.h"

namespace udpdrv::mq {
namespace {

thread_local PublishBatch* open = nullptr;

}  // namespace

PublishBatch::PublishBatch() {
  if (open == nullptr) {
    open = this;
    owner_ = true;
    held_.swap(spare());
    held_.reserve(kMaxHeld);
  }
}

std::vector<PublishBatch::Entry>& PublishBatch::spare() {
  thread_local std::vector<Entry> storage;
  return storage;
}

PublishBatch::~PublishBatch() {
  if (!owner_) return;
  flush();
  // Swapped back after the flush, so the next batch gets an empty vector with its capacity kept.
  held_.swap(spare());
  open = nullptr;
}

PublishBatch* PublishBatch::current() { return open; }

void PublishBatch::hold(std::shared_ptr<HeldSink> sink, HeldMessage&& message) {
  // The 17th message sends the first 16, and firstHeld_ then restarts with it.
  if (held_.size() >= kMaxHeld) flush();
  if (held_.empty()) firstHeld_ = std::chrono::steady_clock::now();
  held_.push_back({std::move(sink), std::move(message)});
}

void PublishBatch::flush() noexcept {
  // A sink never publishes into the batch, so held_ stays put meanwhile.
  for (Entry& e : held_) e.sink->sendHeld(std::move(e.message));
  held_.clear();
}

void PublishBatch::flushIfHeldLongerThan(std::chrono::steady_clock::duration limit) noexcept {
  // firstHeld_ means something only while messages are held, hence the empty check first.
  if (!held_.empty() && std::chrono::steady_clock::now() - firstHeld_ > limit) flush();
}

}  // namespace udpdrv::mq
