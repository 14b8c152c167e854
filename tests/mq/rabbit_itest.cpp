// The RabbitMQ connector against a real rabbitmq-server node started by the
// test (one node for the suite: it takes a while to boot).
#include <atomic>
#include <functional>
#include <iostream>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "amqp_probe.h"
#include "broker_fixtures.h"
#include "common/metrics.h"
#include "mq/mq.h"
#include "mq/rabbit.h"
#include "support/log_capture.h"
#include "support/rabbitmq.h"

namespace udpdrv::mq {
namespace {

using namespace std::chrono_literals;
using itest::Inbox;
using itest::kWait;
using itest::RabbitNode;

class RabbitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RabbitNode::start(); }
  static void TearDownTestSuite() { RabbitNode::stop(); }
  void SetUp() override { RabbitNode::require(); }
  void TearDown() override {
    for (auto& c : connections_) c.cleanup();
  }

  static testing::RabbitMQ& broker() { return RabbitNode::broker(); }
  RabbitMQConfig settings() const { return RabbitNode::settings(); }
  // A connected connector, closed at the end of the test.
  MQ& connect(const RabbitMQConfig& s, size_t offlineBuffer = 10000) {
    auto c = NewRabbitClient(s, offlineBuffer);
    EXPECT_TRUE(c) << c.error().message();
    if (!c) throw std::runtime_error("no connection");
    connections_.push_back(*c);
    return *c->mq;
  }
  MQ& connect() { return connect(settings()); }

  // Channels the broker has open on all connections.
  int brokerChannels() { return RabbitNode::channels(); }

  std::vector<Connection> connections_;
};

Context on(const std::string& exchange, const std::string& queue = "") {
  Context ctx = withExchange(Context(), exchange);
  return queue.empty() ? ctx : withQueue(ctx, queue);
}

// A consumer gets what its binding on the named exchange routes to it, and
// nothing bound elsewhere.
TEST_F(RabbitTest, RoutesByKeyOnTheNamedExchange) {
  MQ& mq = connect();
  Inbox data;
  ASSERT_TRUE(mq.Consume(on("ex.named", "q.data"), {"data", "*", "*", "*"}, -1, data.handler()));
  // Bound elsewhere: must not see it.
  Inbox other;
  ASSERT_TRUE(mq.Consume(on("ex.named", "q.other"), {"alarm", "#"}, -1, other.handler()));

  ASSERT_TRUE(mq.Publish(on("ex.named"), {"data", "p1", "t1", "d1"}, "payload-1"));
  ASSERT_TRUE(mq.Publish(on("ex.named"), {"alarm", "p1"}, "marker"));

  auto got = data.waitCount(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, "data.p1.t1.d1");
  EXPECT_EQ(got[0].payload, "payload-1");
  got = other.waitCount(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, "marker");
}

// A context without names falls back to the settings; a name in the context
// wins, an empty one too: the broker's default exchange, which routes by
// queue name, and a queue the broker names.
TEST_F(RabbitTest, ExchangeAndQueueFallBackToTheSettings) {
  RabbitMQConfig s = settings();
  s.Exchange = "ex.configured";
  s.Queue = "q.configured";
  MQ& mq = connect(s);
  Inbox configured;
  Inbox named;
  ASSERT_TRUE(mq.Consume(Context(), {"data", "#"}, -1, configured.handler()));
  ASSERT_TRUE(mq.Consume(on("ex.fallback", "q.fallback"), {"data", "#"}, -1, named.handler()));

  ASSERT_TRUE(mq.Publish(Context(), {"data", "a"}, "to-configured"));
  ASSERT_TRUE(mq.Publish(on("ex.fallback"), {"data", "b"}, "to-named"));
  ASSERT_TRUE(mq.Publish(withExchange(Context(), ""), {"q.fallback"}, "via-default"));

  auto a = configured.waitCount(1);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].payload, "to-configured");
  auto b = named.waitCount(2);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].payload, "to-named");
  EXPECT_EQ(b[1].topic, "q.fallback");
  EXPECT_EQ(b[1].payload, "via-default");

  Inbox unnamed;
  ASSERT_TRUE(mq.Consume(withQueue(withExchange(Context(), "ex.anon"), ""), {"data", "#"}, -1,
                         unnamed.handler()));
  ASSERT_TRUE(mq.Publish(withExchange(Context(), "ex.anon"), {"data", "x"}, "to-anon"));
  ASSERT_EQ(unnamed.waitCount(1).size(), 1u);
  auto queues = broker().ctl({"-q", "list_queues", "name"});
  ASSERT_TRUE(queues) << queues.error().message();
  EXPECT_THAT(*queues, ::testing::HasSubstr("amq.gen-"));
  EXPECT_EQ(configured.items().size(), 1u);
}

