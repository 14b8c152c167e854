// The connector's client: one librdkafka producer handle, its topic
// handles, and the thread that serves its delivery reports.
//
// Every send is synchronous: the publisher waits for the message's
// delivery report, which librdkafka hands out only from a poll of the
// handle. The poll thread is started with the producer (the connector's
// first Publish), so that a connector that never publishes runs none.
#pragma once

#include <librdkafka/rdkafkacpp.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "common/context.h"
#include "common/error.h"
#include "mq/kafka_conf.h"
#include "mq/kafka_events.h"
#include "mq/kafka_partitioners.h"

namespace udpdrv::mq::kafka {

// Threading: send() may be called from any thread, several at once; each
// waits on its own thread for its report. mu_ serialises producing against
// shutdown() and guards the topic handles. Delivery reports are handed out
// by the poll thread, and those of the messages purged at destruction by
// the destructor. Destroyed with the last reference, which may be a
// publisher's; the destructor stops and joins the poll thread, which holds
// no reference itself.
class Client {
 public:
  // A producer handle with the partitioner named by `balancer`, checked with
  // one metadata request (librdkafka connects lazily, so that round trip is
  // what proves a broker answers).
  static Result<std::shared_ptr<Client>> create(const Props& global, const Props& topic,
                                                const std::string& balancer);
  ~Client();

  // Starts the poll thread; does nothing once it runs. Called under the
  // connector's write lock, so never twice at once.
  Result<void> startProducer();
  // Produces one message and waits for its delivery report, at most until
  // `deadline` when there is one (else librdkafka's message.timeout.ms
  // bounds it). `partition` is carried with the message only: the
  // partitioner places it.
  Result<void> send(const std::string& topic, const std::string& key,
                    std::span<const uint8_t> payload, std::optional<int32_t> partition,
                    std::optional<Context::Clock::time_point> deadline);
  // Fails the messages still queued or in flight and refuses new ones;
  // returns how many could not be handed out within kDrainTimeout.
  int shutdown();

 private:
  // Hands each report to the send() waiting for it (the message's opaque).
  class DeliveryReports final : public RdKafka::DeliveryReportCb {
   public:
    void dr_cb(RdKafka::Message& m) override;
  };

  explicit Client(const std::string& balancer) : balancer_(balancer) {}
  Result<RdKafka::Topic*> topic(const std::string& name);  // mu_ held
  void poll();                                             // the poll thread

  // Callbacks first: librdkafka may call them until the handle is gone.
  ClientEvents events_;
  DeliveryReports reports_;
  Balancer balancer_;
  std::unique_ptr<RdKafka::Conf> topicConf_;
  std::unique_ptr<RdKafka::Producer> handle_;

  std::mutex mu_;        // serialises producing against shutdown()
  bool closed_ = false;  // guarded by mu_
  std::map<std::string, std::unique_ptr<RdKafka::Topic>> topics_;  // guarded by mu_

  std::atomic<bool> stopPolling_{false};
  std::thread poller_;
};

}  // namespace udpdrv::mq::kafka
