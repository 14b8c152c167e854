// What the MQTT link reports as delivered, and what a broker that dies
// takes with it, against a real mosquitto started by the test.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "broker_fixtures.h"
#include "mq/mqtt_link.h"
#include "mqtt_fixtures.h"
#include "support/mosquitto.h"

namespace udpdrv::mq {
namespace {

using namespace std::chrono_literals;
using itest::kWait;
using itest::OrderedSubscriber;
using testing::Mosquitto;
using Clock = std::chrono::steady_clock;

// What the link tells its listener. Called with the link's lock held, so it
// takes only its own.
class LinkEvents : public MqttLink::Listener {
 public:
  void linkUp() override {
    std::lock_guard lock(mu_);
    ++ups_;
    cv_.notify_all();
  }
  void linkDown(std::string, std::vector<MqttLink::Unwritten> unwritten) override {
    std::lock_guard lock(mu_);
    ++downs_;
    for (auto& m : unwritten) handedBack_.push_back(std::move(m));
    cv_.notify_all();
  }
  void message(std::string_view, std::span<const uint8_t>) override {}
  void delivered(uint64_t seq) override {
    std::lock_guard lock(mu_);
    delivered_.push_back(seq);
    cv_.notify_all();
  }

  bool waitUps(int n) {
    return waitUntil([&] { return ups_ >= n; });
  }
  bool waitDowns(int n) {
    return waitUntil([&] { return downs_ >= n; });
  }
  bool waitDelivered(size_t n) {
    return waitUntil([&] { return delivered_.size() >= n; });
  }
  std::vector<uint64_t> delivered() {
    std::lock_guard lock(mu_);
    return delivered_;
  }
  std::vector<MqttLink::Unwritten> handedBack() {
    std::lock_guard lock(mu_);
    return handedBack_;
  }

