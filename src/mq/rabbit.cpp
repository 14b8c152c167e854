#include "mq/rabbit.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/logger.h"
#include "common/metrics.h"
#include "mq/buffered_publisher.h"
#include "mq/rabbit_confirms.h"
#include "mq/rabbit_consumer.h"
#include "mq/rabbit_dial.h"

namespace udpdrv::mq {

namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;
using rabbit::bytesOf;
using rabbit::ConfirmWindow;
using rabbit::Consumer;
using rabbit::Outgoing;
using rabbit::replyText;
using rabbit::textOf;
using rabbit::Ticket;

// A reply that takes longer means the connection is unusable.
constexpr auto kRpcTimeout = 30s;
constexpr auto kCloseTimeout = 5s;
// At shutdown, how long written messages may take to be confirmed.
constexpr auto kConfirmGrace = 2s;
// Reconnection back-off: from the first value, doubling up to the second
// while messages wait to be sent, up to the third while nothing does.
constexpr auto kBackoffFirst = 100ms;
constexpr auto kBackoffWaiting = 500ms;
constexpr auto kBackoffIdle = 10s;
// A failed reconnection is logged once, then at most this often.
constexpr auto kReconnectLogEvery = 30s;
// Longest sleep of the connection thread: heartbeats are due every few
// seconds and reconnections are checked this often.
constexpr auto kTick = 1s;
// While messages were written this recently, the connection thread naps
// for kNap between turns instead of sleeping until it is woken.
constexpr auto kFlowSpell = 100ms;
constexpr auto kNap = 500us;
// Frames read before queued operations and writes get their turn again.
constexpr int kFramesPerTurn = 256;
// Messages written and not yet confirmed, at most.
constexpr size_t kConfirmWindow = 4096;
// Messages handed over and not yet written, at most; a publisher waits for
// room beyond this.
constexpr size_t kQueueLimit = 8192;
// Messages taken from the queue at once by the connection thread.
constexpr size_t kTakeBatch = 512;

class RabbitConnector final : public MQ, public PublishLink {
 public:
  RabbitConnector(const RabbitMQConfig& settings, size_t offlineBuffer,
                  std::optional<Spool::Options> spool)
      : settings_(settings), offlineBuffer_(offlineBuffer), spool_(std::move(spool)) {}
  ~RabbitConnector() override { close(); }

  // Connects on the caller's thread, then hands the connection over.
  Result<void> connect();
  // Runs what is queued, waits briefly for written messages to be
  // confirmed, closes the connection and ends every thread; what was not
  // confirmed goes to the spool, or is dropped with a count. Idempotent;
  // later operations fail.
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
  DrainResult drain(Clock::time_point deadline) override { return publisher_->drain(deadline); }

  // PublishLink: the publisher, from a publishing thread or its sender.
  Result<Sent> send(uint64_t seq, const LinkFence& fence, const std::string& address,
                    std::span<const uint8_t> payload,
                    std::optional<Clock::time_point> deadline) override;

 private:
  enum OpState : int { kPending, kRunning, kAbandoned };
  struct Op {
    std::function<Result<void>()> run;
    bool needsConnection = true;
    std::atomic<int> state{kPending};
    std::promise<Result<void>> done;
  };
  struct Metrics {
    metrics::Counter& published = metrics::global().counter(
        "udp_driver_mq_publish_total", "Messages handed to the message queue, by outcome.",
        {{"connector", "rabbit"}, {"result", "ok"}});
    metrics::Counter& failed = metrics::global().counter(
        "udp_driver_mq_publish_total", "Messages handed to the message queue, by outcome.",
        {{"connector", "rabbit"}, {"result", "error"}});
    metrics::Counter& resent = metrics::global().counter(
        "udp_driver_mq_rabbit_resent_total",
        "Unconfirmed messages written again, one at a time, after the broker closed the "
        "publishing channel.");
  };

  Result<void> submit(const Context& ctx, bool needsConnection, std::function<Result<void>()> run);
  void wake();

