// Where a published message goes: the Balancer setting as librdkafka's
// partitioner callback. The key rules themselves are kafkaKeyPartition
// (kafka.h), public so that they can be checked without a broker.
#pragma once

#include <librdkafka/rdkafkacpp.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace udpdrv::mq::kafka {

// The key-hashing balancers place a message by kafkaKeyPartition;
// "Murmur2Balancer" ignores the key and goes round robin per topic, from
// partition 0.
//
// Threading: librdkafka calls partitioner_cb on the producing thread or on
// its broker threads, possibly several at once; mu_ guards the round-robin
// positions.
class Balancer final : public RdKafka::PartitionerCb {
 public:
  explicit Balancer(std::string name) : name_(std::move(name)) {}

  int32_t partitioner_cb(const RdKafka::Topic* topic, const std::string* key,
                         int32_t partitionCount, void* msgOpaque) override;

 private:
  const std::string name_;
  std::mutex mu_;
  std::unordered_map<std::string, uint64_t>
      roundRobin_;  // next partition per topic; guarded by mu_
};

}  // namespace udpdrv::mq::kafka
