// The UDP socket of a server: one dual-stack socket bound on all local
// addresses, read by the server's receive task and written by scripts'
// replies from that same task. This and udp_socket.cpp are the only place
// that speaks the operating system's socket API.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/error.h"

namespace udpdrv {

// A datagram's source or destination.
class UdpAddress {
 public:
  UdpAddress() = default;
  UdpAddress(const sockaddr* sa, socklen_t len);

  // Resolves "host:port" (IPv6 hosts in brackets; a host name is looked up).
  static Result<UdpAddress> resolve(const std::string& hostPort);

  // "1.2.3.4:5" or "[::1]:5"; IPv4-mapped IPv6 addresses print as IPv4.
  std::string toString() const;
  // The host alone, without brackets.
  std::string ip() const;
  int port() const;

  const sockaddr* data() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t size() const { return len_; }
  bool empty() const { return len_ == 0; }

 private:
  sockaddr_storage storage_{};
  socklen_t len_ = 0;
};

// Where a script's replies go: the server's socket, or a recorder when a
// script is tried offline.
class DatagramSender {
 public:
  virtual ~DatagramSender() = default;
  // Sends one datagram, waiting at most `timeout` for it to be accepted.
  virtual Result<void> sendTo(const UdpAddress& to, std::span<const uint8_t> bytes,
                              std::chrono::milliseconds timeout) = 0;
};

class UdpSocket : public DatagramSender {
 public:
  // Binds ":<port>" on all local addresses, IPv6 and IPv4 alike where the
  // system offers both. Errors carry the system's reason in the form
  // "listen udp :8125: bind: address already in use".
  static Result<UdpSocket> listen(int port);

  UdpSocket() = default;
  UdpSocket(UdpSocket&&) noexcept;
  UdpSocket& operator=(UdpSocket&&) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket() override;

  struct Datagram {
    size_t size = 0;
    UdpAddress from;
  };
  // Waits for one datagram. Returns the error "read udp <local>: use of
  // closed network connection" once `close` was called (from any thread).
  Result<Datagram> receive(std::span<uint8_t> buffer);

  // Sends one datagram, waiting at most `timeout` for the socket to accept
  // it; a timeout is the error "write udp <local>-><to>: i/o timeout".
  Result<void> sendTo(const UdpAddress& to, std::span<const uint8_t> bytes,
                      std::chrono::milliseconds timeout) override;

  // Wakes a blocked `receive` and makes every later call fail. Safe to call
  // from another thread while `receive` waits, and more than once.
  void close();

  // "[::]:8125"
  std::string localAddress() const;
  int localPort() const;

 private:
  UdpSocket(int fd, int wakeRead, int wakeWrite);
  void release();
  int fd_ = -1;
  // Set by `close`, read by both directions; the descriptor itself is only
  // released by the destructor, once no task can be using it.
  std::atomic<bool> closed_{false};
  // Self-pipe that `close` writes to: a blocked poll in `receive` wakes up,
  // which closing the descriptor under it would not reliably do.
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
};

}  // namespace udpdrv