TEST_F(RabbitTest, WithoutExchangeOrQueueAnywhereNothingIsSent) {
  MQ& mq = connect();
  Inbox inbox;
  ASSERT_TRUE(mq.Consume(on("ex.none", "q.none"), {"#"}, -1, inbox.handler()));

  struct Case {
    std::function<Result<void>()> call;
    std::string want;
  };
  Inbox unused;
  const Case cases[] = {
      {[&] {
         return mq.Publish(Context(), {"data", "x"}, "lost");
       },
       "context exchange not found"},
      {[&] { return mq.Consume(withExchange(Context(), "ex.none"), {"#"}, -1, unused.handler()); },
       "context queue not found"},
      {[&] { return mq.Consume(withQueue(Context(), "q.none2"), {"#"}, -1, unused.handler()); },
       "context exchange not found"},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // The broker keeps a channel's order: the marker is the first to arrive.
  ASSERT_TRUE(mq.Publish(on("ex.none"), {"data", "x"}, "marker"));
  auto got = inbox.waitCount(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, "marker");
}

// A refusal is that publish's error, with the broker's reason; the
// publishes around it are not affected.
TEST_F(RabbitTest, ARefusedPublishFailsAloneWithTheBrokersReason) {
  MQ& mq = connect();
  Inbox inbox;
  ASSERT_TRUE(mq.Consume(on("ex.mixed", "q.mixed"), {"#"}, -1, inbox.handler()));
  ASSERT_TRUE(mq.Publish(on("ex.mixed"), {"data"}, "before"));
  auto r = mq.Publish(on("ex.never.declared"), {"data"}, "x");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("404"));
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("ex.never.declared"));
  ASSERT_TRUE(mq.Publish(on("ex.mixed"), {"data"}, "after"));
  auto got = inbox.waitCount(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload, "before");
  EXPECT_EQ(got[1].payload, "after");
}

// Publishes already on their way when their exchange disappears are
// refused one by one, counted and logged; what went elsewhere, in the same
// stream, arrives, in order; once a refusal is known, a publish to the
// deleted exchange fails itself.
TEST_F(RabbitTest, AnExchangeDeletedUnderAStreamFailsOnlyWhatWentThere) {
  MQ& mq = connect();
  itest::AmqpProbe probe(settings());
  ASSERT_TRUE(probe.ok());
  probe.declareTopicExchange("ex.doomed");
  Inbox kept;
  ASSERT_TRUE(mq.Consume(on("ex.kept", "q.kept"), {"#"}, -1, kept.handler()));
  // Each exchange has taken a message as large as those below: pipelined.
  ASSERT_TRUE(mq.Publish(on("ex.doomed"), {"k"}, "proven"));
  ASSERT_TRUE(mq.Publish(on("ex.kept"), {"k"}, "kept-0"));
  probe.deleteExchange("ex.doomed");

  itest::PublishCounts counts("rabbit");
  testing::LogCapture log;
  constexpr int kDoomed = 20;
  // Taken, to be refused later, until the first refusal is known; then
  // refused at once.
  for (int i = 1; i <= kDoomed; ++i) {
    if (auto r = mq.Publish(on("ex.doomed"), {"k"}, "gone"); !r) {
      EXPECT_THAT(r.error().message(), ::testing::HasSubstr("404"));
    }
    ASSERT_TRUE(mq.Publish(on("ex.kept"), {"k"}, fmt::format("kept-{}", i)));
  }
  auto got = kept.waitCount(kDoomed + 1);
  ASSERT_EQ(got.size(), size_t{kDoomed + 1});
  for (int i = 0; i <= kDoomed; ++i) EXPECT_EQ(got[i].payload, fmt::format("kept-{}", i));
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (counts.error() < kDoomed && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);  // polling the count
  }
  EXPECT_EQ(counts.error(), uint64_t{kDoomed});
  EXPECT_FALSE(log.linesContaining("no exchange 'ex.doomed'").empty());

  auto r = mq.Publish(on("ex.doomed"), {"k"}, "gone");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("404"));
}

