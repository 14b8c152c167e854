/*
 * Peels headers from the outside in until a UDP payload is left. readPcap hands each packet to
 * decode, which strips the link layer and passes the rest to ipv4 or ipv6; these find the UDP
 * header, and udp builds the datagram. The result comes back as one of three outcomes: a datagram,
 * a silent Skip, or a Note that readPcap prefixes with the packet number. Sizes are checked before
 * each read or cut, because a header may claim more bytes than were captured.
 */
#include "workbench/pcap_reader.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pcap/pcap.h>

#include <cstring>
#include <memory>
#include <span>
#include <variant>

#include <fmt/format.h>

namespace udpdrv::workbench {
namespace {

// Link types as the capture file names them (pcap/dlt.h, with the values
// libpcap maps them to on Linux).
constexpr int kNull = 0;
constexpr int kEthernet = 1;
constexpr int kRaw = 12;
constexpr int kLoop = 108;
constexpr int kLinuxSll = 113;
constexpr int kIPv4 = 228;
constexpr int kIPv6 = 229;
constexpr int kLinuxSll2 = 276;

constexpr uint16_t kEtherIPv4 = 0x0800;
constexpr uint16_t kEtherIPv6 = 0x86DD;
constexpr uint16_t kEtherVlan = 0x8100;
constexpr uint16_t kEtherQinQ = 0x88A8;
constexpr uint8_t kProtoUdp = 17;

using Span = std::span<const uint8_t>;

// Reads two bytes in network order on a host of either byte order: 08 00 gives 0x0800. The caller
// must have checked that both bytes exist.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

struct Skip {};  // not a UDP datagram: nothing to say
struct Note {
  std::string text;
};
using Decoded = std::variant<CapturedDatagram, Skip, Note>;

Note truncated(std::string_view what) {
  return Note{fmt::format("packet ends inside the {} header, skipped", what)};
}

// `l4` starts at the UDP header; `src` and `dst` carry the addresses with the port still zero, and
// `len` is the size of the sockaddr type that `v6` selects.
Decoded udp(Span l4, const sockaddr* src, const sockaddr* dst, socklen_t len, bool v6) {
  if (l4.size() < 8) return truncated("UDP");
  const uint16_t length = be16(&l4[4]);
  if (length < 8)
    return Note{fmt::format("UDP length {} is below the header's 8 bytes, skipped", length)};
  // Only part of the payload was captured. Passing it on would give the script a frame that was
  // never sent in that form, and the copy below would run past the span.
  if (length > l4.size()) {
    return Note{fmt::format("UDP datagram truncated in the capture ({} of {} bytes), skipped",
                            l4.size(), length)};
  }
  CapturedDatagram d;
  // The addresses come in as const, so the ports are filled into copies; sockaddr_storage is large
  // and aligned enough for both families.
  sockaddr_storage from{}, to{};
  std::memcpy(&from, src, len);
  std::memcpy(&to, dst, len);
  if (v6) {
    reinterpret_cast<sockaddr_in6*>(&from)->sin6_port = htons(be16(&l4[0]));
    reinterpret_cast<sockaddr_in6*>(&to)->sin6_port = htons(be16(&l4[2]));
  } else {
    reinterpret_cast<sockaddr_in*>(&from)->sin_port = htons(be16(&l4[0]));
    reinterpret_cast<sockaddr_in*>(&to)->sin_port = htons(be16(&l4[2]));
  }
  d.from = UdpAddress(reinterpret_cast<const sockaddr*>(&from), len);
  d.to = UdpAddress(reinterpret_cast<const sockaddr*>(&to), len);
  // The length field counts the 8 header bytes: 12 means 4 bytes of payload. Bytes after it are
  // left out, and a length of exactly 8 gives a datagram with an empty payload.
  d.payload.assign(l4.begin() + 8, l4.begin() + length);
  return d;
}

Decoded ipv4(Span p) {
  if (p.size() < 20) return truncated("IPv4");
  // The low nibble counts 4-byte words, so 0x45 gives 5 * 4 = 20 bytes; a larger value means
  // options stand before the UDP header.
  const size_t headerLen = (p[0] & 0x0F) * 4u;
  const size_t total = be16(&p[2]);
  if (headerLen < 20 || p.size() < headerLen) return truncated("IPv4");
  // Tested before the fragment check, so that fragments of other protocols are skipped without a
  // note.
  if (p[9] != kProtoUdp) return Skip{};
  // More-fragments flag or a fragment offset: only part of a datagram.
  if ((be16(&p[6]) & 0x3FFF) != 0)
    return Note{"IPv4 fragment, skipped (fragments are not reassembled)"};
  // The total length cuts the link layer's padding off; a capture cut
  // short (snap length) shows up as a truncated UDP datagram.
  Span l4 = p.subspan(headerLen,
                      (total >= headerLen && total <= p.size() ? total : p.size()) - headerLen);
  sockaddr_in src{}, dst{};
  src.sin_family = dst.sin_family = AF_INET;
  std::memcpy(&src.sin_addr, &p[12], 4);
  std::memcpy(&dst.sin_addr, &p[16], 4);
  return udp(l4, reinterpret_cast<const sockaddr*>(&src), reinterpret_cast<const sockaddr*>(&dst),
             sizeof(sockaddr_in), false);
}

Decoded ipv6(Span p) {
  if (p.size() < 40) return truncated("IPv6");
  const size_t payloadLen = be16(&p[4]);
  uint8_t next = p[6];
  // Cuts off link padding through the payload length, but stays within the captured bytes when the
  // packet was cut short.
  Span rest = p.subspan(40, std::min(payloadLen, p.size() - 40));
  // Hop-by-hop, routing and destination options may stand before UDP.
  for (;;) {
    if (next == kProtoUdp) break;
    if (next == 44) return Note{"IPv6 fragment, skipped (fragments are not reassembled)"};
    size_t len = 0;
    if (next == 0 || next == 43 || next == 60) {
      if (rest.size() < 2) return truncated("IPv6 extension");
      // The length byte leaves out the first 8 bytes: 0 means 8 bytes, 1 means 16.
      len = (rest[1] + 1u) * 8u;
    } else if (next == 51) {  // authentication header counts in 4-byte units
      if (rest.size() < 2) return truncated("IPv6 extension");
      // Here the byte is the length in 4-byte units minus 2: 4 means 24 bytes.
      len = (rest[1] + 2u) * 4u;
    } else {
      return Skip{};
    }
    // Must come before the subspan, which is undefined past the end. As `len` is at least 8 here,
    // each round shortens `rest` and the loop ends.
    if (rest.size() < len) return truncated("IPv6 extension");
    next = rest[0];
    rest = rest.subspan(len);
  }
  sockaddr_in6 src{}, dst{};
  src.sin6_family = dst.sin6_family = AF_INET6;
  std::memcpy(&src.sin6_addr, &p[8], 16);
  std::memcpy(&dst.sin6_addr, &p[24], 16);
  return udp(rest, reinterpret_cast<const sockaddr*>(&src), reinterpret_cast<const sockaddr*>(&dst),
             sizeof(sockaddr_in6), true);
}

Decoded byEtherType(uint16_t type, Span p) {
  if (type == kEtherIPv4) return ipv4(p);
  if (type == kEtherIPv6) return ipv6(p);
  return Skip{};
}

// Raw IP: the version nibble tells which.
Decoded byVersion(Span p) {
  if (p.empty()) return Skip{};
  switch (p[0] >> 4) {
    case 4:
      return ipv4(p);
    case 6:
      return ipv6(p);
    default:
      return Skip{};
  }
}

Decoded decode(int linkType, Span p) {
  switch (linkType) {
    case kEthernet: {
      if (p.size() < 14) return truncated("Ethernet");
      uint16_t type = be16(&p[12]);
      p = p.subspan(14);
      // Tags can be stacked: each holds 2 bytes of tag data and then the next type. With types
      // 0x88A8, 0x8100, 0x0800 the loop runs twice and IP starts at byte 22.
      while (type == kEtherVlan || type == kEtherQinQ) {
        if (p.size() < 4) return truncated("VLAN");
        type = be16(&p[2]);
        p = p.subspan(4);
      }
      return byEtherType(type, p);
    }
    case kLinuxSll:
      if (p.size() < 16) return truncated("Linux cooked capture");
      return byEtherType(be16(&p[14]), p.subspan(16));
    case kLinuxSll2:
      if (p.size() < 20) return truncated("Linux cooked capture v2");
      return byEtherType(be16(&p[0]), p.subspan(20));
    case kNull:
    case kLoop:
      // The address family is in the capturing host's byte order and its
      // values differ between systems; the IP version says the same.
      if (p.size() < 4) return truncated("loopback");
      return byVersion(p.subspan(4));
    case kRaw:
    case kIPv4:
    case kIPv6:
      return byVersion(p);
    default:
      return Skip{};
  }
}

// Keep this list in step with the cases in decode: a type missing here is refused by readPcap, and
// one missing there would have all its packets skipped silently.
bool supported(int linkType) {
  for (int t : {kNull, kEthernet, kRaw, kLoop, kLinuxSll, kIPv4, kIPv6, kLinuxSll2}) {
    if (t == linkType) return true;
  }
  return false;
}

}  // namespace

Result<Capture> readPcap(const std::string& path, const PcapOptions& options) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  std::unique_ptr<pcap_t, void (*)(pcap_t*)> handle(pcap_open_offline(path.c_str(), errbuf),
                                                    pcap_close);
  if (!handle) return fail(errorf("cannot read {} as a capture: {}", path, errbuf));
  const int linkType = pcap_datalink(handle.get());
  if (!supported(linkType)) {
    const char* name = pcap_datalink_val_to_name(linkType);
    return fail(
        errorf("{}: link type {} ({}) is not supported; use Ethernet, Linux cooked capture "
               "or raw IP",
               path, linkType, name != nullptr ? name : "unknown"));
  }

