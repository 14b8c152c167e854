#include "framework/bounded_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include <httplib.h>

#include "framework/http_listen.h"
#include "framework/http_request_frame.h"

namespace udpdrv {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes asked of the kernel per read by the front.
constexpr size_t kReadChunk = 16 << 10;
// Connections the kernel completes ahead of the front. cpp-httplib listens
// with 5, and a burst past that has its handshakes dropped and retried a
// second later, well-behaved clients among them; these cost the process
// nothing until accepted.
constexpr int kListenBacklog = 128;
// How long the front stops accepting when the process is out of descriptors
// or memory: accepting again at once would only spin.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

bool setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
         ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

Result<std::pair<int, int>> makePipe() {
  int fds[2];
  if (::pipe(fds) != 0) return fail(errorf("pipe: {}", std::strerror(errno)));
  if (!setNonBlocking(fds[0]) || !setNonBlocking(fds[1])) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return fail(errorf("pipe: {}", std::strerror(err)));
  }
  return std::pair{fds[0], fds[1]};
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int millisUntil(Clock::time_point t, Clock::time_point now) {
  if (t <= now) return 0;
  return static_cast<int>(
      std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(t - now).count(), 60'000));
}

void addressOf(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    port = ntohs(a.sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    port = ntohs(a.sin6_port);
  }
  ip = text;
}

// One framed request, read by the library from memory; its answer written
// to the socket within a deadline that starts with the first byte written,
// and cut short when the server stops.
class RequestStream final : public httplib::Stream {
 public:
  RequestStream(int fd, std::string_view request, std::chrono::milliseconds timeout, int stopFd)
      : fd_(fd), request_(request), timeout_(timeout), stopFd_(stopFd) {}

  bool is_readable() const override { return pos_ < request_.size(); }
  bool is_writable() const override { return waitWritable(); }

  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, request_.size() - pos_);
    std::memcpy(ptr, request_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!deadline_) deadline_ = Clock::now() + timeout_;
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitWritable()) {
        continue;
      } else {
        return -1;
      }
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      addressOf(addr, ip, port);
    }
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      addressOf(addr, ip, port);
    }
  }
  socket_t socket() const override { return fd_; }

 private:
  bool waitWritable() const {
    const auto deadline = deadline_.value_or(Clock::now() + timeout_);
    for (;;) {
      const auto now = Clock::now();
      if (now >= deadline) return false;
      pollfd fds[2] = {{fd_, POLLOUT, 0}, {stopFd_, POLLIN, 0}};
      const int n = ::poll(fds, 2, millisUntil(deadline, now));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || fds[1].revents != 0) return false;
      // An error or hang-up shows in the send that follows.
      if (fds[0].revents != 0) return true;
    }
  }

  const int fd_;
  const std::string_view request_;
  size_t pos_ = 0;
  const std::chrono::milliseconds timeout_;
  const int stopFd_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace

