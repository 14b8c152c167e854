// What the MQTT tests have in common: a subscriber of their own that keeps
// the broker's delivery order, and a callback that records the connector's
// connection changes.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mosquitto.h>

#include "broker_fixtures.h"
#include "mq/mq.h"
#include "support/mosquitto.h"

namespace udpdrv::mq::itest {

// A plain libmosquitto client that keeps the broker's delivery order (its
// callbacks run on its one network thread) and re-subscribes after every
// reconnection.
class OrderedSubscriber {
 public:
  OrderedSubscriber(const testing::Mosquitto& broker, std::string filter)
      : filter_(std::move(filter)) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(nullptr, true, this);
    mosquitto_reconnect_delay_set(mosq_, 1, 2, false);
    mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void* self, int rc) {
      if (rc == 0)
        mosquitto_subscribe(m, nullptr, static_cast<OrderedSubscriber*>(self)->filter_.c_str(), 0);
    });
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
      auto* s = static_cast<OrderedSubscriber*>(self);
      std::lock_guard lock(s->mu_);
      ++s->subscribed_;
      s->cv_.notify_all();
    });
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
      auto* s = static_cast<OrderedSubscriber*>(self);
      std::lock_guard lock(s->mu_);
      s->payloads_.emplace_back(static_cast<const char*>(m->payload), m->payloadlen);
      s->cv_.notify_all();
    });
    EXPECT_EQ(mosquitto_connect(mosq_, broker.host().c_str(), broker.port(), 60), MOSQ_ERR_SUCCESS);
    EXPECT_EQ(mosquitto_loop_start(mosq_), MOSQ_ERR_SUCCESS);
    EXPECT_TRUE(waitSubscribed(1));
  }
  ~OrderedSubscriber() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
  }
  // True once the subscription has been (re)made `n` times in all.
  bool waitSubscribed(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return subscribed_ >= n; });
  }
  bool waitFor(const std::function<bool(const std::vector<std::string>&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return pred(payloads_); });
  }
  std::vector<std::string> payloads() {
    std::lock_guard lock(mu_);
    return payloads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> payloads_;
  int subscribed_ = 0;
  std::string filter_;
  mosquitto* mosq_ = nullptr;
};

// Records connection changes of the connector it is registered on. Its
// Connect may be held until the test's subscriber is back, so that buffered
// messages are not sent to a broker nobody listens on yet.
class Recorder : public Callback {
 public:
  std::function<void()> beforeConnect;

  Result<void> Connect(MQ&) override {
    if (beforeConnect) beforeConnect();
    std::lock_guard lock(mu_);
    ++connects_;
    cv_.notify_all();
    return {};
  }
  Result<void> Lost(MQ&) override {
    std::lock_guard lock(mu_);
    ++losts_;
    cv_.notify_all();
    return {};
  }
  bool waitLost(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return losts_ >= n; });
  }
  bool waitConnected(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return connects_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int connects_ = 0;
  int losts_ = 0;
};

}  // namespace udpdrv::mq::itest
