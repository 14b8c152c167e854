// The producer's link to the cluster, as the connector's publisher needs to
// know it. librdkafka reconnects by itself and never says "the cluster is
// back"; it only fails messages, late (after message.timeout.ms, retries
// included) and one by one. So the link is Up until a message finds no
// broker or librdkafka reports every broker down, then Down: messages are
// refused at once (the publisher keeps them) and the ones librdkafka still
// queues are purged back to their publishers. While Down, a thread of the
// link probes the cluster with one short metadata request at a time,
// pausing 250 ms, then twice as long after every failure up to 2 s; the
// first answer brings the link Up again.
//
// Each Up period is an epoch: a failure of a message produced in an
// earlier epoch is old news and does not take the new link down.
//
// Lifecycle: Up from construction; start() begins watching (the probing
// thread); stop() ends it for good (Closed), after which nothing changes
// and the listener is not called again.
//
// Threading: admit() from any producing thread (under the client's
// producing lock), lost() from librdkafka's poll thread, the probing thread
// of its own. stateMu_ guards the state and is never held while calling
// out; changeMu_ serialises each change with its notice (and the purge
// that follows a loss), so the listener hears of changes in the order they
// happened. Lock order: changeMu_, then the client's lock (in purgeQueued),
// then stateMu_ (in admit).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/error.h"

namespace udpdrv::mq::kafka {

class Link {
 public:
  static constexpr std::chrono::milliseconds kFirstPause{250};
  static constexpr std::chrono::milliseconds kMaxPause{2000};

  // What the link needs of the client that produces.
  class Cluster {
   public:
    virtual ~Cluster() = default;
    // One short metadata request: whether a broker answers.
    virtual bool probe() = 0;
    // Fails the messages librdkafka still queues, never those in flight
    // (a broker may have written them), so that their publishers keep them
    // instead of waiting out the message time-out.
    virtual void purgeQueued() = 0;
  };
  // Told of every change; called with changeMu_ held, so it must not call
  // back into the link.
  class Listener {
   public:
    virtual ~Listener() = default;
    // On librdkafka's poll thread.
    virtual void linkDown(const std::string& cause) = 0;
    // On the probing thread.
    virtual void linkUp() = 0;
  };
  enum class State { Up, Down, Closed };

  Link(Cluster& cluster, Listener& listener) : cluster_(cluster), listener_(listener) {}
  ~Link() { stop(); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Starts the probing thread; does nothing once it runs.
  Result<void> start();
  // Closed for good; joins the probing thread (a probe under way ends at
  // its time-out). Idempotent.
  void stop();

  // The current epoch while the link is Up (a message may be produced),
  // nothing otherwise.
  std::optional<uint64_t> admit();
  // No broker took a message produced in `epoch`, or (without one)
  // librdkafka reports every broker down. Takes an Up link of that epoch
  // Down; anything else is ignored.
  void lost(std::optional<uint64_t> epoch, const std::string& cause);

 private:
  void probeLoop();

  Cluster& cluster_;
  Listener& listener_;

  std::mutex changeMu_;
  std::mutex stateMu_;
  std::condition_variable cv_;  // wakes the probing thread: Down, or Closed
  State state_ = State::Up;     // guarded by stateMu_
  uint64_t epoch_ = 0;          // guarded by stateMu_
  std::thread prober_;          // started and joined under startMu_
  std::mutex startMu_;
};

}  // namespace udpdrv::mq::kafka
