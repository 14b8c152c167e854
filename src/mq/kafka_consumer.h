// One Consume: a consumer-group member (a librdkafka KafkaConsumer) with a
// session thread that polls it and runs the handler, and a supervising
// thread that notices the end of the session and tells the connector.
//
// A subscription lives on across rebalances and is never restarted: it
// ends when the consumer reports an error, when the Consume context's
// deadline passes, or when it is asked to (UnSubscription, clean-up). The
// first two are a loss the connector announces to its callbacks; an end
// on request is quiet.
#pragma once

#include <librdkafka/rdkafkacpp.h>
#include <re2/re2.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "mq/kafka_conf.h"
#include "mq/mq.h"

namespace udpdrv::mq::kafka {

class Subscription;

// What a subscription's supervisor needs of the connector that started it.
// Called on the supervising thread, with none of the subscription's locks
// held.
class SubscriptionOwner {
 public:
  virtual ~SubscriptionOwner() = default;
  // The session has ended: UnSubscription must no longer find `sub`.
  virtual void forget(const std::shared_ptr<Subscription>& sub) = 0;
  // The subscription ended without being asked to (a consumer error or its
  // deadline): after a pause, unless the connector is closing, tell the
  // connection callbacks, so that their owners can subscribe again.
  virtual void noticeLoss() = 0;
};

// Lifecycle, one way only: Running → Cancelled (by the first cancel(), for
// its CancelReason) → SessionEnded (the session thread has left the group
// and let go of the consumer) → Finished (the supervisor is done: the
// subscription may be joined and dropped).
//
// Threading: once started, the consumer and the assignment flag belong to
// the session thread (librdkafka runs the rebalance callback inside its
// consume() and close()). cancel(), isCancelled() and awaitSessionEnd() may
// be called from any thread. mu_ guards the cancellation (reason and
// error), the session thread's id and every step up to SessionEnded, and
// cv_ announces them. The last step, to Finished, is taken without mu_ and
// read without it (the connector reaps finished subscriptions under its own
// lock), which is why the state is atomic.
class Subscription final : public RdKafka::RebalanceCb,
                           public RdKafka::EventCb,
                           public std::enable_shared_from_this<Subscription> {
 public:
  enum class CancelReason : uint8_t {
    Requested,       // UnSubscription or clean-up: ends quietly
    DeadlinePassed,  // the Consume context's deadline: the loss is announced
    ConsumerError,   // reported by the consumer: logged, the loss is announced
  };

  // A consumer-group member made from `consumerProps`, subscribed to the
  // Kafka topic named by the first of `parts` (which must not be empty),
  // not yet polled. Fails with librdkafka's reason; nothing is left open
  // then.
  static Result<std::shared_ptr<Subscription>> open(
      const std::vector<std::string>& parts, int splitCount, Handler handler,
      std::optional<Context::Clock::time_point> deadline, const Props& consumerProps);
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // The parts joined with "/": the filter, and what UnSubscription names.
  const std::string& topicString() const { return topicString_; }

  // Starts the session and supervising threads. `owner` must outlive the
  // supervising thread. On failure the subscription is cancelled, nothing
  // of it runs and its consumer is closed; the error is the system's reason.
  Result<void> start(SubscriptionOwner& owner);
  // Closes the consumer of a subscription that will not be started.
  void discard();

  // Ends the subscription; the first reason wins, later calls do nothing.
  // `error` goes with ConsumerError only.
  void cancel(CancelReason reason, std::optional<Error> error = std::nullopt);
  bool isCancelled();
  // Waits until the session has ended, at most until `deadline`, so that
  // the handler is not called afterwards. Returns at once on the session
  // thread itself (a handler that unsubscribes), which cannot wait for
  // itself.
  void awaitSessionEnd(const std::optional<Context::Clock::time_point>& deadline);
  // Whether the supervisor is done and can be joined without waiting.
  bool finished() const { return state_.load() == State::Finished; }
  // Joins the supervising thread, if started.
  void joinSupervisor();

  // librdkafka callbacks.
  void rebalance_cb(RdKafka::KafkaConsumer* c, RdKafka::ErrorCode code,
                    std::vector<RdKafka::TopicPartition*>& partitions) override;
  void event_cb(RdKafka::Event& e) override;

 private:
  enum class State : uint8_t { Running, Cancelled, SessionEnded, Finished };

  Subscription() = default;
  void runSession();
  void runSupervisor(SubscriptionOwner& owner);
  // Runs the handler for one message when it matches, then stores its offset.
  void claim(const RdKafka::Message& m);
  bool matches(const std::string& topic) const;

  std::vector<std::string> parts_;
  std::string topicString_;  // parts joined with "/"
  std::string kafkaTopic_;   // the first part
  int splitN_ = 0;
  Handler handler_;
  std::unique_ptr<RE2> filter_;
  std::optional<Context::Clock::time_point> deadline_;

  std::unique_ptr<RdKafka::KafkaConsumer> consumer_;  // session thread only, once started
  bool assigned_ = false;                             // session thread only

  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<State> state_{State::Running};  // steps up to SessionEnded under mu_
  // Why it was cancelled; guarded by mu_, meaningful once cancelled.
  CancelReason cancelReason_ = CancelReason::Requested;
  std::optional<Error> error_;       // consumer error that ended it; guarded by mu_
  std::thread::id sessionThreadId_;  // guarded by mu_
  std::thread session_;
  std::thread supervisor_;
};

}  // namespace udpdrv::mq::kafka
