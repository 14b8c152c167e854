#include "mq/rabbit.h"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/logger.h"

namespace udpdrv::mq {

namespace {

// Unreserved URI characters stay, everything else becomes %XX, so that @ : /
// in credentials or the virtual host cannot change the address.
std::string percentEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// "host:port", an IPv6 host in brackets.
std::string joinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

std::string RabbitMQConfig::DNS() const {
  return fmt::format("amqp://{}:{}@{}/{}", percentEscape(Username), percentEscape(Password),
                     joinHostPort(Host, Port), percentEscape(VHost));
}

namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

constexpr int kHeartbeatSeconds = 10;
constexpr auto kDialTimeout = 30s;
// A reply that takes longer means the connection is unusable.
constexpr auto kRpcTimeout = 30s;
constexpr auto kCloseTimeout = 5s;
constexpr auto kBackoffFirst = 500ms;
constexpr auto kBackoffMax = 10s;
// Longest sleep of the connection thread: heartbeats are due every few
// seconds and background reconnections are checked this often.
constexpr auto kTick = 1s;
// Frames read before queued operations get their turn again.
constexpr int kFramesPerTurn = 256;

timeval toTimeval(std::chrono::microseconds d) {
  return timeval{static_cast<time_t>(d.count() / 1000000),
                 static_cast<suseconds_t>(d.count() % 1000000)};
}

amqp_bytes_t bytesOf(std::string_view s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

std::string textOf(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

std::string replyText(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return {};
    case AMQP_RESPONSE_NONE:
      return "missing RPC reply type";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        const auto* m = static_cast<const amqp_connection_close_t*>(r.reply.decoded);
        return fmt::format("server connection error {}, message: {}", m->reply_code,
                           textOf(m->reply_text));
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        const auto* m = static_cast<const amqp_channel_close_t*>(r.reply.decoded);
        return fmt::format("server channel error {}, message: {}", m->reply_code,
                           textOf(m->reply_text));
      }
      return fmt::format("unknown server error, method id 0x{:08X}", r.reply.id);
  }
  return "unknown reply type";
}

// `key` split at "." by the rules of Consume's split count.
std::vector<std::string> splitKey(std::string_view key, int splitCount) {
  std::vector<std::string> parts;
  if (splitCount == 0) return parts;
  size_t start = 0;
  while (splitCount < 0 || static_cast<int>(parts.size()) < splitCount - 1) {
    size_t dot = key.find('.', start);
    if (dot == std::string_view::npos) break;
    parts.emplace_back(key.substr(start, dot - start));
    start = dot + 1;
  }
  parts.emplace_back(key.substr(start));
  return parts;
}

// The system's texts as the platform's own client prints them, in lower
// case: "connection refused", not "Connection refused".
std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string systemReason(int err) { return lowerFirst(std::strerror(err)); }

std::string lookupReason(int code) {
  switch (code) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return "no such host";
    case EAI_SYSTEM:
      return systemReason(errno);
    default:
      return lowerFirst(gai_strerror(code));
  }
}

// A connected TCP socket and the address it reached.
struct TcpConnection {
  int fd = -1;
  std::string address;
};

// Connects to one resolved address before `deadline`; the socket is left
// non-blocking, as rabbitmq-c expects of the sockets it is given.
Result<TcpConnection> connectTo(const addrinfo& ai, Clock::time_point deadline) {
  char host[NI_MAXHOST] = "";
  char port[NI_MAXSERV] = "";
  getnameinfo(ai.ai_addr, ai.ai_addrlen, host, sizeof host, port, sizeof port,
              NI_NUMERICHOST | NI_NUMERICSERV);
  std::string address = joinHostPort(host, std::atoi(port));
  auto refused = [&](int err) {
    return fail(errorf("connect to {}: {}", address, systemReason(err)));
  };

  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return refused(errno);
  auto closing = [&](int err) {
    ::close(fd);
    return refused(err);
  };
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return closing(errno);
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return closing(ETIMEDOUT);
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n > 0) break;
      if (n < 0 && errno != EINTR) return closing(errno);
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return closing(errno);
    if (err != 0) return closing(err);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return TcpConnection{fd, std::move(address)};
}

