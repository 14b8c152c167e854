// The MQTT connector against a real mosquitto started by the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <signal.h>

#include "broker_fixtures.h"
#include "common/metrics.h"
#include "mq/mosquitto_wake_pair.h"
#include "mq/mq.h"
#include "mq/mqtt.h"
#include "mq/mqtt_link.h"
#include "mqtt_fixtures.h"
#include "support/log_capture.h"
#include "support/mosquitto.h"

namespace udpdrv::mq {
namespace {

using namespace std::chrono_literals;
using itest::Inbox;
using itest::kWait;
using itest::OrderedSubscriber;
using itest::PublishCounts;
using itest::Recorder;
using ::testing::HasSubstr;
using testing::Mosquitto;

class MqttTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bin = Mosquitto::binary();
    UDPDRV_REQUIRE_BINARY(bin, "mosquitto");
    auto b = Mosquitto::start(*bin);
    ASSERT_TRUE(b) << b.error().message();
    broker_ = std::move(*b);
  }

  MQTTConfig settings() const { return itest::mqttSettings(*broker_); }

  Connection connect(const MQTTConfig& s, std::optional<Spool::Options> spool = std::nullopt) {
    auto c = NewMQTTClient(s, std::move(spool));
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : Connection{};
  }

  std::unique_ptr<Mosquitto> broker_;
};

Context deadline() { return Context().withTimeout(30s); }

// The broker logs each client's protocol level (p1 = 3.1, p2 = 3.1.1) and
// keep-alive as it connects.
TEST_F(MqttTest, SessionUsesTheConfiguredKeepAliveAndProtocol) {
  struct Case {
    uint32_t version;
    std::string want;
  };
  for (const Case& c : {Case{4, "(p2, c1, k30, u'admin')"}, Case{3, "(p1, c1, k30, u'admin')"}}) {
    auto s = settings();
    s.KeepAlive = 30;
    s.ConnectTimeout = 5;
    s.ProtocolVersion = c.version;
    auto conn = connect(s);
    ASSERT_TRUE(conn.mq) << "protocol " << c.version;
    // Our own publish reaching a subscriber proves the broker has logged the connect.
    Inbox inbox;
    ASSERT_TRUE(conn.mq->Consume(deadline(), {"probe"}, -1, inbox.handler()));
    ASSERT_TRUE(conn.mq->Publish(deadline(), {"probe"}, "x"));
    ASSERT_TRUE(inbox.waitFor([](auto& items) { return !items.empty(); }));
    EXPECT_NE(broker_->log().find(c.want), std::string::npos) << "protocol " << c.version << "\n"
                                                              << broker_->log();
    conn.cleanup();
  }
}

// A listener that completes TCP handshakes and never answers: only the
// connect timeout ends the first connection.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::listen(fd_, 8) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(MqttConnect, FirstConnectionFailureIsReturned) {
  SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  struct Case {
    std::string name;
    int port;
  };
  for (const Case& c : {Case{"silent peer, connect timeout", silent.port()},
                        Case{"refused", testing::freeTcpPort()}}) {
    MQTTConfig s;
    s.Host = "127.0.0.1";
    s.Port = c.port;
    s.KeepAlive = 30;
    s.ConnectTimeout = 1;
    s.ProtocolVersion = 4;
    auto r = NewMQTTClient(s);
    ASSERT_FALSE(r) << c.name;
    EXPECT_FALSE(r.error().message().empty()) << c.name;
  }
}

// Publisher and ordered subscriber across a broker restart. The publisher's
// Connect callback holds the backlog until the subscriber is back.
class MqttRestartTest : public MqttTest {
 protected:
  void SetUp() override {
    MqttTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    subscriber_ = std::make_unique<OrderedSubscriber>(*broker_, "stream/#");
  }
  void TearDown() override {
    if (conn_.cleanup) conn_.cleanup();
    subscriber_.reset();
  }

  // Connects the publisher with `buffer` slots (and a spool) and registers
  // `recorder_`.
  void connectPublisher(uint32_t buffer, std::optional<Spool::Options> spool = std::nullopt) {
    auto s = settings();
    s.OfflineBuffer = buffer;
    // The connector before goes first: its spool holds the directory until
    // it is destroyed, and a directory has one spool at a time.
    conn_ = {};
    conn_ = connect(s, std::move(spool));
    ASSERT_TRUE(conn_.mq);
    recorder_ = std::make_shared<Recorder>();
    recorder_->beforeConnect = [this] { subscriber_->waitSubscribed(2); };
    conn_.mq->Callback(recorder_);
  }

  std::unique_ptr<OrderedSubscriber> subscriber_;
  std::shared_ptr<Recorder> recorder_;
  Connection conn_;
};

