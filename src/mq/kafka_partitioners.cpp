/*
 * Picks the partition of a published message, from its key where the balancer has a key rule. The
 * callback asks kafkaKeyPartition first, and when that returns nothing it takes the topic's next
 * round-robin position under mu_; the hashing rules themselves share no state.
 */
#include "mq/kafka_partitioners.h"

#include <string_view>

#include "mq/kafka.h"

namespace udpdrv::mq {
namespace {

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
    // The subtraction yields an all-ones mask when the low bit is set and zero otherwise, so the
    // constant is applied without a branch.
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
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
  // Any other balancer name lands here. The sign is dropped after the remainder, not before it:
  // hash 0xFFFFFFFF over 10 partitions gives 1 here but 7 under ReferenceHash.
  int32_t p = static_cast<int32_t>(fnv1a32(key)) % partitionCount;
  return p < 0 ? -p : p;
}

namespace kafka {

int32_t Balancer::partitioner_cb(const RdKafka::Topic* topic, const std::string* key,
                                 int32_t partitionCount, void* /*msgOpaque*/) {
  if (partitionCount <= 0) return RdKafka::Topic::PARTITION_UA;
  auto p =
      kafkaKeyPartition(name_, key ? std::string_view(*key) : std::string_view(), partitionCount);
  if (p) return *p;
  std::lock_guard lock(mu_);
  // A topic's counter starts at 0 on first use, so three partitions are taken as 0, 1, 2, 0.
  uint64_t& next = roundRobin_[topic ? topic->name() : std::string()];
  return static_cast<int32_t>(next++ % static_cast<uint64_t>(partitionCount));
}

}  // namespace kafka
}  // namespace udpdrv::mq
