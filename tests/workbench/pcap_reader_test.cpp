#include "workbench/pcap_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/pcap_file.h"
#include "support/service_process.h"

namespace udpdrv::workbench {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace udpdrv::testing;

constexpr uint32_t kEthernet = 1;
constexpr uint32_t kLinuxSll = 113;
constexpr uint8_t kUdp = 17;
constexpr uint8_t kTcp = 6;

const std::array<uint8_t, 4> kMeter{10, 0, 0, 5};
const std::array<uint8_t, 4> kDriver{10, 0, 0, 1};
const std::array<uint8_t, 16> kMeter6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
const std::array<uint8_t, 16> kDriver6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

Packet ethernetUdp(uint16_t srcPort, uint16_t dstPort, const Packet& payload,
                   uint16_t fragment = 0x4000) {
  return ethernetFrame(
      0x0800, ipv4Packet(kUdp, kMeter, kDriver, udpDatagram(srcPort, dstPort, payload), fragment));
}

class PcapReaderTest : public ::testing::Test {
 protected:
  std::string save(const PcapFile& file) {
    const auto path = dir_.path() / "capture.pcap";
    file.save(path);
    return path.string();
  }
  TempDir dir_{"pcap-reader"};
};

TEST_F(PcapReaderTest, EthernetIPv4UdpPayloadsWithTheirSources) {
  PcapFile file(kEthernet);
  // Short enough that the link pads it: the padding is not payload.
  file.add(ethernetUdp(4000, 9000, {0xaa, 0x55}));
  file.add(ethernetFrame(0x0800, ipv4Packet(kTcp, kMeter, kDriver, Packet(20, 0))));  // TCP
  file.add(ethernetFrame(0x0806, Packet(28, 0)));                                     // ARP
  file.add(ethernetUdp(4000, 9000, {1, 2, 3}, 0x2000));      // first fragment
  file.add(ethernetUdp(4001, 9000, bytesOf("second")), 45);  // cut short by the snap length
  // 802.1Q tag before the IP packet.
  Packet tagged{0x00, 0x05, 0x08, 0x00};
  tagged =
      concat(tagged, ipv4Packet(kUdp, kMeter, kDriver, udpDatagram(4002, 9000, bytesOf("vlan"))));
  file.add(ethernetFrame(0x8100, tagged));

  auto capture = readPcap(save(file));
  ASSERT_TRUE(capture) << capture.error().message();
  ASSERT_EQ(capture->datagrams.size(), 2u);
  const auto& first = capture->datagrams[0];
  EXPECT_EQ(first.packet, 1u);
  EXPECT_EQ(first.from.toString(), "10.0.0.5:4000");
  EXPECT_EQ(first.to.toString(), "10.0.0.1:9000");
  EXPECT_EQ(first.payload, (Packet{0xaa, 0x55}));
  EXPECT_EQ(capture->datagrams[1].packet, 6u);
  EXPECT_EQ(capture->datagrams[1].from.toString(), "10.0.0.5:4002");
  EXPECT_EQ(capture->datagrams[1].payload, bytesOf("vlan"));
  EXPECT_THAT(capture->notes,
              ElementsAre(HasSubstr("packet 4: IPv4 fragment"),
                          HasSubstr("packet 5: UDP datagram truncated in the capture")));
}

TEST_F(PcapReaderTest, LinuxCookedIPv6WithExtensionHeaders) {
  PcapFile file(kLinuxSll);
  file.add(sllFrame(
      0x86DD, ipv6Packet(kUdp, kMeter6, kDriver6, udpDatagram(5000, 9000, bytesOf("hello")))));
  // Hop-by-hop options (8 bytes) before UDP.
  Packet hopByHop{kUdp, 0, 1, 4, 0, 0, 0, 0};
  file.add(sllFrame(0x86DD, ipv6Packet(0, kMeter6, kDriver6,
                                       concat(hopByHop, udpDatagram(5001, 9000, bytesOf("opt"))))));
  file.add(sllFrame(0x86DD, ipv6Packet(58, kMeter6, kDriver6, Packet(8, 0))));  // ICMPv6
  Packet fragmentHeader{kUdp, 0, 0, 1, 0, 0, 0, 7};
  file.add(sllFrame(0x86DD, ipv6Packet(44, kMeter6, kDriver6,
                                       concat(fragmentHeader, udpDatagram(5002, 9000, {1})))));
  file.add(sllFrame(0x0800, ipv4Packet(kUdp, kMeter, kDriver, udpDatagram(4000, 9000, {7}))));

  auto capture = readPcap(save(file));
  ASSERT_TRUE(capture) << capture.error().message();
  ASSERT_EQ(capture->datagrams.size(), 3u);
  EXPECT_EQ(capture->datagrams[0].from.toString(), "[2001:db8::5]:5000");
  EXPECT_EQ(capture->datagrams[0].to.toString(), "[2001:db8::1]:9000");
  EXPECT_EQ(capture->datagrams[0].payload, bytesOf("hello"));
  EXPECT_EQ(capture->datagrams[1].from.toString(), "[2001:db8::5]:5001");
  EXPECT_EQ(capture->datagrams[1].payload, bytesOf("opt"));
  EXPECT_EQ(capture->datagrams[2].packet, 5u);
  EXPECT_EQ(capture->datagrams[2].from.toString(), "10.0.0.5:4000");
  EXPECT_THAT(capture->notes, ElementsAre(HasSubstr("packet 4: IPv6 fragment")));
}

TEST_F(PcapReaderTest, PortFilterKeepsDatagramsToTheDriver) {
  PcapFile file(kEthernet);
  file.add(ethernetUdp(4000, 9000, bytesOf("request")));
  file.add(ethernetFrame(
      0x0800, ipv4Packet(kUdp, kDriver, kMeter, udpDatagram(9000, 4000, bytesOf("reply")))));
  auto capture = readPcap(save(file), PcapOptions{.port = 9000});
  ASSERT_TRUE(capture) << capture.error().message();
  ASSERT_EQ(capture->datagrams.size(), 1u);
  EXPECT_EQ(capture->datagrams[0].payload, bytesOf("request"));
  EXPECT_THAT(capture->notes, ElementsAre("1 UDP datagram(s) to other ports than 9000 skipped"));
}

TEST_F(PcapReaderTest, RefusesWhatItCannotRead) {
  EXPECT_THAT(readPcap((dir_.path() / "missing.pcap").string()).error().message(),
              HasSubstr("cannot read"));
  std::ofstream(dir_.path() / "text.pcap") << "not a capture";
  EXPECT_THAT(readPcap((dir_.path() / "text.pcap").string()).error().message(),
              HasSubstr("cannot read"));
  PcapFile wifi(105);  // IEEE 802.11
  EXPECT_THAT(readPcap(save(wifi)).error().message(), HasSubstr("link type 105 (IEEE802_11)"));
}

}  // namespace
}  // namespace udpdrv::workbench
