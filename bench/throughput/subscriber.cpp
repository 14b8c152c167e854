/*
 * Receives a bench's MQTT messages, matches each to a sent datagram by step and sequence number,
 * and counts deliveries, repeats and latency. startMqttSubscriber() builds the client and returns
 * it once the broker has granted the subscription. From then on libmosquitto's thread feeds
 * onMessage(), while the bench brackets a step with beginStep() and finishStep(); messages outside
 * such a pair count as stray. Both sides share the step's state under mu_, and two atomics carry
 * the broker's answers back to start().
 */
#include "subscriber.h"

#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include <fmt/format.h>

namespace udpdrv::bench {
namespace {

// Polls every 5 ms until a callback stores a result. A refusal (2) ends the wait at once and gives
// false, as a timeout does; the last load decides, so an answer that lands during the final sleep
// still counts.
bool await(const std::atomic<int>& state, std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (state.load() == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return state.load() == 1;
}

// The static's initializer runs once per process, even when several threads arrive together.
void libraryOnce() {
  static const int init = mosquitto_lib_init();
  (void)init;
}

double scaleOf(const FieldSpec& f) { return f.divisor; }

// Owned by the bench's thread; its callbacks run on libmosquitto's network
// thread, which ends in the destructor.
class MqttSubscriber final : public Subscriber {
 public:
  explicit MqttSubscriber(const FrameLayout& layout) : Subscriber(layout) {}
  ~MqttSubscriber() override {
    if (client_ == nullptr) return;
    if (looping_) {
      mosquitto_disconnect(client_);
      mosquitto_loop_stop(client_, false);  // the thread ends with the disconnect
    }
    mosquitto_destroy(client_);
  }

  Result<void> start(const std::string& host, int port, const std::string& filter);

 private:
  struct mosquitto* client_ = nullptr;
  bool looping_ = false;
  // Set on libmosquitto's thread, awaited in start(): 0 waiting, 1 done,
  // 2 refused.
  std::atomic<int> connected_{0}, subscribed_{0};
};

Result<void> MqttSubscriber::start(const std::string& host, int port, const std::string& filter) {
  libraryOnce();
  std::random_device rd;
  // A broker drops the existing connection when another client uses the same id, so each client
  // draws a random one.
  const std::string id = fmt::format("bench-sub-{:08x}", rd());
  mosquitto* client = mosquitto_new(id.c_str(), true, this);
  if (client == nullptr) {
    return fail(errorf("subscriber: cannot create a client: {}", std::strerror(errno)));
  }
  // Stored before the next step that can fail, so the destructor frees the client on the later
  // error paths.
  client_ = client;
  mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // The callbacks are set before the network thread starts, so no answer can arrive without a
  // handler.
  mosquitto_connect_callback_set(client, [](mosquitto*, void* self, int rc) {
    static_cast<MqttSubscriber*>(self)->connected_.store(rc == 0 ? 1 : 2);
  });
  mosquitto_subscribe_callback_set(client, [](mosquitto*, void* self, int, int n, const int* qos) {
    // A granted QoS is 0 to 2; MQTT 3.1.1 reports a refused filter as 128, which is stored as 2.
    static_cast<MqttSubscriber*>(self)->subscribed_.store(n > 0 && qos[0] <= 2 ? 1 : 2);
  });
  mosquitto_message_callback_set(client, [](mosquitto*, void* self, const mosquitto_message* m) {
    static_cast<MqttSubscriber*>(self)->onMessage(
        m->topic,
        std::string_view(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)));
  });
  if (int rc = mosquitto_connect(client, host.c_str(), port, 60); rc != MOSQ_ERR_SUCCESS) {
    return fail(
        errorf("subscriber: cannot connect to {}:{}: {}", host, port, mosquitto_strerror(rc)));
  }
  if (int rc = mosquitto_loop_start(client); rc != MOSQ_ERR_SUCCESS) {
    // looping_ is still false here, so the destructor only destroys the client.
    return fail(errorf("subscriber: no network thread: {}", mosquitto_strerror(rc)));
  }
  looping_ = true;
  if (!await(connected_, std::chrono::seconds(20))) {
    return fail(
        errorf("subscriber: the broker at {}:{} did not accept the connection", host, port));
  }
  if (int rc = mosquitto_subscribe(client, nullptr, filter.c_str(), 0);
      rc != MOSQ_ERR_SUCCESS || !await(subscribed_, std::chrono::seconds(20))) {
    return fail(errorf("subscriber: cannot subscribe to {}", filter));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Subscriber>> startMqttSubscriber(const std::string& host, int port,
                                                        const std::string& filter,
                                                        const FrameLayout& layout) {
  auto s = std::make_unique<MqttSubscriber>(layout);
  if (auto r = s->start(host, port, filter); !r) return fail(r.error());
  return s;
}

Subscriber::Subscriber(const FrameLayout& layout)
    : seqKey_(roleField(layout, FieldRole::Sequence).id),
      stepKey_(roleField(layout, FieldRole::Step).id),
      seqScale_(scaleOf(roleField(layout, FieldRole::Sequence))),
      stepScale_(scaleOf(roleField(layout, FieldRole::Step))) {}

void Subscriber::onMessage(std::string_view topic, std::string_view payload) {
  // Taken before the parse and the wait for the lock, so neither adds to the latency.
  const int64_t at = nowNs();
  const auto seq = scaledField(payload, seqKey_, seqScale_);
  const auto step = scaledField(payload, stepKey_, stepScale_);
  std::lock_guard lock(mu_);
  if (wantSample_) {
    wantSample_ = false;
    sample_ = fmt::format("{} {}", topic, payload);
  }
  // The range test makes the sequence number a valid index into both seen_ and times_->at, which
  // beginStep() gives equal sizes. With 1000 send times, 999 is counted and 1000 is stray.
  if (!seq || !step || *step != step_ || !times_ || *seq < 0 ||
      static_cast<uint64_t>(*seq) >= seen_.size()) {
    ++stray_;
    return;
  }
  auto& seen = seen_[static_cast<size_t>(*seq)];
  if (seen) {
    ++counts_.duplicates;
    return;
  }
  seen = 1;
  ++counts_.delivered;
  counts_.lastArrival = at;
  const int64_t sent = times_->at[static_cast<size_t>(*seq)].load(std::memory_order_relaxed);
  // A difference of 1,234,567 ns is stored as 1234 us. A message whose send time is not recorded
  // counts as delivered but adds no latency.
  if (sent > 0) counts_.latencyUs.push_back(static_cast<int32_t>((at - sent) / 1000));
}

void Subscriber::beginStep(uint16_t step, std::shared_ptr<const SendTimes> times) {
  std::lock_guard lock(mu_);
  step_ = step;
  seen_.assign(times->at.size(), 0);
  counts_ = StepCounts{};
  // At most one latency is stored per distinct sequence number, so the vector does not grow during
  // the step.
  counts_.latencyUs.reserve(times->at.size());
  times_ = std::move(times);
}

uint64_t Subscriber::delivered() {
  std::lock_guard lock(mu_);
  return counts_.delivered;
}

StepCounts Subscriber::finishStep() {
  std::lock_guard lock(mu_);
  StepCounts out = std::move(counts_);
  // The move empties only the vector; the plain counters would keep their values without this
  // reset.
  counts_ = StepCounts{};
  times_.reset();
  step_ = 0;
  return out;
}

void Subscriber::wantSample() {
  std::lock_guard lock(mu_);
  wantSample_ = true;
  sample_.clear();
}

std::string Subscriber::sample() {
  std::lock_guard lock(mu_);
  return sample_;
}

uint64_t Subscriber::stray() {
  std::lock_guard lock(mu_);
  return stray_;
}

}  // namespace udpdrv::bench
