#include "mq/mqtt_link.h"

#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "mq/mosquitto_wake_pair.h"

namespace udpdrv::mq {
namespace {

using namespace std::chrono_literals;

constexpr auto kMaxBackoff = std::chrono::seconds(600);
// While messages wait for the link, attempts are at most this far apart:
// every minute of back-off would be a minute of buffer.
constexpr auto kWaitingBackoff = std::chrono::seconds(2);
// The network thread looks at the keep-alive at least this often.
constexpr int kTickMs = 1000;
// libmosquitto refuses keep-alives of 1 to 4 s.
constexpr uint32_t kMinKeepAlive = 5;
constexpr uint32_t kMaxKeepAlive = 65535;
constexpr uint32_t kDefaultConnectTimeout = 20;
// libmosquitto's window of QoS 1 messages in flight (written, not yet
// acknowledged); beyond it, accepted messages wait in the library's queue
// and the network thread writes one for every acknowledgement. A window
// allows at most its size in messages per round trip to the broker: the
// library's default of 20 would hold a broker 10 ms away to 2,000 messages
// a second, and a pause of a nearby broker would move the writes from the
// publishing thread to the network thread. 1024 allow 100,000 a second at
// 10 ms, and cover a 30 ms pause at the 30,000 a second the driver
// sustains. Not larger: the library walks its list of messages in flight
// on every publish and every acknowledgement, and the list is longest
// exactly when the broker is slow.
constexpr int kInflightWindow = 1024;
// At QoS 1 every message brings a PUBACK. Read as each arrives, every one
// would wake the network thread and cost it a poll and the library's reads,
// more than the publish itself costs. After reading, the thread leaves the
// socket's input alone this long (it still wakes to write, and a hang-up
// still ends the wait), so acknowledgements are read a few at a time. Only
// their counting waits: a delivery is reported at most this much later, and
// the bound on messages not delivered takes that many more (100 at 50,000 a
// second).
constexpr auto kAckPause = std::chrono::milliseconds(2);

// `err` is the errno the caller read right after the failed call, since later calls may overwrite
// it; it counts only for MOSQ_ERR_ERRNO.
std::string describe(int rc, int err) {
  if (rc == MOSQ_ERR_ERRNO) return std::system_category().message(err);
  return mosquitto_strerror(rc);
}

// mosquitto_lib_init() is not thread-safe, so links opened at the same time share one call.
void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// Rounds up: with 0.4 ms left the result is 1, not 0, so a loop does not spin until the time
// comes. A time already past gives 0, and 5 s gives 1000.
int pollTimeoutMs(MqttLink::Clock::time_point until) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - MqttLink::Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, kTickMs));
}

}  // namespace

MqttLink::MqttLink(const MQTTConfig& settings, Listener& listener)
    : settings_(settings),
      listener_(listener),
      keepAlive_(settings.KeepAlive == 0 ? 0
                                         : static_cast<int>(std::clamp(
                                               settings.KeepAlive, kMinKeepAlive, kMaxKeepAlive))),
      qos_(settings.QoS == 1 ? 1 : 0),
      wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