  // Connection thread.
  void loop();
  void runOp(Op& op);
  Result<void> reconnect();
  // When the next attempt is due, by the back-off.
  Clock::time_point nextAttempt();
  // Reconnects when an attempt is due, logging a failure now and then.
  void tryReconnect();
  // The link is up again (or for the first time): publishing resumes.
  void linkUp();
  void lose(const std::string& cause);
  // False when it stopped with frames possibly left to read.
  bool service();
  void handleFrame();
  void waitForWork(bool idle);
  // Waits for the wake-up, a frame, or `timeout`.
  void pollOnce(std::chrono::milliseconds timeout);
  // Waits for the wake-up or `nap`, not for frames.
  void napOnce(std::chrono::microseconds nap);
  Result<amqp_channel_t> openChannel();
  void closeChannel(amqp_channel_t ch);
  Result<void> check(const amqp_rpc_reply_t& reply, amqp_channel_t ch);
  Result<void> checkLast(amqp_channel_t ch) { return check(amqp_get_rpc_reply(conn_), ch); }
  Result<void> startConsumer(Consumer& c);
  Result<void> unsubscribe(const std::string& tag);
  void dropConsumer(const std::shared_ptr<Consumer>& c, bool dropPending);

  // Publishing, on the connection thread.
  // Writes what waits while the window admits it; false when nothing more
  // can be written now.
  bool writeSome();
  Result<void> openPublishChannel();
  // The broker's ack or nack of `tag`.
  void confirmed(uint64_t tag, bool multiple, bool ack);
  // The broker closed the publishing channel with `text`.
  void publishChannelClosed(const std::string& text);
  // Messages accepted or refused by the broker, told to whoever waits.
  void settle(std::vector<Outgoing> messages, Ticket::State state, const Error& error);
  // Forgets everything not confirmed (the publisher's outbox still has it
  // and sends it again); publishers that wait for theirs hear NotConnected.
  void dropUnconfirmed();
  void countHeld();

  // The context's name, else the setting; none when both are missing.
  std::optional<std::string> exchangeFor(const Context& ctx) const;
  std::optional<std::string> queueFor(const Context& ctx) const;

  const RabbitMQConfig settings_;
  const size_t offlineBuffer_;
  const std::optional<Spool::Options> spool_;
  Metrics metrics_;
  int wakeFd_ = -1;
  std::thread thread_;
  std::unique_ptr<BufferedPublisher> publisher_;  // set by connect()

  std::mutex mu_;
  std::deque<std::shared_ptr<Op>> ops_;  // guarded by mu_
  bool closed_ = false;                  // guarded by mu_: no new operations
  // Set with closed_, read without a lock by Publish.
  std::atomic<bool> closing_{false};
  std::mutex closeMu_;  // serialises close()

  // Publishing state shared with publishers, guarded by mu_.
  struct Publishing {
    // Wakes publishers waiting for room in the queue or for a ticket.
    std::condition_variable cv;
    bool linkUp = false;             // a connection is up: send() takes messages
    bool sleeping = false;           // the connection thread sleeps: wake it
    std::deque<Outgoing> queue;      // handed over, not yet taken
    rabbit::ProvenExchanges proven;  // written by the connection thread only
  } pub_;
  // Messages the connection thread holds (taken, resent, unconfirmed).
  std::atomic<size_t> held_{0};

  // Owned by the connection thread (by connect() before it starts).
  amqp_connection_state_t conn_ = nullptr;
  bool broken_ = false;  // the last step found the connection unusable
  std::string downCause_;
  Clock::time_point lastAttempt_{};
  Clock::duration backoff_{};
  int failedAttempts_ = 0;
  Clock::time_point lastFailureLogged_{};
  amqp_channel_t nextChannel_ = 1;
  std::vector<std::shared_ptr<Consumer>> consumers_;
  amqp_channel_t publishChannel_ = 0;  // 0 while there is none
  std::deque<Outgoing> taken_;         // taken from the queue, not yet written
  std::deque<Outgoing> resend_;        // unconfirmed on a closed channel: one at a time
  ConfirmWindow window_{kConfirmWindow};
  // The last writeSome stopped with messages left (the window full, or no
  // channel): a new message is no reason to wake.
  bool stalled_ = false;
  Clock::time_point lastWrite_{};  // of the last message written

