#include "driver/udp_server.h"

#include "common/format.h"
#include "common/logger.h"
#include "common/metrics.h"
#include "framework/settings.h"
#include "script/runtime.h"

namespace udpdrv {

namespace {

// What the receive task counts; registered with the first server.
struct ReceiveMetrics {
  metrics::Counter& datagrams;
  metrics::Counter& bytes;
  metrics::Counter& kernelDrops;
  metrics::Counter& empty;
  metrics::Counter& stopped;
  metrics::Counter& parseFailures;
  metrics::Counter& writeFailures;
  metrics::Counter& parked;
  metrics::Gauge& receiveBuffer;

  static ReceiveMetrics& get() {
    auto& r = metrics::global();
    static ReceiveMetrics m{
        r.counter("udp_driver_datagrams_received_total", "Datagrams read from the socket."),
        r.counter("udp_driver_received_bytes_total", "Bytes of the datagrams read."),
        r.counter("udp_driver_datagrams_dropped_total",
                  "Datagrams that never reached the parse script, by reason.",
                  {{"reason", "receive_buffer_full"}}),
        r.counter("udp_driver_datagrams_dropped_total", "", {{"reason", "empty"}}),
        r.counter("udp_driver_datagrams_dropped_total", "", {{"reason", "server_stopped"}}),
        r.counter("udp_driver_datagrams_failed_total",
                  "Datagrams whose parse step failed as a whole (see script failures).",
                  {{"stage", "parse"}}),
        r.counter("udp_driver_datagrams_failed_total", "", {{"stage", "write"}}),
        r.counter("udp_driver_datagrams_parked_total",
                  "Datagrams that waited in the socket between two starts (read and not "
                  "handled by the old server, or queued until the new one first emptied the "
                  "queue) and were handled by the new server."),
        r.gauge("udp_driver_receive_buffer_bytes",
                "Receive buffer the kernel granted the socket (as getsockopt reports it)."),
    };
    return m;
  }
};

// Kernel drops are counted always; the warning comes at most this often.
constexpr auto kDropWarningInterval = std::chrono::seconds(10);

}  // namespace

Result<int> readBufferSetting(const Settings& settings) {
  int64_t bytes = Server::kDefaultReadBuffer;
  if (auto r = settings.decodeKey("server.readBuffer", bytes); !r) return fail(r.error());
  if (bytes < 0 || bytes > INT32_MAX) {
    return fail(errorf("配置解析错误: 'server.readBuffer' must be between 0 and {}, got {}",
                       INT32_MAX, bytes));
  }
  return static_cast<int>(bytes);
}

size_t discardParked(ParkedSocket parked) {
  const size_t lost = parked.unhandled();
  if (lost > 0) {
    ReceiveMetrics& m = ReceiveMetrics::get();
    for (size_t i = parked.next; i < parked.batch->size(); ++i) {
      m.datagrams.inc();
      m.bytes.inc(parked.batch->bytes(i).size());
      m.stopped.inc();
    }
  }
  parked.socket.close();
  return lost;
}

Server::Server(App& app, std::shared_ptr<DatagramParser> parser, Options options)
    : app_(app), parser_(std::move(parser)), options_(std::move(options)) {}

Server::~Server() { stop(); }

Result<void> Server::start(const Context& ctx, std::optional<ParkedSocket> parked) {
  State expected = State::Stopped;
  if (!state_.compare_exchange_strong(expected, State::Started)) {
    if (parked) discardParked(std::move(*parked));
    return fail(Error("服务已启动, 不能重复启动"));
  }
  std::string address = fmt::format(":{}", options_.port);
  if (parked) {
    // The port the parked socket holds: the same within one process.
    address = fmt::format(":{}", parked->socket.localPort());
    socket_ = std::move(parked->socket);
    batch_ = std::move(parked->batch);
    next_ = parked->next;
    catchingUp_ = socket_.readable();
    if (size_t carried = batch_ ? batch_->size() - next_ : 0; carried > 0) {
      ReceiveMetrics::get().parked.inc(carried);
    }
  } else {
    if (options_.port < 0 || options_.port > 65535) {
      Error cause(fmt::format("address {}: invalid port", options_.port));
      return fail(wrapf(cause, "无效的监听地址 '{}', {}", address, cause));
    }
    auto socket = UdpSocket::listen(options_.port);
    if (!socket) {
      return fail(wrapf(socket.error(), "监听 '{}' 失败, {}", address, socket.error()));
    }
    socket_ = std::move(*socket);
  }
  if (options_.readBuffer > 0) {
    // Absorbs bursts and scheduling stalls; a smaller grant is not fatal.
    auto granted = socket_.setReceiveBuffer(options_.readBuffer);
    if (granted) {
      ReceiveMetrics::get().receiveBuffer.set(*granted);
      logger::InfoContext(ctx, "接收缓冲区: 请求 {} 字节, 系统分配 {} 字节", options_.readBuffer,
                          *granted);
    } else {
      logger::WarnContext(ctx, "接收缓冲区: 设置 {} 字节失败, {}", options_.readBuffer,
                          granted.error());
    }
  }
  auto thread = SizedThread::start(script::kScriptThreadStackSize, [this] { accept(); });
  if (!thread) {
    discardParked(ParkedSocket{std::move(socket_), std::move(batch_), next_});
    return fail(wrapf(thread.error(), "启动接收任务失败, {}", thread.error()));
  }
  receiver_ = std::move(*thread);
  logger::InfoContext(ctx, "服务已启动, listening on {}", address);
  return {};
}

void Server::stop() {
  State expected = State::Started;
  if (!state_.compare_exchange_strong(expected, State::Stopped)) return;
  parser_->stop();
  socket_.close();
  receiver_.join();  // not when stop runs on the receive task itself
}

std::optional<ParkedSocket> Server::park() {
  if (!finish(State::Parking, Clock::time_point::max())) return std::nullopt;
  ParkedSocket parked{std::move(socket_), std::move(batch_), next_};
  if (parked.socket.closed()) {
    // Woken the hard way: what it carried goes as a stop's would.
    discardParked(std::move(parked));
    return std::nullopt;
  }
  return parked;
}

size_t Server::drain(Clock::time_point deadline) {
  if (!finish(State::Draining, deadline)) return 0;
  socket_.close();
  return givenUp_;
}

bool Server::finish(State to, Clock::time_point deadline) {
  State expected = State::Started;
  if (!state_.compare_exchange_strong(expected, to)) return false;
  // A task asleep in the kernel wakes for the empty datagram; one that is
  // handling a datagram sees the new state at the next boundary.
  if (!socket_.wake()) socket_.close();
  enum class Step { Wait, Interrupted, Closed } step = Step::Wait;
  uint64_t seen = handled_.load();
  std::unique_lock lock(endMu_);
  while (!ended_) {
    const auto now = Clock::now();
    const auto until = std::min(now + kStopGrace, std::max(deadline, now));
    if (endCv_.wait_until(lock, until, [&] { return ended_; })) break;
    const bool late = Clock::now() >= deadline;
    if (late && to == State::Draining) state_.store(State::Ending);
    if (const uint64_t h = handled_.load(); h != seen && !late) {
      seen = h;  // slow, not stuck
      continue;
    }
    // The datagram in hand made no progress for a whole grace (or the
    // deadline passed): interrupt its script. A drain gives up the rest
    // rather than have every later parse fail.
    if (step == Step::Wait) {
      if (to == State::Draining) state_.store(State::Ending);
      parser_->stop();
      (void)socket_.wake();
      step = Step::Interrupted;
    } else if (step == Step::Interrupted) {
      // Still asleep: the wake-up never came (a firewall on loopback?).
      socket_.close();
      step = Step::Closed;
    } else {
      // Only a publish that waits for its broker is left; it has no
      // limit of ours to honour.
      endCv_.wait(lock, [&] { return ended_; });
    }
  }
  lock.unlock();
  receiver_.join();
  state_.store(State::Stopped);
  return true;
}

void Server::taskEnded() {
  std::lock_guard lock(endMu_);
  ended_ = true;
  endCv_.notify_all();
}

void Server::accept() {
  auto logger = logger::WithContext(Context().withModule("数据处理").withGroup(options_.groupId));
  logger.Infof("接收数据: 开始接收数据");
  ReceiveMetrics& m = ReceiveMetrics::get();
  uint64_t unreportedDrops = 0;
  auto lastDropWarning = std::chrono::steady_clock::time_point();

  // Reused for the life of the task (owned by it alone); the parse step
  // sees views of it. A parked socket's datagrams come first.
  std::unique_ptr<ReceiveBatch> batch = std::move(batch_);
  size_t i = next_;
  if (!batch) batch = std::make_unique<ReceiveBatch>();
  for (;;) {
    for (; i < batch->size(); ++i) {
      const State s = state_.load(std::memory_order_relaxed);
      if (s != State::Started && s != State::Draining) break;
      handle(logger, batch->from(i), batch->bytes(i));
      handled_.fetch_add(1, std::memory_order_relaxed);
    }
    if (i < batch->size()) break;  // left at a boundary
    // A stop closed the socket: the read below fails and says so, as a
    // stopping server always has. The other ways out leave quietly.
    if (const State s = state_.load(); s != State::Started && s != State::Stopped) break;
    i = 0;
    auto got = socket_.receiveMany(*batch);
    if (!got) {
      logger.Errorf("接收数据: 客户端={}. 读取数据失败, {}", "<nil>", got.error());
      if (state_.load() != State::Started) break;
      continue;
    }
    if (catchingUp_) {
      // Queued while the socket was parked, until the queue first runs dry.
      m.parked.inc(*got);
      catchingUp_ = *got == batch->capacity();
    }
    if (uint64_t dropped = socket_.takeKernelDrops(); dropped > 0) {
      m.kernelDrops.inc(dropped);
      unreportedDrops += dropped;
      auto now = std::chrono::steady_clock::now();
      if (now - lastDropWarning >= kDropWarningInterval) {
        logger.Warnf("接收数据: 接收缓冲区已满, 系统丢弃了 {} 个数据报 (可调大 server.readBuffer)",
                     unreportedDrops);
        unreportedDrops = 0;
        lastDropWarning = now;
      }
    }
  }

  const State ending = state_.load();
  if (ending == State::Parking) {
    // The next server handles them, and counts them then.
    batch_ = std::move(batch);
    next_ = i;
  } else if (i < batch->size()) {
    // Read but never handled: still received, and dropped for a reason of
    // their own (those left in the kernel's queue are not ours).
    givenUp_ = batch->size() - i;
    for (; i < batch->size(); ++i) {
      m.datagrams.inc();
      m.bytes.inc(batch->bytes(i).size());
      m.stopped.inc();
    }
    if (ending == State::Ending) {
      logger.Warnf("接收数据: 服务停止, {} 个已读取的数据报未能在期限内处理", givenUp_);
    }
  }
  taskEnded();
}

bool Server::admitWarning(const logger::Logger& logger, std::string_view site,
                          const UdpAddress& from) {
  if (!options_.logLimiter) return true;
  auto verdict = options_.logLimiter->admit(site, from.ip());
  if (verdict.write && verdict.heldBack > 0) {
    logger.Warnf("接收数据: 客户端={}. 此前 {} 条同类警告 ({}) 因过于频繁未写出", from.toString(),
                 verdict.heldBack, site);
  }
  return verdict.write;
}

void Server::handle(const logger::Logger& logger, const UdpAddress& from,
                    std::span<const uint8_t> bytes) {
  ReceiveMetrics& m = ReceiveMetrics::get();
  m.datagrams.inc();
  m.bytes.inc(bytes.size());
  if (bytes.empty()) {
    m.empty.inc();
    if (admitWarning(logger, "empty", from)) {
      logger.Warnf("接收数据: 客户端={}. 接收到的数据长度为 0", from.toString());
    }
    return;
  }
  if (logger.IsLevelEnabled(5)) {
    logger.Debugf("接收数据: 客户端={}. 接收到数据, {} byte, {}", from.toString(), bytes.size(),
                  formatBytes(bytes));
  }
  if (auto parsed = parser_->parse(socket_, from, bytes, points_); !parsed) {
    m.parseFailures.inc();
    if (admitWarning(logger, "parse_failed", from)) {
      logger.Warnf("接收数据: 客户端={}. 解析数据失败, 接收到的数据为 {}, {}", from.toString(),
                   formatBytes(bytes), parsed.error());
    }
    return;
  }
  if (points_.empty()) {
    if (logger.IsLevelEnabled(5)) {
      logger.Debugf("接收数据: 客户端={}. 数据解析结果为空, {}", from.toString(),
                    formatBytes(bytes));
    }
    return;
  }
  bool failed = false;
  for (const Point& point : points_.points()) {
    if (auto r = app_.WritePoints(Context(), point); !r) {
      failed = true;
      logger.Errorf("接收数据: 客户端={}. 发送实时数据失败, {}, {}", from.toString(),
                    formatPoint(point), r.error());
    }
  }
  if (failed) m.writeFailures.inc();
}

}  // namespace udpdrv
