#include "mq/rabbit.h"

#include <gtest/gtest.h>

#include "mq/rabbit_confirms.h"

namespace udpdrv::mq {
namespace {

TEST(RabbitMQConfigDNS, EscapesCredentialsAndVirtualHost) {
  struct Case {
    RabbitMQConfig settings;
    std::string want;
  };
  const Case cases[] = {
      {{"rabbit", 5672, "admin", "secret", "", "", "", {}}, "amqp://admin:secret@rabbit:5672/"},
      {{"h", 1, "u@s:e/r", "p@ss:w/rd %", "v/h", "", "", {}},
       "amqp://u%40s%3Ae%2Fr:p%40ss%3Aw%2Frd%20%25@h:1/v%2Fh"},
      {{"h", 1, "a-b_c.d~e", "中", "/", "", "", {}}, "amqp://a-b_c.d~e:%E4%B8%AD@h:1/%2F"},
      {{"::1", 5672, "u", "p", "", "", "", {}}, "amqp://u:p@[::1]:5672/"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.settings.DNS(), c.want);
}

TEST(RabbitContext, NamesExchangeAndQueue) {
  Context ctx = withQueue(withExchange(Context(), "ex"), "q");
  ASSERT_NE(ctx.value(kExchangeKey), nullptr);
  EXPECT_EQ(*ctx.value(kExchangeKey), "ex");
  EXPECT_EQ(*ctx.value(kQueueKey), "q");
  EXPECT_EQ(Context().value(kExchangeKey), nullptr);
}

using namespace rabbit;

Outgoing message(uint64_t seq, bool alone = false) {
  Outgoing m;
  m.seq = seq;
  m.alone = alone;
  return m;
}

std::vector<uint64_t> seqs(const std::vector<Outgoing>& messages) {
  std::vector<uint64_t> out;
  for (const auto& m : messages) out.push_back(m.seq);
  return out;
}

// Confirms settle by delivery tag, one or all up to it; a channel's end
// hands back what is left, and the next channel counts from 1 again.
TEST(RabbitConfirmWindow, SettlesByTagAndHandsBackTheRest) {
  ConfirmWindow w(3);
  for (uint64_t seq : {10, 11, 12}) w.written(message(seq));  // tags 1, 2, 3
  EXPECT_FALSE(w.admits(false));
  EXPECT_EQ(seqs(w.settle(2, false)), (std::vector<uint64_t>{11}));  // out of order
  EXPECT_TRUE(w.settle(2, false).empty());                           // once only
  EXPECT_EQ(seqs(w.settle(3, true)), (std::vector<uint64_t>{10, 12}));
  EXPECT_TRUE(w.empty());

  w.written(message(13));  // tag 4
  w.written(message(14));  // tag 5
  EXPECT_EQ(seqs(w.reset()), (std::vector<uint64_t>{13, 14}));
  w.written(message(15));  // tag 1 on the new channel
  EXPECT_EQ(seqs(w.settle(1, false)), (std::vector<uint64_t>{15}));
}

// A message written alone waits for an empty window and keeps it empty
// until its confirm.
TEST(RabbitConfirmWindow, AMessageWrittenAloneHasTheChannelToItself) {
  ConfirmWindow w(100);
  w.written(message(1));
  EXPECT_FALSE(w.admits(true));
  EXPECT_TRUE(w.admits(false));
  w.settle(1, false);
  EXPECT_TRUE(w.admits(true));
  w.written(message(2, true));
  EXPECT_FALSE(w.admits(false));
  EXPECT_FALSE(w.admits(true));
  w.settle(2, false);
  EXPECT_TRUE(w.admits(false));
}

TEST(RabbitProvenExchanges, PipelinesOnlyWhatAnExchangeHasTakenBefore) {
  constexpr size_t kBig = ProvenExchanges::kUnchecked;
  ProvenExchanges p;
  EXPECT_FALSE(p.proven("ex", 1));
  p.confirmed("ex", 100);
  EXPECT_TRUE(p.proven("ex", kBig));  // below the unchecked size: any
  EXPECT_FALSE(p.proven("ex", kBig + 1));
  p.confirmed("ex", kBig + 10);
  p.confirmed("ex", 50);
  EXPECT_TRUE(p.proven("ex", kBig + 10));
  EXPECT_FALSE(p.proven("ex", kBig + 11));
  EXPECT_FALSE(p.proven("other", 1));
  p.forget("ex");
  EXPECT_FALSE(p.proven("ex", 1));
}

// The outbox's key holds any exchange and routing key, "." and ":" and the
// empty default exchange included, and gives them back.
TEST(RabbitAddress, RoundTripsAnyExchangeAndKey) {
  const std::pair<std::string, std::string> cases[] = {
      {"ex", "data.p.t.d"}, {"", "q.direct"}, {"a:b", "1:2"}, {"12:x", ""}, {"中", "键.值"}};
  for (const auto& [exchange, key] : cases) {
    const std::string address = addressOf(exchange, key);
    auto parts = splitAddress(address);
    ASSERT_TRUE(parts) << address;
    EXPECT_EQ(parts->first, exchange);
    EXPECT_EQ(parts->second, key);
    EXPECT_EQ(shownTopic(address), key);
  }
  for (std::string_view bad : {"", "x", "5:abc", "data/p/t/d", ":k"}) {
    EXPECT_FALSE(splitAddress(bad)) << bad;
  }
}

}  // namespace
}  // namespace udpdrv::mq
