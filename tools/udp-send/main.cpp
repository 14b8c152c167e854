// udp-send: sends datagrams given in hex and prints the replies.
//
//   udp-send --to 127.0.0.1:8125 [--wait 1000] aa55000100000a8c... [more frames]
//
// Each frame is sent from one socket; replies that arrive within --wait
// milliseconds after a frame are printed as "reply from <addr>: <text> (<hex>)".
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "common/udp_socket.h"

namespace {

bool parseHex(const std::string& text, std::vector<uint8_t>& out) {
  std::string digits;
  for (char c : text) {
    if (c != ' ' && c != ':') digits.push_back(c);
  }
  if (digits.size() % 2 != 0) return false;
  for (size_t i = 0; i < digits.size(); i += 2) {
    try {
      out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    } catch (...) {
      return false;
    }
  }
  return true;
}

std::string hex(const uint8_t* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"Sends datagrams given in hex and prints the replies."};
  std::string to;
  int waitMs = 1000;
  std::vector<std::string> frames;
  cli.add_option("--to", to, "destination host:port")->required();
  cli.add_option("--wait", waitMs, "milliseconds to wait for replies after each frame");
  cli.add_option("frames", frames, "frames in hex")->required();
  CLI11_PARSE(cli, argc, argv);

  auto address = udpdrv::UdpAddress::resolve(to);
  if (!address) {
    std::cerr << "udp-send: " << address.error().message() << "\n";
    return 2;
  }
  int fd = ::socket(address->data()->sa_family, SOCK_DGRAM, 0);
  if (fd < 0) {
    std::perror("udp-send: socket");
    return 1;
  }
  for (const std::string& frame : frames) {
    std::vector<uint8_t> bytes;
    if (!parseHex(frame, bytes)) {
      std::cerr << "udp-send: not hex: " << frame << "\n";
      return 2;
    }
    if (::sendto(fd, bytes.data(), bytes.size(), 0, address->data(), address->size()) < 0) {
      std::perror("udp-send: sendto");
      return 1;
    }
    std::cout << "sent " << bytes.size() << " bytes to " << to << ": "
              << hex(bytes.data(), bytes.size()) << std::endl;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, waitMs) > 0) {
      uint8_t buf[65536];
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) break;
      udpdrv::UdpAddress sender(reinterpret_cast<sockaddr*>(&from), len);
      std::string text(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
      for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20) c = '.';
      }
      std::cout << "reply from " << sender.toString() << ": " << text << " (" << hex(buf, n) << ")"
                << std::endl;
    }
  }
  ::close(fd);
  return 0;
}