TEST_F(RabbitTest, TenThousandPublishesShareOneChannel) {
  MQ& mq = connect();
  Inbox inbox;
  ASSERT_TRUE(mq.Consume(on("ex.many", "q.many"), {"data", "#"}, -1, inbox.handler()));
  constexpr int kCount = 10000;
  for (int i = 0; i < kCount; ++i) {
    auto r = mq.Publish(on("ex.many"), {"data", "p1"}, std::to_string(i));
    ASSERT_TRUE(r) << i << ": " << r.error().message();
  }
  auto got = inbox.waitCount(kCount);
  ASSERT_EQ(got.size(), size_t{kCount});
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i].payload, std::to_string(i));
  // The consumer's channel and the one every publish went through.
  EXPECT_EQ(brokerChannels(), 2);
}

TEST_F(RabbitTest, Connecting) {
  const int closedPort = testing::freeTcpPort();
  const std::string address = fmt::format("{}:{}", broker().host(), broker().port());
  struct Case {
    std::string name;
    std::function<void(RabbitMQConfig&)> change;
    std::string error;  // the text after "创建AMQP客户端错误: "; empty when it connects
  };
  const Case cases[] = {
      {"empty vHost is /", [](RabbitMQConfig&) {}, ""},
      {"vHost with a slash", [](RabbitMQConfig& s) { s.VHost = RabbitNode::kVHost; }, ""},
      {"unknown vHost", [](RabbitMQConfig& s) { s.VHost = "nope"; },
       "login to " + address + ": server connection error 530, message: NOT_ALLOWED"},
      {"wrong password", [](RabbitMQConfig& s) { s.Password = "p@ss"; },
       "login to " + address + ": "},
      {"no broker", [&](RabbitMQConfig& s) { s.Port = closedPort; },
       fmt::format("connect to 127.0.0.1:{}: connection refused", closedPort)},
      {"no such host", [](RabbitMQConfig& s) { s.Host = "no-such-host.invalid"; },
       "lookup no-such-host.invalid: "},
  };
  for (const auto& c : cases) {
    RabbitMQConfig s = settings();
    c.change(s);
    auto conn = NewRabbitClient(s);
    if (!c.error.empty()) {
      ASSERT_FALSE(conn) << c.name;
      EXPECT_TRUE(conn.error().message().starts_with("创建AMQP客户端错误: " + c.error))
          << c.name << ": " << conn.error().message();
      // The address and the system's reason, never the library's generic text.
      EXPECT_THAT(conn.error().message(),
                  ::testing::Not(::testing::AnyOf(::testing::HasSubstr("socket error"),
                                                  ::testing::HasSubstr("hostname lookup failed"),
                                                  ::testing::HasSubstr(RabbitNode::kPassword))))
          << c.name;
      continue;
    }
    ASSERT_TRUE(conn) << c.name << ": " << conn.error().message();
    connections_.push_back(*conn);
    Inbox inbox;
    ASSERT_TRUE(conn->mq->Consume(on("ex.conn", "q.conn"), {"#"}, -1, inbox.handler())) << c.name;
    ASSERT_TRUE(conn->mq->Publish(on("ex.conn"), {"k"}, c.name)) << c.name;
    auto got = inbox.waitCount(1);
    // The consumer ends before its inbox does.
    connections_.back().cleanup();
    connections_.pop_back();
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].payload, c.name);
  }
  // A name the resolver does not know is "no such host" (a resolver that
  // cannot be reached says so instead).
  RabbitMQConfig unknown = settings();
  unknown.Host = "no-such-host.invalid";
  EXPECT_THAT(NewRabbitClient(unknown).error().message(),
              ::testing::AnyOf(::testing::EndsWith(": no such host"),
                               ::testing::EndsWith(": temporary failure in name resolution")));
}

