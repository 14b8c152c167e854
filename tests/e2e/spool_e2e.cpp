// Broker outages on the real executable with a disk spool: a long outage
// under a steady stream loses nothing but what was on its way when the
// broker died, and what was spooled outlives a SIGKILL of the driver.
#include "driver_fixture.h"

namespace udpdrv::e2e {
namespace {

class SpoolE2E : public DriverFixture {
 protected:
  SpoolE2E() {
    env_ = {{"MQ.SPOOL.DIR", (spool_.path() / "spool").string()}, {"MQ.OFFLINEBUFFER", "1000"}};
    extraConfig_ = "metrics:\n  summaryInterval: 5s\n";
  }

  testing::TempDir spool_{"spool-e2e"};
};

// 15 s without a broker at 1,000 datagrams/s: 15,000 messages, far beyond
// the 1,000 kept in memory.
TEST_F(SpoolE2E, ALongOutageLosesOnlyWhatWasOnTheWire) {
  ASSERT_THAT(startDriver("start-1"), HasSubstr("\"code\":200")) << child_.stdoutText();
  Stream stream(udpPort_, 1000);
  std::this_thread::sleep_for(1s);
  const uint32_t atOutage = stream.sent();
  broker_->stop();
  std::this_thread::sleep_for(15s);
  ASSERT_TRUE(broker_->restart());
  testing::Inbox inbox;
  auto sub = subscriber(*broker_, inbox);
  ASSERT_TRUE(sub.mq);
  std::this_thread::sleep_for(2s);
  stream.stop();
  const uint32_t sent = stream.sent();
  ASSERT_GT(sent, 16000u);

  // Everything from the outage on reaches the new subscriber; before it,
  // the broker's own subscriber session was gone with the broker.
  const std::set<uint32_t> seqs = awaitSeqs(
      inbox, [&](auto& s) { return s.contains(sent - 1) && s.size() >= sent - atOutage - 100; },
      60s);
  std::vector<uint32_t> missing;
  for (uint32_t s = atOutage + 100; s < sent; ++s) {
    if (!seqs.contains(s)) missing.push_back(s);
  }
  EXPECT_TRUE(missing.empty()) << missing.size() << " missing, first " << missing.front() << "\n"
                               << child_.stdoutText();
  EXPECT_THAT(child_.stdoutText(), HasSubstr("spooled_total"));
}

// What was spooled before a SIGKILL is sent by the next launch, before
// anything new.
TEST_F(SpoolE2E, WhatWasSpooledOutlivesASigkill) {
  ASSERT_THAT(startDriver("start-1"), HasSubstr("\"code\":200")) << child_.stdoutText();
  broker_->stop();
  std::this_thread::sleep_for(1s);  // the driver has seen the link go
  Meter meter(udpPort_);
  constexpr uint32_t kFrames = 1500;  // 500 beyond what memory would keep
  for (uint32_t s = 0; s < kFrames; ++s) {
    ASSERT_THAT(meter.exchange(seqFrame(s)), HasSubstr("ACK meter-3")) << s;
  }
  // The reply goes out before the datagram's point is published.
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(kill(child_.pid, SIGKILL), 0);
  EXPECT_EQ(child_.wait(10s), 128 + SIGKILL);

  ASSERT_TRUE(broker_->restart());
  testing::Inbox inbox;
  auto sub = subscriber(*broker_, inbox);
  ASSERT_TRUE(sub.mq);
  ASSERT_NO_FATAL_FAILURE(launch());
  // Every one was on disk before its publish returned.
  const std::set<uint32_t> seqs = awaitSeqs(
      inbox, [](auto& s) { return s.size() >= kFrames; }, 30s);
  for (uint32_t s = 0; s < kFrames; ++s) EXPECT_TRUE(seqs.contains(s)) << s;
  EXPECT_THAT(child_.stdoutText(), HasSubstr("找到1500条未发送的消息"));
}

}  // namespace
}  // namespace udpdrv::e2e
