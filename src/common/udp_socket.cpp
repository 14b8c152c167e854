/*
 * Provides UDP addresses, batched receiving and a socket that another thread can wake or close.
 * receiveMany() blocks for datagrams, stores them in the batch's own arrays, adds up kernel drops
 * and takes out wake-ups before it returns. wake() sends an empty datagram from the socket to
 * itself, which isWakeUp() knows by its loopback source and port, so both need the port_ and
 * family_ that listen() records. close() only marks the socket and shuts down reading; the
 * descriptor is released by the destructor or by move assignment.
 */
#include "common/udp_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace udpdrv {
namespace {

// The system's reason in the lower-case form the platform's messages use.
std::string reason(int err) {
  std::string s = std::strerror(err);
  // "Connection refused" becomes "connection refused", while a word that starts with two capitals,
  // as in "IO error", is kept.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] + 32);
  }
  return s;
}

bool isMapped(const in6_addr& a) { return IN6_IS_ADDR_V4MAPPED(&a); }

}  // namespace

UdpAddress::UdpAddress(const sockaddr* sa, socklen_t len) {
  // Null, empty or oversized input is not copied. The accessors below treat a zero len_ as no
  // address.
  if (sa != nullptr && len > 0 && len <= sizeof storage_) {
    std::memcpy(&storage_, sa, len);
    len_ = len;
  }
}

Result<UdpAddress> UdpAddress::resolve(const std::string& hostPort, Names names) {
  // The last colon splits host from port, so "[::1]:5000" gives "[::1]" and "5000".
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) {
    return fail(errorf("address {}: missing port in address", hostPort));
  }
  std::string host = hostPort.substr(0, colon);
  std::string port = hostPort.substr(colon + 1);
  // getaddrinfo takes IPv6 hosts without brackets. Unbracketed, "::1:5000" could be read in two
  // ways, so it is refused.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return fail(errorf("address {}: too many colons in address", hostPort));
  }
  char* end = nullptr;
  errno = 0;
  long p = std::strtol(port.c_str(), &end, 10);
  // The end pointer catches trailing text such as "80x", and errno catches values too large for
  // long. Port 0 is accepted.
  if (port.empty() || *end != '\0' || errno != 0 || p < 0 || p > 65535) {
    return fail(errorf("address {}: invalid port", port));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  // Keeps getaddrinfo from asking a name server, so resolving cannot wait on the network.
  if (names == Names::Refuse) hints.ai_flags |= AI_NUMERICHOST;
  addrinfo* res = nullptr;
  // A null host without AI_PASSIVE means loopback, so ":5000" resolves to this machine.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc == EAI_NONAME && names == Names::Refuse) {
    return fail(errorf("address {}: the host must be a numeric IP address", hostPort));
  }
  if (rc != 0) return fail(errorf("lookup {}: {}", host, gai_strerror(rc)));
  // Takes the first result only, copied out before the list is freed.
  UdpAddress out(res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  return out;
}

std::string UdpAddress::ip() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (len_ == 0) return "";
  if (storage_.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&storage_);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
  } else {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage_);
    // An IPv4 peer on a dual-stack socket arrives as a mapped address; printing its last four
    // bytes gives the same text as on an IPv4 socket.
    if (isMapped(in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    }
  }
  return buf;
}