  // Consumers whose threads may still be running; joined later.
  std::mutex retiredMu_;
  std::vector<std::shared_ptr<Consumer>> retired_;
};

Result<void> RabbitConnector::connect() {
  auto publisher = BufferedPublisher::open({.label = "rabbit",
                                            .name = "RabbitMQ",
                                            .memory = offlineBuffer_,
                                            .spool = spool_,
                                            .shown = &rabbit::shownTopic},
                                           *this);
  if (!publisher) return fail(errorf("创建AMQP客户端错误: {}", publisher.error()));
  publisher_ = std::move(*publisher);
  auto conn = rabbit::dial(settings_, kRpcTimeout);
  if (!conn) {
    publisher_->beginClose();
    publisher_->finishClose();
    return fail(errorf("创建AMQP客户端错误: {}", conn.error()));
  }
  conn_ = *conn;
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    Error err = errorf("创建AMQP客户端错误: eventfd: {}", std::strerror(errno));
    amqp_destroy_connection(conn_);
    conn_ = nullptr;
    publisher_->beginClose();
    publisher_->finishClose();
    return fail(std::move(err));
  }
  linkUp();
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
  closing_ = true;
  // No new publishes, and the sender stops; the connection thread then
  // writes what it was handed and waits a little for the confirms.
  if (publisher_) publisher_->beginClose();
  if (wakeFd_ >= 0) wake();
  if (thread_.joinable()) thread_.join();
  if (wakeFd_ >= 0) ::close(wakeFd_);
  wakeFd_ = -1;
  dropUnconfirmed();
  if (publisher_) publisher_->finishClose();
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
    bool closing = false;
    {
      std::lock_guard lock(mu_);
      closing = closed_;
      batch.swap(ops_);
    }
    for (auto& op : batch) {
      int expected = kPending;
      if (!op->state.compare_exchange_strong(expected, kRunning)) continue;
      runOp(*op);
    }
    if (closing) break;
    bool idle = true;
    if (conn_ != nullptr) {
      const bool wrote = writeSome();
      idle = service() && !wrote;
    } else {
      tryReconnect();
    }
    waitForWork(idle);
  }

  if (conn_ != nullptr) {
    // What publishers were told was taken goes out before the close, and
    // confirms that arrive in time spare it the spool.
    const auto until = Clock::now() + kConfirmGrace;
    while (conn_ != nullptr && Clock::now() < until) {
      const bool wrote = writeSome();
      service();
      if (!wrote && window_.empty() && taken_.empty() && resend_.empty()) {
        std::lock_guard lock(mu_);
        if (pub_.queue.empty()) break;
      }
      if (!wrote) pollOnce(10ms);
    }
  }
  if (conn_ != nullptr) {
    timeval tv = rabbit::toTimeval(kCloseTimeout);
    amqp_set_rpc_timeout(conn_, &tv);
    amqp_rpc_reply_t r = amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      logger::Errorf("rabbitmq close error: {}", replyText(r));
    }
    amqp_destroy_connection(conn_);
    conn_ = nullptr;
  }
  std::lock_guard lock(mu_);
  pub_.linkUp = false;
  pub_.cv.notify_all();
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

Clock::time_point RabbitConnector::nextAttempt() {
  // While messages wait, the back-off stays short: the broker is usually
  // back within seconds of a restart, and every second costs buffer.
  const bool waiting = publisher_->waiting() > 0;
  return lastAttempt_ +
         std::min<Clock::duration>(backoff_, waiting ? kBackoffWaiting : kBackoffIdle);
}

void RabbitConnector::tryReconnect() {
  if (Clock::now() < nextAttempt()) return;
  if (auto r = reconnect(); !r) {
    // A long outage would otherwise write a line a second.
    const auto now = Clock::now();
    if (failedAttempts_ == 1 || now - lastFailureLogged_ >= kReconnectLogEvery) {
      lastFailureLogged_ = now;
      logger::Warnf("{}", r.error());
    }
  }
}

Result<void> RabbitConnector::reconnect() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(Error("RabbitMQ 连接已关闭"));
  }
  if (Clock::now() < nextAttempt()) return fail(errorf("RabbitMQ 未连接: {}", downCause_));
  lastAttempt_ = Clock::now();
  auto conn = rabbit::dial(settings_, kRpcTimeout);
  if (!conn) {
    downCause_ = conn.error().message();
    ++failedAttempts_;
    backoff_ = backoff_ == Clock::duration::zero()
                   ? Clock::duration(kBackoffFirst)
                   : std::min<Clock::duration>(backoff_ * 2, kBackoffIdle);
    return fail(errorf("RabbitMQ 重新连接失败: {}", conn.error()));
  }
  conn_ = *conn;
  broken_ = false;
  backoff_ = {};
  failedAttempts_ = 0;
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
  linkUp();
  return {};
}