TEST_F(MqttRestartTest, NothingPublishedDuringTheOutageIsLost) {
  ASSERT_NO_FATAL_FAILURE(connectPublisher(20000));

  std::atomic<bool> stop{false};
  std::atomic<int> next{0};  // next sequence number to publish
  std::atomic<int> failures{0};
  std::thread publisher([&] {
    while (!stop) {
      int seq = next.load();
      if (!conn_.mq->Publish(deadline(), {"stream", "seq"}, std::to_string(seq))) ++failures;
      next = seq + 1;
      std::this_thread::sleep_for(2ms);  // a steady stream, not a flood
    }
  });
  auto receivedAtLeast = [&](int n) {
    return subscriber_->waitFor([n](auto& p) { return static_cast<int>(p.size()) >= n; });
  };

  ASSERT_TRUE(receivedAtLeast(50));
  broker_->stop();
  ASSERT_TRUE(recorder_->waitLost(1));
  // From here on the publisher knows the link is down: everything must be
  // kept. One publish may be in flight from before; it is not counted.
  int firstOffline = next.load() + 1;
  while (next.load() < firstOffline + 100) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(broker_->restart());
  ASSERT_TRUE(recorder_->waitConnected(1));
  int afterReconnect = next.load();
  while (next.load() < afterReconnect + 50) std::this_thread::sleep_for(5ms);
  stop = true;
  publisher.join();
  int last = next.load() - 1;
  ASSERT_TRUE(subscriber_->waitFor(
      [&](auto& p) { return !p.empty() && p.back() == std::to_string(last); }));

  EXPECT_EQ(failures.load(), 0);
  auto got = subscriber_->payloads();
  std::vector<int> seqs;
  for (auto& p : got) seqs.push_back(std::stoi(p));
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end())) << "received out of order";
  EXPECT_EQ(std::adjacent_find(seqs.begin(), seqs.end()), seqs.end()) << "received twice";
  // Only what was on its way when the broker went down may be missing.
  auto from = std::find(seqs.begin(), seqs.end(), firstOffline);
  ASSERT_NE(from, seqs.end()) << "first message of the outage lost";
  EXPECT_EQ(seqs.end() - from, last - firstOffline + 1) << "messages of the outage lost";
}

TEST_F(MqttRestartTest, FullBufferFailsThePublishAndKeepsTheRest) {
  PublishCounts counts("mqtt");
  ASSERT_NO_FATAL_FAILURE(connectPublisher(3));
  ASSERT_TRUE(conn_.mq->Publish(deadline(), {"stream", "a"}, "0"));
  ASSERT_TRUE(subscriber_->waitFor([](auto& p) { return p.size() == 1; }));
  EXPECT_EQ(counts.ok(), 1u);

  broker_->stop();
  ASSERT_TRUE(recorder_->waitLost(1));
  for (std::string m : {"1", "2", "3"}) {
    EXPECT_TRUE(conn_.mq->Publish(deadline(), {"stream", "a"}, m)) << m;
  }
  auto full = conn_.mq->Publish(deadline(), {"stream", "a"}, "4");
  ASSERT_FALSE(full);
  EXPECT_NE(full.error().message().find("离线缓存已满"), std::string::npos)
      << full.error().message();
  EXPECT_EQ(counts.ok(), 1u) << "buffered messages are not written yet";
  EXPECT_EQ(counts.error(), 1u);

  ASSERT_TRUE(broker_->restart());
  ASSERT_TRUE(subscriber_->waitFor([](auto& p) { return p.size() == 4; }));
  ASSERT_TRUE(conn_.mq->Publish(deadline(), {"stream", "a"}, "5"));
  ASSERT_TRUE(subscriber_->waitFor([](auto& p) { return p.size() == 5; }));
  EXPECT_EQ(subscriber_->payloads(), (std::vector<std::string>{"0", "1", "2", "3", "5"}));
  EXPECT_EQ(counts.ok(), 5u);
  EXPECT_EQ(counts.error(), 1u);
}

// What is still in the offline buffer at clean-up is counted as failed and
// named in the warning.
TEST_F(MqttRestartTest, MessagesUnsentAtCleanupCountAsFailedWithTheirTopics) {
  testing::LogCapture logs;
  PublishCounts counts("mqtt");
  ASSERT_NO_FATAL_FAILURE(connectPublisher(100));
  broker_->stop();
  ASSERT_TRUE(recorder_->waitLost(1));
  for (std::string device : {"d1", "d2"}) {
    ASSERT_TRUE(conn_.mq->Publish(deadline(), {"data", "p", "t1", device}, "x"));
  }
  conn_.cleanup();
  conn_.cleanup = nullptr;
  EXPECT_EQ(counts.ok(), 0u);
  EXPECT_EQ(counts.error(), 2u);
  auto lines = logs.recordsWithMessage("MQTT 关闭: 离线缓存中2条消息未发送");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0]["msg"].get<std::string>(), HasSubstr("topic: data/p/t1/d1, data/p/t1/d2"));
}

