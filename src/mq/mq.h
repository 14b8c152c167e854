// The message-queue interface through which the framework talks to the
// platform's broker, and the factory that picks a connector by type.
//
// A topic is handed over as a list of parts ("data", project, table,
// device); each connector joins them into its own topic syntax. The
// framework creates exactly one connector at start-up and keeps it for the
// life of the process; its clean-up action runs once at shutdown.
//
// Threading: Publish, Consume and UnSubscription may be called from any
// thread at the same time. Connection callbacks and message handlers run on
// the connector's own threads; handlers may run concurrently.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "mq/config.h"

namespace udpdrv::mq {

class MQ;

// Told of connection changes. Both run on the connector's event thread with
// the connector's callback lock held, so they must not call MQ::Callback.
// An error from either ends the process.
class Callback {
 public:
  virtual ~Callback() = default;
  virtual Result<void> Connect(MQ& mq) = 0;
  virtual Result<void> Lost(MQ& mq) = 0;
};

// A received message: the topic as received, that topic split into parts
// by the consumer's split count, and the payload (valid during the call).
using Handler = std::function<void(const std::string& topic, const std::vector<std::string>& parts,
                                   std::span<const uint8_t> payload)>;

// What a connector did with the messages it still held when asked to drain.
struct DrainResult {
  uint64_t sent = 0;  // held at the start and handed to the broker since
  uint64_t held = 0;  // still held at the deadline
};

class MQ {
 public:
  virtual ~MQ() = default;

  // Registers a connection callback; callbacks run in registration order.
  virtual void Callback(std::shared_ptr<mq::Callback> callback) = 0;
  // Subscribes `handler` to the filter formed from `topicParts`. A split
  // count of 0 gives no parts, a negative one splits at every separator,
  // n > 0 gives at most n parts, the last keeping the rest of the topic.
  virtual Result<void> Consume(const Context& ctx, const std::vector<std::string>& topicParts,
                               int splitCount, Handler handler) = 0;
  // Sends one message. Returns once the connector has sent it or taken it
  // to send in publish order (MQTT writes it on the calling thread, or
  // queues what the socket cannot take yet, or buffers it until a
  // reconnection); an error otherwise. A later failure to write is the
  // connector's to handle, log and count. Any wait ends at the context's
  // deadline, when it has one.
  virtual Result<void> Publish(const Context& ctx, const std::vector<std::string>& topicParts,
                               std::span<const uint8_t> payload) = 0;
  virtual Result<void> UnSubscription(const Context& ctx,
                                      const std::vector<std::string>& topicParts) = 0;
  // Shutdown, before the clean-up action: waits until the messages Publish
  // accepted and the connector still holds (an offline buffer, writes the
  // socket has not taken yet) have gone to the broker, or until `deadline`.
  // What is still held then is the clean-up's to drop (and to log). A
  // connector whose Publish returns only once the broker has the message
  // holds nothing and returns at once.
  virtual DrainResult drain(std::chrono::steady_clock::time_point deadline) {
    (void)deadline;
    return {};
  }

  Result<void> Publish(const Context& ctx, const std::vector<std::string>& topicParts,
                       std::string_view payload) {
    return Publish(
        ctx, topicParts,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  }
};

// A created connector and the action that closes its connection. The
// owner runs `cleanup` once at shutdown; the connector object itself may
// outlive it (calls then fail as not connected).
struct Connection {
  std::shared_ptr<MQ> mq;
  std::function<void()> cleanup;
};

// Creates the connector named by `config.Type` (compared without regard to
// case) and connects it. Types without a connector fail with "未知mq类型".
Result<Connection> NewMQ(const Config& config);

// What "未知mq类型" does not say: the value given and the types that have a
// connector, as one line for the operator; empty when `type` is known.
std::string unknownTypeDetail(std::string_view type);

// `topic` split at "/" by the rules of Consume's split count.
std::vector<std::string> splitTopic(std::string_view topic, int splitCount);

// MQTT-style filter matching, also used by connectors whose brokers have no
// wildcards of their own: "+" matches one level, "#" the rest of the topic
// (the parent level included, so a/# matches a); a wildcard in the first
// level does not match a topic beginning with "$".
bool filterMatches(std::string_view filter, std::string_view topic);

// Parts joined with `separator`; empty parts are kept ("data", "", "t1"
// gives data//t1 with "/").
std::string joinTopic(const std::vector<std::string>& parts, std::string_view separator);
// The same into `out`, whose storage is reused: for callers that join a
// topic per message.
void joinTopic(const std::vector<std::string>& parts, std::string_view separator, std::string& out);

}  // namespace udpdrv::mq