void RabbitConnector::linkUp() {
  {
    std::lock_guard lock(mu_);
    pub_.linkUp = true;
  }
  // What waits for the link goes out now, before anything published later.
  const uint64_t generation = publisher_->linkChanged();
  publisher_->linkReady(generation);
}

void RabbitConnector::lose(const std::string& cause) {
  logger::Errorf("RabbitMQ 连接断开: {}", cause);
  amqp_destroy_connection(conn_);
  conn_ = nullptr;
  broken_ = false;
  downCause_ = cause;
  // The first attempt goes at once; failed ones then back off.
  lastAttempt_ = {};
  backoff_ = {};
  failedAttempts_ = 0;
  for (auto& c : consumers_) c->channel = 0;
  publishChannel_ = 0;
  {
    std::lock_guard lock(mu_);
    pub_.linkUp = false;
  }
  publisher_->linkChanged();
  dropUnconfirmed();
  if (const size_t n = publisher_->linkLost(); n > 0) {
    logger::Warnf("RabbitMQ 连接断开时{}条消息未得到确认, 已放回离线缓存, 重新连接后再次发送", n);
  }
}

void RabbitConnector::dropUnconfirmed() {
  std::vector<Outgoing> all = window_.reset();
  for (auto* from : {&resend_, &taken_}) {
    for (auto& m : *from) all.push_back(std::move(m));
    from->clear();
  }
  {
    std::lock_guard lock(mu_);
    for (auto& m : pub_.queue) all.push_back(std::move(m));
    pub_.queue.clear();
    for (auto& m : all) {
      if (m.ticket && !m.ticket->abandoned) m.ticket->state = Ticket::State::NotConnected;
    }
    pub_.cv.notify_all();
  }
  held_ = 0;
}

void RabbitConnector::countHeld() { held_ = taken_.size() + resend_.size() + window_.size(); }

Result<PublishLink::Sent> RabbitConnector::send(uint64_t seq, const LinkFence& fence,
                                                const std::string& address,
                                                std::span<const uint8_t> payload,
                                                std::optional<Clock::time_point> deadline) {
  auto parts = rabbit::splitAddress(address);
  if (!parts) return fail(errorf("RabbitMQ 无法识别的消息地址: {}", address));
  std::unique_lock lock(mu_);
  auto waitFor = [&](auto ready) {
    if (!deadline) {
      pub_.cv.wait(lock, ready);
      return true;
    }
    return pub_.cv.wait_until(lock, *deadline, ready);
  };
  if (!waitFor([&] { return !pub_.linkUp || pub_.queue.size() < kQueueLimit; })) {
    return Sent::TimedOut;
  }
  // lose() marks the link down under mu_ before it reports the change, and
  // linkUp() after: a message taken before a loss is refused here.
  if (!pub_.linkUp || !fence.current()) return Sent::NotConnected;
  Outgoing m;
  m.seq = seq;
  m.exchange.assign(parts->first);
  m.key.assign(parts->second);
  m.payload.assign(payload.begin(), payload.end());
  // Not proven on this broker: the publisher waits for the confirm, so that
  // a refusal is this publish's error.
  std::shared_ptr<Ticket> ticket;
  if (!pub_.proven.proven(m.exchange, m.payload.size())) {
    ticket = std::make_shared<Ticket>();
    m.ticket = ticket;
  }
  pub_.queue.push_back(std::move(m));
  if (pub_.sleeping) {
    pub_.sleeping = false;
    wake();
  }
  if (!ticket) return Sent::Yes;

  waitFor([&] { return ticket->state != Ticket::State::Waiting; });
  switch (ticket->state) {
    case Ticket::State::Accepted:
      return Sent::Delivered;
    case Ticket::State::Refused:
      return fail(ticket->error);
    case Ticket::State::NotConnected:
      return Sent::NotConnected;
    case Ticket::State::Waiting:
      break;
  }
  // The deadline passed. Not taken yet: it never will be. Taken: it is on
  // its way, and its outcome is the connector's to report.
  auto it = std::find_if(pub_.queue.begin(), pub_.queue.end(),
                         [&](const Outgoing& o) { return o.ticket == ticket; });
  if (it != pub_.queue.end()) {
    pub_.queue.erase(it);
    return Sent::TimedOut;
  }
  ticket->abandoned = true;
  return Sent::Yes;
}

