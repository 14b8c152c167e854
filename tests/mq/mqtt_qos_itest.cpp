// What the MQTT link reports as delivered, and what a broker that dies
// takes with it, against a real mosquitto started by the test.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "broker_fixtures.h"
#include "common/metrics.h"
#include "mq/mqtt.h"
#include "mq/mqtt_link.h"
#include "mqtt_fixtures.h"
#include "support/log_capture.h"
#include "support/mosquitto.h"

namespace udpdrv::mq {
namespace {

// These tests drive the link without a publisher: no link change fences a
// message off.
const std::atomic<uint64_t> kGeneration{0};
const LinkFence kNoFence(kGeneration, 0);

using namespace std::chrono_literals;
using itest::kWait;
using itest::OrderedSubscriber;
using itest::PublishCounts;
using itest::Recorder;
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
    auto settings = itest::mqttSettings(*broker_);
    settings.QoS = GetParam();
    auto link = MqttLink::open(settings, events_);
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
    auto r =
        link_->publish(seq, kNoFence, "qos/n",
                       std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()),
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
// once a stopped broker reads again: every seq is reported once. At QoS 1
// nothing counts before the broker acknowledges it, and beyond the
// library's window messages wait in its queue too.
TEST_P(MqttLinkDeliveryTest, EveryAcceptedSeqIsDeliveredOnce) {
  for (int i = 0; i < 20; ++i) ASSERT_EQ(*publishNext(5s), MqttLink::Accepted::Yes);
  ASSERT_TRUE(events_.waitDelivered(20));
  EXPECT_EQ(events_.delivered(), accepted_) << "written at once";

  Paused paused(*broker_);
  ASSERT_NO_FATAL_FAILURE(publishUntilFull());
  EXPECT_EQ(link_->unwritten(), MqttLink::kMaxUnwritten);
  const size_t deliveredWhileStopped = events_.delivered().size();
  if (GetParam() == 1) {
    EXPECT_EQ(deliveredWhileStopped, 20u) << "delivered without the broker's acknowledgement";
    EXPECT_EQ(accepted_.size(), 20 + MqttLink::kMaxUnwritten);
  } else {
    EXPECT_GT(deliveredWhileStopped, 20u) << "the socket took nothing";
    EXPECT_LT(deliveredWhileStopped, accepted_.size());
  }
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
        m.seq, kNoFence, m.topic,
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

// close() returns as soon as everything is delivered, within its grace.
TEST_P(MqttLinkDeliveryTest, CloseWaitsForDelivery) {
  for (int i = 0; i < 50; ++i) ASSERT_EQ(*publishNext(5s), MqttLink::Accepted::Yes);
  EXPECT_TRUE(link_->close(30s).empty());
  EXPECT_EQ(sorted(events_.delivered()), accepted_);
}

// A broker that stopped reading: at QoS 0 what its socket took counts as
// delivered; at QoS 1 nothing it did not acknowledge does, and close()
// hands that back after its grace, in publish order.
TEST_P(MqttLinkDeliveryTest, CloseHandsBackWhatWasNotDelivered) {
  for (int i = 0; i < 20; ++i) ASSERT_EQ(*publishNext(5s), MqttLink::Accepted::Yes);
  ASSERT_TRUE(events_.waitDelivered(20));
  Paused paused(*broker_);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(*publishNext(5s), MqttLink::Accepted::Yes);
  std::vector<uint64_t> back;
  for (const auto& m : link_->close(300ms)) back.push_back(m.seq);
  const std::vector<uint64_t> first20(accepted_.begin(), accepted_.begin() + 20);
  const std::vector<uint64_t> last10(accepted_.begin() + 20, accepted_.end());
  if (GetParam() == 1) {
    EXPECT_EQ(back, last10);
    EXPECT_EQ(events_.delivered(), first20);
  } else {
    EXPECT_TRUE(back.empty());
    EXPECT_EQ(events_.delivered(), accepted_);
  }
}

INSTANTIATE_TEST_SUITE_P(Qos, MqttLinkDeliveryTest, ::testing::Values(0, 1),
                         [](const auto& info) { return fmt::format("qos{}", info.param); });

// What the subscriber received, as sequence numbers, against what was
// published: what is missing, what came more than once, and how often the
// stream stepped back (a resend begins).
struct StreamCheck {
  std::vector<int> missing;
  size_t duplicates = 0;
  size_t stepBacks = 0;
  bool firstArrivalsInOrder = true;
  bool strangers = false;  // a number that was never published

  StreamCheck(const std::vector<std::string>& payloads, int published) {
    std::vector<int> seen(static_cast<size_t>(published), 0);
    int previous = -1;
    int newest = -1;
    for (const auto& p : payloads) {
      const int n = std::stoi(p);
      if (n < 0 || n >= published) {
        strangers = true;
        continue;
      }
      if (n <= previous) ++stepBacks;
      previous = n;
      if (seen[static_cast<size_t>(n)]++ > 0) {
        ++duplicates;
        continue;
      }
      if (n < newest) firstArrivalsInOrder = false;
      newest = n;
    }
    for (int n = 0; n < published; ++n) {
      if (seen[static_cast<size_t>(n)] == 0) missing.push_back(n);
    }
  }
};

std::string firstFew(const std::vector<int>& v) {
  std::string out;
  for (size_t i = 0; i < v.size() && i < 10; ++i) out += (i ? ", " : "") + std::to_string(v[i]);
  return v.size() > 10 ? out + ", ..." : out;
}

// At QoS 1, what the broker has not acknowledged at clean-up is kept like
// the offline buffer: in the spool, whose next connector sends it first, or
// counted as failed and named without one.
TEST(MqttQos1Cleanup, UnacknowledgedMessagesGoToTheSpoolOrCountAsFailed) {
  auto bin = Mosquitto::binary();
  UDPDRV_REQUIRE_BINARY(bin, "mosquitto");
  for (const bool withSpool : {true, false}) {
    SCOPED_TRACE(withSpool ? "spool" : "no spool");
    auto b = Mosquitto::start(*bin);
    ASSERT_TRUE(b) << b.error().message();
    auto broker = std::move(*b);
    OrderedSubscriber subscriber(*broker, "stream/#");
    testing::TempDir dir("mqtt-qos-spool");
    std::optional<Spool::Options> spool;
    if (withSpool) spool = Spool::Options{.dir = dir.path(), .maxBytes = 1 << 20, .sync = 100ms};
    auto settings = itest::mqttSettings(*broker);
    settings.QoS = 1;
    testing::LogCapture logs;
    PublishCounts counts("mqtt");

    auto c = NewMQTTClient(settings, spool);
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE(c->mq->Publish(Context().withTimeout(30s), {"stream", "a"}, "0"));
    ASSERT_TRUE(subscriber.waitFor([](auto& p) { return p.size() == 1; }));
    {
      Paused paused(*broker);
      for (std::string m : {"1", "2", "3"}) {
        ASSERT_TRUE(c->mq->Publish(Context().withTimeout(30s), {"stream", "a"}, m));
      }
      c->cleanup();
      EXPECT_EQ(counts.ok(), 1u);
      EXPECT_EQ(counts.error(), withSpool ? 0u : 3u);
    }
    if (!withSpool) {
      EXPECT_EQ(logs.recordsWithMessage("MQTT 关闭: 离线缓存中3条消息未发送").size(), 1u);
      continue;
    }
    // The next connector sends them, before anything newer. The broker,
    // running again, may also read them from the closed connection: each
    // arrives at least once. A directory has one spool at a time: the first
    // connector goes before the next opens it.
    *c = Connection{};
    auto next = NewMQTTClient(settings, spool);
    ASSERT_TRUE(next) << next.error().message();
    ASSERT_TRUE(next->mq->Publish(Context().withTimeout(30s), {"stream", "a"}, "4"));
    EXPECT_EQ(next->mq->drain(Clock::now() + 30s).held, 0u);
    EXPECT_EQ(counts.ok(), 5u);
    // The copies from the old connection may come before or after.
    EXPECT_TRUE(subscriber.waitFor([](auto& p) { return StreamCheck(p, 5).missing.empty(); }))
        << firstFew(StreamCheck(subscriber.payloads(), 5).missing);
    EXPECT_TRUE(StreamCheck(subscriber.payloads(), 5).firstArrivalsInOrder);
    next->cleanup();
  }
}

// A connector publishing a steady stream of numbered messages while its
// broker is SIGKILLed and restarted, at points drawn from a seed. The seed
// is printed with every failure; UDPDRV_MQTT_KILL_SEED replays one (or
// tries another) in every case.
struct KillCase {
  int qos;
  uint32_t seed;
};

class MqttBrokerKillTest : public ::testing::TestWithParam<KillCase> {
 protected:
  void SetUp() override {
    auto bin = Mosquitto::binary();
    UDPDRV_REQUIRE_BINARY(bin, "mosquitto");
    auto b = Mosquitto::start(*bin);
    ASSERT_TRUE(b) << b.error().message();
    broker_ = std::move(*b);
    subscriber_ = std::make_unique<OrderedSubscriber>(*broker_, "stream/#");
  }
  void TearDown() override {
    if (conn_.cleanup) conn_.cleanup();
    subscriber_.reset();
  }

  static uint32_t seed() {
    if (const char* s = std::getenv("UDPDRV_MQTT_KILL_SEED")) {
      return static_cast<uint32_t>(std::strtoul(s, nullptr, 10));
    }
    return GetParam().seed;
  }

  std::unique_ptr<Mosquitto> broker_;
  std::unique_ptr<OrderedSubscriber> subscriber_;
  Connection conn_;
};

// At QoS 1 every accepted message reaches the subscriber after the restart,
// first arrivals in publish order, and a message comes twice only when it
// was handed back unacknowledged (counted in
// udp_driver_mq_offline_requeued_total). At QoS 0 messages written to the
// dying broker's socket can be missing; the test counts them.
TEST_P(MqttBrokerKillTest, AcceptedMessagesSurviveAKilledBroker) {
  const int qos = GetParam().qos;
  SCOPED_TRACE(fmt::format("qos {}, UDPDRV_MQTT_KILL_SEED={}", qos, seed()));
  std::mt19937 rng(seed());
  // The kill falls after a random number of messages; the outage lasts
  // while a random number more are published, then until the reconnection.
  const int killAt = std::uniform_int_distribution<int>(100, 3000)(rng);
  const int restartAfter = std::uniform_int_distribution<int>(0, 2000)(rng);
  const auto pace = std::chrono::microseconds(std::uniform_int_distribution<int>(50, 300)(rng));

  auto settings = itest::mqttSettings(*broker_);
  settings.QoS = qos;
  settings.OfflineBuffer = 100000;
  auto c = NewMQTTClient(settings);
  ASSERT_TRUE(c) << c.error().message();
  conn_ = std::move(*c);
  auto recorder = std::make_shared<Recorder>();
  // Nothing kept is sent before the subscriber is back on the new broker.
  recorder->beforeConnect = [this] { subscriber_->waitSubscribed(2); };
  conn_.mq->Callback(recorder);
  PublishCounts counts("mqtt");
  auto& requeued = metrics::global().counter("udp_driver_mq_offline_requeued_total", "",
                                             {{"connector", "mqtt"}});
  const uint64_t requeued0 = requeued.value();
  auto& losses =
      metrics::global().counter("udp_driver_mq_link_losses_total", "", {{"connector", "mqtt"}});
  const uint64_t losses0 = losses.value();

  std::atomic<bool> stop{false};
  std::atomic<int> published{0};
  std::atomic<int> failures{0};
  std::thread publisher([&] {
    for (int n = 0; !stop; ++n) {
      if (!conn_.mq->Publish(Context().withTimeout(30s), {"stream", "n"}, std::to_string(n))) {
        ++failures;
      }
      published = n + 1;
      std::this_thread::sleep_for(pace);
    }
  });
  auto waitPublished = [&](int n) {
    while (published.load() < n) std::this_thread::sleep_for(1ms);
  };

  waitPublished(killAt);
  ::kill(broker_->pid(), SIGKILL);
  broker_->stop();
  waitPublished(killAt + restartAfter);
  const bool restarted = static_cast<bool>(broker_->restart());
  const bool reconnected = restarted && recorder->waitConnected(1);
  if (reconnected) waitPublished(published.load() + 200);
  stop = true;
  publisher.join();
  ASSERT_TRUE(restarted);
  ASSERT_TRUE(reconnected);

  const int total = published.load();
  EXPECT_EQ(conn_.mq->drain(Clock::now() + 30s).held, 0u);
  const std::string last = std::to_string(total - 1);
  ASSERT_TRUE(subscriber_->waitFor([&](auto& p) { return !p.empty() && p.back() == last; }));

  const StreamCheck got(subscriber_->payloads(), total);
  const uint64_t handedBack = requeued.value() - requeued0;
  std::printf(
      "qos %d, seed %u: %d published, kill after %d, %zu missing, %zu twice, %llu handed "
      "back\n",
      qos, seed(), total, killAt, got.missing.size(), got.duplicates,
      static_cast<unsigned long long>(handedBack));
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(got.strangers);
  EXPECT_TRUE(got.firstArrivalsInOrder);
  EXPECT_LE(got.duplicates, handedBack) << "sent twice without being handed back";
  // One resend, at most, per link loss.
  EXPECT_LE(got.stepBacks, losses.value() - losses0);
  // Every accepted message counted once as published, none as failed.
  EXPECT_EQ(counts.ok(), static_cast<uint64_t>(total));
  EXPECT_EQ(counts.error(), 0u);
  if (qos == 1) {
    EXPECT_TRUE(got.missing.empty()) << got.missing.size() << " lost: " << firstFew(got.missing);
  } else {
    // What a loss would look like to this check: nothing is counted twice
    // or missed besides it.
    EXPECT_EQ(static_cast<size_t>(total) - got.missing.size() + got.duplicates,
              subscriber_->payloads().size());
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, MqttBrokerKillTest,
                         ::testing::Values(KillCase{1, 1}, KillCase{1, 2}, KillCase{1, 3},
                                           KillCase{1, 4}, KillCase{0, 1}, KillCase{0, 2}),
                         [](const auto& info) {
                           return fmt::format("qos{}_seed{}", info.param.qos, info.param.seed);
                         });

}  // namespace
}  // namespace udpdrv::mq
