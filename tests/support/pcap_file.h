// Packet captures written byte by byte, for tests of what reads them: the
// classic libpcap file format and the headers of the packets inside.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

namespace udpdrv::testing {

using Packet = std::vector<uint8_t>;

inline void putBe16(Packet& p, uint16_t v) {
  p.push_back(static_cast<uint8_t>(v >> 8));
  p.push_back(static_cast<uint8_t>(v));
}

inline Packet concat(Packet head, const Packet& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

inline Packet bytesOf(std::string_view text) { return Packet(text.begin(), text.end()); }

// Checksums are left 0: readers of captures do not check them.
inline Packet udpDatagram(uint16_t srcPort, uint16_t dstPort, const Packet& payload) {
  Packet p;
  putBe16(p, srcPort);
  putBe16(p, dstPort);
  putBe16(p, static_cast<uint16_t>(8 + payload.size()));
  putBe16(p, 0);
  return concat(std::move(p), payload);
}

// `flagsAndOffset` 0x4000 is "don't fragment"; 0x2000 "more fragments".
inline Packet ipv4Packet(uint8_t protocol, std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst,
                         const Packet& payload, uint16_t flagsAndOffset = 0x4000) {
  Packet p{0x45, 0x00};
  putBe16(p, static_cast<uint16_t>(20 + payload.size()));
  putBe16(p, 0x1234);
  putBe16(p, flagsAndOffset);
  p.push_back(64);
  p.push_back(protocol);
  putBe16(p, 0);
  p.insert(p.end(), src.begin(), src.end());
  p.insert(p.end(), dst.begin(), dst.end());
  return concat(std::move(p), payload);
}

inline Packet ipv6Packet(uint8_t nextHeader, std::array<uint8_t, 16> src,
                         std::array<uint8_t, 16> dst, const Packet& payload) {
  Packet p{0x60, 0x00, 0x00, 0x00};
  putBe16(p, static_cast<uint16_t>(payload.size()));
  p.push_back(nextHeader);
  p.push_back(64);
  p.insert(p.end(), src.begin(), src.end());
  p.insert(p.end(), dst.begin(), dst.end());
  return concat(std::move(p), payload);
}

inline Packet ethernetFrame(uint16_t etherType, const Packet& payload) {
  Packet p{0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02};
  putBe16(p, etherType);
  p = concat(std::move(p), payload);
  if (p.size() < 60) p.resize(60, 0);  // the link's minimum: padding after the IP packet
  return p;
}

// Linux cooked capture (v1): what "tcpdump -i any" writes.
inline Packet sllFrame(uint16_t protocol, const Packet& payload) {
  Packet p;
  putBe16(p, 0);  // sent to us
  putBe16(p, 1);  // ARPHRD_ETHER
  putBe16(p, 6);
  Packet address{0x02, 0, 0, 0, 0, 0x02, 0, 0};
  p.insert(p.end(), address.begin(), address.end());
  putBe16(p, protocol);
  return concat(std::move(p), payload);
}

class PcapFile {
 public:
  explicit PcapFile(uint32_t linkType) {
    le32(0xa1b2c3d4);  // microsecond timestamps, little-endian file
    le16(2);
    le16(4);
    le32(0);  // time zone
    le32(0);  // accuracy
    le32(65535);
    le32(linkType);
  }
  // `capturedLen` below the packet's size stores a packet cut short.
  void add(const Packet& packet, size_t capturedLen = SIZE_MAX) {
    const size_t n = std::min(capturedLen, packet.size());
    le32(1700000000 + count_);
    le32(0);
    le32(static_cast<uint32_t>(n));
    le32(static_cast<uint32_t>(packet.size()));
    bytes_.insert(bytes_.end(), packet.begin(), packet.begin() + static_cast<long>(n));
    ++count_;
  }
  void save(const std::filesystem::path& path) const {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes_.data()), static_cast<long>(bytes_.size()));
  }

 private:
  void le16(uint16_t v) {
    bytes_.push_back(static_cast<uint8_t>(v));
    bytes_.push_back(static_cast<uint8_t>(v >> 8));
  }
  void le32(uint32_t v) {
    le16(static_cast<uint16_t>(v));
    le16(static_cast<uint16_t>(v >> 16));
  }
  std::vector<uint8_t> bytes_;
  uint32_t count_ = 0;
};

}  // namespace udpdrv::testing