// Shutdown's drain waits for the offline buffer to go out once the link is
// back, and reports what is still held when it cannot.
TEST_F(MqttRestartTest, DrainSendsWhatIsHeldWhileTheLinkIsUp) {
  ASSERT_NO_FATAL_FAILURE(connectPublisher(100));
  broker_->stop();
  ASSERT_TRUE(recorder_->waitLost(1));
  for (std::string m : {"1", "2", "3"}) {
    ASSERT_TRUE(conn_.mq->Publish(deadline(), {"stream", "a"}, m));
  }
  auto down = conn_.mq->drain(std::chrono::steady_clock::now() + 100ms);
  EXPECT_EQ(down.sent, 0u);
  EXPECT_EQ(down.held, 3u);

  ASSERT_TRUE(broker_->restart());
  auto up = conn_.mq->drain(std::chrono::steady_clock::now() + 20s);
  EXPECT_EQ(up.sent, 3u);
  EXPECT_EQ(up.held, 0u);
  ASSERT_TRUE(subscriber_->waitFor([](auto& p) { return p.size() == 3; }));
  EXPECT_EQ(subscriber_->payloads(), (std::vector<std::string>{"1", "2", "3"}));
}

// With a spool, an outage far beyond what memory holds loses nothing; what
// is held at clean-up goes to disk and the next connector sends it first.
// A full spool refuses with its size.
TEST_F(MqttRestartTest, TheSpoolKeepsWhatMemoryCannotAndOutlivesTheConnector) {
  testing::TempDir dir("mqtt-spool");
  const Spool::Options spool{.dir = dir.path(), .maxBytes = 1 << 20, .sync = 100ms};
  ASSERT_NO_FATAL_FAILURE(connectPublisher(10, spool));
  broker_->stop();
  ASSERT_TRUE(recorder_->waitLost(1));
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(conn_.mq->Publish(deadline(), {"stream", "a"}, std::to_string(i))) << i;
  }
  // Clean-up while the broker is away: memory goes to disk too.
  conn_.cleanup();
  ASSERT_TRUE(broker_->restart());
  ASSERT_TRUE(subscriber_->waitSubscribed(2));
  ASSERT_NO_FATAL_FAILURE(connectPublisher(10, spool));
  ASSERT_TRUE(conn_.mq->Publish(deadline(), {"stream", "a"}, "300"));
  ASSERT_TRUE(subscriber_->waitFor([](auto& p) { return p.size() >= 301; }));
  std::vector<std::string> want;
  for (int i = 0; i <= 300; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(subscriber_->payloads(), want);

  conn_.cleanup();
  ASSERT_NO_FATAL_FAILURE(connectPublisher(0, Spool::Options{.dir = dir.path(), .maxBytes = 200}));
  broker_->stop();
  ASSERT_TRUE(recorder_->waitLost(1));
  Result<void> r;
  for (int i = 0; r && i < 100; ++i) r = conn_.mq->Publish(deadline(), {"stream", "b"}, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "spool full (200 bytes): topic=stream/b");
}

// Publishing does not wait for each write, yet a flood far beyond what the
// client queues by default, and beyond the connector's own in-flight bound,
// arrives whole and in order while the link is up.
TEST_F(MqttTest, FloodArrivesWholeAndInOrder) {
  // This broker keeps every message for a subscriber that falls behind.
  auto b = Mosquitto::start(*Mosquitto::binary(), "max_queued_messages 0\n");
  ASSERT_TRUE(b) << b.error().message();
  broker_ = std::move(*b);
  OrderedSubscriber subscriber(*broker_, "flood/#");
  auto conn = connect(settings());
  ASSERT_TRUE(conn.mq);

  constexpr int kCount = 20000;
  int failures = 0;
  for (int i = 0; i < kCount; ++i) {
    if (!conn.mq->Publish(deadline(), {"flood", "n"}, std::to_string(i))) ++failures;
  }
  EXPECT_EQ(failures, 0);
  ASSERT_TRUE(subscriber.waitFor([](auto& p) { return p.size() >= kCount; }))
      << subscriber.payloads().size() << " of " << kCount;
  auto got = subscriber.payloads();
  ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], std::to_string(i)) << "at " << i;
  conn.cleanup();
}

// Unix-domain sockets this process has open.
int unixSockets() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    int domain = 0;
    socklen_t len = sizeof(domain);
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX) ++n;
  }
  return n;
}