// close() joins the network thread first, so nothing uses the session or wakeFd_ when they are
// released. It also copes with a start() that failed before making either a session or a thread.
MqttLink::~MqttLink() {
  close(0ms);
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

Result<std::unique_ptr<MqttLink>> MqttLink::open(const MQTTConfig& settings, Listener& listener) {
  initLibrary();
  std::unique_ptr<MqttLink> link(new MqttLink(settings, listener));
  // A start() that timed out leaves the network thread running, so the failure path has to stop it
  // through close().
  if (auto r = link->start(); !r) {
    link->close(0ms);
    return fail(r.error());
  }
  return link;
}

Result<void> MqttLink::start() {
  if (wakeFd_ < 0) return fail(errorf("MQTT 客户端创建失败: {}", std::strerror(errno)));
  {
    std::lock_guard lock(mu_);
    if (auto r = makeClient(); !r) return r;
    errno = 0;
    int rc = mosquitto_connect_async(mosq_, settings_.Host.c_str(), settings_.Port, keepAlive_);
    if (rc != MOSQ_ERR_SUCCESS) {
      return fail(errorf("MQTT 连接失败: {}: {}", settings_.DNS(), causeOf(rc, errno)));
    }
  }
  thread_ = std::thread([this] { run(); });

  auto timeout = std::chrono::seconds(settings_.ConnectTimeout > 0 ? settings_.ConnectTimeout
                                                                   : kDefaultConnectTimeout);
  std::unique_lock lock(firstMu_);
  if (!firstCv_.wait_for(lock, timeout, [&] { return first_.has_value(); })) {
    return fail(errorf("MQTT 连接失败: {}: {}s 内未连接", settings_.DNS(), timeout.count()));
  }
  return *first_;
}

Result<void> MqttLink::makeClient() {
  // No client id: a 3.1.1 broker assigns one; for 3.1, which needs one,
  // the library makes a random one.
  mosquitto* mosq = nullptr;
  {
    WithoutWakePair noPair;  // the network thread wakes on wakeFd_ instead
    mosq = mosquitto_new(nullptr, true, this);
  }
  if (mosq == nullptr) return fail(errorf("MQTT 客户端创建失败: {}", std::strerror(errno)));
  std::unique_ptr<MqttTls> tls;
  if (auto r = configure(mosq, tls); !r) {
    mosquitto_destroy(mosq);  // before its TLS context
    return r;
  }
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
  mosq_ = mosq;
  tls_ = std::move(tls);
  ++session_;
  return {};
}

Result<void> MqttLink::configure(mosquitto* mosq, std::unique_ptr<MqttTls>& tls) {
  mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION,
                       settings_.ProtocolVersion == 3 ? MQTT_PROTOCOL_V31 : MQTT_PROTOCOL_V311);
  // Each message is written as it is published; Nagle would hold small ones
  // back until the previous segment is acknowledged.
  mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
  if (qos_ == 1) mosquitto_int_option(mosq, MOSQ_OPT_SEND_MAXIMUM, kInflightWindow);
  if (!settings_.Username.empty()) {
    int rc = mosquitto_username_pw_set(
        mosq, settings_.Username.c_str(),
        settings_.Password.empty() ? nullptr : settings_.Password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return fail(errorf("MQTT 客户端创建失败: {}", describe(rc, errno)));
  }
  if (settings_.TLS.Enable) {
    tls = std::make_unique<MqttTls>();
    if (auto r = tls->configure(mosq, settings_.TLS, settings_.Host); !r) return r;
    mosquitto_log_callback_set(mosq, &MqttLink::onLog);
  }
  mosquitto_connect_callback_set(mosq, &MqttLink::onConnect);
  mosquitto_disconnect_callback_set(mosq, &MqttLink::onDisconnect);
  mosquitto_publish_callback_set(mosq, &MqttLink::onPublish);
  mosquitto_message_callback_set(mosq, &MqttLink::onMessage);
  mosquitto_subscribe_callback_set(mosq, &MqttLink::onSubscribe);
  mosquitto_unsubscribe_callback_set(mosq, &MqttLink::onUnsubscribe);
  return {};
}

void MqttLink::run() {
  Clock::time_point readAgain{};  // QoS 1: the socket's input waits until then
  while (!stop_.load()) {
    int fd = -1;
    short events = POLLIN;
    int timeoutMs = kTickMs;
    {
      std::lock_guard lock(mu_);
      if (state_ == State::Closed) return;
      fd = mosquitto_socket(mosq_);
      if (fd < 0 && state_ == State::Up) {
        // Closed without word from the library: treat it as a loss.
        disconnected_ = true;
        disconnectCause_ = "connection lost";
        afterDisconnect();
        continue;
      }
      if (fd < 0 && state_ == State::Down) {
        const auto due = dueAttempt();
        if (Clock::now() >= due) {
          reconnect();
          continue;
        }
        // Looks again soon: messages may start to wait meanwhile.
        timeoutMs = pollTimeoutMs(std::min(due, Clock::now() + kWaitingBackoff));
      }
      if (fd >= 0 && mosquitto_want_write(mosq_)) events |= POLLOUT;
      if (fd >= 0 && qos_ == 1 && state_ == State::Up && Clock::now() < readAgain) {
        events = static_cast<short>(events & ~POLLIN);
        timeoutMs = pollTimeoutMs(readAgain);
      }
    }
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {fd, events, 0}};
    int n = ::poll(fds, fd >= 0 ? 2 : 1, timeoutMs);
    if (n > 0 && (fds[0].revents & POLLIN) != 0) {
      uint64_t drained;
      (void)!::read(wakeFd_, &drained, sizeof drained);
    }

    std::lock_guard lock(mu_);
    if (state_ == State::Closed) return;
    // The socket may have been replaced meanwhile; then poll it first.
    if (fd >= 0 && mosquitto_socket(mosq_) == fd) {
      int rc = MOSQ_ERR_SUCCESS;
      if ((fds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
        rc = mosquitto_loop_read(mosq_, 1);
        if (qos_ == 1) readAgain = Clock::now() + kAckPause;
      }
      if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(mosq_) >= 0 && mosquitto_want_write(mosq_)) {
        rc = mosquitto_loop_write(mosq_, 1);
      }
      if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(mosq_) >= 0) mosquitto_loop_misc(mosq_);
      if (rc != MOSQ_ERR_SUCCESS && !disconnected_) {
        // A failed TLS handshake ends the attempt without the disconnect
        // callback; the session is no use either way.
        disconnected_ = true;
        disconnectCause_ = causeOf(rc, errno);
        mosquitto_disconnect(mosq_);
      }
    }
    afterDisconnect();
  }
}