// What start-up says about the exchange every publish of the framework uses.
TEST_F(RabbitTest, StartUpChecksTheConfiguredExchange) {
  MQ& setup = connect();
  Inbox unused;
  ASSERT_TRUE(setup.Consume(on("ex.exists", "q.exists"), {"#"}, -1, unused.handler()));
  struct Case {
    std::string exchange;
    std::string level;  // of the one line about it, empty when none
    std::string text;
  };
  const Case cases[] = {
      {"", "WARN", "RabbitMQ 未配置交换机 mq.rabbit.exchange, 每次发布都将失败"},
      {"ex.missing", "ERROR", "RabbitMQ 交换机 'ex.missing' 不存在 (mq.rabbit.exchange)"},
      {"ex.exists", "", ""},
  };
  for (const auto& c : cases) {
    testing::LogCapture logs;
    RabbitMQConfig s = settings();
    s.Exchange = c.exchange;
    MQ& mq = connect(s);  // start-up goes on either way
    auto lines = logs.recordsWithMessage("mq.rabbit.exchange");
    if (c.level.empty()) {
      EXPECT_TRUE(lines.empty()) << c.exchange << ": " << lines.front().dump();
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.exchange;
      EXPECT_EQ(lines[0]["level"], c.level);
      EXPECT_THAT(lines[0]["msg"].get<std::string>(), ::testing::StartsWith(c.text));
    }
    // The check leaves no channel open and the connection usable.
    Inbox inbox;
    ASSERT_TRUE(mq.Consume(on("ex.exists", "q.after.check"), {"k"}, -1, inbox.handler()));
    ASSERT_TRUE(mq.Publish(on("ex.exists"), {"k"}, "after"));
    EXPECT_EQ(inbox.waitCount(1).size(), 1u) << c.exchange;
    // The consumer ends before its inbox does (and leaves the queue to the
    // next case's).
    connections_.back().cleanup();
    connections_.pop_back();
  }
  // The same for the first consumer and its inbox.
  for (auto& conn : connections_) conn.cleanup();
  connections_.clear();
}

// Delivery after UnSubscription is the shared suite's (connector_itest.cpp).
TEST_F(RabbitTest, UnSubscriptionFreesTheChannel) {
  MQ& mq = connect();
  Inbox cancelled;
  Inbox kept;
  ASSERT_TRUE(mq.Consume(on("ex.unsub", "q.unsub1"), {"data", "*"}, -1, cancelled.handler()));
  ASSERT_TRUE(mq.Consume(on("ex.unsub", "q.unsub2"), {"#"}, -1, kept.handler()));
  ASSERT_EQ(brokerChannels(), 2);

  ASSERT_TRUE(mq.UnSubscription(Context(), {"data", "*"}));
  EXPECT_EQ(brokerChannels(), 1);
}

TEST_F(RabbitTest, AConsumerWhoseQueueIsDeletedIsDropped) {
  MQ& mq = connect();
  Inbox inbox;
  ASSERT_TRUE(mq.Consume(on("ex.deleted", "q.deleted"), {"#"}, -1, inbox.handler()));
  ASSERT_EQ(brokerChannels(), 1);
  ASSERT_TRUE(broker().ctl({"-q", "delete_queue", "q.deleted"}));
  // The broker's cancel makes the connector close the consumer's channel.
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (brokerChannels() != 0 && std::chrono::steady_clock::now() < deadline) {
  }
  EXPECT_EQ(brokerChannels(), 0);
  ASSERT_TRUE(mq.Publish(on("ex.deleted"), {"k"}, "still connected"));
}