int UdpAddress::port() const {
  if (len_ == 0) return 0;
  if (storage_.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
}

std::string UdpAddress::toString() const {
  if (len_ == 0) return "<nil>";
  std::string host = ip();
  // Brackets keep the colons of an IPv6 host apart from the one before the port.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port());
}

// ---- ReceiveBatch ------------------------------------------------------------

ReceiveBatch::ReceiveBatch(size_t slots)
    : slots_(slots),
      data_(new uint8_t[slots * kSlotSize]),  // left untouched until datagrams arrive
      msgs_(slots),
      iov_(slots),
      addrs_(slots),
      control_(slots) {
  // Ties each header to its own slot once; later receives only reset the lengths and flags.
  for (size_t i = 0; i < slots; ++i) {
    iov_[i] = {data_.get() + i * kSlotSize, kSlotSize};
    msghdr& h = msgs_[i].msg_hdr;
    h.msg_name = &addrs_[i];
    h.msg_namelen = sizeof(sockaddr_storage);
    h.msg_iov = &iov_[i];
    h.msg_iovlen = 1;
    h.msg_control = control_[i].data();
    h.msg_controllen = sizeof(control_[i]);
  }
}

std::span<const uint8_t> ReceiveBatch::bytes(size_t i) const {
  // i must be below the received count. The view points into the batch, so the next receive or an
  // erase() changes what it shows.
  return {data_.get() + i * kSlotSize, msgs_[i].msg_len};
}

UdpAddress ReceiveBatch::from(size_t i) const {
  return UdpAddress(reinterpret_cast<const sockaddr*>(&addrs_[i]), msgs_[i].msg_hdr.msg_namelen);
}

// Closes the gap by moving later datagrams down one slot. Payload, lengths and sender move, but
// the header pointers stay with their slots. Control data is not moved, so it must be read before
// any erase.
void ReceiveBatch::erase(size_t i) {
  for (size_t j = i + 1; j < count_; ++j) {
    std::memmove(data_.get() + (j - 1) * kSlotSize, data_.get() + j * kSlotSize, msgs_[j].msg_len);
    msgs_[j - 1].msg_len = msgs_[j].msg_len;
    msgs_[j - 1].msg_hdr.msg_namelen = msgs_[j].msg_hdr.msg_namelen;
    addrs_[j - 1] = addrs_[j];
  }
  --count_;
}

// ---- UdpSocket ---------------------------------------------------------------

UdpSocket::UdpSocket(int fd) : fd_(fd) {}

// The source is left with -1, so its destructor closes nothing. The atomic flag cannot be moved,
// so its value is copied.
UdpSocket::UdpSocket(UdpSocket&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      port_(o.port_),
      closed_(o.closed_.load()),
      family_(o.family_),
      lastDrops_(o.lastDrops_),
      pendingDrops_(o.pendingDrops_) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
  if (this != &o) {
    // Closes the descriptor held so far, which would otherwise leak.
    release();
    fd_ = std::exchange(o.fd_, -1);
    port_ = o.port_;
    closed_ = o.closed_.load();
    family_ = o.family_;
    lastDrops_ = o.lastDrops_;
    pendingDrops_ = o.pendingDrops_;
  }
  return *this;
}

UdpSocket::~UdpSocket() { release(); }

void UdpSocket::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<UdpSocket> UdpSocket::listen(int port) {
  std::string addr = ":" + std::to_string(port);
  auto failWith = [&](const char* op, int err) {
    return fail(errorf("listen udp {}: {}: {}", addr, op, reason(err)));
  };
  // Dual stack first, as "all local addresses" means IPv6 and IPv4 alike;
  // plain IPv4 where the system has no IPv6.
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    // With V6ONLY off, the IPv6 socket receives IPv4 datagrams too.
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    // A failed bind is reported and not retried over IPv4: a port in use is an error, not a sign
    // that IPv6 is absent.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      // Saved first, because close may change errno.
      int err = errno;
      ::close(fd);
      return failWith("bind", err);
    }
  } else {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failWith("socket", errno);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      int err = errno;
      ::close(fd);
      return failWith("bind", err);
    }
  }
  // Each datagram then says how many the kernel dropped for a full buffer.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  // From here on s owns the descriptor.
  UdpSocket s(fd);
  sockaddr_storage self{};
  socklen_t selfLen = sizeof self;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLen) == 0) {
    // Read back from the kernel because port 0 lets it choose one, and wake-ups are recognised by
    // the real port.
    s.family_ = self.ss_family;
    s.port_ = UdpAddress(reinterpret_cast<sockaddr*>(&self), selfLen).port();
  }
  return s;
}