// Resolves `host` and connects to the first of its addresses that answers,
// within `timeout` in all. A failure names the host or the address and the
// system's reason ("lookup rabbit: no such host", "connect to
// 127.0.0.1:5672: connection refused"); with several addresses, the first
// address's.
Result<TcpConnection> dialTcp(const std::string& host, int port, Clock::duration timeout) {
  if (port < 0 || port > 65535)
    return fail(errorf("dial {}: invalid port", joinHostPort(host, port)));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return fail(errorf("lookup {}: {}", host, lookupReason(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  const auto deadline = Clock::now() + timeout;
  std::optional<Error> first;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    auto conn = connectTo(*ai, deadline);
    if (conn) return conn;
    if (!first) first = conn.error();
  }
  return fail(first ? *first : errorf("lookup {}: no such host", host));
}

// Opens and logs in one connection to the address of settings.DNS().
Result<amqp_connection_state_t> dial(const RabbitMQConfig& settings) {
  std::string url = settings.DNS();
  amqp_connection_info info{};
  if (int s = amqp_parse_url(url.data(), &info); s != AMQP_STATUS_OK) {
    return fail(errorf("address {}: {}", joinHostPort(settings.Host, settings.Port),
                       amqp_error_string2(s)));
  }
  // An address without a virtual host selects the broker's default one.
  std::string vhost = info.vhost != nullptr && *info.vhost != '\0' ? info.vhost : "/";

  // Our own dial rather than rabbitmq-c's, whose errors say only "hostname
  // lookup failed" or "a socket error occurred".
  auto tcp = dialTcp(info.host, info.port, kDialTimeout);
  if (!tcp) return fail(tcp.error());
  amqp_connection_state_t conn = amqp_new_connection();
  if (conn == nullptr) {
    ::close(tcp->fd);
    return fail(Error("out of memory"));
  }
  auto failWith = [&](std::string text) {
    amqp_destroy_connection(conn);
    return fail(Error(std::move(text)));
  };
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  if (socket == nullptr) {
    ::close(tcp->fd);
    return failWith("out of memory");
  }
  // From here the connection owns the socket and closes it.
  amqp_tcp_socket_set_sockfd(socket, tcp->fd);
  timeval rpcTv = toTimeval(kRpcTimeout);
  amqp_set_handshake_timeout(conn, &rpcTv);
  amqp_set_rpc_timeout(conn, &rpcTv);
  // Without consumer_cancel_notify the broker ends a consumer whose queue is
  // deleted without telling it; without authentication_failure_close it
  // answers a refused login by dropping the connection, which reads as a
  // socket error instead of its reason.
  amqp_table_entry_t capabilities[2] = {{amqp_cstring_bytes("consumer_cancel_notify"), {}},
                                        {amqp_cstring_bytes("authentication_failure_close"), {}}};
  for (auto& capability : capabilities) {
    capability.value.kind = AMQP_FIELD_KIND_BOOLEAN;
    capability.value.value.boolean = 1;
  }
  amqp_table_entry_t property{amqp_cstring_bytes("capabilities"), {}};
  property.value.kind = AMQP_FIELD_KIND_TABLE;
  property.value.value.table = amqp_table_t{2, capabilities};
  amqp_table_t properties{1, &property};
  // rabbitmq-c always asks for the locale en_US. Channel limit 0 takes the
  // broker's; the frame limit is the smaller of the broker's and 128 KiB.
  amqp_rpc_reply_t r =
      amqp_login_with_properties(conn, vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, kHeartbeatSeconds,
                                 &properties, AMQP_SASL_METHOD_PLAIN, info.user, info.password);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    return failWith(fmt::format("login to {}: {}", tcp->address, replyText(r)));
  }
  return conn;
}

struct Delivery {
  std::string routingKey;
  std::string body;
};

// One Consume: its declarations, its channel on the current connection, and
// the thread that runs its handler.
struct Consumer {
  std::string queue;
  std::string exchange;
  std::string key;  // routing key and consumer tag
  int splitCount = 0;
  Handler handler;

  // Connection thread only: the channel it consumes on, 0 while it does not.
  amqp_channel_t channel = 0;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Delivery> pending;  // guarded by mu
  bool ending = false;           // guarded by mu: deliver what is pending, then end
  bool stopping = false;         // guarded by mu: end after the running handler
  std::atomic<bool> finished{false};
  std::thread thread;

  void push(Delivery d) {
    std::lock_guard lock(mu);
    if (ending || stopping) return;
    pending.push_back(std::move(d));
    cv.notify_one();
  }
  void end(bool dropPending) {
    std::lock_guard lock(mu);
    ending = true;
    if (dropPending) stopping = true;
    cv.notify_one();
  }
  void join() {
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // a handler that shuts the connector down
    } else {
      thread.join();
    }
  }
  void run() {
    std::unique_lock lock(mu);
    while (true) {
      cv.wait(lock, [&] { return stopping || ending || !pending.empty(); });
      if (stopping || pending.empty()) break;
      Delivery d = std::move(pending.front());
      pending.pop_front();
      lock.unlock();
      try {
        handler(d.routingKey, splitKey(d.routingKey, splitCount),
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(d.body.data()),
                                         d.body.size()));
      } catch (const std::exception& e) {
        logger::Errorf("RabbitMQ 消息处理异常: routingKey={}, {}", d.routingKey, e.what());
      } catch (...) {
        logger::Errorf("RabbitMQ 消息处理异常: routingKey={}", d.routingKey);
      }
      lock.lock();
    }
    finished = true;
  }
};

