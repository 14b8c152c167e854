// UDP datagrams out of a packet capture, for `udp-driver script run --pcap`.
//
// Reads libpcap captures (pcapng too, as libpcap does) with link types
// Ethernet (802.1Q/802.1ad tags allowed), Linux cooked capture v1 and v2,
// raw IP and BSD loopback; IPv4 and IPv6 (extension headers walked). Every
// UDP datagram becomes one frame with its source address. Packets that are
// not UDP are skipped silently; IP fragments, truncated datagrams and
// packets that end inside a header are skipped with a note.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/udp_socket.h"
#include "model/records.h"

namespace udpdrv::workbench {

struct CapturedDatagram {
  size_t packet = 0;  // 1-based number of the packet in the capture
  UdpAddress from;
  UdpAddress to;
  Bytes payload;
};

struct Capture {
  std::vector<CapturedDatagram> datagrams;
  std::vector<std::string> notes;  // "packet 7: IPv4 fragment skipped"
};

struct PcapOptions {
  // Only datagrams to this destination port (the driver's listening port),
  // so that replies captured beside the requests are not taken for frames.
  std::optional<int> port;
};

// Errors: the file cannot be opened as a capture (libpcap's reason), an
// unsupported link type, or a read error part way.
Result<Capture> readPcap(const std::string& path, const PcapOptions& options = {});

}  // namespace udpdrv::workbench
