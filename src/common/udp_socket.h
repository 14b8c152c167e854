// The UDP socket of a server: one dual-stack socket bound on all local
// addresses, read by the server's receive task and written by scripts'
// replies from that same task. The socket outlives a server when its owner
// parks it for the next one (see `wake`). This and udp_socket.cpp are the
// only place that speaks the operating system's socket API.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace udpdrv {

// A datagram's source or destination.
class UdpAddress {
 public:
  UdpAddress() = default;
  UdpAddress(const sockaddr* sa, socklen_t len);

  // Resolves "host:port" (IPv6 hosts in brackets). A host name is looked up
  // (blocking, for as long as the resolver takes) unless `names` is
  // Names::Refuse, which takes numeric addresses only.
  enum class Names { Lookup, Refuse };
  static Result<UdpAddress> resolve(const std::string& hostPort, Names names = Names::Lookup);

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

// Datagrams read by one `UdpSocket::receiveMany`: reused from call to call,
// so the receive task allocates nothing per datagram. Each slot holds the
// largest possible datagram; memory is only touched as far as datagrams
// reach.
class ReceiveBatch {
 public:
  static constexpr size_t kSlotSize = 65536;
  explicit ReceiveBatch(size_t slots = 32);

  size_t size() const { return count_; }
  size_t capacity() const { return slots_; }
  std::span<const uint8_t> bytes(size_t i) const;
  UdpAddress from(size_t i) const;

 private:
  friend class UdpSocket;
  // Removes datagram `i`, keeping the order of the others (rare: only a
  // wake-up is removed, so the copying does not matter).
  void erase(size_t i);
  size_t slots_;
  size_t count_ = 0;
  std::unique_ptr<uint8_t[]> data_;
  std::vector<struct mmsghdr> msgs_;
  std::vector<struct iovec> iov_;
  std::vector<sockaddr_storage> addrs_;
  std::vector<std::array<uint64_t, 8>> control_;  // one SO_RXQ_OVFL message each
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

  // Waits for at least one datagram, then takes as many as are queued, up
  // to the batch's size: one system call, and one wake-up when datagrams
  // come one at a time. Returns early, possibly with no datagram, after
  // `wake`. Returns the error "read udp <local>: use of closed network
  // connection" once `close` was called (from any thread).
  Result<size_t> receiveMany(ReceiveBatch& batch);
  // Makes a `receiveMany` that waits now, or the next one, return without
  // closing anything: the socket sends itself an empty datagram over the
  // loopback interface, which `receiveMany` recognises by its sender (this
  // very socket's port on a loopback address, which no other socket can
  // hold) and leaves out of the batch. Any thread. An error when it could
  // not be sent; a firewall that drops loopback traffic to the port would
  // swallow it silently, so a caller that must not hang keeps `close` as
  // its last resort.
  Result<void> wake();
  // True when a datagram is queued, without waiting or reading it.
  bool readable() const;
  // Datagrams the kernel dropped because the receive buffer was full, since
  // the last call (as reported with the datagrams received meanwhile).
  uint64_t takeKernelDrops();

  // Asks for a receive buffer of `bytes` (the kernel caps an unprivileged
  // request at net.core.rmem_max); returns the size the kernel granted, as
  // getsockopt reports it (twice the usable bytes on Linux).
  Result<int> setReceiveBuffer(int bytes);

  // Sends one datagram, waiting at most `timeout` for the socket to accept
  // it; a timeout is the error "write udp <local>-><to>: i/o timeout".
  Result<void> sendTo(const UdpAddress& to, std::span<const uint8_t> bytes,
                      std::chrono::milliseconds timeout) override;

  // Wakes a blocked `receiveMany` and makes every later call
  // fail. Safe to call from another thread while they wait, and more than
  // once.
  void close();

  // After `close`, and on a socket moved from.
  bool closed() const { return fd_ < 0 || closed_; }

  // "[::]:8125"
  std::string localAddress() const;
  int localPort() const;

 private:
  explicit UdpSocket(int fd);
  void release();
  Error closedError() const;
  bool isWakeUp(const struct msghdr& msg) const;
  int fd_ = -1;
  int port_ = 0;  // bound port, kept to recognise wake-ups
  // Set by `close`, read by both directions; the descriptor itself is only
  // released by the destructor, once no task can be using it. The
  // descriptor stays blocking: a receive sleeps in the kernel until a
  // datagram comes or `close` shuts the reading side down, which wakes it
  // (closing the descriptor under a blocked reader would not reliably).
  std::atomic<bool> closed_{false};
  // Family of the bound socket, kept for replies to IPv4 peers.
  sa_family_t family_ = AF_UNSPEC;
  // Last drop count the kernel reported, and drops not yet taken.
  uint32_t lastDrops_ = 0;
  uint64_t pendingDrops_ = 0;
  void noteDrops(const struct msghdr& msg);
};

}  // namespace udpdrv
