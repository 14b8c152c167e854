// One datagram all the way: the socket, the parse script (which answers the
// sender), point writing with scaling, and the message on a real broker.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "driver/udp_driver.h"
#include "framework/app.h"
#include "grpc_tsan_suppressions.h"
#include "support/mosquitto.h"
#include "support/mq_inbox.h"
#include "support/service_process.h"

namespace udpdrv {
namespace {

using namespace std::chrono_literals;

// The two values are scaled in different places. The script returns temp raw and the tag maps
// 0..1000 onto 0..100, while hum is divided by 10 in the script and its tag has no scaling. The
// returned id meter-7 is the custom id of d1.
constexpr std::string_view kInstance = R"({
  "device": {"settings": {"writeTimeout": 1000, "parseHandler":
    "function handler(client, data) { client.send(Buffer.from('ack')); return [{id: 'meter-7', time: 1700000000000, values: {temp: data.readInt16BE(0), hum: data.readUInt16BE(2) / 10}}] }"}},
  "tables": [{"id": "t1", "device": {"tags": [
      {"id": "temp", "tagValue": {"minValue": 0, "maxValue": 100, "minRaw": 0, "maxRaw": 1000}, "fixed": 1},
      {"id": "hum"}]},
    "devices": [{"id": "d1", "device": {"settings": {"customID": "meter-7"}}}]}]
})";

TEST(DatagramToBroker, ADatagramBecomesAMessageAndTheSenderGetsItsReply) {
  auto bin = testing::Mosquitto::binary();
  UDPDRV_REQUIRE_BINARY(bin, "mosquitto");
  auto broker = testing::Mosquitto::start(*bin);
  ASSERT_TRUE(broker) << broker.error().message();

  Config cfg;
  cfg.Project = "p1";
  cfg.MQ.Type = "mqtt";
  cfg.MQ.Timeout = 10s;
  cfg.MQ.MQTT.Host = (*broker)->host();
  cfg.MQ.MQTT.Port = (*broker)->port();
  cfg.MQ.MQTT.KeepAlive = 60;
  cfg.MQ.MQTT.ConnectTimeout = 20;
  cfg.MQ.MQTT.ProtocolVersion = 4;
  cfg.MQ.MQTT.OfflineBuffer = 100;
  auto publisher = mq::NewMQ(cfg.MQ);
  ASSERT_TRUE(publisher) << publisher.error().message();
  auto subscriber = mq::NewMQ(cfg.MQ);
  ASSERT_TRUE(subscriber) << subscriber.error().message();
  testing::Inbox inbox;
  // Subscribing has to come before the datagram is sent, because a broker does not replay an
  // ordinary message to later subscribers. The # wildcard covers all topic levels below data.
  ASSERT_TRUE(
      subscriber->mq->Consume(Context().withTimeout(20s), {"data", "#"}, -1, inbox.handler()));

  // The publisher is moved into the application and must not be used from here on. The subscriber
  // is a separate connection.
  Application app(cfg, std::move(*publisher), /*startLink=*/nullptr);
  // Port 0 lets the system choose a free port, which is read back through localPort() once the
  // driver has started.
  UdpDriver driver({.port = 0,
                    .client = nullptr,
                    .managedCtx = script::ManagedContext::create(std::tmpfile()),
                    .handlerTimeout = 2s});
  std::string config(kInstance);
  ASSERT_TRUE(driver.Start(Context(), app, Bytes(config.begin(), config.end())));

  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Bounds the wait for the reply to ten seconds, so a lost answer fails the test instead of
  // hanging it.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(driver.localPort()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Both values are big-endian: 0x01F5 is 501 and 0x022B is 555.
  const uint8_t frame[] = {0x01, 0xF5, 0x02, 0x2B};  // 501 raw -> 50.1; 555 -> 55.5
  ASSERT_EQ(::sendto(fd, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
  char reply[16];
  ssize_t n = ::recv(fd, reply, sizeof reply, 0);
  ::close(fd);
  // A failed or timed-out receive gives -1, which is turned into an empty text here rather than
  // used as a length.
  EXPECT_EQ(std::string(reply, n > 0 ? n : 0), "ack");

  // The script answers before it returns its result, so having the reply does not mean the message
  // is out yet.
  auto got = inbox.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, "data/p1/t1/d1");
  // The comparison is on the exact text: hum stands before temp although the tags are listed the
  // other way round, and the id is the device's own, not the custom id.
  EXPECT_EQ(got[0].payload,
            R"({"id":"d1","cid":"","source":"device","fields":{"hum":55.5,"temp":50.1},)"
            R"("time":1700000000000,"fieldTypes":{}})");
  ASSERT_TRUE(driver.Stop(Context(), app));
}

}  // namespace
}  // namespace udpdrv