// Restarts the suite's broker. A stream of publishes goes on through the
// restart: every message reaches the queue (some twice: those written but
// not confirmed when the connection broke), and publishing resumes within
// a second or so of the broker.
TEST_F(RabbitTest, ABrokerRestartDuringAStreamLosesNothing) {
  {
    itest::AmqpProbe probe(settings());
    ASSERT_TRUE(probe.ok());
    probe.declareTopicExchange("ex.stream");
    probe.declareLastingQueue("q.stream", "ex.stream");
  }
  // Room in memory for the whole outage.
  MQ& mq = connect(settings(), 100000);
  itest::PublishCounts counts("rabbit");
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread stream([&] {
    for (int i = 0; !stop; ++i) {
      auto r = mq.Publish(on("ex.stream"), {"data", "s"}, std::to_string(i));
      if (!r) ADD_FAILURE() << i << ": " << r.error().message();
      sent = i + 1;
      std::this_thread::sleep_for(1ms);  // about a thousand a second
    }
  });
  std::this_thread::sleep_for(300ms);
  auto restarted = broker().restart();
  const auto up = std::chrono::steady_clock::now();
  const uint64_t confirmedAtUp = counts.ok();
  while (counts.ok() == confirmedAtUp && std::chrono::steady_clock::now() < up + kWait) {
    std::this_thread::sleep_for(5ms);  // polling the count
  }
  const auto resumed = std::chrono::steady_clock::now() - up;
  std::this_thread::sleep_for(300ms);
  stop = true;
  stream.join();
  ASSERT_TRUE(restarted) << restarted.error().message();
  const int total = sent;
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (counts.ok() < uint64_t(total) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);  // polling the count
  }

  itest::AmqpProbe reader(settings());
  ASSERT_TRUE(reader.ok());
  std::vector<std::string> got = reader.takeAll("q.stream");
  std::set<int> seen;
  for (const auto& p : got) seen.insert(std::stoi(p));
  std::vector<int> missing;
  for (int i = 0; i < total; ++i) {
    if (!seen.contains(i)) missing.push_back(i);
  }
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << total << " lost, first "
                               << missing.front();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(resumed).count();
  std::cout << "published " << total << ", received " << got.size() << " (" << seen.size()
            << " distinct), publishing resumed " << ms << " ms after the broker\n";
  EXPECT_LT(resumed, 2s);
}

// Last: it restarts the suite's broker.
TEST_F(RabbitTest, ReconnectsAfterABrokerRestartAndResumesConsumers) {
  MQ& mq = connect();
  Inbox inbox;
  ASSERT_TRUE(mq.Consume(on("ex.restart", "q.restart"), {"data", "#"}, -1, inbox.handler()));
  ASSERT_TRUE(mq.Publish(on("ex.restart"), {"data", "1"}, "before"));
  ASSERT_EQ(inbox.waitCount(1).size(), 1u);

  auto restarted = broker().restart();
  ASSERT_TRUE(restarted) << restarted.error().message();

  // The first publishes may meet the old connection or a back-off; one that
  // succeeds has gone over a new connection with the consumer started again.
  auto deadline = std::chrono::steady_clock::now() + kWait;
  Result<void> r = fail(Error("not tried"));
  int attempts = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    ++attempts;
    r = mq.Publish(on("ex.restart"), {"data", "2"}, "after");
    if (r) break;
    std::this_thread::sleep_for(100ms);  // polling the condition
  }
  ASSERT_TRUE(r) << attempts << " attempts, last: " << r.error().message();
  auto got = inbox.waitCount(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].payload, "after");
}

}  // namespace
}  // namespace udpdrv::mq