struct BoundedHttpServer::Connection {
  explicit Connection(int socket) : fd(socket) {}
  ~Connection() { ::close(fd); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const int fd;
  std::string buffer;           // read and not yet answered, from the request under way on
  Clock::time_point since;      // entered the front: the longest waiting gives way first
  Clock::time_point deadline;   // closed then unless a whole request has arrived
  bool requestStarted = false;  // a byte of the next request has arrived
  int answered = 0;
};

// Gives the workers the library's request processing over a stream of our
// own, and the front the listener the library bound.
class BoundedHttpServer::Router : public httplib::Server {
 public:
  using httplib::Server::process_request;
  int takeListener() { return svr_sock_.exchange(INVALID_SOCKET); }
};

BoundedHttpServer::BoundedHttpServer(HttpServerLimits limits)
    : limits_(limits), router_(std::make_unique<Router>()) {
  // What the library announces in its Keep-Alive header, and a second
  // guard should a body ever reach it unframed.
  router_->set_keep_alive_timeout(std::max<time_t>(
      1, std::chrono::duration_cast<std::chrono::seconds>(limits_.idleTimeout).count()));
  router_->set_keep_alive_max_count(static_cast<size_t>(limits_.maxRequestsPerConnection));
  router_->set_payload_max_length(limits_.maxBodyBytes);
}

BoundedHttpServer::~BoundedHttpServer() { stop(); }

httplib::Server& BoundedHttpServer::routes() { return *router_; }

Result<int> BoundedHttpServer::bind(const std::string& host, const std::string& port) {
  auto bound = bindHttp(*router_, host, port);
  if (!bound) return bound;
  listenFd_ = router_->takeListener();
  return bound;
}

Result<void> BoundedHttpServer::start(std::function<void(const Error&)> listenerFailed) {
  if (listenFd_ < 0) return fail(Error("listen: not bound"));
  if (!setNonBlocking(listenFd_) || ::listen(listenFd_, kListenBacklog) != 0) {
    return fail(errorf("listen: {}", std::strerror(errno)));
  }
  auto wake = makePipe();
  if (!wake) return fail(wake.error());
  std::tie(wakeRead_, wakeWrite_) = *wake;
  auto stopPipe = makePipe();
  if (!stopPipe) return fail(stopPipe.error());
  std::tie(stopRead_, stopWrite_) = *stopPipe;
  listenerFailed_ = std::move(listenerFailed);
  try {
    frontThread_ = std::thread([this] { front(); });
    for (int i = 0; i < limits_.workers; ++i) workerThreads_.emplace_back([this] { work(); });
  } catch (const std::system_error& e) {
    stop();
    return fail(errorf("start threads: {}", e.what()));
  }
  return {};
}

void BoundedHttpServer::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  if (stopWrite_ >= 0) (void)::write(stopWrite_, "s", 1);
  workReady_.notify_all();
  if (frontThread_.joinable()) frontThread_.join();
  for (auto& t : workerThreads_) {
    if (t.joinable()) t.join();
  }
  workerThreads_.clear();
  {
    std::lock_guard lock(mu_);
    queued_.clear();
    returned_.clear();
  }
  waiting_.clear();
  closeFd(listenFd_);
  closeFd(wakeRead_);
  closeFd(wakeWrite_);
  closeFd(stopRead_);
  closeFd(stopWrite_);
}

// ---- front ----

void BoundedHttpServer::front() {
  std::vector<pollfd> fds;
  for (;;) {
    std::vector<std::unique_ptr<Connection>> back;
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      back.swap(returned_);
    }
    char drain[64];
    while (::read(wakeRead_, drain, sizeof drain) > 0) {
    }

    auto now = Clock::now();
    for (auto& conn : back) {
      conn->since = now;
      conn->requestStarted = !conn->buffer.empty();
      conn->deadline = now + (conn->requestStarted ? limits_.requestTimeout : limits_.idleTimeout);
      // A client may have sent its next request along with the last.
      if (conn->requestStarted && !dispatch(conn)) continue;
      admit(std::move(conn));
    }
    std::erase_if(waiting_, [now](const auto& c) { return c->deadline <= now; });

    const bool listening = accepting_ && now >= acceptPausedUntil_;
    Clock::time_point wakeAt = now + std::chrono::seconds(60);
    if (accepting_ && !listening) wakeAt = acceptPausedUntil_;
    fds.clear();
    fds.push_back({stopRead_, POLLIN, 0});
    fds.push_back({wakeRead_, POLLIN, 0});
    fds.push_back({listening ? listenFd_ : -1, POLLIN, 0});
    for (const auto& c : waiting_) {
      fds.push_back({c->fd, POLLIN, 0});
      wakeAt = std::min(wakeAt, c->deadline);
    }
    if (::poll(fds.data(), fds.size(), millisUntil(wakeAt, now)) < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(kAcceptPause);
      continue;
    }
    if (fds[0].revents != 0) break;

    now = Clock::now();
    for (size_t i = 0; i < waiting_.size(); ++i) {
      if (fds[3 + i].revents == 0) continue;
      if (!readRequest(waiting_[i], now)) waiting_[i].reset();
    }
    std::erase(waiting_, nullptr);
    if (fds[2].revents != 0) acceptAll(now);
  }
  waiting_.clear();
}

