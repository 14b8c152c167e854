// Held messages reach their sinks in publish order, when and only when the
// batch lets them go.
#include "mq/publish_batch.h"

#include <thread>

#include <gtest/gtest.h>

namespace udpdrv::mq {
namespace {

using namespace std::chrono_literals;

// Records what it is handed, across sinks, in one shared log.
class Sink : public HeldSink {
 public:
  // The log is held by reference and must outlive the sink. Tests declare it before sinks and
  // batches, so it is still there when a batch's destructor hands messages over.
  Sink(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
  void sendHeld(HeldMessage&& m) noexcept override {
    log_.push_back(name_ + ":" + m.topic + "=" + m.payload);
  }

 private:
  std::string name_;
  std::vector<std::string>& log_;
};

HeldMessage msg(const std::string& topic, const std::string& payload) {
  return {topic, payload, 0, std::nullopt};
}

TEST(PublishBatch, HandsOverInOrderWhenTheBatchEnds) {
  std::vector<std::string> log;
  auto a = std::make_shared<Sink>("a", log);
  auto b = std::make_shared<Sink>("b", log);
  EXPECT_EQ(PublishBatch::current(), nullptr);
  {
    // The block's end destroys the batch, and that alone triggers the hand-over here. The sinks
    // alternate so that grouping messages by sink would show up as a wrong order.
    PublishBatch batch;
    ASSERT_EQ(PublishBatch::current(), &batch);
    batch.hold(a, msg("t", "1"));
    batch.hold(b, msg("u", "2"));
    batch.hold(a, msg("t", "3"));
    EXPECT_TRUE(log.empty());
  }
  EXPECT_EQ(PublishBatch::current(), nullptr);
  EXPECT_EQ(log, (std::vector<std::string>{"a:t=1", "b:u=2", "a:t=3"}));
}

TEST(PublishBatch, AFullBatchIsHandedOverBeforeTheNextMessage) {
  std::vector<std::string> log;
  auto a = std::make_shared<Sink>("a", log);
  PublishBatch batch;
  for (size_t i = 0; i < PublishBatch::kMaxHeld; ++i) batch.hold(a, msg("t", std::to_string(i)));
  EXPECT_TRUE(log.empty());
  batch.hold(a, msg("t", "next"));
  // The count excludes "next": the full batch went out first, and the new message waits until
  // flush().
  ASSERT_EQ(log.size(), PublishBatch::kMaxHeld);
  EXPECT_EQ(log.back(), "a:t=" + std::to_string(PublishBatch::kMaxHeld - 1));
  batch.flush();
  EXPECT_EQ(log.back(), "a:t=next");
}

TEST(PublishBatch, AnInnerBatchJoinsTheOuterOne) {
  std::vector<std::string> log;
  auto a = std::make_shared<Sink>("a", log);
  PublishBatch outer;
  {
    PublishBatch inner;
    EXPECT_EQ(PublishBatch::current(), &outer);
    // Holding through current() puts the message in the outer batch, so the end of the inner one
    // has nothing to send.
    PublishBatch::current()->hold(a, msg("t", "1"));
  }
  EXPECT_TRUE(log.empty()) << "the inner batch let go of the outer one's messages";
  EXPECT_EQ(PublishBatch::current(), &outer);
  outer.flush();
  EXPECT_EQ(log, (std::vector<std::string>{"a:t=1"}));
}

TEST(PublishBatch, BelongsToItsThread) {
  PublishBatch batch;
  // Starts non-null so that the null seen afterwards can only have come from the other thread.
  PublishBatch* seen = &batch;
  std::thread([&] { seen = PublishBatch::current(); }).join();
  EXPECT_EQ(seen, nullptr);
}

TEST(PublishBatch, MessagesHeldTooLongAreHandedOver) {
  std::vector<std::string> log;
  auto a = std::make_shared<Sink>("a", log);
  PublishBatch batch;
  batch.flushIfHeldLongerThan(0ns);  // nothing held: nothing to do
  batch.hold(a, msg("t", "1"));
  batch.flushIfHeldLongerThan(1h);
  EXPECT_TRUE(log.empty());
  std::this_thread::sleep_for(2ms);
  batch.hold(a, msg("t", "2"));  // the age is the first message's
  // Message 1 has waited at least 2ms, past the 1ms limit, so message 2 leaves with it although it
  // was only just held. Had the second hold restarted the clock, both could have stayed.
  batch.flushIfHeldLongerThan(1ms);
  EXPECT_EQ(log, (std::vector<std::string>{"a:t=1", "a:t=2"}));
}

}  // namespace
}  // namespace udpdrv::mq
