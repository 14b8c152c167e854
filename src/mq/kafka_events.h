// librdkafka's own log lines and client-level errors, sent to our logger.
// Without an event callback librdkafka prints them on stderr.
#pragma once

#include <librdkafka/rdkafkacpp.h>

#include <functional>
#include <string>

namespace udpdrv::mq::kafka {

// Log lines at warn (warning and above) or debug; client errors at warn,
// fatal ones at error. Other events are ignored.
void logClientEvent(RdKafka::Event& e);

// The producer handle's event callback: the log line, and for the error
// that says every broker is down, `allBrokersDown` besides.
//
// Threading: librdkafka calls it from polls and, for log lines, from its
// own threads. `allBrokersDown` is set before the handle is made and runs
// on the thread that polls.
class ClientEvents final : public RdKafka::EventCb {
 public:
  std::function<void(const std::string& cause)> allBrokersDown;

  void event_cb(RdKafka::Event& e) override;
};

}  // namespace udpdrv::mq::kafka