class RabbitConnector final : public MQ {
 public:
  explicit RabbitConnector(const RabbitMQConfig& settings) : settings_(settings) {}
  ~RabbitConnector() override { close(); }

  // Connects on the caller's thread, then hands the connection over.
  Result<void> connect();
  // Runs what is queued, closes the connection and ends every thread.
  // Idempotent; later operations fail.
  void close();
  // Logs at start-up what would otherwise show only as failing publishes:
  // no `exchange` setting, or a configured exchange the broker lacks.
  void checkExchange();

  void Callback(std::shared_ptr<mq::Callback>) override {}
  Result<void> Consume(const Context& ctx, const std::vector<std::string>& topicParts,
                       int splitCount, Handler handler) override;
  Result<void> Publish(const Context& ctx, const std::vector<std::string>& topicParts,
                       std::span<const uint8_t> payload) override;
  using MQ::Publish;
  Result<void> UnSubscription(const Context& ctx,
                              const std::vector<std::string>& topicParts) override;

 private:
  enum OpState : int { kPending, kRunning, kAbandoned };
  struct Op {
    std::function<Result<void>()> run;
    bool needsConnection = true;
    std::atomic<int> state{kPending};
    std::promise<Result<void>> done;
  };

  Result<void> submit(const Context& ctx, bool needsConnection, std::function<Result<void>()> run);
  void wake();

  // Connection thread.
  void loop();
  void runOp(Op& op);
  Result<void> reconnect();
  void lose(const std::string& cause);
  // False when it stopped with frames possibly left to read.
  bool service();
  void handleFrame();
  void waitForWork(bool idle);
  Result<amqp_channel_t> openChannel();
  void closeChannel(amqp_channel_t ch);
  Result<void> check(const amqp_rpc_reply_t& reply, amqp_channel_t ch);
  Result<void> checkLast(amqp_channel_t ch) { return check(amqp_get_rpc_reply(conn_), ch); }
  Result<void> startConsumer(Consumer& c);
  Result<void> publishOnConnection(const std::string& exchange, const std::string& key,
                                   std::span<const uint8_t> payload);
  Result<void> unsubscribe(const std::string& tag);
  void dropConsumer(const std::shared_ptr<Consumer>& c, bool dropPending);

