/*
 * Runs the outbox through push, requeue, persist and pop without a broker, comparing the drained
 * topics with the expected order. Messages built by message() carry their sequence number in both
 * topic and payload, so takeAll() can also check that the two stayed paired. The spool tests work
 * in a temporary directory, and opening a second box on it stands in for the next process.
 */
#include "mq/outbox.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/service_process.h"

namespace udpdrv::mq {
namespace {

OutboxMessage message(uint64_t seq) {
  return {seq, "data/p/t/d" + std::to_string(seq), "payload " + std::to_string(seq)};
}

std::vector<std::string> takeAll(Outbox& box) {
  std::vector<std::string> topics;
  while (!box.empty()) {
    auto m = box.front();
    EXPECT_TRUE(m) << (m ? "" : m.error().message());
    if (m) {
      // The digits after the last 'd' are the sequence number: data/p/t/d10 must come with
      // "payload 10".
      EXPECT_EQ(m->payload, "payload " + m->topic.substr(m->topic.rfind('d') + 1));
      topics.push_back(m->topic);
    }
    // Popped even when front() failed, since the loop ends only once the box is empty.
    box.pop();
  }
  return topics;
}

std::vector<std::string> topics(std::initializer_list<int> seqs) {
  std::vector<std::string> out;
  for (int s : seqs) out.push_back("data/p/t/d" + std::to_string(s));
  return out;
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

TEST(OutboxTest, MemoryOnlyKeepsOrderAndRefusesWhenFull) {
  auto box = openBox(3);
  for (uint64_t s : {3, 4, 5}) ASSERT_TRUE(box->push(message(s)));
  auto full = box->push(message(6));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().why, Outbox::Refusal::MemoryFull);
  // Handed back by a broken link: older than everything waiting, and put
  // in order among themselves, whatever order they come back in.
  box->requeue({message(2)});
  box->requeue({message(0), message(1)});
  // Six are held with room for three: requeue is not bound by the limit that just refused message
  // 6.
  EXPECT_EQ(box->size(), 6u);
  EXPECT_EQ(takeAll(*box), topics({0, 1, 2, 3, 4, 5}));
}

// With a spool, memory keeps the newest and the oldest go to disk; at
// shutdown memory follows them there, and the next process takes
// everything in publish order, handed-back messages first.
TEST(OutboxTest, TheSpoolTakesTheOldestAndOutlivesTheProcess) {
  testing::TempDir dir("outbox");
  {
    auto box = openBox(3, dir.path());
    for (uint64_t s = 2; s < 10; ++s) ASSERT_TRUE(box->push(message(s)));
    // Eight pushes, 2 to 9, with room for three: 7, 8 and 9 stay in memory and 2 to 6 are on disk.
    EXPECT_EQ(box->inMemory(), 3u);
    EXPECT_EQ(box->spooled(), 5u);
    box->requeue({message(0), message(1)});
    auto moved = box->persist();
    ASSERT_TRUE(moved) << moved.error().message();
    // The three newest plus the two handed back.
    EXPECT_EQ(*moved, 5u);
    EXPECT_EQ(box->inMemory(), 0u);
  }
  auto box = openBox(3, dir.path());
  EXPECT_EQ(box->found().records, 10u);
  ASSERT_TRUE(box->push(message(10)));
  EXPECT_EQ(takeAll(*box), topics({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST(OutboxTest, AFullSpoolRefusesWithItsError) {
  testing::TempDir dir("outbox");
  // With no memory slots every accepted message lands in the spool, so s, which counts successful
  // pushes, must equal spooled().
  auto box = Outbox::open(
      {.memory = 0, .spool = Spool::Options{.dir = dir.path(), .maxBytes = 100, .sync = {}}});
  ASSERT_TRUE(box);
  std::expected<void, Outbox::Refused> r;
  uint64_t s = 0;
  while ((r = (*box)->push(message(s)))) ++s;
  EXPECT_EQ(r.error().why, Outbox::Refusal::SpoolFull);
  EXPECT_EQ(r.error().error.message(), "spool full (100 bytes)");
  EXPECT_EQ((*box)->spooled(), s);
}

TEST(OutboxTest, RecordsRoundTrip) {
  for (const OutboxMessage& m : {OutboxMessage{0, "", ""}, OutboxMessage{0, "a/b", "x"},
                                 OutboxMessage{0, "t", std::string("\0\xff\n", 3)}}) {
    // seq is not compared after the round trip, only topic and payload.
    auto back = Outbox::decode(Outbox::encode(m));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->topic, m.topic);
    EXPECT_EQ(back->payload, m.payload);
  }
  EXPECT_FALSE(Outbox::decode("abc"));
  // The explicit length keeps the zero bytes; built from a plain C string, the record would end at
  // the first one.
  EXPECT_FALSE(Outbox::decode(std::string("\x09\0\0\0ab", 6)));
}

}  // namespace
}  // namespace udpdrv::mq
