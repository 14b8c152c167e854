#include "mq/kafka.h"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafkacpp.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "common/logger.h"

namespace udpdrv::mq {
namespace {

using namespace std::chrono_literals;

constexpr int kMetadataTimeoutMs = 10000;
// Longest a session thread sits in the consumer before it looks at its
// cancellation and deadline again (a cancel also wakes it at once).
constexpr auto kPollInterval = 500ms;
// Pause between the end of a subscription and the Lost/Connect notice.
constexpr auto kNoticeDelay = 1s;
// Bound on handing the last delivery reports out at clean-up.
constexpr auto kDrainTimeout = 5s;

// Parts as a list literal ("[data + + +]") for the subscription log lines.
std::string partsText(const std::vector<std::string>& parts) {
  return "[" + joinTopic(parts, " ") + "]";
}

uint32_t fnv1a32(std::string_view data) {
  uint32_t h = 2166136261u;
  for (unsigned char c : data) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

uint32_t crc32ieee(std::string_view data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

using Props = std::vector<std::pair<std::string, std::string>>;

// A filter that does not compile simply matches nothing; RE2 would print why.
RE2::Options filterOptions() {
  RE2::Options opts;
  opts.set_log_errors(false);
  return opts;
}

Result<std::unique_ptr<RdKafka::Conf>> makeConf(RdKafka::Conf::ConfType type, const Props& props) {
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(type));
  std::string err;
  for (const auto& [name, value] : props) {
    if (conf->set(name, value, err) != RdKafka::Conf::CONF_OK) return fail(Error(err));
  }
  return conf;
}

template <class Cb>
Result<void> setCallback(RdKafka::Conf& conf, const char* name, Cb* cb) {
  std::string err;
  if (conf.set(name, cb, err) != RdKafka::Conf::CONF_OK) return fail(Error(err));
  return {};
}

// librdkafka's own log lines and client-level errors go to our logger (it
// would print them on stderr otherwise).
void logClientEvent(RdKafka::Event& e) {
  switch (e.type()) {
    case RdKafka::Event::EVENT_LOG:
      if (e.severity() <= RdKafka::Event::EVENT_SEVERITY_WARNING) {
        logger::Warnf("kafka {}: {}", e.fac(), e.str());
      } else {
        logger::Debugf("kafka {}: {}", e.fac(), e.str());
      }
      break;
    case RdKafka::Event::EVENT_ERROR:
      if (e.fatal()) {
        logger::Errorf("kafka客户端致命错误: {}", e.str());
      } else {
        // Broker connections come and go; librdkafka reconnects on its own.
        logger::Warnf("kafka客户端错误: {}", e.str());
      }
      break;
    default:
      break;
  }
}

class ClientEvents final : public RdKafka::EventCb {
 public:
  void event_cb(RdKafka::Event& e) override { logClientEvent(e); }
};

// One synchronous send waiting for its delivery report. Shared by the
// publisher and the report (whose opaque owns one reference), so either may
// be the last to let go.
struct Pending {
  std::optional<int32_t> partition;  // the setting, carried only
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;

  void finish(std::optional<Error> e) {
    std::lock_guard lock(mu);
    done = true;
    err = std::move(e);
    cv.notify_all();
  }
};

class DeliveryReports final : public RdKafka::DeliveryReportCb {
 public:
  void dr_cb(RdKafka::Message& m) override {
    auto* holder = static_cast<std::shared_ptr<Pending>*>(m.msg_opaque());
    if (holder == nullptr) return;
    if (m.err() == RdKafka::ERR_NO_ERROR) {
      (*holder)->finish(std::nullopt);
    } else {
      (*holder)->finish(Error(m.errstr()));
    }
    delete holder;
  }
};

// The Balancer setting as a librdkafka partitioner. Runs on the producing
// thread or on librdkafka's broker threads.
class Balancer final : public RdKafka::PartitionerCb {
 public:
  explicit Balancer(std::string name) : name_(std::move(name)) {}

  int32_t partitioner_cb(const RdKafka::Topic* topic, const std::string* key,
                         int32_t partitionCount, void* /*msgOpaque*/) override {
    if (partitionCount <= 0) return RdKafka::Topic::PARTITION_UA;
    auto p = kafkaKeyPartition(name_, key ? std::string_view(*key) : std::string_view(),
                               partitionCount);
    if (p) return *p;
    std::lock_guard lock(mu_);
    uint64_t& next = roundRobin_[topic ? topic->name() : std::string()];
    return static_cast<int32_t>(next++ % static_cast<uint64_t>(partitionCount));
  }

 private:
  const std::string name_;
  std::mutex mu_;
  std::unordered_map<std::string, uint64_t> roundRobin_;  // next partition per topic
};

// The connector's client: one librdkafka producer handle. Its delivery
// reports are served by a poll thread started with the producer (first
// Publish). Destroyed with the last reference, which may be a publisher's.
class Client {
 public:
  static Result<std::shared_ptr<Client>> create(const Props& global, const Props& topic,
                                                const std::string& balancer);
  ~Client();

  Result<void> startProducer();
  Result<void> send(const std::string& topic, const std::string& key,
                    std::span<const uint8_t> payload, std::optional<int32_t> partition,
                    std::optional<Context::Clock::time_point> deadline);
  // Fails the messages still queued or in flight and refuses new ones;
  // returns how many could not be handed out within kDrainTimeout.
  int shutdown();

 private:
  explicit Client(const std::string& balancer) : balancer_(balancer) {}
  Result<RdKafka::Topic*> topic(const std::string& name);
  void poll();

  // Callbacks first: librdkafka may call them until the handle is gone.
  ClientEvents events_;
  DeliveryReports reports_;
  Balancer balancer_;
  std::unique_ptr<RdKafka::Conf> topicConf_;
  std::unique_ptr<RdKafka::Producer> handle_;

  std::mutex mu_;  // serialises producing against shutdown
  bool closed_ = false;
  std::map<std::string, std::unique_ptr<RdKafka::Topic>> topics_;  // guarded by mu_

  std::atomic<bool> stopPolling_{false};
  std::thread poller_;
};

Result<std::shared_ptr<Client>> Client::create(const Props& global, const Props& topic,
                                               const std::string& balancer) {
  std::shared_ptr<Client> c(new Client(balancer));
  auto conf = makeConf(RdKafka::Conf::CONF_GLOBAL, global);
  if (!conf) return fail(conf.error());
  auto tconf = makeConf(RdKafka::Conf::CONF_TOPIC, topic);
  if (!tconf) return fail(tconf.error());
  if (auto r = setCallback(**tconf, "partitioner_cb", static_cast<RdKafka::PartitionerCb*>(
                                                           &c->balancer_));
      !r) {
    return fail(r.error());
  }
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

Result<RdKafka::Topic*> Client::topic(const std::string& name) {
  auto it = topics_.find(name);
  if (it != topics_.end()) return it->second.get();
  std::string err;
  std::unique_ptr<RdKafka::Topic> t(RdKafka::Topic::create(handle_.get(), name, topicConf_.get(),
                                                           err));
  if (!t) return fail(Error(err));
  return topics_.emplace(name, std::move(t)).first->second.get();
}

Result<void> Client::send(const std::string& topicName, const std::string& key,
                          std::span<const uint8_t> payload, std::optional<int32_t> partition,
                          std::optional<Context::Clock::time_point> deadline) {
  auto pending = std::make_shared<Pending>();
  pending->partition = partition;
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(Error("客户端为空"));
    auto t = topic(topicName);
    if (!t) return fail(t.error());
    auto* holder = new std::shared_ptr<Pending>(pending);
    // The partitioner picks the partition; the setting rides along only.
    RdKafka::ErrorCode code = handle_->produce(
        *t, RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
        const_cast<uint8_t*>(payload.data()), payload.size(), key.data(), key.size(), holder);
    if (code != RdKafka::ERR_NO_ERROR) {
      delete holder;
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
    // Always reported: by the acknowledgement or by message.timeout.ms.
    pending->cv.wait(lock, [&] { return pending->done; });
  }
  if (pending->err) return fail(*pending->err);
  return {};
}

int Client::shutdown() {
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

class KafkaConnector;

// One Consume: a consumer-group member on its own session thread, and a
// supervising thread that notices its end. Its cancellation plays the part
// of a cancellable child of the caller's context (whose deadline also ends
// it).
struct Subscription final : public RdKafka::RebalanceCb, public RdKafka::EventCb {
  std::vector<std::string> parts;
  std::string topicString;  // parts joined with "/"
  std::string kafkaTopic;   // the first part
  int splitN = 0;
  Handler handler;
  std::unique_ptr<RE2> filter;
  std::optional<Context::Clock::time_point> deadline;

  std::unique_ptr<RdKafka::KafkaConsumer> consumer;  // session thread only, once started
  bool assigned = false;                             // session thread only

  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;    // guarded by mu
  bool quiet = false;        // ended on request: no notice; guarded by mu
  std::optional<Error> err;  // consumer error that ended it; guarded by mu
  bool sessionDone = false;  // guarded by mu
  std::atomic<bool> finished{false};
  std::thread::id sessionThreadId;  // guarded by mu
  std::thread session;
  std::thread supervisor;

  // First reason wins.
  void cancel(std::optional<Error> e, bool onRequest) {
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      quiet = onRequest;
      err = std::move(e);
      cv.notify_all();
    }
  }
  bool isCancelled() {
    std::lock_guard lock(mu);
    return cancelled;
  }

  bool matches(const std::string& topic) const {
    return filter && filter->ok() && RE2::PartialMatch(topic, *filter);
  }

  void rebalance_cb(RdKafka::KafkaConsumer* c, RdKafka::ErrorCode code,
                    std::vector<RdKafka::TopicPartition*>& partitions) override;
  void event_cb(RdKafka::Event& e) override;
};

int32_t generationId(RdKafka::KafkaConsumer* c);

// The subscription lives on across rebalances: ending it on every
// revocation would let each new member of the group (another Consume, a
// second process) stop the others, and the re-subscriptions their notices
// prompt would stop them again.
void Subscription::rebalance_cb(RdKafka::KafkaConsumer* c, RdKafka::ErrorCode code,
                                std::vector<RdKafka::TopicPartition*>& partitions) {
  if (code == RdKafka::ERR__ASSIGN_PARTITIONS) {
    c->assign(partitions);
    assigned = true;
    logger::Infof("kafka handler setup,topic:{},MemberID:{},GenerationID:{}", partsText(parts),
                  c->memberid(), generationId(c));
    return;
  }
  if (assigned) {
    assigned = false;
    logger::Infof("kafka handler cleanup,topic:{},MemberID:{},GenerationID:{}", partsText(parts),
                  c->memberid(), generationId(c));
  }
  c->unassign();
}

void Subscription::event_cb(RdKafka::Event& e) {
  if (e.type() == RdKafka::Event::EVENT_ERROR && e.fatal()) {
    Error error(e.str());
    logger::Errorf("订阅数据,收到错误,topic:{},错误:{}", kafkaTopic, error);
    cancel(std::move(error), false);
    return;
  }
  logClientEvent(e);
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
  if (err == nullptr && size >= kMagic.size() + sizeof(gen) &&
      std::memcmp(buf, kMagic.data(), kMagic.size()) == 0) {
    std::memcpy(&gen, static_cast<const char*>(buf) + kMagic.size(), sizeof(gen));
  }
  if (err != nullptr) rd_kafka_error_destroy(err);
  rd_kafka_mem_free(nullptr, buf);
  rd_kafka_consumer_group_metadata_destroy(md);
  return gen;
}

class KafkaConnector final : public MQ {
 public:
  explicit KafkaConnector(const KafkaConfig& settings) : config_(settings) {}
  ~KafkaConnector() override { close(); }

  Result<void> connect();
  void close();

  void Callback(std::shared_ptr<mq::Callback> callback) override {
    std::unique_lock lock(callbacksMu_);
    callbacks_.push_back(std::move(callback));
  }
  Result<void> Consume(const Context& ctx, const std::vector<std::string>& topicParts,
                       int splitCount, Handler handler) override;
  Result<void> Publish(const Context& ctx, const std::vector<std::string>& topicParts,
                       std::span<const uint8_t> payload) override;
  using MQ::Publish;
  Result<void> UnSubscription(const Context& ctx,
                              const std::vector<std::string>& topicParts) override;

 private:
  void runSession(const std::shared_ptr<Subscription>& sub);
  void runSupervisor(const std::shared_ptr<Subscription>& sub);
  void claim(Subscription& sub, const RdKafka::Message& m);
  void notice();
  void reapLocked(std::vector<std::shared_ptr<Subscription>>& finished);

  const KafkaConfig config_;
  Props common_;
  Props producer_;
  Props producerTopic_;
  Props consumer_;

  // Client and producer: written under the write lock, read under the read lock.
  std::shared_mutex mu_;
  std::shared_ptr<Client> client_;
  bool producerStarted_ = false;

  // Callbacks: registered and run under the write lock. Separate from mu_ so
  // that a callback may Publish or Consume.
  std::shared_mutex callbacksMu_;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;

  // Running subscriptions by topic string (UnSubscription stops them), and
  // every subscription whose threads are still to be joined.
  std::mutex subsMu_;
  std::condition_variable subsCv_;
  std::map<std::string, std::vector<std::shared_ptr<Subscription>>> consumerTopicContext_;
  std::vector<std::shared_ptr<Subscription>> subscriptions_;
  bool closing_ = false;
  std::mutex closeMu_;  // serialises close()
};

Result<void> KafkaConnector::connect() {
  if (config_.Brokers.empty()) return fail(Error("kafka地址为空"));
  std::array<int, 4> version{0, 10, 2, 0};
  if (!config_.Version.empty()) {
    auto v = parseKafkaVersion(config_.Version);
    if (!v) return fail(wrapf(v.error(), "解析kafka的version错误:{}", v.error()));
    version = *v;
  }
  // Brokers before 0.10 cannot be asked for their protocol versions; newer
  // ones are, and librdkafka then speaks the highest both sides know.
  bool canAsk = std::make_tuple(version[0], version[1]) >= std::make_tuple(0, 10);
  common_ = {
      {"bootstrap.servers", joinTopic(config_.Brokers, ",")},
      {"api.version.request", canAsk ? "true" : "false"},
      {"broker.version.fallback",
       fmt::format("{}.{}.{}.{}", version[0], version[1], version[2], version[3])},
      {"message.max.bytes", "1000000"},
  };
  if (!config_.ClientID.empty()) common_.emplace_back("client.id", config_.ClientID);
  producer_ = common_;
  producer_.insert(producer_.end(),
                   {
                       {"max.in.flight.requests.per.connection",
                        std::to_string(config_.MaxOpenRequests == 0 ? 5 : config_.MaxOpenRequests)},
                       {"message.send.max.retries", "3"},
                       {"retry.backoff.ms", "100"},
                       // Every send is waited for; batching would only delay it.
                       {"linger.ms", "0"},
                   });
  producerTopic_ = {
      {"request.required.acks", "1"},
      {"request.timeout.ms", "10000"},
      {"message.timeout.ms", "10000"},
  };
  consumer_ = common_;
  consumer_.insert(consumer_.end(),
                   {
                       {"group.id", config_.GroupID},
                       {"auto.offset.reset", "latest"},
                       {"enable.auto.commit", config_.AutoCommit.value_or(true) ? "true" : "false"},
                       {"auto.commit.interval.ms", "1000"},
                       // Offsets are marked after the handler, not when polled.
                       {"enable.auto.offset.store", "false"},
                       {"session.timeout.ms", "10000"},
                       {"heartbeat.interval.ms", "3000"},
                       {"partition.assignment.strategy", "range"},
                   });

  std::unique_lock lock(mu_);
  // A consumer setting librdkafka refuses should fail here, not on Consume.
  if (auto c = makeConf(RdKafka::Conf::CONF_GLOBAL, consumer_); !c) {
    return fail(wrapf(c.error(), "创建kafka客户端错误:{}", c.error()));
  }
  auto client = Client::create(producer_, producerTopic_, config_.Balancer);
  if (!client) return fail(wrapf(client.error(), "创建kafka客户端错误:{}", client.error()));
  client_ = std::move(*client);
  return {};
}

void KafkaConnector::close() {
  std::lock_guard closeLock(closeMu_);
  std::shared_ptr<Client> client;
  {
    std::unique_lock lock(mu_);
    client = std::move(client_);
    producerStarted_ = false;
  }
  std::vector<std::shared_ptr<Subscription>> subs;
  {
    std::lock_guard lock(subsMu_);
    if (closing_ && !client) return;
    closing_ = true;
    subs = std::move(subscriptions_);
    subscriptions_.clear();
    consumerTopicContext_.clear();
    subsCv_.notify_all();
  }
  if (!client && subs.empty()) return;
  logger::Infof("关闭kafka客户端");
  for (auto& s : subs) s->cancel(std::nullopt, true);
  for (auto& s : subs) {
    if (s->supervisor.joinable()) s->supervisor.join();
  }
  if (client) {
    int left = client->shutdown();
    if (left > 0) logger::Errorf("关闭kafka客户端错误:{}条消息未得到发送结果", left);
  }
}

Result<void> KafkaConnector::Publish(const Context& ctx, const std::vector<std::string>& topicParts,
                                     std::span<const uint8_t> payload) {
  if (topicParts.empty()) return fail(Error("topic为空"));
  const std::string& topic = topicParts.front();
  std::string key = topicParts.size() == 1
                        ? topic
                        : joinTopic(std::vector<std::string>(topicParts.begin() + 1,
                                                             topicParts.end()),
                                    "/");
  std::shared_ptr<Client> client;
  bool started = false;
  {
    std::shared_lock lock(mu_);
    client = client_;
    started = producerStarted_;
  }
  if (!client) return fail(Error("客户端为空"));
  if (!started) {
    std::unique_lock lock(mu_);
    if (!client_) return fail(Error("客户端为空"));
    if (!producerStarted_) {
      if (auto r = client_->startProducer(); !r) {
        return fail(wrapf(r.error(), "创建生产者错误:{}", r.error()));
      }
      producerStarted_ = true;
    }
  }
  if (auto r = client->send(topic, key, payload, config_.Partition, ctx.deadline()); !r) {
    return fail(wrapf(r.error(), "发送消息错误:{}", r.error()));
  }
  return {};
}

void KafkaConnector::reapLocked(std::vector<std::shared_ptr<Subscription>>& finished) {
  auto done = std::partition(subscriptions_.begin(), subscriptions_.end(),
                             [](const auto& s) { return !s->finished.load(); });
  finished.insert(finished.end(), done, subscriptions_.end());
  subscriptions_.erase(done, subscriptions_.end());
}

Result<void> KafkaConnector::Consume(const Context& ctx, const std::vector<std::string>& topicParts,
                                     int splitCount, Handler handler) {
  if (topicParts.empty()) return fail(Error("topic为空"));
  auto sub = std::make_shared<Subscription>();
  sub->parts = topicParts;
  sub->topicString = joinTopic(topicParts, "/");
  sub->kafkaTopic = topicParts.front();
  sub->splitN = splitCount;
  sub->handler = std::move(handler);
  sub->deadline = ctx.deadline();
  sub->filter = std::make_unique<RE2>(kafkaFilterPattern(sub->topicString), filterOptions());

  {
    std::shared_lock lock(mu_);
    if (!client_) return fail(Error("客户端为空"));
  }
  auto created = [&]() -> Result<void> {
    auto conf = makeConf(RdKafka::Conf::CONF_GLOBAL, consumer_);
    if (!conf) return fail(conf.error());
    if (auto r = setCallback(**conf, "rebalance_cb", static_cast<RdKafka::RebalanceCb*>(sub.get()));
        !r) {
      return r;
    }
    if (auto r = setCallback(**conf, "event_cb", static_cast<RdKafka::EventCb*>(sub.get())); !r) {
      return r;
    }
    std::string err;
    sub->consumer.reset(RdKafka::KafkaConsumer::create(conf->get(), err));
    if (!sub->consumer) return fail(Error(err));
    if (auto code = sub->consumer->subscribe({sub->kafkaTopic}); code != RdKafka::ERR_NO_ERROR) {
      sub->consumer->close();
      sub->consumer.reset();
      return fail(Error(RdKafka::err2str(code)));
    }
    return {};
  }();
  if (!created) return fail(wrapf(created.error(), "创建消费者错误:{}", created.error()));

  std::vector<std::shared_ptr<Subscription>> finished;
  {
    std::lock_guard lock(subsMu_);
    if (closing_) {
      sub->consumer->close();
      return fail(Error("客户端为空"));
    }
    reapLocked(finished);
    try {
      sub->session = std::thread([this, sub] { runSession(sub); });
      sub->supervisor = std::thread([this, sub] { runSupervisor(sub); });
    } catch (const std::exception& e) {
      sub->cancel(std::nullopt, true);
      if (sub->session.joinable()) sub->session.join();
      if (sub->consumer) sub->consumer->close();
      return fail(wrapf(Error(e.what()), "创建消费者错误:{}", e.what()));
    }
    consumerTopicContext_[sub->topicString].push_back(sub);
    subscriptions_.push_back(sub);
  }
  for (auto& s : finished) s->supervisor.join();
  return {};
}

Result<void> KafkaConnector::UnSubscription(const Context& ctx,
                                            const std::vector<std::string>& topicParts) {
  if (topicParts.empty()) return fail(Error("topic为空"));
  std::vector<std::shared_ptr<Subscription>> subs;
  {
    std::lock_guard lock(subsMu_);
    auto it = consumerTopicContext_.find(joinTopic(topicParts, "/"));
    if (it == consumerTopicContext_.end()) return {};
    subs = std::move(it->second);
    consumerTopicContext_.erase(it);
  }
  for (auto& s : subs) s->cancel(std::nullopt, true);
  // Once this returns the handlers are not called again, unless it was
  // called from one of them (the session cannot wait for itself).
  for (auto& s : subs) {
    std::unique_lock lock(s->mu);
    if (s->sessionThreadId == std::this_thread::get_id()) continue;
    auto done = [&] { return s->sessionDone; };
    if (ctx.deadline()) {
      s->cv.wait_until(lock, *ctx.deadline(), done);
    } else {
      s->cv.wait(lock, done);
    }
  }
  return {};
}

void KafkaConnector::runSession(const std::shared_ptr<Subscription>& sub) {
  {
    std::lock_guard lock(sub->mu);
    sub->sessionThreadId = std::this_thread::get_id();
  }
  logger::Infof("订阅数据,topic:{}", sub->kafkaTopic);
  bool failed = false;
  while (!sub->isCancelled()) {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kPollInterval);
    if (sub->deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*sub->deadline -
                                                               Context::Clock::now());
      if (left <= 0ms) {
        sub->cancel(std::nullopt, false);
        break;
      }
      wait = std::min(wait, left);
    }
    std::unique_ptr<RdKafka::Message> m(sub->consumer->consume(static_cast<int>(wait.count())));
    if (!m) continue;
    switch (m->err()) {
      case RdKafka::ERR_NO_ERROR:
        claim(*sub, *m);
        break;
      case RdKafka::ERR__TIMED_OUT:
      case RdKafka::ERR__PARTITION_EOF:
        break;
      default: {
        Error error(m->errstr());
        logger::Errorf("订阅数据,收到错误,topic:{},错误:{}", sub->kafkaTopic, error);
        sub->cancel(std::move(error), false);
        failed = true;
        break;
      }
    }
  }
  if (!failed) logger::Infof("订阅数据,上下文消费错误停止,topic:{}", sub->kafkaTopic);
  // Leaves the group; the revocation on the way logs the cleanup.
  if (auto code = sub->consumer->close(); code != RdKafka::ERR_NO_ERROR) {
    logger::Errorf("订阅数据,消费错误,topic:{},错误:{}", sub->kafkaTopic, RdKafka::err2str(code));
  }
  sub->consumer.reset();
  std::lock_guard lock(sub->mu);
  sub->sessionDone = true;
  sub->cv.notify_all();
}

void KafkaConnector::claim(Subscription& sub, const RdKafka::Message& m) {
  const std::string* key = m.key();
  std::string topic = m.topic_name() + "/" + (key ? *key : std::string());
  if (sub.matches(topic)) {
    try {
      sub.handler(topic, splitTopic(topic, sub.splitN),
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
  sub.consumer->offsets_store(offsets);
  RdKafka::TopicPartition::destroy(offsets);
}

void KafkaConnector::runSupervisor(const std::shared_ptr<Subscription>& sub) {
  bool quiet = false;
  {
    std::unique_lock lock(sub->mu);
    sub->cv.wait(lock, [&] { return sub->cancelled; });
    quiet = sub->quiet;
    if (sub->err) {
      logger::Errorf("订阅数据错误,收到管道信息,topic:{},错误:{}", partsText(sub->parts), *sub->err);
    } else {
      logger::Infof("订阅数据,发起停止,topic:{}", partsText(sub->parts));
    }
  }
  sub->session.join();
  {
    std::lock_guard lock(subsMu_);
    auto it = consumerTopicContext_.find(sub->topicString);
    if (it != consumerTopicContext_.end()) {
      std::erase(it->second, sub);
      if (it->second.empty()) consumerTopicContext_.erase(it);
    }
  }
  if (!quiet) {
    logger::Infof("订阅数据,通知重连,topic:{}", partsText(sub->parts));
    std::unique_lock lock(subsMu_);
    bool closing = subsCv_.wait_for(lock, kNoticeDelay, [&] { return closing_; });
    lock.unlock();
    if (!closing) notice();
  }
  sub->finished = true;
}

void KafkaConnector::notice() {
  {
    std::unique_lock lock(callbacksMu_);
    logger::Infof("lost callback");
    for (const auto& cb : callbacks_) {
      if (auto r = cb->Lost(*this); !r) logger::Fatalf("lost callback err, {}", r.error());
    }
  }
  {
    std::unique_lock lock(callbacksMu_);
    logger::Infof("connect callback");
    for (const auto& cb : callbacks_) {
      if (auto r = cb->Connect(*this); !r) logger::Fatalf("connect callback err, {}", r.error());
    }
  }
}

}  // namespace

std::optional<int32_t> kafkaKeyPartition(std::string_view balancer, std::string_view key,
                                         int32_t partitionCount) {
  if (partitionCount <= 0) return 0;
  if (balancer == "Murmur2Balancer") return std::nullopt;
  if (balancer == "CRC32Balancer") {
    return static_cast<int32_t>(crc32ieee(key) % static_cast<uint32_t>(partitionCount));
  }
  if (balancer == "ReferenceHash") {
    return static_cast<int32_t>(fnv1a32(key) & 0x7FFFFFFFu) % partitionCount;
  }
  int32_t p = static_cast<int32_t>(fnv1a32(key)) % partitionCount;
  return p < 0 ? -p : p;
}

Result<std::array<int, 4>> parseKafkaVersion(std::string_view text) {
  auto bad = [&] { return fail(errorf("无效的kafka版本: {}", text)); };
  std::array<int, 4> v{};
  size_t n = 0;
  size_t pos = 0;
  while (true) {
    if (n == v.size()) return bad();
    size_t dot = text.find('.', pos);
    std::string_view num = text.substr(pos, dot == std::string_view::npos ? dot : dot - pos);
    if (num.empty() || !std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return bad();
    }
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v[n]);
    if (ec != std::errc() || end != num.data() + num.size()) return bad();
    ++n;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  if (n == 4 && v[0] == 0) return v;
  if (n == 3 && v[0] >= 1) return v;
  return bad();
}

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

bool kafkaFilterMatches(std::string_view filter, std::string_view topic) {
  RE2 re(kafkaFilterPattern(filter), filterOptions());
  return re.ok() && RE2::PartialMatch(topic, re);
}

Result<Connection> NewKafkaClient(const KafkaConfig& settings) {
  auto connector = std::make_shared<KafkaConnector>(settings);
  if (auto r = connector->connect(); !r) return fail(r.error());
  return Connection{connector, [connector] { connector->close(); }};
}

}  // namespace udpdrv::mq