Result<int> UdpSocket::setReceiveBuffer(int bytes) {
  if (fd_ < 0) return fail(Error("set receive buffer: the socket is not open"));
  // A privileged process may go beyond rmem_max; everyone else is capped.
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0 &&
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
    return fail(errorf("setsockopt SO_RCVBUF {}: {}", bytes, reason(errno)));
  }
  int granted = 0;
  socklen_t len = sizeof granted;
  if (::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &granted, &len) != 0) {
    return fail(errorf("getsockopt SO_RCVBUF: {}", reason(errno)));
  }
  // Linux reports twice the size it was asked for, to cover its bookkeeping: a granted request for
  // 1048576 reads back as 2097152.
  return granted;
}

// The kernel attaches a running total, not a count per datagram, so only the growth since the last
// total is added.
void UdpSocket::noteDrops(const msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
      uint32_t total = 0;
      std::memcpy(&total, CMSG_DATA(c), sizeof total);
      // Unsigned 32-bit subtraction survives the wrap: from 4294967290 to 4 is 10 drops.
      pendingDrops_ += static_cast<uint32_t>(total - lastDrops_);  // wraps like the kernel's
      lastDrops_ = total;
    }
  }
}

// Reading also resets the count, so no drop is handed out twice.
uint64_t UdpSocket::takeKernelDrops() { return std::exchange(pendingDrops_, 0); }

// Can succeed with 0 when nothing but a wake-up came in, so callers must take an empty batch as a
// normal return.
Result<size_t> UdpSocket::receiveMany(ReceiveBatch& batch) {
  batch.count_ = 0;
  for (;;) {
    if (fd_ < 0 || closed_) return fail(closedError());
    // The kernel overwrites these lengths with what it actually stored. Left alone, a short sender
    // address would limit the room for the next one in that slot.
    for (size_t i = 0; i < batch.slots_; ++i) {
      msghdr& h = batch.msgs_[i].msg_hdr;
      h.msg_namelen = sizeof(sockaddr_storage);
      h.msg_controllen = sizeof(batch.control_[i]);
      h.msg_flags = 0;
    }
    // One system call per wake-up: it sleeps until the first datagram and
    // then takes, without waiting, whatever else is queued.
    int got = ::recvmmsg(fd_, batch.msgs_.data(), static_cast<unsigned>(batch.slots_),
                         MSG_WAITFORONE, nullptr);
    // What `close` woke us with is no datagram; neither are those read as
    // it closed, which go the way of the ones still queued.
    if (closed_) return fail(closedError());
    if (got < 0) {
      // Interrupted or empty-handed calls start over, which also tests closed_ again.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(errorf("read udp {}: {}", localAddress(), reason(errno)));
    }
    // Done for all messages, wake-ups included, before erase() parts slots from their control
    // data.
    for (int i = 0; i < got; ++i) noteDrops(batch.msgs_[i].msg_hdr);
    batch.count_ = static_cast<size_t>(got);
    // Runs from the end because erase(i) shifts only slots above i, which have been checked
    // already. The test before the decrement ends the loop after slot 0 without unsigned
    // underflow.
    for (size_t i = batch.count_; i-- > 0;) {
      // Empty datagrams from other senders are kept.
      if (batch.msgs_[i].msg_len == 0 && isWakeUp(batch.msgs_[i].msg_hdr)) batch.erase(i);
    }
    return batch.count_;
  }
}

// The source must be this socket's own port on a loopback address, in IPv4, IPv6 or mapped form.
bool UdpSocket::isWakeUp(const msghdr& msg) const {
  const auto* sa = static_cast<const sockaddr*>(msg.msg_name);
  if (sa->sa_family == AF_INET) {
    const auto* in = static_cast<const sockaddr_in*>(msg.msg_name);
    return ntohs(in->sin_port) == port_ && (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = static_cast<const sockaddr_in6*>(msg.msg_name);
    if (ntohs(in6->sin6_port) != port_) return false;
    const in6_addr& a = in6->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a) || (isMapped(a) && a.s6_addr[12] == 127);
  }
  return false;
}

