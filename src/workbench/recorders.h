// Stand-ins for the network when a script is tried offline: a journal of
// what one frame did, a DatagramSender that records the script's replies
// instead of sending them, and an mq::MQ that records the messages point
// writing would publish.
//
// Lifecycle: owned by the workbench's runner for one run. Threading: the
// runner's thread writes; the journal's lock only keeps a stray writer from
// another thread (a library's log line) safe.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/udp_socket.h"
#include "mq/mq.h"

namespace udpdrv::workbench {

struct FrameEvent {
  enum class Kind {
    ScriptLog,  // the script's logger: level, text
    Context,    // a script context was created: text
    Reply,      // the script sent: text = destination, payload = bytes
    Message,    // point writing published: text = topic, payload = JSON
    Note,       // an informational line of the driver: text
    Warning,    // a warning or error line of the driver: level, text
    Error,      // the frame's parse or a point's writing failed: text
    Debug,      // the driver's debug lines: text
    Hint,       // what to change, under the warning or error before it: text
    Range,      // a range rule changed a value: which rule and why (text)
  };
  Kind kind;
  std::string level;
  std::string text;
  std::string payload;
};

class Journal {
 public:
  Journal();
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  void add(FrameEvent event);
  // Everything since the last take, in order.
  std::vector<FrameEvent> take();

  // Where the script contexts announce new contexts: each announcement
  // becomes a Context event, in order with the rest.
  std::FILE* contextOut() { return contextOut_; }

 private:
  void drainContextOutLocked();

  std::mutex mu_;  // guards everything below
  std::vector<FrameEvent> events_;
  std::FILE* contextOut_ = nullptr;  // a memory stream over the two below
  char* contextBuf_ = nullptr;
  size_t contextSize_ = 0;
  size_t contextRead_ = 0;
};

class RecordingSender : public DatagramSender {
 public:
  explicit RecordingSender(Journal& journal) : journal_(journal) {}
  // Records the reply; never fails, nothing goes on the network.
  Result<void> sendTo(const UdpAddress& to, std::span<const uint8_t> bytes,
                      std::chrono::milliseconds timeout) override;

 private:
  Journal& journal_;
};

class RecordingMQ : public mq::MQ {
 public:
  explicit RecordingMQ(Journal& journal) : journal_(journal) {}
  void Callback(std::shared_ptr<mq::Callback>) override {}
  Result<void> Consume(const Context& ctx, const std::vector<std::string>& topicParts,
                       int splitCount, mq::Handler handler) override;
  // Records the message under its topic joined with "/", as MQTT shows it.
  Result<void> Publish(const Context& ctx, const std::vector<std::string>& topicParts,
                       std::span<const uint8_t> payload) override;
  Result<void> UnSubscription(const Context& ctx,
                              const std::vector<std::string>& topicParts) override;
  using mq::MQ::Publish;

 private:
  Journal& journal_;
};

}  // namespace udpdrv::workbench
