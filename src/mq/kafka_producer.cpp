#include "mq/kafka_producer.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <utility>

#include "mq/kafka_errors.h"

namespace udpdrv::mq::kafka {
namespace {

using namespace std::chrono_literals;

constexpr int kMetadataTimeoutMs = 10000;
// A probe of a cluster that is away: short, since the link probes again.
// librdkafka goes on connecting after a probe gives up, so a slow broker
// is found by a later probe.
constexpr int kProbeTimeoutMs = 1000;
// Bound on handing the last delivery reports out at clean-up.
constexpr auto kDrainTimeout = 5s;

// One synchronous send waiting for its delivery report. Shared by the
// sender and the report (whose opaque owns one reference), so either may
// be the last to let go.
struct Pending {
  std::optional<int32_t> partition;  // the setting, carried only
  uint64_t epoch = 0;                // of the link it was produced on
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                                // guarded by mu
  RdKafka::ErrorCode code = RdKafka::ERR_NO_ERROR;  // guarded by mu
  std::string reason;                               // guarded by mu

  void finish(RdKafka::ErrorCode c, std::string r) {
    std::lock_guard lock(mu);
    done = true;
    code = c;
    reason = std::move(r);
    cv.notify_all();
  }
};

}  // namespace

void Client::DeliveryReports::dr_cb(RdKafka::Message& m) {
  auto* holder = static_cast<std::shared_ptr<Pending>*>(m.msg_opaque());
  if (holder == nullptr) return;
  // The link first: the sender, once woken, finds publishes already kept.
  if (m.err() != RdKafka::ERR_NO_ERROR && classify(m.err()) == Failure::Unreachable) {
    link_.lost((*holder)->epoch, m.errstr());
  }
  (*holder)->finish(m.err(), m.errstr());
  delete holder;
}

Result<std::shared_ptr<Client>> Client::create(const Props& global, const Props& topic,
                                               const std::string& balancer, Link::Listener& link) {
  std::shared_ptr<Client> c(new Client(balancer, link));
  auto conf = makeConf(RdKafka::Conf::CONF_GLOBAL, global);
  if (!conf) return fail(conf.error());
  auto tconf = makeConf(RdKafka::Conf::CONF_TOPIC, topic);
  if (!tconf) return fail(tconf.error());
  if (auto r = setCallback(**tconf, "partitioner_cb",
                           static_cast<RdKafka::PartitionerCb*>(&c->balancer_));
      !r) {
    return fail(r.error());
  }
  c->events_.allBrokersDown = [raw = c.get()](const std::string& cause) {
    raw->link_.lost(std::nullopt, cause);
  };
  if (auto r = setCallback(**conf, "event_cb", static_cast<RdKafka::EventCb*>(&c->events_)); !r) {
    return fail(r.error());
  }
  if (auto r = setCallback(**conf, "dr_cb", static_cast<RdKafka::DeliveryReportCb*>(&c->reports_));
      !r) {
    return fail(r.error());
  }
  std::string err;
  c->handle_.reset(RdKafka::Producer::create(conf->get(), err));
  if (!c->handle_) return fail(Error(err));
  c->topicConf_ = std::move(*tconf);
  // librdkafka connects lazily; one metadata round trip proves a broker answers.
  RdKafka::Metadata* md = nullptr;
  RdKafka::ErrorCode code = c->handle_->metadata(true, nullptr, &md, kMetadataTimeoutMs);
  delete md;
  if (code != RdKafka::ERR_NO_ERROR) return fail(Error(RdKafka::err2str(code)));
  return c;
}

Client::~Client() {
  link_.stop();
  if (poller_.joinable()) {
    stopPolling_ = true;
    poller_.join();
  }
  {
    std::lock_guard lock(mu_);
    topics_.clear();  // before their handle
  }
  if (handle_) {
    handle_->purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_INFLIGHT);
    handle_->poll(0);
  }
  handle_.reset();
}

