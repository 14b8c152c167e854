#include "mq/kafka_events.h"

#include "common/logger.h"

namespace udpdrv::mq::kafka {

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

void ClientEvents::event_cb(RdKafka::Event& e) {
  logClientEvent(e);
  // Reported once each time the last broker goes down (librdkafka counts
  // again from the first one that comes back up).
  if (e.type() == RdKafka::Event::EVENT_ERROR && e.err() == RdKafka::ERR__ALL_BROKERS_DOWN &&
      allBrokersDown) {
    allBrokersDown(e.str());
  }
}

}  // namespace udpdrv::mq::kafka
