/*
 * Turns one topic filter into a running consumer-group member and hands its matching messages to a
 * handler. open configures the consumer and start gives it two threads: the session thread polls,
 * claims messages and closes the consumer, while the supervisor sleeps until the state leaves
 * Running, joins the session and reports to the owner. The two meet in state_ under mu_, with cv_
 * announcing the steps. Kafka is given only the first part of the filter as the topic; the whole
 * filter is matched here against topic and key joined by a slash.
 */
#include "mq/kafka_consumer.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <span>
#include <string_view>
#include <utility>

#include "common/logger.h"
#include "mq/kafka.h"
#include "mq/kafka_events.h"

namespace udpdrv::mq {
namespace {

// A filter that does not compile simply matches nothing; RE2 would print why.
RE2::Options filterOptions() {
  RE2::Options opts;
  opts.set_log_errors(false);
  return opts;
}

}  // namespace

// Turns + into one non-empty level and # into any run of characters, slashes included, and anchors
// both ends: data/+/# becomes ^data/[^/]+/.*$, which takes data/a/b but not data/a.
std::string kafkaFilterPattern(std::string_view filter) {
  std::string out = "^";
  for (char c : filter) {
    if (c == '+') {
      out += "[^/]+";
    } else if (c == '#') {
      out += ".*";
    } else {
      out += c;
    }
  }
  out += '$';
  return out;
}

// Compiles the filter on every call, whereas a Subscription keeps its compiled filter_. A partial
// match is enough because the pattern carries its own anchors.
bool kafkaFilterMatches(std::string_view filter, std::string_view topic) {
  RE2 re(kafkaFilterPattern(filter), filterOptions());
  return re.ok() && RE2::PartialMatch(topic, re);
}

namespace kafka {
namespace {

using namespace std::chrono_literals;

// Longest a session thread sits in the consumer before it looks at its
// cancellation and deadline again (a cancel also wakes it at once).
constexpr auto kPollInterval = 500ms;

// Parts as a list literal ("[data + + +]") for the subscription log lines.
std::string partsText(const std::vector<std::string>& parts) {
  return "[" + joinTopic(parts, " ") + "]";
}

// librdkafka keeps the group generation only in the serialised group
// metadata ("CGMDv2:" then the generation in host order); -1 when that
// layout is not there.
int32_t generationId(RdKafka::KafkaConsumer* c) {
  rd_kafka_consumer_group_metadata_t* md = rd_kafka_consumer_group_metadata(c->c_ptr());
  if (md == nullptr) return -1;
  void* buf = nullptr;
  size_t size = 0;
  int32_t gen = -1;
  rd_kafka_error_t* err = rd_kafka_consumer_group_metadata_write(md, &buf, &size);
  constexpr std::string_view kMagic = "CGMDv2:";
  // The layout needs at least 11 bytes, 7 of prefix and 4 of generation; memcpy reads the number
  // because offset 7 is not aligned for an int32_t.
  if (err == nullptr && size >= kMagic.size() + sizeof(gen) &&
      std::memcmp(buf, kMagic.data(), kMagic.size()) == 0) {
    std::memcpy(&gen, static_cast<const char*>(buf) + kMagic.size(), sizeof(gen));
  }
  if (err != nullptr) rd_kafka_error_destroy(err);
  rd_kafka_mem_free(nullptr, buf);
  rd_kafka_consumer_group_metadata_destroy(md);
  return gen;
}

}  // namespace

Result<std::shared_ptr<Subscription>> Subscription::open(
    const std::vector<std::string>& parts, int splitCount, Handler handler,
    std::optional<Context::Clock::time_point> deadline, const Props& consumerProps) {
  // The constructor is private, so make_shared cannot reach it; a shared_ptr must own the object
  // all the same, because start calls shared_from_this.
  std::shared_ptr<Subscription> sub(new Subscription());
  sub->parts_ = parts;
  sub->topicString_ = joinTopic(parts, "/");
  sub->kafkaTopic_ = parts.front();
  sub->splitN_ = splitCount;
  sub->handler_ = std::move(handler);
  sub->deadline_ = deadline;
  sub->filter_ = std::make_unique<RE2>(kafkaFilterPattern(sub->topicString_), filterOptions());

  auto conf = makeConf(RdKafka::Conf::CONF_GLOBAL, consumerProps);
  if (!conf) return fail(conf.error());
  // Both callbacks are the subscription itself, passed as raw pointers; it also owns the consumer
  // made from this configuration, so they stay valid while that consumer is polled.
  if (auto r = setCallback(**conf, "rebalance_cb", static_cast<RdKafka::RebalanceCb*>(sub.get()));
      !r) {
    return fail(r.error());
  }
  if (auto r = setCallback(**conf, "event_cb", static_cast<RdKafka::EventCb*>(sub.get())); !r) {
    return fail(r.error());
  }
  std::string err;
  sub->consumer_.reset(RdKafka::KafkaConsumer::create(conf->get(), err));
  if (!sub->consumer_) return fail(Error(err));
  if (auto code = sub->consumer_->subscribe({sub->kafkaTopic_}); code != RdKafka::ERR_NO_ERROR) {
    sub->consumer_->close();
    sub->consumer_.reset();
    return fail(Error(RdKafka::err2str(code)));
  }
  return sub;
}

Result<void> Subscription::start(SubscriptionOwner& owner) {
  // Each thread's lambda holds self, so the subscription stays alive until both have returned,
  // even if everyone else drops it.
  auto self = shared_from_this();
  try {
    session_ = std::thread([self] { self->runSession(); });
    supervisor_ = std::thread([self, &owner] { self->runSupervisor(owner); });
  } catch (const std::exception& e) {
    // If only the second thread could not be made, the session is already running and closes and
    // resets consumer_ itself; the consumer is still here to close only when the first thread
    // failed.
    cancel(CancelReason::Requested);
    if (session_.joinable()) session_.join();
    if (consumer_) consumer_->close();
    return fail(Error(e.what()));
  }
  return {};
}

void Subscription::discard() { consumer_->close(); }

void Subscription::cancel(CancelReason reason, std::optional<Error> error) {
  std::lock_guard lock(mu_);
  // Only the step out of Running is taken, and reason and error are written under the same lock as
  // the state, so the supervisor wakes to a matching set.
  if (state_ != State::Running) return;
  state_ = State::Cancelled;
  cancelReason_ = reason;
  error_ = std::move(error);
  cv_.notify_all();
}

bool Subscription::isCancelled() {
  std::lock_guard lock(mu_);
  return state_ != State::Running;
}

void Subscription::awaitSessionEnd(const std::optional<Context::Clock::time_point>& deadline) {
  std::unique_lock lock(mu_);
  if (sessionThreadId_ == std::this_thread::get_id()) return;
  // The ordered comparison relies on the declaration order of State and accepts Finished too.
  // Nothing is returned, so a caller cannot tell a passed deadline from an ended session.
  auto ended = [&] { return state_ >= State::SessionEnded; };
  if (deadline) {
    cv_.wait_until(lock, *deadline, ended);
  } else {
    cv_.wait(lock, ended);
  }
}

void Subscription::joinSupervisor() {
  if (supervisor_.joinable()) supervisor_.join();
}

bool Subscription::matches(const std::string& topic) const {
  return filter_ && filter_->ok() && RE2::PartialMatch(topic, *filter_);
}

// The subscription lives on across rebalances: ending it on every
// revocation would let each new member of the group (another Consume, a
// second process) stop the others, and the re-subscriptions their notices
// prompt would stop them again.
void Subscription::rebalance_cb(RdKafka::KafkaConsumer* c, RdKafka::ErrorCode code,
                                std::vector<RdKafka::TopicPartition*>& partitions) {
  // With a rebalance callback registered, librdkafka leaves applying the assignment to it, so each
  // path has to end in assign or unassign.
  if (code == RdKafka::ERR__ASSIGN_PARTITIONS) {
    c->assign(partitions);
    assigned_ = true;
    logger::Infof("kafka handler setup,topic:{},MemberID:{},GenerationID:{}", partsText(parts_),
                  c->memberid(), generationId(c));
    return;
  }
  // The flag pairs each cleanup line with an earlier setup line; a rebalance error that comes
  // without an assignment is unassigned silently.
  if (assigned_) {
    assigned_ = false;
    logger::Infof("kafka handler cleanup,topic:{},MemberID:{},GenerationID:{}", partsText(parts_),
                  c->memberid(), generationId(c));
  }
  c->unassign();
}

void Subscription::event_cb(RdKafka::Event& e) {
  if (e.type() == RdKafka::Event::EVENT_ERROR && e.fatal()) {
    Error error(e.str());
    logger::Errorf("订阅数据,收到错误,topic:{},错误:{}", kafkaTopic_, error);
    // The session thread holds no lock while it polls, so cancel can take mu_ from inside this
    // callback; the loop then stops at its next check.
    cancel(CancelReason::ConsumerError, std::move(error));
    return;
  }
  logClientEvent(e);
}

void Subscription::runSession() {
  {
    // Recorded before the first poll, so that a handler calling awaitSessionEnd is recognised as
    // running on this thread.
    std::lock_guard lock(mu_);
    sessionThreadId_ = std::this_thread::get_id();
  }
  logger::Infof("订阅数据,topic:{}", kafkaTopic_);
  bool failed = false;
  while (!isCancelled()) {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kPollInterval);
    if (deadline_) {
      // Rounding up keeps a remainder of 0.3 ms at 1 ms, so the deadline is not declared early.
      // With 120 ms left the poll waits 120 ms instead of 500.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Context::Clock::now());
      if (left <= 0ms) {
        cancel(CancelReason::DeadlinePassed);
        break;
      }
      wait = std::min(wait, left);
    }
    std::unique_ptr<RdKafka::Message> m(consumer_->consume(static_cast<int>(wait.count())));
    if (!m) continue;
    switch (m->err()) {
      case RdKafka::ERR_NO_ERROR:
        claim(*m);
        break;
      case RdKafka::ERR__TIMED_OUT:
      case RdKafka::ERR__PARTITION_EOF:
        break;
      default: {
        Error error(m->errstr());
        logger::Errorf("订阅数据,收到错误,topic:{},错误:{}", kafkaTopic_, error);
        cancel(CancelReason::ConsumerError, std::move(error));
        // The break below leaves only the switch; it is the cancel above that ends the loop.
        failed = true;
        break;
      }
    }
  }
  if (!failed) logger::Infof("订阅数据,上下文消费错误停止,topic:{}", kafkaTopic_);
  // Leaves the group; the revocation on the way logs the cleanup.
  if (auto code = consumer_->close(); code != RdKafka::ERR_NO_ERROR) {
    logger::Errorf("订阅数据,消费错误,topic:{},错误:{}", kafkaTopic_, RdKafka::err2str(code));
  }
  // The consumer is released before SessionEnded is published, so whoever waited for that step
  // finds no handler call still to come.
  consumer_.reset();
  std::lock_guard lock(mu_);
  state_ = State::SessionEnded;
  cv_.notify_all();
}

void Subscription::claim(const RdKafka::Message& m) {
  const std::string* key = m.key();
  // Key b/c on topic data gives data/b/c. Without a key the name is data/, which the filter data/#
  // matches and data/+ does not.
  std::string topic = m.topic_name() + "/" + (key ? *key : std::string());
  if (matches(topic)) {
    try {
      // The span views the message's own buffer, which the loop releases after this call, so a
      // handler must copy what it keeps. Exceptions are caught here because one leaving the
      // session thread would terminate the process.
      handler_(topic, splitTopic(topic, splitN_),
               std::span<const uint8_t>(static_cast<const uint8_t*>(m.payload()), m.len()));
    } catch (const std::exception& e) {
      logger::Errorf("kafka 消息处理异常: topic={}, {}", topic, e.what());
    } catch (...) {
      logger::Errorf("kafka 消息处理异常: topic={}", topic);
    }
  }
  // Marked whether it matched or not, so a filtered-out message is not
  // offered to the group again.
  std::vector<RdKafka::TopicPartition*> offsets{
      RdKafka::TopicPartition::create(m.topic_name(), m.partition(), m.offset() + 1)};
  // The stored offset is the next one to read: after message 41 it is 42. A message whose handler
  // threw gets here as well and counts as consumed.
  consumer_->offsets_store(offsets);
  RdKafka::TopicPartition::destroy(offsets);
}

void Subscription::runSupervisor(SubscriptionOwner& owner) {
  bool quiet = false;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return state_ != State::Running; });
    quiet = cancelReason_ == CancelReason::Requested;
    if (error_) {
      logger::Errorf("订阅数据错误,收到管道信息,topic:{},错误:{}", partsText(parts_), *error_);
    } else {
      logger::Infof("订阅数据,发起停止,topic:{}", partsText(parts_));
    }
  }
  // Joined with mu_ released, since the session needs that lock to publish SessionEnded.
  session_.join();
  // Forgotten before the loss is announced, so that a callback subscribing again does not meet the
  // old entry.
  owner.forget(shared_from_this());
  if (!quiet) {
    logger::Infof("订阅数据,通知重连,topic:{}", partsText(parts_));
    owner.noticeLoss();
  }
  // Set after the last use of owner, because from here on the connector may join this thread
  // without waiting.
  state_ = State::Finished;
}

}  // namespace kafka
}  // namespace udpdrv::mq
