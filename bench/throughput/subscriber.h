// The counting subscriber: it matches each message to the datagram it came
// from (step number and sequence number carried in the values, see
// frame.h) and counts the steps. What it subscribes with is a transport of
// its own: a libmosquitto client on the data topics (here), or an AMQP
// consumer (rabbit_subscriber.h).
//
// Messages arrive on the transport's network thread; the bench's thread
// starts steps and reads the counts. One mutex guards the step's state:
// uncontended, it costs less than the parse of the message.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "frame.h"
#include "load.h"

namespace udpdrv::bench {

struct StepCounts {
  uint64_t delivered = 0;   // distinct sequence numbers of the step
  uint64_t duplicates = 0;  // repeated sequence numbers of the step
  int64_t lastArrival = 0;  // ns of Clock
  std::vector<int32_t> latencyUs;
};

class Subscriber {
 public:
  // A transport stops its network thread in its destructor, before the
  // counts go.
  virtual ~Subscriber() = default;
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Counts messages of `step` from now on; `times` has the step's send times.
  void beginStep(uint16_t step, std::shared_ptr<const SendTimes> times);
  // Delivered so far in the current step (cheap).
  uint64_t delivered();
  // The step's counts; the latencies are moved out.
  StepCounts finishStep();
  // Messages of no current step, or that did not decode, since the start.
  uint64_t stray();

  // The next message's topic and payload, once one has come (for showing
  // what is published); empty before.
  void wantSample();
  std::string sample();

  // The transport's network thread, for each message.
  void onMessage(std::string_view topic, std::string_view payload);

 protected:
  // Matches messages by the sequence and step fields of `layout`.
  explicit Subscriber(const FrameLayout& layout);

 private:
  // Keys and scales of the sequence and step numbers; fixed at the start.
  std::string seqKey_, stepKey_;
  double seqScale_ = 1, stepScale_ = 1;

  std::mutex mu_;
  uint16_t step_ = 0;                       // guarded by mu_
  std::shared_ptr<const SendTimes> times_;  // guarded by mu_
  std::vector<uint8_t> seen_;               // guarded by mu_
  StepCounts counts_;                       // guarded by mu_
  uint64_t stray_ = 0;                      // guarded by mu_
  bool wantSample_ = false;                 // guarded by mu_
  std::string sample_;                      // guarded by mu_
};

// A libmosquitto client subscribed to `filter` at QoS 0, with a network
// thread of its own (mosquitto_loop_start).
Result<std::unique_ptr<Subscriber>> startMqttSubscriber(const std::string& host, int port,
                                                        const std::string& filter,
                                                        const FrameLayout& layout);

}  // namespace udpdrv::bench