Result<void> UdpSocket::wake() {
  if (fd_ < 0 || closed_) return fail(Error("wake: the socket is closed"));
  // To itself over loopback: IPv4 through the mapped address on a
  // dual-stack socket, which is the family every setup has.
  sockaddr_storage self{};
  socklen_t len = 0;
  if (family_ == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&self);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port_));
    // Bytes 10 and 11 set to ff mark a mapped address; with 127, 0, 0, 1 behind them this is
    // ::ffff:127.0.0.1.
    in6->sin6_addr.s6_addr[10] = 0xff;
    in6->sin6_addr.s6_addr[11] = 0xff;
    in6->sin6_addr.s6_addr[12] = 127;
    in6->sin6_addr.s6_addr[15] = 1;
    len = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&self);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port_));
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(sockaddr_in);
  }
  // The payload must stay empty, since receiveMany() tests for length 0. MSG_DONTWAIT keeps the
  // waking thread from blocking on a full send buffer.
  if (::sendto(fd_, "", 0, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&self), len) <
      0) {
    return fail(errorf("wake udp {}: sendto: {}", localAddress(), reason(errno)));
  }
  return {};
}

bool UdpSocket::readable() const {
  if (fd_ < 0 || closed_) return false;
  // A zero timeout makes this a mere look: it neither waits nor takes a datagram.
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

Error UdpSocket::closedError() const {
  return errorf("read udp {}: use of closed network connection", localAddress());
}

Result<void> UdpSocket::sendTo(const UdpAddress& to, std::span<const uint8_t> bytes,
                               std::chrono::milliseconds timeout) {
  auto prefix = [&] { return fmt::format("write udp {}->{}", localAddress(), to.toString()); };
  if (fd_ < 0 || closed_) return fail(errorf("{}: use of closed network connection", prefix()));

  // A dual-stack socket reaches IPv4 peers through their mapped address.
  sockaddr_storage dst{};
  socklen_t dstLen = to.size();
  std::memcpy(&dst, to.data(), to.size());
  if (family_ == AF_INET6 && dst.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&dst);
    sockaddr_in6 m{};
    m.sin6_family = AF_INET6;
    // Already in network byte order, so it is copied without htons.
    m.sin6_port = in->sin_port;
    m.sin6_addr.s6_addr[10] = 0xff;
    m.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&m.sin6_addr.s6_addr[12], &in->sin_addr, 4);
    std::memcpy(&dst, &m, sizeof m);
    dstLen = sizeof m;
  }

  // Fixed once, so that all retries share one timeout.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The first attempt comes before the deadline is looked at, so even a zero timeout sends when
    // there is room.
    ssize_t sent = ::sendto(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                            reinterpret_cast<sockaddr*>(&dst), dstLen);
    if (sent >= 0) return {};
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return fail(errorf("{}: sendto: {}", prefix(), reason(errno)));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remainder is cut to whole milliseconds, so less than 1 ms left already counts as a
    // timeout.
    if (left.count() <= 0) return fail(errorf("{}: i/o timeout", prefix()));
    // The result of poll is not needed: the next sendto either succeeds or leads back to the
    // deadline check.
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
}

void UdpSocket::close() {
  // The exchange lets only the first call shut the socket down. The flag is set before the
  // shutdown, so a receive woken by it finds closed_ true.
  if (!closed_.exchange(true) && fd_ >= 0) {
    // Shutting the reading side down wakes every blocked receive, now or
    // later, and leaves the descriptor in place for a reader still using
    // it. An unconnected socket answers ENOTCONN, yet is shut down and
    // woken all the same.
    ::shutdown(fd_, SHUT_RD);
  }
}

// Asks the kernel on each call. This still works after close(), which keeps the descriptor, so
// closedError() can name the address; after a release the text is empty.
std::string UdpSocket::localAddress() const {
  sockaddr_storage self{};
  socklen_t len = sizeof self;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &len) != 0) return "";
  // The wildcard address prints as the platform shows a listener: [::]:port.
  UdpAddress a(reinterpret_cast<sockaddr*>(&self), len);
  return a.toString();
}

// Returns 0 when there is no descriptor or the kernel gives no address.
int UdpSocket::localPort() const {
  sockaddr_storage self{};
  socklen_t len = sizeof self;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &len) != 0) return 0;
  return UdpAddress(reinterpret_cast<sockaddr*>(&self), len).port();
}

}  // namespace udpdrv