  // The context's name, else the setting; none when both are missing.
  std::optional<std::string> exchangeFor(const Context& ctx) const;
  std::optional<std::string> queueFor(const Context& ctx) const;

  const RabbitMQConfig settings_;
  int wakeFd_ = -1;
  std::thread thread_;

  std::mutex mu_;
  std::deque<std::shared_ptr<Op>> ops_;  // guarded by mu_
  bool closed_ = false;                  // guarded by mu_: no new operations
  std::mutex closeMu_;                   // serialises close()

  // Owned by the connection thread (by connect() before it starts).
  amqp_connection_state_t conn_ = nullptr;
  bool broken_ = false;  // the last step found the connection unusable
  std::string downCause_;
  Clock::time_point nextAttempt_{};
  Clock::duration backoff_{};
  amqp_channel_t nextChannel_ = 1;
  std::vector<std::shared_ptr<Consumer>> consumers_;

  // Consumers whose threads may still be running; joined later.
  std::mutex retiredMu_;
  std::vector<std::shared_ptr<Consumer>> retired_;
};

Result<void> RabbitConnector::connect() {
  auto conn = dial(settings_);
  if (!conn) return fail(errorf("创建AMQP客户端错误: {}", conn.error()));
  conn_ = *conn;
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    Error err = errorf("创建AMQP客户端错误: eventfd: {}", std::strerror(errno));
    amqp_destroy_connection(conn_);
    conn_ = nullptr;
    return fail(std::move(err));
  }
  thread_ = std::thread([this] { loop(); });
  return {};
}

void RabbitConnector::close() {
  std::lock_guard closeLock(closeMu_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  if (wakeFd_ >= 0) ::close(wakeFd_);
  wakeFd_ = -1;
  std::vector<std::shared_ptr<Consumer>> all;
  {
    std::lock_guard lock(retiredMu_);
    all.swap(retired_);
  }
  all.insert(all.end(), consumers_.begin(), consumers_.end());
  consumers_.clear();
  for (auto& c : all) c->end(true);
  for (auto& c : all) c->join();
}

void RabbitConnector::wake() {
  uint64_t one = 1;
  // A full counter already means "wake up".
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof(one));
}

Result<void> RabbitConnector::submit(const Context& ctx, bool needsConnection,
                                     std::function<Result<void>()> run) {
  auto op = std::make_shared<Op>();
  op->run = std::move(run);
  op->needsConnection = needsConnection;
  auto done = op->done.get_future();
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(Error("RabbitMQ 连接已关闭"));
    ops_.push_back(op);
  }
  wake();
  // The deadline bounds the wait for the connection thread; an operation it
  // has started is finished (its own steps are bounded by the RPC timeout),
  // so that an error always means it did not take place.
  if (const auto& deadline = ctx.deadline()) {
    if (done.wait_until(*deadline) == std::future_status::timeout) {
      int expected = kPending;
      if (op->state.compare_exchange_strong(expected, kAbandoned)) {
        return fail(Error("RabbitMQ 操作超时"));
      }
    }
  }
  return done.get();
}

void RabbitConnector::loop() {
  while (true) {
    std::deque<std::shared_ptr<Op>> batch;
    {
      std::lock_guard lock(mu_);
      if (closed_ && ops_.empty()) break;
      batch.swap(ops_);
    }
    for (auto& op : batch) {
      int expected = kPending;
      if (!op->state.compare_exchange_strong(expected, kRunning)) continue;
      runOp(*op);
    }
    bool idle = true;
    if (conn_ != nullptr) {
      idle = service();
    } else if (!consumers_.empty() && Clock::now() >= nextAttempt_) {
      if (auto r = reconnect(); !r) logger::Warnf("{}", r.error());
    }
    waitForWork(idle);
  }

  if (conn_ != nullptr) {
    timeval tv = toTimeval(kCloseTimeout);
    amqp_set_rpc_timeout(conn_, &tv);
    amqp_rpc_reply_t r = amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      logger::Errorf("rabbitmq close error: {}", replyText(r));
    }
    amqp_destroy_connection(conn_);
    conn_ = nullptr;
  }
}

