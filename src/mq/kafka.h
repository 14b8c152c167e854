// Kafka connector (librdkafka, C++ API).
//
// Kafka topics are flat, so the first topic part names the Kafka topic and
// the remaining parts, joined with "/", become the message key. Consumers
// filter on "<topic>/<key>" with MQTT-style wildcards.
//
// One librdkafka producer handle is the connector's client: created (and
// checked against the brokers) by NewKafkaClient, its delivery reports
// served by a thread started on the first Publish. Every Consume runs its
// own consumer-group member (a KafkaConsumer handle) on a session thread,
// watched by a supervising thread. Rebalances do not end a subscription; a
// consumer error or the Consume context's deadline does, and it is never
// restarted here: after one second the registered callbacks are told Lost
// then Connect, so that their owners can subscribe again. UnSubscription
// and the clean-up action stop subscriptions without that notice.
//
// The pieces, one file each: kafka_conf.h (the settings as librdkafka
// properties), kafka_producer.h (the client and its delivery-report poll
// thread), kafka_partitioners.h (the Balancer setting as a partitioner),
// kafka_consumer.h (one Consume: the group member, its session and its
// supervisor), kafka_events.h (librdkafka's log lines and errors to our
// logger); kafka.cpp is the connector that ties them together.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "mq/mq.h"

namespace udpdrv::mq {

// Fails with "kafka地址为空" without brokers, "解析kafka的version错误:..."
// for an unparsable version and "创建kafka客户端错误:..." when no broker
// answers a metadata request.
Result<Connection> NewKafkaClient(const KafkaConfig& settings);

// Partition of a message with `key` among `partitionCount` partitions under
// the key-hashing balancers ("Hash", "CRC32Balancer", "ReferenceHash"; any
// other name hashes as "Hash"). nullopt for "Murmur2Balancer", which
// distributes round robin and ignores the key.
std::optional<int32_t> kafkaKeyPartition(std::string_view balancer, std::string_view key,
                                         int32_t partitionCount);

// Kafka version text as accepted in the settings: 0.a.b.c below 1.0,
// a.b.c from 1.0 on. Returns the four numbers (the fourth 0 from 1.0 on).
Result<std::array<int, 4>> parseKafkaVersion(std::string_view text);

// The subscription filter `filter` (MQTT wildcards + and #) turned into the
// anchored regular expression that message topics ("<topic>/<key>") are
// matched with: + becomes [^/]+, # becomes .*, everything else is taken as
// regular-expression text.
std::string kafkaFilterPattern(std::string_view filter);
// Whether `topic` matches `filter` by that expression; a filter whose
// expression does not compile matches nothing.
bool kafkaFilterMatches(std::string_view filter, std::string_view topic);

}  // namespace udpdrv::mq