void MqttLink::afterDisconnect() {
  if (!disconnected_) return;
  disconnected_ = false;
  std::string cause = refusal_.empty() ? disconnectCause_ : refusal_;
  refusal_.clear();
  auto now = Clock::now();
  switch (state_) {
    case State::Connecting: {
      // The first connection is not retried: its failure is open()'s.
      state_ = State::Down;
      nextAttempt_ = Clock::time_point::max();
      std::lock_guard lock(firstMu_);
      first_ = fail(errorf("MQTT 连接失败: {}: {}", settings_.DNS(), cause));
      firstCv_.notify_all();
      return;
    }
    case State::Up: {
      // The next connection has a client of its own: nothing pending will
      // be written any more.
      std::vector<Unwritten> unwritten = takePending();
      state_ = State::Down;
      backoff_ = std::chrono::seconds(1);
      nextAttempt_ = now + backoff_;
      listener_.linkDown(std::move(cause), std::move(unwritten));
      return;
    }
    case State::Down:
      // A reconnection attempt that did not get as far as the broker's answer.
      backoff_ = std::min<std::chrono::seconds>(backoff_ * 2, kMaxBackoff);
      nextAttempt_ = now + backoff_;
      return;
    case State::Closed:
      return;
  }
}

// nextAttempt_ - backoff_ is the time of the last failure. After a failure at second 100 with a
// back-off of 64 s, the attempt is due at 164, or at 102 while messages wait. The stored back-off
// is not changed, so the longer wait applies again once nothing waits.
MqttLink::Clock::time_point MqttLink::dueAttempt() {
  if (backoff_ <= kWaitingBackoff || nextAttempt_ == Clock::time_point::max()) {
    return nextAttempt_;
  }
  if (!listener_.messagesWaiting()) return nextAttempt_;
  return nextAttempt_ - backoff_ + kWaitingBackoff;
}

void MqttLink::reconnect() {
  // A client that cannot be made (no memory, a TLS file gone) is one more
  // failed attempt, like a broker that does not answer.
  int rc = MOSQ_ERR_NOMEM;
  if (makeClient()) {
    errno = 0;
    rc = mosquitto_connect_async(mosq_, settings_.Host.c_str(), settings_.Port, keepAlive_);
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    disconnected_ = false;  // the attempt's own failure is handled here
    backoff_ = std::min<std::chrono::seconds>(backoff_ * 2, kMaxBackoff);
    nextAttempt_ = Clock::now() + backoff_;
  }
}

