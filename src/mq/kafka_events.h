// librdkafka's own log lines and client-level errors, sent to our logger.
// Without an event callback librdkafka prints them on stderr.
#pragma once

#include <librdkafka/rdkafkacpp.h>

namespace udpdrv::mq::kafka {

// Log lines at warn (warning and above) or debug; client errors at warn,
// fatal ones at error. Other events are ignored.
void logClientEvent(RdKafka::Event& e);

// The producer handle's event callback.
//
// Threading: librdkafka calls it from polls and, for log lines, from its
// own threads; it keeps no state.
class ClientEvents final : public RdKafka::EventCb {
 public:
  void event_cb(RdKafka::Event& e) override { logClientEvent(e); }
};

}  // namespace udpdrv::mq::kafka
