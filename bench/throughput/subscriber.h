// The counting subscriber: a libmosquitto client subscribed to the data
// topics, matching each message to the datagram it came from (step number
// and sequence number carried in the values, see frame.h).
//
// Messages arrive on libmosquitto's network thread (mosquitto_loop_start);
// the bench's thread starts steps and reads the counts. One mutex guards
// the step's state: uncontended, it costs less than the parse of the
// message.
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

struct mosquitto;

namespace udpdrv::bench {

struct StepCounts {
  uint64_t delivered = 0;   // distinct sequence numbers of the step
  uint64_t duplicates = 0;  // repeated sequence numbers of the step
  int64_t lastArrival = 0;  // ns of Clock
  std::vector<int32_t> latencyUs;
};

class Subscriber {
 public:
  // Matches messages by the sequence and step fields of `layout`.
  static Result<std::unique_ptr<Subscriber>> start(const std::string& host, int port,
                                                   const std::string& filter,
                                                   const FrameLayout& layout);
  ~Subscriber();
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

  // libmosquitto's network thread, for each message.
  void onMessage(std::string_view topic, std::string_view payload);

 private:
  explicit Subscriber(const FrameLayout& layout);

  struct mosquitto* client_ = nullptr;
  bool looping_ = false;
  // Set on libmosquitto's thread, awaited in start(): 0 waiting, 1 done,
  // 2 refused.
  std::atomic<int> connected_{0}, subscribed_{0};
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

}  // namespace udpdrv::bench