bool BoundedHttpServer::readRequest(std::unique_ptr<Connection>& conn, Clock::time_point now) {
  // A head and a body at their limits always frame (or are refused) within
  // this much, so the buffer never needs more.
  const size_t cap = limits_.maxHeadBytes + limits_.maxBodyBytes;
  if (conn->buffer.size() >= cap) return dispatch(conn);
  char chunk[kReadChunk];
  const ssize_t n = ::recv(conn->fd, chunk, std::min(cap - conn->buffer.size(), sizeof chunk), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  if (n <= 0) return false;  // closed or reset by the client
  conn->buffer.append(chunk, static_cast<size_t>(n));
  if (!conn->requestStarted) {
    conn->requestStarted = true;
    conn->deadline = now + limits_.requestTimeout;
  }
  return dispatch(conn);
}

bool BoundedHttpServer::dispatch(std::unique_ptr<Connection>& conn) {
  const RequestFrame frame =
      frameRequest(conn->buffer, {limits_.maxHeadBytes, limits_.maxBodyBytes});
  int refusal = 0;
  switch (frame.state) {
    case RequestFrame::State::Incomplete:
      return true;
    case RequestFrame::State::Refused:
      refusal = frame.status;
      break;
    case RequestFrame::State::Complete: {
      std::unique_lock lock(mu_);
      if (queued_.size() < static_cast<size_t>(limits_.maxQueued)) {
        queued_.emplace_back(std::move(conn), frame.size);
        lock.unlock();
        workReady_.notify_one();
        return false;
      }
      refusal = 503;
      break;
    }
  }
  // One short send on a connection that has taken nothing yet; if the
  // client is not reading, it learns from the close instead.
  const std::string_view answer = refusalResponse(refusal);
  (void)::send(conn->fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return false;
}

void BoundedHttpServer::admit(std::unique_ptr<Connection> conn) {
  if (waiting_.size() >= static_cast<size_t>(limits_.maxWaiting)) {
    // A client that means to ask sends its request at once; the one that
    // has waited longest is the likeliest to be holding a place.
    auto oldest =
        std::min_element(waiting_.begin(), waiting_.end(),
                         [](const auto& a, const auto& b) { return a->since < b->since; });
    waiting_.erase(oldest);
  }
  waiting_.push_back(std::move(conn));
}

void BoundedHttpServer::acceptAll(Clock::time_point now) {
  // At most a round's worth, so that the connections already open are read too.
  for (int i = 0; i < limits_.maxWaiting; ++i) {
    const int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        acceptPausedUntil_ = now + kAcceptPause;
        return;
      }
      accepting_ = false;
      if (listenerFailed_) listenerFailed_(errorf("accept: {}", std::strerror(errno)));
      return;
    }
    auto conn = std::make_unique<Connection>(fd);
    if (!setNonBlocking(fd)) continue;
    conn->since = now;
    conn->deadline = now + limits_.idleTimeout;
    admit(std::move(conn));
  }
}

// ---- workers ----

void BoundedHttpServer::work() {
  for (;;) {
    std::unique_ptr<Connection> conn;
    size_t size = 0;
    {
      std::unique_lock lock(mu_);
      workReady_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
      if (stopping_) return;
      std::tie(conn, size) = std::move(queued_.front());
      queued_.pop_front();
    }
    if (!serve(*conn, size)) continue;
    std::lock_guard lock(mu_);
    if (stopping_) return;
    returned_.push_back(std::move(conn));
    (void)::write(wakeWrite_, "w", 1);
  }
}

bool BoundedHttpServer::serve(Connection& conn, size_t requestSize) {
  RequestStream stream(conn.fd, std::string_view(conn.buffer).substr(0, requestSize),
                       limits_.responseTimeout, stopRead_);
  const bool last = ++conn.answered >= limits_.maxRequestsPerConnection;
  bool clientClosing = false;
  bool answered = false;
  try {
    answered = router_->process_request(stream, last, clientClosing, nullptr);
  } catch (...) {
    // The library turns a handler's exception into a 500; anything else
    // (out of memory) ends this connection, not the worker.
  }
  conn.buffer.erase(0, requestSize);
  return answered && !clientClosing && !last;
}

}  // namespace udpdrv