void MqttLink::wake() {
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

size_t MqttLink::unwritten() {
  std::lock_guard lock(mu_);
  return pending_.size();
}

bool MqttLink::settled() { return !mosquitto_want_write(mosq_) && (qos_ == 0 || pending_.empty()); }

std::vector<MqttLink::Unwritten> MqttLink::takePending() {
  std::vector<Unwritten> out;
  out.reserve(pending_.size());
  for (auto& p : pending_) out.push_back(std::move(p.message));
  pending_.clear();
  return out;
}

Result<MqttLink::Accepted> MqttLink::publish(uint64_t seq, const LinkFence& fence,
                                             const std::string& topic,
                                             std::span<const uint8_t> payload,
                                             std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  while (true) {
    // The listener hears of link changes under this lock: a fence checked
    // here cannot pass between the check and the write.
    if (state_ != State::Up || !fence.current()) return Accepted::NotConnected;
    if (pending_.size() < kMaxUnwritten) break;
    // The socket is behind: the network thread writes as it drains.
    lock.unlock();
    wake();
    if (deadline && Clock::now() >= *deadline) return Accepted::TimedOut;
    std::this_thread::sleep_for(1ms);
    lock.lock();
  }
  // The library names the message id before it writes, and a message
  // written whole at once is delivered inside the call (onPublish).
  inCall_ = InCall{.active = true, .seq = seq};
  errno = 0;
  int rc = mosquitto_publish(mosq_, &inCall_.mid, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), qos_, false);
  int err = errno;
  const InCall call = std::exchange(inCall_, InCall{});
  switch (rc) {
    case MOSQ_ERR_SUCCESS:
    case MOSQ_ERR_CONN_LOST:
    case MOSQ_ERR_ERRNO:
      // In the library's queue: written already (at QoS 1, to be
      // acknowledged), or to be written by the network thread, or lost with
      // a link that is breaking. At QoS 1 the library keeps its own copy for
      // as long as the client lives, which ends with this connection.
      if (!call.delivered) {
        pending_.push_back(
            {call.mid, Unwritten{seq, topic, std::string(payload.begin(), payload.end())}});
        // Only bytes the socket did not take need the network thread now. A
        // message written whole and awaiting its PUBACK, or waiting beyond
        // the window, needs it only when the acknowledgement arrives, which
        // wakes it through the socket: no wake-up per message at QoS 1.
        if (mosquitto_want_write(mosq_)) wake();
      }
      return Accepted::Yes;
    case MOSQ_ERR_NO_CONN:
      return Accepted::NotConnected;
    default:
      return fail(errorf("MQTT 发布失败: {}: topic={}", describe(rc, err), topic));
  }
}

Result<void> MqttLink::subscribe(const std::string& filter, Clock::time_point deadline) {
  int mid = 0;
  AckKey key;
  {
    std::lock_guard lock(mu_);
    if (state_ != State::Up) return fail(Error("MQTT 未连接"));
    errno = 0;
    int rc = mosquitto_subscribe(mosq_, &mid, filter.c_str(), 0);
    if (rc != MOSQ_ERR_SUCCESS) return fail(errorf("MQTT 订阅失败: {}", describe(rc, errno)));
    key = {session_, mid};
    std::lock_guard ackLock(ackMu_);
    acks_[key] = Ack::Waiting;
    if (mosquitto_want_write(mosq_)) wake();
  }
  return awaitAck(key, deadline);
}