void RabbitConnector::runOp(Op& op) {
  Result<void> r;
  if (op.needsConnection && conn_ == nullptr) r = reconnect();
  if (r) {
    try {
      r = op.run();
    } catch (const std::exception& e) {
      r = fail(Error(e.what()));
    }
  }
  if (broken_) lose(r ? std::string("connection lost") : r.error().message());
  if (conn_ != nullptr) amqp_maybe_release_buffers(conn_);
  op.done.set_value(std::move(r));
}

Result<void> RabbitConnector::reconnect() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(Error("RabbitMQ 连接已关闭"));
  }
  if (Clock::now() < nextAttempt_) return fail(errorf("RabbitMQ 未连接: {}", downCause_));
  auto conn = dial(settings_);
  if (!conn) {
    downCause_ = conn.error().message();
    backoff_ = backoff_ == Clock::duration::zero()
                   ? Clock::duration(kBackoffFirst)
                   : std::min<Clock::duration>(backoff_ * 2, kBackoffMax);
    nextAttempt_ = Clock::now() + backoff_;
    return fail(errorf("RabbitMQ 重新连接失败: {}", conn.error()));
  }
  conn_ = *conn;
  broken_ = false;
  backoff_ = {};
  nextChannel_ = 1;
  logger::Infof("RabbitMQ 已重新连接");
  for (auto& c : consumers_) {
    if (auto r = startConsumer(*c); !r) {
      logger::Errorf("RabbitMQ 恢复消费失败: {}, {}", c->key, r.error());
      if (broken_) {
        lose(r.error().message());
        return fail(errorf("RabbitMQ 重新连接失败: {}", r.error()));
      }
    }
  }
  return {};
}

void RabbitConnector::lose(const std::string& cause) {
  logger::Errorf("RabbitMQ 连接断开: {}", cause);
  amqp_destroy_connection(conn_);
  conn_ = nullptr;
  broken_ = false;
  downCause_ = cause;
  // The next operation tries at once; failed attempts then back off.
  nextAttempt_ = Clock::now();
  backoff_ = {};
  for (auto& c : consumers_) c->channel = 0;
}

Result<void> RabbitConnector::check(const amqp_rpc_reply_t& reply, amqp_channel_t ch) {
  if (reply.reply_type == AMQP_RESPONSE_NORMAL) return {};
  std::string text = replyText(reply);
  if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
      reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    // The broker closed the channel; only it is gone.
    amqp_channel_close_ok_t ok{};
    if (amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok) != AMQP_STATUS_OK) {
      broken_ = true;
    }
  } else {
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
        reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      amqp_connection_close_ok_t ok{};
      amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    }
    // A library error (socket, timeout, protocol) leaves the connection in
    // an unknown state.
    broken_ = true;
  }
  return fail(Error(std::move(text)));
}

Result<amqp_channel_t> RabbitConnector::openChannel() {
  int max = amqp_get_channel_max(conn_);
  if (max <= 0) max = 65535;
  // Rotating through the numbers keeps a number from being reused while
  // late frames of its previous channel may still arrive.
  amqp_channel_t ch = 0;
  for (int i = 0; i < max; ++i) {
    amqp_channel_t candidate = nextChannel_;
    nextChannel_ = nextChannel_ >= max ? 1 : static_cast<amqp_channel_t>(nextChannel_ + 1);
    bool used = std::any_of(consumers_.begin(), consumers_.end(),
                            [&](const auto& c) { return c->channel == candidate; });
    if (!used) {
      ch = candidate;
      break;
    }
  }
  if (ch == 0) return fail(Error("RabbitMQ 没有空闲通道"));
  amqp_channel_open(conn_, ch);
  if (auto r = checkLast(ch); !r) return fail(r.error());
  return ch;
}

void RabbitConnector::closeChannel(amqp_channel_t ch) {
  if (conn_ == nullptr || broken_) return;
  [[maybe_unused]] auto r = check(amqp_channel_close(conn_, ch, AMQP_REPLY_SUCCESS), ch);
}