  Capture capture;
  size_t otherPorts = 0;
  for (size_t number = 1;; ++number) {
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    const int got = pcap_next_ex(handle.get(), &header, &data);
    if (got == PCAP_ERROR_BREAK) break;  // end of the file
    // A read error part way fails the whole call; datagrams already collected are dropped.
    if (got != 1) {
      return fail(
          errorf("{}: reading packet {} failed: {}", path, number, pcap_geterr(handle.get())));
    }
    // caplen is the number of bytes stored in the file; the header's len is the size on the wire
    // and may be larger than the buffer.
    Decoded d = decode(linkType, Span(data, header->caplen));
    if (auto* note = std::get_if<Note>(&d)) {
      capture.notes.push_back(fmt::format("packet {}: {}", number, note->text));
      continue;
    }
    auto* datagram = std::get_if<CapturedDatagram>(&d);
    if (datagram == nullptr) continue;
    // The filter sees decoded datagrams only, so notes about broken packets appear whatever their
    // port.
    if (options.port && datagram->to.port() != *options.port) {
      ++otherPorts;
      continue;
    }
    // Counts skipped packets too, so the number matches the packet's position in the capture.
    datagram->packet = number;
    capture.datagrams.push_back(std::move(*datagram));
  }
  if (otherPorts > 0) {
    capture.notes.push_back(fmt::format("{} UDP datagram(s) to other ports than {} skipped",
                                        otherPorts, *options.port));
  }
  return capture;
}

}  // namespace udpdrv::workbench
