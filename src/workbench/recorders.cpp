/*
 * Gathers the effects of a run into one ordered list of events. The sender and the queue turn each
 * reply or message into an event in the Journal they refer to, which must outlive them. Context
 * announcements arrive as text in a memory stream instead, so add and take both drain that stream
 * first.
 */
#include "workbench/recorders.h"

#include <cstdlib>
#include <string_view>

namespace udpdrv::workbench {

Journal::Journal() { contextOut_ = open_memstream(&contextBuf_, &contextSize_); }

Journal::~Journal() {
  // Closing comes before freeing, since the stream still writes to the buffer until it is closed.
  if (contextOut_ != nullptr) std::fclose(contextOut_);
  std::free(contextBuf_);
}

void Journal::drainContextOutLocked() {
  if (contextOut_ == nullptr) return;
  // The buffer pointer and size are current only after a flush, and the buffer may have moved
  // since the last one.
  std::fflush(contextOut_);
  while (contextRead_ < contextSize_) {
    std::string_view rest(contextBuf_ + contextRead_, contextSize_ - contextRead_);
    size_t nl = rest.find('\n');
    // With "a\nb" the first line becomes an event and "b" waits, unread, for its newline.
    if (nl == std::string_view::npos) break;  // a line still being written
    std::string_view line = rest.substr(0, nl);
    contextRead_ += nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    events_.push_back({FrameEvent::Kind::Context, "", std::string(line), ""});
  }
}

void Journal::add(FrameEvent event) {
  std::lock_guard lock(mu_);
  // Announcements written before this event must stand before it.
  drainContextOutLocked();
  events_.push_back(std::move(event));
}

std::vector<FrameEvent> Journal::take() {
  std::lock_guard lock(mu_);
  drainContextOutLocked();
  return std::exchange(events_, {});
}

Result<void> RecordingSender::sendTo(const UdpAddress& to, std::span<const uint8_t> bytes,
                                     std::chrono::milliseconds) {
  journal_.add(
      {FrameEvent::Kind::Reply, "", to.toString(), std::string(bytes.begin(), bytes.end())});
  return {};
}

Result<void> RecordingMQ::Consume(const Context&, const std::vector<std::string>&, int,
                                  mq::Handler) {
  return fail(Error("no message queue when a script is tried offline"));
}

Result<void> RecordingMQ::Publish(const Context&, const std::vector<std::string>& topicParts,
                                  std::span<const uint8_t> payload) {
  journal_.add({FrameEvent::Kind::Message, "", mq::joinTopic(topicParts, "/"),
                std::string(payload.begin(), payload.end())});
  return {};
}

Result<void> RecordingMQ::UnSubscription(const Context&, const std::vector<std::string>&) {
  return {};
}

}  // namespace udpdrv::workbench