Result<void> RabbitConnector::publishOnConnection(const std::string& exchange,
                                                  const std::string& key,
                                                  std::span<const uint8_t> payload) {
  auto ch = openChannel();
  if (!ch) return fail(ch.error());
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  props.delivery_mode = 1;  // transient
  amqp_bytes_t body{payload.size(), const_cast<uint8_t*>(payload.data())};
  int s = amqp_basic_publish(conn_, *ch, bytesOf(exchange), bytesOf(key), 0, 0, &props, body);
  if (s != AMQP_STATUS_OK) {
    broken_ = true;
    return fail(Error(amqp_error_string2(s)));
  }
  // The broker handles a channel's frames in order, so the close-ok means
  // the message was routed; a refused publish (no such exchange) closes the
  // channel from the broker's side instead and is reported here.
  return check(amqp_channel_close(conn_, *ch, AMQP_REPLY_SUCCESS), *ch);
}

Result<void> RabbitConnector::startConsumer(Consumer& c) {
  auto ch = openChannel();
  if (!ch) return fail(ch.error());
  // A refused step has closed the channel from the broker's side already.
  amqp_queue_declare(conn_, *ch, bytesOf(c.queue), /*passive=*/0, /*durable=*/1,
                     /*exclusive=*/0, /*auto_delete=*/1, amqp_empty_table);
  if (auto r = checkLast(*ch); !r) return r;
  amqp_exchange_declare(conn_, *ch, bytesOf(c.exchange), amqp_cstring_bytes("topic"),
                        /*passive=*/0, /*durable=*/1, /*auto_delete=*/0, /*internal=*/0,
                        amqp_empty_table);
  if (auto r = checkLast(*ch); !r) return r;
  amqp_queue_bind(conn_, *ch, bytesOf(c.queue), bytesOf(c.exchange), bytesOf(c.key),
                  amqp_empty_table);
  if (auto r = checkLast(*ch); !r) return r;
  amqp_basic_qos(conn_, *ch, 0, 1, 0);
  if (auto r = checkLast(*ch); !r) return r;
  amqp_basic_consume(conn_, *ch, bytesOf(c.queue), bytesOf(c.key), /*no_local=*/0,
                     /*no_ack=*/1, /*exclusive=*/0, amqp_empty_table);
  if (auto r = checkLast(*ch); !r) return r;
  c.channel = *ch;
  return {};
}

void RabbitConnector::dropConsumer(const std::shared_ptr<Consumer>& c, bool dropPending) {
  std::erase(consumers_, c);
  c->channel = 0;
  c->end(dropPending);
  std::lock_guard lock(retiredMu_);
  // Threads that have ended are joined now, so retired ones do not pile up.
  std::erase_if(retired_, [](const auto& r) {
    if (!r->finished) return false;
    r->join();
    return true;
  });
  retired_.push_back(c);
}

Result<void> RabbitConnector::unsubscribe(const std::string& tag) {
  std::vector<std::shared_ptr<Consumer>> matched;
  for (const auto& c : consumers_) {
    if (c->key == tag) matched.push_back(c);
  }
  Result<void> result;
  for (const auto& c : matched) {
    amqp_channel_t ch = c->channel;
    dropConsumer(c, false);
    if (ch == 0 || conn_ == nullptr || broken_) continue;
    // Cancelled without waiting for the reply; closing the channel then
    // frees it (deliveries still under way on it are dropped).
    amqp_basic_cancel_t cancel{};
    cancel.consumer_tag = bytesOf(tag);
    cancel.nowait = 1;
    if (int s = amqp_send_method(conn_, ch, AMQP_BASIC_CANCEL_METHOD, &cancel);
        s != AMQP_STATUS_OK) {
      broken_ = true;
      if (result) result = fail(Error(amqp_error_string2(s)));
      continue;
    }
    closeChannel(ch);
  }
  return result;
}

