// The connector's client: one librdkafka producer handle, its topic
// handles, the thread that serves its delivery reports, and the link
// (kafka_link.h) that says whether a broker is reachable.
//
// Every send is synchronous: the sender waits for the message's delivery
// report, which librdkafka hands out only from a poll of the handle. What
// the report says decides what becomes of the message: delivered; not
// delivered, to be kept and sent again (no broker took it, or the client
// took it back itself: kafka_errors.h); or refused for good, an error.
// While the link is down a send is not produced at all and comes back at
// once as not delivered, so no publisher waits out a time-out for a
// cluster known to be away.
//
// The poll thread and the link's probing thread are started with the
// producer (the first send), so that a connector that never publishes
// runs neither.
#pragma once

#include <librdkafka/rdkafkacpp.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "common/context.h"
#include "common/error.h"
#include "mq/kafka_conf.h"
#include "mq/kafka_events.h"
#include "mq/kafka_link.h"
#include "mq/kafka_partitioners.h"

namespace udpdrv::mq::kafka {

// Threading: send() may be called from any thread, several at once; each
// waits on its own thread for its report. mu_ serialises producing against
// the link's purges and shutdown(), and guards the topic handles; a send
// asks the link whether it is up under mu_, so a message is either refused
// or produced before the purge that follows a loss. Delivery reports and
// librdkafka's events are handed out by the poll thread (which tells the
// link of losses), and those of the messages purged at destruction by the
// destructor. Destroyed with the last reference, which may be a
// publisher's; the destructor stops the link and joins the poll thread,
// neither of which holds a reference itself.
class Client final : private Link::Cluster {
 public:
  // What became of a message that was not refused.
  enum class Delivery {
    Delivered,
    // Not delivered and worth sending again: the link is (or just went)
    // down, or the client took the message back (a purge, shutdown).
    NotDelivered,
  };

  // A producer handle with the partitioner named by `balancer`, checked with
  // one metadata request (librdkafka connects lazily, so that round trip is
  // what proves a broker answers). The link starts Up and reports to
  // `link`, which must outlive the client.
  static Result<std::shared_ptr<Client>> create(const Props& global, const Props& topic,
                                                const std::string& balancer, Link::Listener& link);
  ~Client() override;

  // Starts the poll thread and the link's probing thread; does nothing once
  // they run. Called under the connector's write lock, so never twice at
  // once.
  Result<void> startProducer();
  // Produces one message and waits for its delivery report, at most until
  // `deadline` when there is one (else librdkafka bounds the wait: every
  // message is reported, by the latest when its time-out has passed and
  // the broker holding it has been looked at). `partition` is carried with
  // the message only: the partitioner places it. Errors: a refusal for good
  // (librdkafka's reason), or the deadline.
  Result<Delivery> send(std::string_view topic, std::string_view key,
                        std::span<const uint8_t> payload, std::optional<int32_t> partition,
                        std::optional<Context::Clock::time_point> deadline);
  // Stops the link, fails the messages still queued or in flight and
  // refuses new ones; returns how many could not be handed out within
  // kDrainTimeout.
  int shutdown();

 private:
  // Hands each report to the send() waiting for it (the message's opaque)
  // and tells the link when the report says no broker took it.
  class DeliveryReports final : public RdKafka::DeliveryReportCb {
   public:
    explicit DeliveryReports(Link& link) : link_(link) {}
    void dr_cb(RdKafka::Message& m) override;

   private:
    Link& link_;
  };

  Client(const std::string& balancer, Link::Listener& listener)
      : balancer_(balancer), link_(*this, listener) {}
  Result<RdKafka::Topic*> topic(std::string_view name);  // mu_ held
  void poll();                                           // the poll thread

  // Link::Cluster: the link's probing thread, and the poll thread after a
  // loss.
  bool probe() override;
  void purgeQueued() override;

  // Callbacks and the link first: librdkafka may call them until the
  // handle is gone.
  ClientEvents events_;
  Balancer balancer_;
  Link link_;
  DeliveryReports reports_{link_};
  std::unique_ptr<RdKafka::Conf> topicConf_;
  std::unique_ptr<RdKafka::Producer> handle_;

  std::mutex mu_;        // serialises producing against purges and shutdown()
  bool closed_ = false;  // guarded by mu_
  std::map<std::string, std::unique_ptr<RdKafka::Topic>, std::less<>> topics_;  // guarded by mu_

  std::atomic<bool> stopPolling_{false};
  std::thread poller_;
};

}  // namespace udpdrv::mq::kafka
