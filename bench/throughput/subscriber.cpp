#include "subscriber.h"

#include <MQTTAsync.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "frame.h"

namespace udpdrv::bench {
namespace {

struct Waiter {
  std::atomic<int> state{0};  // 0 waiting, 1 done, 2 failed
};

void succeeded(void* w, MQTTAsync_successData*) { static_cast<Waiter*>(w)->state.store(1); }
void failed(void* w, MQTTAsync_failureData*) { static_cast<Waiter*>(w)->state.store(2); }

bool await(Waiter& w, std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (w.state.load() == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // Paho calls back on its thread
  }
  return w.state.load() == 1;
}

int arrived(void* self, char* topic, int topicLen, MQTTAsync_message* m) {
  static_cast<Subscriber*>(self)->onMessage(
      std::string_view(topic, topicLen > 0 ? static_cast<size_t>(topicLen) : std::strlen(topic)),
      std::string_view(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)));
  MQTTAsync_freeMessage(&m);
  MQTTAsync_free(topic);
  return 1;
}

}  // namespace

void Subscriber::onMessage(std::string_view topic, std::string_view payload) {
  const int64_t at = nowNs();
  const auto seq = scaledField(payload, "temperature", 100);
  const auto step = scaledField(payload, "humidity", 10);
  std::lock_guard lock(mu_);
  if (wantSample_) {
    wantSample_ = false;
    sample_ = fmt::format("{} {}", topic, payload);
  }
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
  if (sent > 0) counts_.latencyUs.push_back(static_cast<int32_t>((at - sent) / 1000));
}

Result<std::unique_ptr<Subscriber>> Subscriber::start(const std::string& host, int port,
                                                      const std::string& filter) {
  std::unique_ptr<Subscriber> s(new Subscriber());
  std::random_device rd;
  const std::string id = fmt::format("bench-sub-{:08x}", rd());
  const std::string uri = fmt::format("tcp://{}:{}", host, port);
  MQTTAsync client = nullptr;
  if (MQTTAsync_create(&client, uri.c_str(), id.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr) !=
      MQTTASYNC_SUCCESS) {
    return fail(errorf("subscriber: cannot create a client for {}", uri));
  }
  s->client_ = client;
  MQTTAsync_setCallbacks(client, s.get(), nullptr, &arrived, nullptr);

  Waiter connected;
  MQTTAsync_connectOptions co = MQTTAsync_connectOptions_initializer;
  co.keepAliveInterval = 60;
  co.cleansession = 1;
  co.MQTTVersion = MQTTVERSION_3_1_1;
  co.onSuccess = succeeded;
  co.onFailure = failed;
  co.context = &connected;
  if (MQTTAsync_connect(client, &co) != MQTTASYNC_SUCCESS ||
      !await(connected, std::chrono::seconds(20))) {
    return fail(errorf("subscriber: cannot connect to {}", uri));
  }
  Waiter subscribed;
  MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
  ro.onSuccess = succeeded;
  ro.onFailure = failed;
  ro.context = &subscribed;
  if (MQTTAsync_subscribe(client, filter.c_str(), 0, &ro) != MQTTASYNC_SUCCESS ||
      !await(subscribed, std::chrono::seconds(20))) {
    return fail(errorf("subscriber: cannot subscribe to {}", filter));
  }
  return s;
}

Subscriber::~Subscriber() {
  if (client_ == nullptr) return;
  auto client = static_cast<MQTTAsync>(client_);
  MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
  d.timeout = 500;
  MQTTAsync_disconnect(client, &d);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the disconnect go out
  MQTTAsync_destroy(&client);
}

void Subscriber::beginStep(uint16_t step, std::shared_ptr<const SendTimes> times) {
  std::lock_guard lock(mu_);
  step_ = step;
  seen_.assign(times->at.size(), 0);
  counts_ = StepCounts{};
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