bool RabbitConnector::writeSome() {
  bool wrote = false;
  stalled_ = false;
  while (conn_ != nullptr) {
    if (resend_.empty() && taken_.empty()) {
      std::lock_guard lock(mu_);
      if (pub_.queue.empty()) break;
      const size_t n = std::min(kTakeBatch, pub_.queue.size());
      for (size_t i = 0; i < n; ++i) {
        taken_.push_back(std::move(pub_.queue.front()));
        pub_.queue.pop_front();
      }
      pub_.cv.notify_all();  // room in the queue
    }
    std::deque<Outgoing>& from = resend_.empty() ? taken_ : resend_;
    const Outgoing& next = from.front();
    // Read without the lock: this thread is the only one that changes it.
    const bool alone = &from == &resend_ || next.ticket != nullptr ||
                       !pub_.proven.proven(next.exchange, next.payload.size());
    if (!window_.admits(alone)) {
      stalled_ = true;
      break;
    }
    if (publishChannel_ == 0) {
      if (auto r = openPublishChannel(); !r) {
        if (broken_) {
          lose(r.error().message());
          return wrote;
        }
        logger::Errorf("RabbitMQ 打开发布通道失败: {}", r.error());
        stalled_ = true;
        break;
      }
    }
    Outgoing m = std::move(from.front());
    from.pop_front();
    m.alone = alone;
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    props.delivery_mode = 1;  // transient
    const int s = amqp_basic_publish(conn_, publishChannel_, bytesOf(m.exchange), bytesOf(m.key),
                                     /*mandatory=*/0, /*immediate=*/0, &props, bytesOf(m.payload));
    // Unconfirmed either way: a failed write hands it back with the others.
    window_.written(std::move(m));
    if (s != AMQP_STATUS_OK) {
      lose(amqp_error_string2(s));
      return wrote;
    }
    wrote = true;
  }
  if (wrote) lastWrite_ = Clock::now();
  countHeld();
  return wrote;
}

Result<void> RabbitConnector::openPublishChannel() {
  auto ch = openChannel();
  if (!ch) return fail(ch.error());
  amqp_confirm_select(conn_, *ch);
  if (auto r = checkLast(*ch); !r) return r;
  publishChannel_ = *ch;
  return {};
}

void RabbitConnector::confirmed(uint64_t tag, bool multiple, bool ack) {
  std::vector<Outgoing> done = window_.settle(tag, multiple);
  if (done.empty()) return;
  if (ack) {
    metrics_.published.inc(done.size());
    settle(std::move(done), Ticket::State::Accepted, {});
  } else {
    settle(std::move(done), Ticket::State::Refused, Error("RabbitMQ 拒绝了消息 (basic.nack)"));
  }
  countHeld();
}

void RabbitConnector::publishChannelClosed(const std::string& text) {
  publishChannel_ = 0;
  std::vector<Outgoing> unconfirmed = window_.reset();
  if (unconfirmed.size() == 1) {
    // Alone, or the last of its channel: the refused one.
    {
      std::lock_guard lock(mu_);
      pub_.proven.forget(unconfirmed.front().exchange);
    }
    settle(std::move(unconfirmed), Ticket::State::Refused, Error(text));
  } else if (!unconfirmed.empty()) {
    // Which one was refused is unknown: each is written again alone.
    {
      std::lock_guard lock(mu_);
      pub_.proven.clear();
    }
    metrics_.resent.inc(unconfirmed.size());
    logger::Warnf("RabbitMQ 发布通道被关闭: {}, {}条未确认的消息将逐条重发", text,
                  unconfirmed.size());
    for (auto it = unconfirmed.rbegin(); it != unconfirmed.rend(); ++it) {
      resend_.push_front(std::move(*it));
    }
  }
  countHeld();
}