// The library's wake-up pair is never read by us; without it a publish is
// one write to the broker's socket and nothing else. Other threads' pairs
// are unaffected.
TEST_F(MqttTest, ClientsKeepNoUnreadWakeUpPair) {
  if (!WithoutWakePair::supported()) GTEST_SKIP() << "sanitizer build keeps the pair";
  int before = unixSockets();
  auto conn = connect(settings());
  ASSERT_TRUE(conn.mq);
  EXPECT_EQ(unixSockets(), before);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0) << "outside the scope";
  ::close(sv[0]);
  ::close(sv[1]);
  OrderedSubscriber subscriber(*broker_, "pair/#");
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(conn.mq->Publish(deadline(), {"pair", "n"}, std::to_string(i)));
  EXPECT_TRUE(subscriber.waitFor([](auto& p) { return p.size() >= 3; }));
  conn.cleanup();
}

// Messages the socket could not take (the broker stopped reading) are
// still with the client when the link breaks; they go back into the offline
// buffer and reach the broker after the reconnection, in order. Only what
// was already written to the dead socket may be missing.
TEST_F(MqttRestartTest, UnwrittenMessagesOutliveALinkLoss) {
  ASSERT_NO_FATAL_FAILURE(connectPublisher(20000));
  ASSERT_TRUE(conn_.mq->Publish(deadline(), {"stream", "a"}, "0"));
  ASSERT_TRUE(subscriber_->waitFor([](auto& p) { return p.size() == 1; }));

  ::kill(broker_->pid(), SIGSTOP);
  // Publish until the client holds as many unwritten messages as it takes:
  // the next publish finds no room before its short deadline.
  const std::string padding(1000, ' ');
  int accepted = 1;
  for (int i = 1; i < 200000; ++i) {
    if (!conn_.mq->Publish(Context().withTimeout(200ms), {"stream", "a"},
                           std::to_string(i) + padding)) {
      break;
    }
    accepted = i + 1;
  }
  ASSERT_LT(accepted, 200000) << "the client never ran out of room";
  ::kill(broker_->pid(), SIGKILL);
  broker_->stop();
  ASSERT_TRUE(recorder_->waitLost(1));
  ASSERT_TRUE(broker_->restart());

  int last = accepted - 1;
  ASSERT_TRUE(
      subscriber_->waitFor([&](auto& p) { return !p.empty() && std::stoi(p.back()) == last; }));
  std::vector<int> seqs;
  for (auto& p : subscriber_->payloads()) seqs.push_back(std::stoi(p));
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end())) << "received out of order";
  EXPECT_EQ(std::adjacent_find(seqs.begin(), seqs.end()), seqs.end()) << "received twice";
  // The newest messages are the ones the client still held.
  int unwritten = static_cast<int>(MqttLink::kMaxUnwritten);
  auto from = std::find(seqs.begin(), seqs.end(), accepted - unwritten);
  ASSERT_NE(from, seqs.end()) << "the oldest unwritten message was lost";
  EXPECT_EQ(seqs.end() - from, unwritten) << "unwritten messages were lost";
}

class FailingCallback : public Callback {
 public:
  explicit FailingCallback(bool failConnect) : failConnect_(failConnect) {}
  Result<void> Connect(MQ&) override {
    if (failConnect_) return fail(Error("boom"));
    return {};
  }
  Result<void> Lost(MQ&) override {
    if (!failConnect_) return fail(Error("boom"));
    return {};
  }

 private:
  bool failConnect_;
};

// A callback error ends the process with status 1. Each case runs in a
// forked child with a broker of its own, kept under the parent's temp dir
// because the child ends without running destructors.
TEST(MqttCallbackDeathTest, CallbackErrorsAreFatal) {
  auto bin = Mosquitto::binary();
  UDPDRV_REQUIRE_BINARY(bin, "mosquitto");
  GTEST_FLAG_SET(death_test_style, "fast");
  testing::TempDir root("mqtt-death");
  auto loseLink = [&](bool failConnect) {
    auto broker = Mosquitto::start(*bin, "", root.path());
    if (!broker) {
      std::fprintf(stderr, "broker: %s\n", broker.error().message().c_str());
      return;
    }
    MQTTConfig s;
    s.Host = (*broker)->host();
    s.Port = (*broker)->port();
    s.KeepAlive = 60;
    s.ConnectTimeout = 20;
    s.ProtocolVersion = 4;
    auto conn = NewMQTTClient(s);
    if (!conn) return;
    conn->mq->Callback(std::make_shared<FailingCallback>(failConnect));
    (*broker)->stop();
    if (failConnect) (void)(*broker)->restart();
    std::this_thread::sleep_for(kWait);  // the callback ends the process before this does
  };
  EXPECT_EXIT(loseLink(false), ::testing::ExitedWithCode(1), "lost callback err, boom");
  EXPECT_EXIT(loseLink(true), ::testing::ExitedWithCode(1), "connect callback err, boom");
}

}  // namespace
}  // namespace udpdrv::mq
