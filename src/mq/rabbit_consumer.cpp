#include "mq/rabbit_consumer.h"

#include <exception>
#include <span>

#include "common/logger.h"

namespace udpdrv::mq::rabbit {

// `key` split at "." by the rules of Consume's split count.
std::vector<std::string> splitKey(std::string_view key, int splitCount) {
  std::vector<std::string> parts;
  if (splitCount == 0) return parts;
  size_t start = 0;
  while (splitCount < 0 || static_cast<int>(parts.size()) < splitCount - 1) {
    size_t dot = key.find('.', start);
    if (dot == std::string_view::npos) break;
    parts.emplace_back(key.substr(start, dot - start));
    start = dot + 1;
  }
  parts.emplace_back(key.substr(start));
  return parts;
}

void Consumer::run() {
  std::unique_lock lock(mu);
  while (true) {
    cv.wait(lock, [&] { return stopping || ending || !pending.empty(); });
    if (stopping || pending.empty()) break;
    Delivery d = std::move(pending.front());
    pending.pop_front();
    lock.unlock();
    try {
      handler(
          d.routingKey, splitKey(d.routingKey, splitCount),
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(d.body.data()), d.body.size()));
    } catch (const std::exception& e) {
      logger::Errorf("RabbitMQ 消息处理异常: routingKey={}, {}", d.routingKey, e.what());
    } catch (...) {
      logger::Errorf("RabbitMQ 消息处理异常: routingKey={}", d.routingKey);
    }
    lock.lock();
  }
  finished = true;
}

}  // namespace udpdrv::mq::rabbit
