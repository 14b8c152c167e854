// Kafka connector (librdkafka, C++ API).
//
// Kafka topics are flat, so the first topic part names the Kafka topic and
// the remaining parts, joined with "/", become the message key. Consumers
// filter on "<topic>/<key>" with MQTT-style wildcards.
//
// One librdkafka producer handle is the connector's client: created (and
// checked against the brokers) by NewKafkaClient, its delivery reports
// served by a thread started on the first send. Publishing goes through a
// BufferedPublisher (buffered_publisher.h): while a broker is reachable a
// Publish sends its message and waits for the delivery report; a message
// no broker took (time-out, transport failure, no leader: kafka_errors.h)
// is kept, in publish order, in memory and then in the spool when one is
// configured, and sent once the cluster answers again; a message the
// cluster refuses for good fails its Publish. The link (kafka_link.h) goes
// down when librdkafka reports every broker down or a delivery report
// says no broker took a message; from then on Publish keeps messages at
// once instead of waiting out a time-out, and a thread probes the cluster
// until it answers. What is still kept at clean-up goes to the spool.
//
// Every Consume runs its own consumer-group member (a KafkaConsumer handle)
// on a session thread, watched by a supervising thread. Rebalances do not
// end a subscription; a consumer error or the Consume context's deadline
// does, and it is never restarted here: after one second the registered
// callbacks are told Lost then Connect, so that their owners can subscribe
// again. UnSubscription and the clean-up action stop subscriptions without
// that notice. The producer's link going down or up is not announced to
// the callbacks.
//
// The pieces, one file each: kafka_conf.h (the settings as librdkafka
// properties), kafka_producer.h (the client, its delivery-report poll
// thread and its link), kafka_link.h (whether a broker is reachable, and
// the probe that finds out when it is again), kafka_errors.h (which
// delivery errors keep a message), kafka_partitioners.h (the Balancer
// setting as a partitioner), kafka_consumer.h (one Consume: the group
// member, its session and its supervisor), kafka_events.h (librdkafka's log
// lines and errors to our logger); kafka.cpp is the connector that ties
// them together.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "mq/mq.h"
#include "mq/spool.h"

namespace udpdrv::mq {

// Fails with "kafka地址为空" without brokers, "解析kafka的version错误:..."
// for an unparsable version and "创建kafka客户端错误:..." when no broker
// answers a metadata request. Keeps up to `offlineBuffer` messages in
// memory while no broker is reachable ("Kafka 未连接且离线缓存已满(N条):
// topic=<topic>/<key>" beyond); with `spool`, what memory cannot hold, and
// what is held at clean-up, goes to disk there.
Result<Connection> NewKafkaClient(const KafkaConfig& settings, size_t offlineBuffer = 10000,
                                  std::optional<Spool::Options> spool = std::nullopt);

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
