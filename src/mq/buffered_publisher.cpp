#include "mq/buffered_publisher.h"

#include <algorithm>

#include "common/logger.h"

namespace udpdrv::mq {
namespace {

using namespace std::chrono_literals;

// Bound on sending one waiting message; the link is ready when it is tried.
constexpr auto kSendTimeout = 10s;
// How often a drain looks at what is still held.
constexpr auto kDrainPoll = 10ms;
// The sender wakes at most this often to sync the spool.
constexpr auto kMinTick = 10ms;
// Topics named in a line about lost messages, at most.
constexpr size_t kTopicsShown = 5;

// "a, b, c, ..." of the first few messages' topics.
std::string topicsOf(const std::vector<OutboxMessage>& messages,
                     std::string_view (*shown)(std::string_view)) {
  std::string out;
  size_t n = 0;
  for (const auto& m : messages) {
    if (n == kTopicsShown) {
      out += ", ...";
      break;
    }
    if (n++ > 0) out += ", ";
    out += shown ? shown(m.topic) : std::string_view(m.topic);
  }
  return out;
}

std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

namespace {

// The publisher's series, each labelled with its connector.
struct SeriesOf {
  const std::string& label;
  metrics::Gauge& gauge(std::string_view name, std::string_view help) const {
    return metrics::global().gauge(name, help, {{"connector", label}});
  }
  metrics::Counter& counter(std::string_view name, std::string_view help) const {
    return metrics::global().counter(name, help, {{"connector", label}});
  }
};

}  // namespace

BufferedPublisher::Metrics::Metrics(const std::string& label)
    : buffered(SeriesOf{label}.gauge("udp_driver_mq_offline_buffered",
                                     "Messages waiting in memory for the link.")),
      bufferedBytes(
          SeriesOf{label}.gauge("udp_driver_mq_offline_buffered_bytes",
                                "Topic and payload bytes of the messages waiting in memory.")),
      spoolMessages(SeriesOf{label}.gauge("udp_driver_mq_spool_messages",
                                          "Messages waiting in the disk spool for the link.")),
      spoolBytes(SeriesOf{label}.gauge("udp_driver_mq_spool_bytes",
                                       "Bytes of the messages waiting in the disk spool.")),
      overflows(SeriesOf{label}.counter("udp_driver_mq_offline_overflows_total",
                                        "Messages refused because the offline buffer was full.")),
      refused(SeriesOf{label}.counter(
          "udp_driver_mq_offline_refused_total",
          "Buffered messages the broker refused when they were sent after a reconnection.")),
      requeued(SeriesOf{label}.counter(
          "udp_driver_mq_offline_requeued_total",
          "Messages published but not yet written when the link broke, put back into the "
          "offline buffer.")),
      spooled(SeriesOf{label}.counter("udp_driver_mq_spooled_total",
                                      "Messages written to the disk spool.")),
      spoolDrained(
          SeriesOf{label}.counter("udp_driver_mq_spool_drained_total",
                                  "Messages taken from the disk spool and sent to the broker.")),
      spoolRefused(SeriesOf{label}.counter(
          "udp_driver_mq_spool_refused_total",
          "Messages refused because the disk spool was full or could not be written.")),
      spoolCuts(SeriesOf{label}.counter(
          "udp_driver_mq_spool_cut_total",
          "Torn or corrupt segment tails cut off when the spool was opened.")),
      spoolCutBytes(SeriesOf{label}.counter("udp_driver_mq_spool_cut_bytes_total",
                                            "Bytes of the segment tails cut off.")),
      failed(metrics::global().counter("udp_driver_mq_publish_total",
                                       "Messages handed to the message queue, by outcome.",
                                       {{"connector", label}, {"result", "error"}})) {}

BufferedPublisher::BufferedPublisher(Options options, PublishLink& link)
    : options_(std::move(options)), link_(link), metrics_(options_.label) {}

Result<std::unique_ptr<BufferedPublisher>> BufferedPublisher::open(Options options,
                                                                   PublishLink& link) {
  std::unique_ptr<BufferedPublisher> p(new BufferedPublisher(std::move(options), link));
  auto outbox = Outbox::open({.memory = p->options_.memory, .spool = p->options_.spool});
  if (!outbox) return fail(outbox.error());
  p->state_.outbox = std::move(*outbox);
  const Spool::Found found = p->state_.outbox->found();
  p->metrics_.spoolCuts.inc(found.cuts);
  p->metrics_.spoolCutBytes.inc(found.cutBytes);
  p->reportLocked();
  if (p->options_.spool) {
    logger::Infof("{} 磁盘缓存: {}, 找到{}条未发送的消息({}字节), 连接后先于新消息发送",
                  p->options_.name, p->options_.spool->dir.string(), found.records, found.bytes);
  }
  if (found.cuts > 0) {
    logger::Warnf("{} 磁盘缓存: {}处损坏或写了一半的记录已截去({}字节)", p->options_.name,
                  found.cuts, found.cutBytes);
  }
  p->sender_ = std::thread([raw = p.get()] { raw->senderLoop(); });
  return p;
}

BufferedPublisher::~BufferedPublisher() {
  beginClose();
  finishClose();
}

Result<void> BufferedPublisher::failed(Error e) {
  metrics_.failed.inc();
  return fail(std::move(e));
}

void BufferedPublisher::reportLocked() {
  const Outbox& box = *state_.outbox;
  const bool spooled = box.spooled();
  metrics_.buffered.set(spooled ? 0 : static_cast<int64_t>(box.size()));
  metrics_.bufferedBytes.set(static_cast<int64_t>(box.memoryBytes()));
  metrics_.spoolMessages.set(spooled ? static_cast<int64_t>(box.size()) : 0);
  metrics_.spoolBytes.set(static_cast<int64_t>(box.spoolBytes()));
}

Result<void> BufferedPublisher::refusedLocked(const Outbox::Refused& why,
                                              const std::string& topic) {
  switch (why.why) {
    case Outbox::Refusal::MemoryFull:
      metrics_.overflows.inc();
      return failed(errorf("{} 未连接且离线缓存已满({}条): topic={}", options_.name,
                           options_.memory, shown(topic)));
    case Outbox::Refusal::SpoolFull:
    case Outbox::Refusal::SpoolError:
      break;
  }
  metrics_.spoolRefused.inc();
  return failed(errorf("{}: topic={}", why.error, shown(topic)));
}

void BufferedPublisher::settleLocked(uint64_t seq) {
  const size_t left = state_.outbox->settle(seq);
  if (left > 0 && state_.outbox->spooled()) metrics_.spoolDrained.inc(left);
}

Result<void> BufferedPublisher::publish(const std::string& topic, std::span<const uint8_t> payload,
                                        std::optional<Clock::time_point> deadline) {
  const std::string_view body(reinterpret_cast<const char*>(payload.data()), payload.size());
  uint64_t seq = 0;
  uint64_t generation = 0;
  uint64_t epoch = 0;
  {
    std::lock_guard lock(mu_);
    if (state_.lifecycle != Lifecycle::Open) {
      return failed(errorf("{} 连接已关闭: topic={}", options_.name, shown(topic)));
    }
    Outbox& box = *state_.outbox;
    const bool direct = state_.ready && !state_.inHand && box.unsent() == 0;
    if (!direct) {
      if (auto kept = box.push(topic, body); !kept) return refusedLocked(kept.error(), topic);
      if (box.spooled()) metrics_.spooled.inc();
      reportLocked();
      state_.cv.notify_all();
      return {};
    }
    auto taken = box.pushTaken(topic, body);
    if (!taken) return refusedLocked(taken.error(), topic);
    if (box.spooled()) metrics_.spooled.inc();
    seq = *taken;
    state_.inHand = true;
    generation = state_.generation;
    epoch = state_.epoch;
  }
  auto sent = link_.send(seq, LinkFence(generationNow_, generation), topic, payload, deadline);
  std::lock_guard lock(mu_);
  state_.inHand = false;
  auto r = sentLocked(sent, seq, generation, epoch);
  reportLocked();
  // The sender waits only while the link's send is taken and something is
  // unsent; waking it for nothing would cost a thread switch per message.
  if (state_.outbox->unsent() > 0) state_.cv.notify_all();
  if (!r) return failed(r.error());
  return {};
}

Result<void> BufferedPublisher::sentLocked(const Result<PublishLink::Sent>& sent, uint64_t seq,
                                           uint64_t generation, uint64_t epoch) {
  if (!sent) {
    // Refused for good: it must not block the rest.
    if (epoch == state_.epoch) settleLocked(seq);
    return fail(sent.error());
  }
  switch (*sent) {
    case PublishLink::Sent::Yes:
      break;
    case PublishLink::Sent::Delivered:
      settleLocked(seq);
      break;
    case PublishLink::Sent::NotConnected:
    case PublishLink::Sent::TimedOut:
      // Not taken: the oldest unsent again (after a rewind it is already).
      if (epoch == state_.epoch) state_.outbox->giveBack(seq);
      // NotConnected: wait for the next ready link, unless it is already
      // there. TimedOut: tried again, the socket is still behind.
      if (*sent == PublishLink::Sent::NotConnected && generation == state_.generation) {
        state_.ready = false;
      }
      break;
  }
  return {};
}

uint64_t BufferedPublisher::linkChanged() {
  std::lock_guard lock(mu_);
  state_.ready = false;
  generationNow_.store(++state_.generation, std::memory_order_release);
  return state_.generation;
}

void BufferedPublisher::linkReady(uint64_t generation) {
  std::lock_guard lock(mu_);
  if (generation != state_.generation || state_.lifecycle != Lifecycle::Open) return;
  state_.ready = true;
  state_.cv.notify_all();
}

size_t BufferedPublisher::linkLost() {
  std::lock_guard lock(mu_);
  const size_t n = state_.outbox->rewind();
  ++state_.epoch;
  metrics_.requeued.inc(n);
  reportLocked();
  state_.cv.notify_all();
  return n;
}

void BufferedPublisher::settled(uint64_t seq) {
  std::lock_guard lock(mu_);
  settleLocked(seq);
  reportLocked();
}

void BufferedPublisher::senderLoop() {
  // With a spool, the sender also syncs what was appended when nothing
  // else happens for a while.
  const auto tick = options_.spool
                        ? std::max<std::chrono::milliseconds>(options_.spool->sync, kMinTick)
                        : std::chrono::milliseconds::max();
  std::unique_lock lock(mu_);
  auto due = [&] { return state_.ready && !state_.inHand && state_.outbox->unsent() > 0; };
  for (;;) {
    auto wake = [&] { return state_.lifecycle != Lifecycle::Open || due(); };
    if (options_.spool) {
      state_.cv.wait_for(lock, tick, wake);
      state_.outbox->tick();
    } else {
      state_.cv.wait(lock, wake);
    }
    if (state_.lifecycle != Lifecycle::Open) return;
    if (due()) sendOne(lock);
  }
}

void BufferedPublisher::sendOne(std::unique_lock<std::mutex>& lock) {
  auto taken = state_.outbox->take();
  if (!taken) {
    // The spool dropped the bad record with the rest of its segment.
    const uint64_t skipped = state_.outbox->skipped().records;
    const uint64_t dropped = std::max<uint64_t>(skipped - countedSkipped_, 1);
    countedSkipped_ = skipped;
    metrics_.refused.inc(dropped);
    metrics_.failed.inc(dropped);
    reportLocked();
    lock.unlock();
    logger::Errorf("{} 离线消息读取失败, 已跳过: {} ({}条)", options_.name, taken.error(), dropped);
    lock.lock();
    return;
  }
  OutboxMessage msg = std::move(*taken);
  state_.inHand = true;
  const uint64_t generation = state_.generation;
  const uint64_t epoch = state_.epoch;
  lock.unlock();
  auto sent = link_.send(msg.seq, LinkFence(generationNow_, generation), msg.topic,
                         bytesOf(msg.payload), Clock::now() + kSendTimeout);
  lock.lock();
  state_.inHand = false;
  auto r = sentLocked(sent, msg.seq, generation, epoch);
  reportLocked();
  state_.outbox->tick();
  if (!r) {
    // A message the broker will never take must not block the rest.
    metrics_.refused.inc();
    metrics_.failed.inc();
    lock.unlock();
    logger::Errorf("{} 离线消息发送失败: topic={}, {}", options_.name, shown(msg.topic), r.error());
    lock.lock();
  }
}

DrainResult BufferedPublisher::drain(Clock::time_point deadline) {
  // Only waits: the sender empties the outbox while the link is ready, and
  // the link settles what it took.
  auto held = [this] {
    std::lock_guard lock(mu_);
    if (state_.lifecycle != Lifecycle::Open) return uint64_t{0};
    return state_.outbox->size();
  };
  const uint64_t before = held();
  uint64_t now = before;
  while (now > 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::min<Clock::duration>(kDrainPoll, deadline - Clock::now()));
    now = held();
  }
  return {before > now ? before - now : 0, now};
}

uint64_t BufferedPublisher::waiting() {
  std::lock_guard lock(mu_);
  return state_.outbox->unsent();
}

void BufferedPublisher::beginClose() {
  std::lock_guard lock(mu_);
  if (state_.lifecycle == Lifecycle::Open) state_.lifecycle = Lifecycle::Closing;
  state_.cv.notify_all();
}

void BufferedPublisher::finishClose() {
  // The link is closed: a send in progress has returned.
  if (sender_.joinable()) sender_.join();
  std::unique_lock lock(mu_);
  // Without an outbox `open` failed, and there is nothing to close.
  if (state_.lifecycle == Lifecycle::Closed || !state_.outbox) return;
  state_.lifecycle = Lifecycle::Closed;
  Outbox& box = *state_.outbox;
  if (box.spooled()) {
    const uint64_t kept = box.size();
    auto synced = box.sync();
    lock.unlock();
    if (!synced) {
      logger::Errorf("{} 关闭: 磁盘缓存同步失败, {}", options_.name, synced.error());
    } else if (kept > 0) {
      logger::Infof("{} 关闭: 磁盘缓存中共{}条消息等待下次启动后发送", options_.name, kept);
    }
    return;
  }
  std::vector<OutboxMessage> dropped = box.takeMemory();
  reportLocked();
  lock.unlock();
  if (!dropped.empty()) {
    metrics_.failed.inc(dropped.size());
    logger::Warnf("{} 关闭: 离线缓存中{}条消息未发送, topic: {}", options_.name, dropped.size(),
                  topicsOf(dropped, options_.shown));
  }
}

}  // namespace udpdrv::mq
