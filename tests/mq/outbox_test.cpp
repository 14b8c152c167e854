#include "mq/outbox.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/service_process.h"

namespace udpdrv::mq {
namespace {

using ::testing::ElementsAre;

std::string topicOf(int n) { return "data/p/t/d" + std::to_string(n); }
std::string payloadOf(int n) { return "payload " + std::to_string(n); }

void pushAll(Outbox& box, std::initializer_list<int> ns) {
  for (int n : ns) ASSERT_TRUE(box.push(topicOf(n), payloadOf(n)));
}

// Takes everything unsent; returns the topics' numbers and the sequence
// numbers given.
struct Taken {
  std::vector<int> numbers;
  std::vector<uint64_t> seqs;
};
Taken takeAll(Outbox& box) {
  Taken t;
  while (box.unsent() > 0) {
    auto m = box.take();
    EXPECT_TRUE(m) << (m ? "" : m.error().message());
    if (!m) continue;
    const int n = std::stoi(m->topic.substr(m->topic.rfind('d') + 1));
    EXPECT_EQ(m->payload, payloadOf(n));
    t.numbers.push_back(n);
    t.seqs.push_back(m->seq);
  }
  return t;
}

std::unique_ptr<Outbox> openBox(size_t memory, const std::filesystem::path& spoolDir = {}) {
  Outbox::Options o{.memory = memory, .spool = std::nullopt};
  if (!spoolDir.empty()) {
    o.spool = Spool::Options{.dir = spoolDir, .sync = std::chrono::milliseconds(0)};
  }
  auto box = Outbox::open(o);
  EXPECT_TRUE(box) << (box ? "" : box.error().message());
  return box ? std::move(*box) : nullptr;
}

// Memory bounds what waits, not what the link has taken; a message leaves
// only once it and everything older is settled; a broken link's messages
// go again in their place, and a late settle of one of them does nothing.
TEST(OutboxTest, SettledInOrderRewoundInPlace) {
  auto box = openBox(3);
  pushAll(*box, {0, 1, 2});
  EXPECT_EQ(box->push(topicOf(3), payloadOf(3)).error().why, Outbox::Refusal::MemoryFull);
  Taken first = takeAll(*box);
  EXPECT_THAT(first.numbers, ElementsAre(0, 1, 2));
  pushAll(*box, {3, 4});
  EXPECT_EQ(box->size(), 5u);
  EXPECT_EQ(box->inFlight(), 3u);

  EXPECT_EQ(box->settle(first.seqs[1]), 0u);  // 0 is older and not settled
  EXPECT_EQ(box->settle(first.seqs[0]), 2u);
  EXPECT_EQ(box->size(), 3u);
  EXPECT_EQ(box->rewind(), 1u);  // 2 was in flight
  EXPECT_EQ(box->settle(first.seqs[2]), 0u);
  Taken again = takeAll(*box);
  EXPECT_THAT(again.numbers, ElementsAre(2, 3, 4));
  EXPECT_GT(again.seqs.front(), first.seqs.back());
  for (uint64_t s : again.seqs) box->settle(s);
  EXPECT_TRUE(box->empty());
}

// A message handed to the link at once is in flight at once; without a
// spool it is never refused for the memory it takes.
TEST(OutboxTest, PushTakenIsInFlightAndNotBounded) {
  auto box = openBox(0);
  EXPECT_FALSE(box->push(topicOf(0), payloadOf(0)));
  auto seq = box->pushTaken(topicOf(1), payloadOf(1));
  ASSERT_TRUE(seq);
  EXPECT_EQ(box->inFlight(), 1u);
  EXPECT_EQ(box->unsent(), 0u);
  EXPECT_EQ(box->rewind(), 1u);
  EXPECT_THAT(takeAll(*box).numbers, ElementsAre(1));
}

// With a spool every message is on disk from the push on, and leaves it
// only once settled: the next process finds, in order, everything the
// broker did not settle, the messages in flight included.
TEST(OutboxTest, TheSpoolHoldsEverythingUnsettledAcrossProcesses) {
  testing::TempDir dir("outbox");
  {
    auto box = openBox(1, dir.path());
    pushAll(*box, {0, 1, 2, 3, 4, 5});  // memory's bound does not apply
    Taken t;
    for (int i = 0; i < 3; ++i) {
      auto m = box->take();
      ASSERT_TRUE(m);
      t.seqs.push_back(m->seq);
    }
    auto seq = box->pushTaken(topicOf(6), payloadOf(6));
    ASSERT_TRUE(seq);
    box->settle(t.seqs[0]);
    box->settle(t.seqs[2]);
    box->settle(*seq);
    EXPECT_EQ(box->size(), 6u);
  }
  auto box = openBox(1, dir.path());
  EXPECT_EQ(box->found().records, 6u);
  EXPECT_THAT(takeAll(*box).numbers, ElementsAre(1, 2, 3, 4, 5, 6));
}

TEST(OutboxTest, AFullSpoolRefusesWithItsError) {
  testing::TempDir dir("outbox");
  auto box = Outbox::open(
      {.memory = 0, .spool = Spool::Options{.dir = dir.path(), .maxBytes = 100, .sync = {}}});
  ASSERT_TRUE(box);
  std::expected<void, Outbox::Refused> r;
  int n = 0;
  while ((r = (*box)->push(topicOf(n), payloadOf(n)))) ++n;
  EXPECT_EQ(r.error().why, Outbox::Refusal::SpoolFull);
  EXPECT_EQ(r.error().error.message(), "spool full (100 bytes)");
  EXPECT_EQ((*box)->size(), static_cast<uint64_t>(n));
}

TEST(OutboxTest, RecordsRoundTrip) {
  for (const auto& [topic, payload] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"a/b", "x"}, {"t", std::string("\0\xff\n", 3)}}) {
    auto back = Outbox::decode(Outbox::encode(topic, payload));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->topic, topic);
    EXPECT_EQ(back->payload, payload);
  }
  EXPECT_FALSE(Outbox::decode("abc"));
  EXPECT_FALSE(Outbox::decode(std::string("\x09\0\0\0ab", 6)));
}

}  // namespace
}  // namespace udpdrv::mq