Result<void> Client::startProducer() {
  if (poller_.joinable()) return {};
  // The link before the poll thread, which may report a loss at once.
  if (auto r = link_.start(); !r) return fail(r.error());
  try {
    poller_ = std::thread([this] { poll(); });
  } catch (const std::exception& e) {
    return fail(Error(e.what()));
  }
  return {};
}

void Client::poll() {
  while (!stopPolling_) handle_->poll(100);
  handle_->poll(0);
}

bool Client::probe() {
  RdKafka::Metadata* md = nullptr;
  // Only the topics the handle knows: the answer is small, and it is the
  // answer, not its content, that counts.
  RdKafka::ErrorCode code = handle_->metadata(false, nullptr, &md, kProbeTimeoutMs);
  delete md;
  return code == RdKafka::ERR_NO_ERROR;
}

void Client::purgeQueued() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  // Never PURGE_INFLIGHT: a broker may have written those. Not blocking:
  // the poll thread calls this, and the purge needs no waiting to cover
  // every message produced before it.
  handle_->purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_NON_BLOCKING);
}

Result<RdKafka::Topic*> Client::topic(std::string_view name) {
  auto it = topics_.find(name);
  if (it != topics_.end()) return it->second.get();
  std::string err;
  std::string owned(name);
  std::unique_ptr<RdKafka::Topic> t(
      RdKafka::Topic::create(handle_.get(), owned, topicConf_.get(), err));
  if (!t) return fail(Error(err));
  return topics_.emplace(std::move(owned), std::move(t)).first->second.get();
}

Result<Client::Delivery> Client::send(std::string_view topicName, std::string_view key,
                                      std::span<const uint8_t> payload,
                                      std::optional<int32_t> partition,
                                      std::optional<Context::Clock::time_point> deadline) {
  auto pending = std::make_shared<Pending>();
  pending->partition = partition;
  {
    std::lock_guard lock(mu_);
    // After shutdown, a sender still holding a message keeps it.
    if (closed_) return Delivery::NotDelivered;
    auto epoch = link_.admit();
    if (!epoch) return Delivery::NotDelivered;
    pending->epoch = *epoch;
    auto t = topic(topicName);
    if (!t) return fail(t.error());
    auto* holder = new std::shared_ptr<Pending>(pending);
    // The partitioner picks the partition; the setting rides along only.
    RdKafka::ErrorCode code = handle_->produce(
        *t, RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
        const_cast<uint8_t*>(payload.data()), payload.size(), key.data(), key.size(), holder);
    if (code != RdKafka::ERR_NO_ERROR) {
      delete holder;
      if (classify(code) != Failure::Refused) return Delivery::NotDelivered;
      return fail(Error(RdKafka::err2str(code)));
    }
  }
  std::unique_lock lock(pending->mu);
  if (deadline) {
    if (!pending->cv.wait_until(lock, *deadline, [&] { return pending->done; })) {
      // The message stays with the producer and may still be delivered:
      // say so rather than report a loss that may not be one.
      return fail(Error("等待发送结果超时, 消息仍在发送队列中, 发送结果未知"));
    }
  } else {
    // Always reported: by the acknowledgement, a time-out or a purge.
    pending->cv.wait(lock, [&] { return pending->done; });
  }
  if (pending->code == RdKafka::ERR_NO_ERROR) return Delivery::Delivered;
  if (classify(pending->code) != Failure::Refused) return Delivery::NotDelivered;
  return fail(Error(pending->reason));
}

int Client::shutdown() {
  // First: no probe and no notice once the connector is closing.
  link_.stop();
  {
    std::lock_guard lock(mu_);
    if (closed_) return 0;
    closed_ = true;
    handle_->purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_INFLIGHT);
  }
  if (!poller_.joinable()) return 0;
  auto until = std::chrono::steady_clock::now() + kDrainTimeout;
  while (handle_->outq_len() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  return handle_->outq_len();
}

}  // namespace udpdrv::mq::kafka