bool RabbitConnector::service() {
  for (int frames = 0; conn_ != nullptr; ++frames) {
    if (frames == kFramesPerTurn) return false;
    amqp_maybe_release_buffers(conn_);
    amqp_envelope_t envelope{};
    // Not zero: a zero wait never notices missing broker heartbeats.
    timeval tv{0, 1};
    amqp_rpc_reply_t r = amqp_consume_message(conn_, &envelope, &tv, 0);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
      for (const auto& c : consumers_) {
        if (c->channel == envelope.channel && c->key == textOf(envelope.consumer_tag)) {
          c->push({textOf(envelope.routing_key), textOf(envelope.message.body)});
          break;
        }
      }
      amqp_destroy_envelope(&envelope);
      continue;
    }
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
      if (r.library_error == AMQP_STATUS_TIMEOUT) return true;
      if (r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
        handleFrame();
        continue;
      }
    }
    lose(replyText(r));
  }
  return true;
}

// A frame other than a delivery: a close or cancel from the broker, or a
// late reply nobody waits for.
void RabbitConnector::handleFrame() {
  amqp_frame_t frame{};
  timeval tv{0, 0};
  if (int s = amqp_simple_wait_frame_noblock(conn_, &frame, &tv); s != AMQP_STATUS_OK) {
    if (s != AMQP_STATUS_TIMEOUT) lose(amqp_error_string2(s));
    return;
  }
  if (frame.frame_type != AMQP_FRAME_METHOD) return;
  auto consumerOn = [&](amqp_channel_t ch) -> std::shared_ptr<Consumer> {
    for (const auto& c : consumers_) {
      if (c->channel == ch) return c;
    }
    return nullptr;
  };
  switch (frame.payload.method.id) {
    case AMQP_CONNECTION_CLOSE_METHOD: {
      amqp_rpc_reply_t r{};
      r.reply_type = AMQP_RESPONSE_SERVER_EXCEPTION;
      r.reply = frame.payload.method;
      std::string text = replyText(r);
      amqp_connection_close_ok_t ok{};
      amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      lose(text);
      return;
    }
    case AMQP_CHANNEL_CLOSE_METHOD: {
      amqp_rpc_reply_t r{};
      r.reply_type = AMQP_RESPONSE_SERVER_EXCEPTION;
      r.reply = frame.payload.method;
      std::string text = replyText(r);
      amqp_channel_close_ok_t ok{};
      if (amqp_send_method(conn_, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok) !=
          AMQP_STATUS_OK) {
        lose(text);
        return;
      }
      if (auto c = consumerOn(frame.channel)) {
        logger::Errorf("RabbitMQ 消费通道被关闭: {}, {}", c->key, text);
        dropConsumer(c, false);
      }
      return;
    }
    case AMQP_BASIC_CANCEL_METHOD: {
      // The broker ended a consumer (its queue was deleted).
      if (auto c = consumerOn(frame.channel)) {
        logger::Errorf("RabbitMQ 消费被取消: {}", c->key);
        dropConsumer(c, false);
        closeChannel(frame.channel);
        if (broken_) lose("connection lost");
      }
      return;
    }
    default:
      return;
  }
}

void RabbitConnector::waitForWork(bool idle) {
  if (!idle) return;
  {
    std::lock_guard lock(mu_);
    if (!ops_.empty() || closed_) return;
  }
  auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kTick);
  if (conn_ == nullptr && !consumers_.empty()) {
    auto untilAttempt = std::chrono::ceil<std::chrono::milliseconds>(nextAttempt_ - Clock::now());
    timeout = std::clamp(untilAttempt, std::chrono::milliseconds(0), timeout);
  }
  pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {-1, POLLIN, 0}};
  if (conn_ != nullptr) fds[1].fd = amqp_get_sockfd(conn_);
  ::poll(fds, 2, static_cast<int>(timeout.count()));
  if (fds[0].revents & POLLIN) {
    uint64_t n = 0;
    [[maybe_unused]] auto got = ::read(wakeFd_, &n, sizeof(n));
  }
}

