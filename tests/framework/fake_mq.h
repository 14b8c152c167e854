// A message queue that keeps what is published to it; Publish may be told
// to fail. Thread-safe.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mq/mq.h"

namespace udpdrv::testing {

class FakeMQ : public mq::MQ {
 public:
  struct Message {
    std::vector<std::string> parts;
    std::string payload;
    // Whether the publisher's context carried a deadline; its time is not kept.
    bool hasDeadline = false;
  };

  void Callback(std::shared_ptr<mq::Callback>) override {}
  // Reports success but drops the handler, so no message is ever delivered through it.
  Result<void> Consume(const Context&, const std::vector<std::string>&, int, mq::Handler) override {
    return {};
  }
  Result<void> UnSubscription(const Context&, const std::vector<std::string>&) override {
    return {};
  }
  Result<void> Publish(const Context& ctx, const std::vector<std::string>& parts,
                       std::span<const uint8_t> payload) override {
    std::lock_guard lock(mu_);
    // Recorded before the failure check, so a publish that fails still shows up in messages().
    messages_.push_back(
        {parts, std::string(payload.begin(), payload.end()), ctx.deadline().has_value()});
    if (failWith_) return fail(*failWith_);
    return {};
  }
  using mq::MQ::Publish;

  // Holds for every later Publish until changed; nullopt makes them succeed again.
  void failWith(std::optional<Error> e) {
    std::lock_guard lock(mu_);
    failWith_ = std::move(e);
  }
  // Returns a copy made under the lock, so it stays valid while others publish.
  std::vector<Message> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  std::mutex mu_;
  std::vector<Message> messages_;
  std::optional<Error> failWith_;
};

}  // namespace udpdrv::testing