 private:
  template <class Pred>
  bool waitUntil(Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, pred);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int ups_ = 0;
  int downs_ = 0;
  std::vector<uint64_t> delivered_;
  std::vector<MqttLink::Unwritten> handedBack_;
};

// Keeps a SIGSTOPped broker from staying stopped when an assertion leaves
// the test early.
class Paused {
 public:
  explicit Paused(const Mosquitto& broker) : pid_(broker.pid()) { ::kill(pid_, SIGSTOP); }
  ~Paused() { resume(); }
  void resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

std::vector<uint64_t> sorted(std::vector<uint64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The link on its own, publishing sequence-numbered messages whose seqs are
// spaced apart, so that a delivery reported under a neighbour's seq shows.
class MqttLinkDeliveryTest : public ::testing::TestWithParam<int> {
 protected:
  static constexpr uint64_t kSeqStep = 7;

  void SetUp() override {
    auto bin = Mosquitto::binary();
    UDPDRV_REQUIRE_BINARY(bin, "mosquitto");
    auto b = Mosquitto::start(*bin);
    ASSERT_TRUE(b) << b.error().message();
    broker_ = std::move(*b);
    subscriber_ = std::make_unique<OrderedSubscriber>(*broker_, "qos/#");
    auto link = MqttLink::open(itest::mqttSettings(*broker_), events_);
    ASSERT_TRUE(link) << link.error().message();
    link_ = std::move(*link);
  }
  void TearDown() override {
    if (link_) link_->close(0ms);
    subscriber_.reset();
  }

  std::string payloadOf(uint64_t seq) const { return std::to_string(seq) + padding_; }

  // Publishes the next message; its seq is recorded when the link took it.
  Result<MqttLink::Accepted> publishNext(Clock::duration wait) {
    const uint64_t seq = nextSeq_;
    const std::string payload = payloadOf(seq);
    auto r = link_->publish(
        seq, "qos/n", std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()),
        Clock::now() + wait);
    if (r && *r == MqttLink::Accepted::Yes) {
      accepted_.push_back(seq);
      nextSeq_ += kSeqStep;
    }
    return r;
  }
  // Publishes until the link has no room before a short deadline: the
  // broker stopped reading and the socket and the link's bound are full.
  void publishUntilFull() {
    for (int i = 0; i < 200000; ++i) {
      auto r = publishNext(200ms);
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_NE(*r, MqttLink::Accepted::NotConnected);
      if (*r == MqttLink::Accepted::TimedOut) return;
    }
    FAIL() << "the link never ran out of room";
  }

  std::unique_ptr<Mosquitto> broker_;
  std::unique_ptr<OrderedSubscriber> subscriber_;
  LinkEvents events_;
  std::unique_ptr<MqttLink> link_;
  // Large enough that the socket fills after a few thousand messages.
  const std::string padding_ = std::string(1000, ' ');
  uint64_t nextSeq_ = 1000;
  std::vector<uint64_t> accepted_;  // seqs the link took, in publish order
};

// Written at once (inside publish), and written later by the network thread
// once a stopped broker reads again: every seq is reported once.
TEST_P(MqttLinkDeliveryTest, EveryAcceptedSeqIsDeliveredOnce) {
  for (int i = 0; i < 20; ++i) ASSERT_EQ(*publishNext(5s), MqttLink::Accepted::Yes);
  ASSERT_TRUE(events_.waitDelivered(20));
  EXPECT_EQ(events_.delivered(), accepted_) << "written at once";

  Paused paused(*broker_);
  ASSERT_NO_FATAL_FAILURE(publishUntilFull());
  EXPECT_EQ(link_->unwritten(), MqttLink::kMaxUnwritten);
  const size_t deliveredWhileStopped = events_.delivered().size();
  EXPECT_LT(deliveredWhileStopped, accepted_.size());
  paused.resume();

  ASSERT_TRUE(events_.waitDelivered(accepted_.size()))
      << events_.delivered().size() << " of " << accepted_.size();
  EXPECT_EQ(sorted(events_.delivered()), accepted_);
  EXPECT_EQ(link_->unwritten(), 0u);
  EXPECT_TRUE(events_.handedBack().empty());
}

// A broker killed while it had stopped reading: what was not delivered is
// handed back, oldest first, and when published again (as the connector
// does) reaches the subscriber once and is reported once, under its seq.
TEST_P(MqttLinkDeliveryTest, HandedBackMessagesAreSentOnceMoreAndDeliveredOnce) {
  for (int i = 0; i < 20; ++i) ASSERT_EQ(*publishNext(5s), MqttLink::Accepted::Yes);
  ASSERT_TRUE(events_.waitDelivered(20));
  ASSERT_TRUE(subscriber_->waitFor([](auto& p) { return p.size() >= 20; }));

  {
    Paused paused(*broker_);
    ASSERT_NO_FATAL_FAILURE(publishUntilFull());
    ::kill(broker_->pid(), SIGKILL);
  }
  broker_->stop();
  ASSERT_TRUE(events_.waitDowns(1));
  const std::vector<uint64_t> deliveredBefore = events_.delivered();
  std::vector<uint64_t> handedSeqs;
  for (const auto& m : events_.handedBack()) handedSeqs.push_back(m.seq);
  // Publish order; every accepted message either delivered or handed back.
  ASSERT_EQ(handedSeqs.size(), MqttLink::kMaxUnwritten);
  EXPECT_TRUE(std::equal(handedSeqs.begin(), handedSeqs.end(),
                         accepted_.end() - static_cast<ptrdiff_t>(handedSeqs.size())));
  EXPECT_EQ(deliveredBefore.size() + handedSeqs.size(), accepted_.size());

  ASSERT_TRUE(broker_->restart());
  ASSERT_TRUE(subscriber_->waitSubscribed(2));
  ASSERT_TRUE(events_.waitUps(2));
  for (const auto& m : events_.handedBack()) {
    auto r = link_->publish(
        m.seq, m.topic,
        std::span(reinterpret_cast<const uint8_t*>(m.payload.data()), m.payload.size()),
        Clock::now() + 30s);
    ASSERT_TRUE(r && *r == MqttLink::Accepted::Yes) << "seq " << m.seq;
  }
  ASSERT_TRUE(events_.waitDelivered(accepted_.size()))
      << events_.delivered().size() << " of " << accepted_.size();
  EXPECT_EQ(sorted(events_.delivered()), accepted_);

  // The subscriber had the first 20; after the restart it gets the handed
  // back messages, each once: no copy from the library's own queue.
  const std::string last = payloadOf(handedSeqs.back());
  ASSERT_TRUE(subscriber_->waitFor([&](auto& p) { return !p.empty() && p.back() == last; }));
  auto got = subscriber_->payloads();
  std::vector<std::string> want;
  for (size_t i = 0; i < 20; ++i) want.push_back(payloadOf(accepted_[i]));
  for (uint64_t seq : handedSeqs) want.push_back(payloadOf(seq));
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

INSTANTIATE_TEST_SUITE_P(Qos, MqttLinkDeliveryTest, ::testing::Values(0),
                         [](const auto& info) { return fmt::format("qos{}", info.param); });

}  // namespace
}  // namespace udpdrv::mq