void RabbitConnector::settle(std::vector<Outgoing> messages, Ticket::State state,
                             const Error& error) {
  std::vector<Outgoing> unattended;  // refused, and nobody waits to hear it
  std::vector<uint64_t> settled;     // done with, and nobody waits to hear it
  {
    std::lock_guard lock(mu_);
    for (auto& m : messages) {
      if (state == Ticket::State::Accepted) pub_.proven.confirmed(m.exchange, m.payload.size());
      if (m.ticket && !m.ticket->abandoned) {
        m.ticket->state = state;
        m.ticket->error = error;
        continue;
      }
      settled.push_back(m.seq);
      if (state == Ticket::State::Refused) unattended.push_back(std::move(m));
    }
    pub_.cv.notify_all();
  }
  for (uint64_t seq : settled) publisher_->settled(seq);
  for (const auto& m : unattended) {
    metrics_.failed.inc();
    logger::Errorf("RabbitMQ 消息被拒绝: exchange={}, topic={}, {}", m.exchange, m.key, error);
  }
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
    bool used = candidate == publishChannel_ ||
                std::any_of(consumers_.begin(), consumers_.end(),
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

// A frame other than a delivery: a confirm, a close or cancel from the
// broker, or a late reply nobody waits for.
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
    case AMQP_BASIC_ACK_METHOD: {
      if (frame.channel != publishChannel_) return;
      const auto* m = static_cast<const amqp_basic_ack_t*>(frame.payload.method.decoded);
      confirmed(m->delivery_tag, m->multiple != 0, true);
      return;
    }
    case AMQP_BASIC_NACK_METHOD: {
      if (frame.channel != publishChannel_) return;
      const auto* m = static_cast<const amqp_basic_nack_t*>(frame.payload.method.decoded);
      confirmed(m->delivery_tag, m->multiple != 0, false);
      return;
    }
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
      if (frame.channel == publishChannel_) {
        publishChannelClosed(text);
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
  auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kTick);
  // While messages flow, the thread naps instead of being woken for each
  // one: a wake-up per message (and per confirm) cost more than the
  // message itself. Publishers then wake it only after a quiet spell.
  const bool flowing = conn_ != nullptr && !stalled_ && Clock::now() - lastWrite_ < kFlowSpell;
  {
    std::lock_guard lock(mu_);
    if (!ops_.empty() || closed_) return;
    if (flowing) {
      if (pub_.queue.size() >= kTakeBatch) return;
    } else {
      // Handed over since the last look, and the window has room for it.
      if (conn_ != nullptr && !stalled_ && !pub_.queue.empty()) return;
      pub_.sleeping = true;
    }
  }
  if (flowing) {
    napOnce(kNap);
    return;
  }
  if (conn_ == nullptr) {
    auto untilAttempt = std::chrono::ceil<std::chrono::milliseconds>(nextAttempt() - Clock::now());
    timeout = std::clamp(untilAttempt, std::chrono::milliseconds(0), timeout);
  }
  pollOnce(timeout);
  std::lock_guard lock(mu_);
  pub_.sleeping = false;
}

void RabbitConnector::napOnce(std::chrono::microseconds nap) {
  // Only an operation or close() wakes a nap; confirms wait for its end.
  pollfd fd{wakeFd_, POLLIN, 0};
  const timespec ts{0, static_cast<long>(nap.count() * 1000)};
  if (::ppoll(&fd, 1, &ts, nullptr) > 0) {
    uint64_t n = 0;
    [[maybe_unused]] auto got = ::read(wakeFd_, &n, sizeof(n));
  }
}

void RabbitConnector::pollOnce(std::chrono::milliseconds timeout) {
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
  if (closing_.load(std::memory_order_relaxed)) {
    metrics_.failed.inc();
    return fail(Error("RabbitMQ 连接已关闭"));
  }
  auto exchange = exchangeFor(ctx);
  if (!exchange) {
    metrics_.failed.inc();
    return fail(Error("context exchange not found"));
  }
  // Joined into storage kept by the publishing thread: no allocation per
  // message once it has grown.
  thread_local std::string key;
  thread_local std::string address;
  joinTopic(topicParts, ".", key);
  address = rabbit::addressOf(*exchange, key);
  return publisher_->publish(address, payload, ctx.deadline());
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

Result<Connection> NewRabbitClient(const RabbitMQConfig& settings, size_t offlineBuffer,
                                   std::optional<Spool::Options> spool) {
  auto connector = std::make_shared<RabbitConnector>(settings, offlineBuffer, std::move(spool));
  if (auto r = connector->connect(); !r) return fail(r.error());
  connector->checkExchange();
  return Connection{connector, [connector] { connector->close(); }};
}

}  // namespace udpdrv::mq