namespace {

// A context's own value wins even when empty: "" is the broker's default
// exchange (or, for a queue, one the broker names). Only a context without
// one takes the setting, and only an empty setting then leaves none.
std::optional<std::string> named(const Context& ctx, std::string_view key,
                                 const std::string& setting) {
  if (const std::string* v = ctx.value(key)) return *v;
  if (setting.empty()) return std::nullopt;
  return setting;
}

}  // namespace

std::optional<std::string> RabbitConnector::exchangeFor(const Context& ctx) const {
  return named(ctx, kExchangeKey, settings_.Exchange);
}

std::optional<std::string> RabbitConnector::queueFor(const Context& ctx) const {
  return named(ctx, kQueueKey, settings_.Queue);
}

void RabbitConnector::checkExchange() {
  const std::string& name = settings_.Exchange;
  if (name.empty()) {
    logger::Warnf(
        "RabbitMQ 未配置交换机 mq.rabbit.exchange, 每次发布都将失败: context exchange not found");
    return;
  }
  bool missing = false;
  auto r = submit(Context(), true, [&]() -> Result<void> {
    auto ch = openChannel();
    if (!ch) return fail(ch.error());
    // Passive: only asks whether it exists, whatever its type.
    amqp_exchange_declare(conn_, *ch, bytesOf(name), amqp_cstring_bytes("topic"), /*passive=*/1,
                          /*durable=*/0, /*auto_delete=*/0, /*internal=*/0, amqp_empty_table);
    amqp_rpc_reply_t reply = amqp_get_rpc_reply(conn_);
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
        reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      missing = static_cast<const amqp_channel_close_t*>(reply.reply.decoded)->reply_code ==
                AMQP_NOT_FOUND;
    }
    if (auto checked = check(reply, *ch); !checked) return checked;
    closeChannel(*ch);
    return {};
  });
  if (r) return;
  if (missing) {
    logger::Errorf(
        "RabbitMQ 交换机 '{}' 不存在 (mq.rabbit.exchange), 每次发布都将失败, 请先创建该 topic "
        "交换机: {}",
        name, r.error());
  } else {
    logger::Errorf("RabbitMQ 检查交换机 '{}' 失败 (mq.rabbit.exchange): {}", name, r.error());
  }
}

Result<void> RabbitConnector::Publish(const Context& ctx,
                                      const std::vector<std::string>& topicParts,
                                      std::span<const uint8_t> payload) {
  auto exchange = exchangeFor(ctx);
  if (!exchange) return fail(Error("context exchange not found"));
  std::string key = joinTopic(topicParts, ".");
  return submit(ctx, true, [&] { return publishOnConnection(*exchange, key, payload); });
}

Result<void> RabbitConnector::Consume(const Context& ctx,
                                      const std::vector<std::string>& topicParts, int splitCount,
                                      Handler handler) {
  auto queue = queueFor(ctx);
  if (!queue) return fail(Error("context queue not found"));
  auto exchange = exchangeFor(ctx);
  if (!exchange) return fail(Error("context exchange not found"));
  auto c = std::make_shared<Consumer>();
  c->queue = std::move(*queue);
  c->exchange = std::move(*exchange);
  c->key = joinTopic(topicParts, ".");
  c->splitCount = splitCount;
  c->handler = std::move(handler);
  return submit(ctx, true, [this, c]() -> Result<void> {
    if (auto r = startConsumer(*c); !r) return r;
    c->thread = std::thread([c] { c->run(); });
    consumers_.push_back(c);
    return {};
  });
}

Result<void> RabbitConnector::UnSubscription(const Context& ctx,
                                             const std::vector<std::string>& topicParts) {
  std::string tag = joinTopic(topicParts, ".");
  return submit(ctx, false, [&] { return unsubscribe(tag); });
}

}  // namespace

Result<Connection> NewRabbitClient(const RabbitMQConfig& settings) {
  auto connector = std::make_shared<RabbitConnector>(settings);
  if (auto r = connector->connect(); !r) return fail(r.error());
  connector->checkExchange();
  return Connection{connector, [connector] { connector->close(); }};
}

}  // namespace udpdrv::mq
