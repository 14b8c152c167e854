// The driver as operators run it: the real executable, started by a driver
// manager with the example instance, its device records from the platform,
// datagrams in, replies out and messages on a real broker, also across a
// restart of the manager and of the broker.
#include <algorithm>

#include "driver_fixture.h"

namespace udpdrv::e2e {
namespace {

using DriverE2E = DriverFixture;

TEST_F(DriverE2E, DatagramsBecomeMessagesAcrossManagerAndBrokerRestarts) {
  testing::Inbox inbox;
  auto sub = subscriber(*broker_, inbox);
  ASSERT_TRUE(sub.mq);

  EXPECT_THAT(startDriver("start-1"), HasSubstr("\"code\":200")) << child_.stdoutText();
  // The records of both tables were fetched with the driver's token.
  auto queries = platform_->queryCalls();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0].headers["x-request-project"], "demo");

  Meter meter(udpPort_);
  EXPECT_EQ(meter.exchange(frame(1, 2450, 600)), "ACK meter-1 #1");
  EXPECT_EQ(meter.exchange(frame(3, 9000, 0)), "ACK meter-3 #1");
  auto got = inbox.waitFor(2);
  ASSERT_EQ(got.size(), 2u);
  // The subscriber's handlers run on several threads: arrival order is not
  // publish order here.
  std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.topic < b.topic; });
  EXPECT_EQ(got[0].topic, "data/demo/boilers/b1");
  // 90 °C is above the valid range: the boundary takes its place.
  EXPECT_THAT(got[0].payload, HasSubstr(R"("fields":{"pressure":100,"temperature":85})"));
  EXPECT_EQ(got[1].topic, "data/demo/meters/m1");
  EXPECT_THAT(got[1].payload,
              HasSubstr(R"("fields":{"frames":1,"humidity":60,"temperature":24.5})"));

  // The manager goes away and comes back: datagrams keep flowing meanwhile,
  // and the new manager's start request is answered.
  const int managerPort = manager_->port();
  manager_->shutdown();
  manager_.reset();
  EXPECT_EQ(meter.exchange(frame(1, 2500, 610)), "ACK meter-1 #2");
  startManager(managerPort);
  EXPECT_THAT(startDriver("start-2"), HasSubstr("\"code\":200"));
  // Device contexts are pruned at every start: the counter begins anew.
  EXPECT_EQ(meter.exchange(frame(1, 2500, 610)), "ACK meter-1 #1");
  EXPECT_GE(inbox.waitFor(4).size(), 4u);

  // The broker goes away: the script still answers; once the broker is
  // back, data is published again.
  broker_->stop();
  EXPECT_EQ(meter.exchange(frame(2, 100, 500)), "ACK meter-2 #1");
  ASSERT_TRUE(broker_->restart());
  // A fresh subscriber: subscriptions do not outlive the broker.
  testing::Inbox after;
  auto sub2 = subscriber(*broker_, after);
  ASSERT_TRUE(sub2.mq);
  bool delivered = testing::waitUntil(
      [&] {
        meter.exchange(frame(2, 100, 500), 200ms);
        for (const auto& m : after.waitFor(1000, 300ms)) {
          if (m.topic == "data/demo/meters/m2") return true;
        }
        return false;
      },
      60s);
  EXPECT_TRUE(delivered) << child_.stdoutText();
}

}  // namespace
}  // namespace udpdrv::e2e