Result<void> MqttLink::unsubscribe(const std::string& filter, Clock::time_point deadline) {
  int mid = 0;
  AckKey key;
  {
    std::lock_guard lock(mu_);
    if (state_ != State::Up) return fail(Error("MQTT 未连接"));
    errno = 0;
    int rc = mosquitto_unsubscribe(mosq_, &mid, filter.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return fail(errorf("MQTT 取消订阅失败: {}", describe(rc, errno)));
    key = {session_, mid};
    std::lock_guard ackLock(ackMu_);
    acks_[key] = Ack::Waiting;
    if (mosquitto_want_write(mosq_)) wake();
  }
  return awaitAck(key, deadline);
}

Result<void> MqttLink::awaitAck(AckKey key, Clock::time_point deadline) {
  std::unique_lock lock(ackMu_);
  bool answered =
      ackCv_.wait_until(lock, deadline, [&] { return stop_.load() || acks_[key] != Ack::Waiting; });
  Ack ack = acks_[key];
  acks_.erase(key);
  if (!answered || ack == Ack::Waiting) return fail(Error("MQTT 等待操作完成超时"));
  if (ack == Ack::Refused) return fail(Error("MQTT 订阅被拒绝"));
  return {};
}

void MqttLink::acked(int mid, Ack ack) {
  std::lock_guard lock(ackMu_);
  auto it = acks_.find({session_, mid});
  if (it == acks_.end()) return;  // given up on already
  it->second = ack;
  ackCv_.notify_all();
}

std::vector<MqttLink::Unwritten> MqttLink::close(std::chrono::milliseconds grace) {
  std::vector<Unwritten> unwritten;
  {
    std::lock_guard lock(mu_);
    if (state_ == State::Up) {
      // What the socket has not taken yet gets a moment to go out, and at
      // QoS 1 what went out a moment for its acknowledgement.
      auto until = Clock::now() + grace;
      while (mosquitto_socket(mosq_) >= 0 && !settled()) {
        if (mosquitto_want_write(mosq_) && mosquitto_loop_write(mosq_, 1) != MOSQ_ERR_SUCCESS) {
          break;
        }
        if (settled() || Clock::now() >= until || mosquitto_socket(mosq_) < 0) break;
        short events = mosquitto_want_write(mosq_) ? POLLOUT : 0;
        if (qos_ == 1) events |= POLLIN;
        pollfd fd{mosquitto_socket(mosq_), events, 0};
        if (::poll(&fd, 1, pollTimeoutMs(until)) > 0 &&
            (fd.revents & (POLLIN | POLLERR | POLLHUP)) != 0 &&
            mosquitto_loop_read(mosq_, 1) != MOSQ_ERR_SUCCESS) {
          break;
        }
      }
      if (mosquitto_socket(mosq_) >= 0) mosquitto_disconnect(mosq_);
    }
    if (state_ != State::Closed) {
      unwritten = takePending();
      state_ = State::Closed;
    }
  }
  stop_.store(true);
  {
    std::lock_guard lock(ackMu_);
    ackCv_.notify_all();
  }
  wake();
  if (thread_.joinable()) thread_.join();
  return unwritten;
}

// Runs inside the network thread's read, with mu_ held. A refusal is only noted here, for the
// disconnection that follows. On the first connection open() is released before linkUp() is
// called, so the listener must be ready before open() returns.
void MqttLink::onConnect(mosquitto*, void* self, int rc) {
  auto* link = static_cast<MqttLink*>(self);
  if (rc != 0) {
    link->refusal_ = mosquitto_connack_string(rc);
    return;
  }
  bool first = link->state_ == State::Connecting;
  link->state_ = State::Up;
  link->backoff_ = std::chrono::seconds(1);
  if (first) {
    std::lock_guard lock(link->firstMu_);
    link->first_ = Result<void>{};
    link->firstCv_.notify_all();
  }
  link->listener_.linkUp();
}

// Can run on a publisher's thread, inside its library call, so it only records the loss and leaves
// the report to the network thread.
void MqttLink::onDisconnect(mosquitto*, void* self, int rc) {
  auto* link = static_cast<MqttLink*>(self);
  int err = errno;
  link->disconnected_ = true;
  link->disconnectCause_ = rc == 0 ? "disconnected" : link->causeOf(rc, err);
}

void MqttLink::onLog(mosquitto*, void* self, int level, const char* text) {
  if (isTlsLogLine(level, text)) static_cast<MqttLink*>(self)->tlsError_ = text;
}

std::string MqttLink::causeOf(int rc, int err) {
  std::string cause = describe(rc, err);
  // libmosquitto says only that TLS failed or the connection was lost;
  // OpenSSL's reason, if any, was logged.
  if (!tlsError_.empty()) cause += fmt::format(" ({})", tlsError_);
  // Cleared so that the TLS reason for one failure is not attached to the next.
  tlsError_.clear();
  return cause;
}

void MqttLink::onPublish(mosquitto*, void* self, int mid) {
  auto* link = static_cast<MqttLink*>(self);
  auto& pending = link->pending_;
  // The library writes its queue in order, and a broker acknowledges QoS 1
  // messages in the order it received them (MQTT 3.1.1, 4.6), so the match
  // is the oldest pending message; the search only guards against a peer
  // that does otherwise.
  auto it =
      std::find_if(pending.begin(), pending.end(), [&](const Pending& p) { return p.mid == mid; });
  if (it != pending.end()) {
    const uint64_t seq = it->message.seq;
    pending.erase(it);
    link->listener_.delivered(seq);
    return;
  }
  InCall& call = link->inCall_;
  if (call.active && !call.delivered && call.mid == mid) {
    call.delivered = true;
    link->listener_.delivered(call.seq);
  }
  // Any other id (an acknowledgement repeated by the broker) matches no
  // message: each is delivered once.
}

void MqttLink::onMessage(mosquitto*, void* self, const mosquitto_message* msg) {
  if (msg == nullptr || msg->topic == nullptr) return;
  static_cast<MqttLink*>(self)->listener_.message(
      msg->topic, std::span<const uint8_t>(static_cast<const uint8_t*>(msg->payload),
                                           static_cast<size_t>(msg->payloadlen)));
}

void MqttLink::onSubscribe(mosquitto*, void* self, int mid, int count, const int* granted) {
  // 0x80 in the grant list: the broker refused the filter.
  bool refused = count > 0 && granted != nullptr && granted[0] == 0x80;
  static_cast<MqttLink*>(self)->acked(mid, refused ? Ack::Refused : Ack::Done);
}

void MqttLink::onUnsubscribe(mosquitto*, void* self, int mid) {
  static_cast<MqttLink*>(self)->acked(mid, Ack::Done);
}

}  // namespace udpdrv::mq
