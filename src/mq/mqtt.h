// MQTT connector (libmosquitto, MQTT 3.1 / 3.1.1).
//
// Owned by the application object for the life of the process. The session
// with the broker is an MqttLink (mqtt_link.h): publishes are written on the
// publishing thread, and the link's network thread reads, keeps the session
// alive and reconnects. This connector adds one event thread, which runs the
// connection callbacks, a BufferedPublisher (buffered_publisher.h), whose
// sender thread sends the offline buffer, and a small pool that runs
// message handlers.
//
// Reconnection is automatic and indefinite. While the link is down (and
// until the Connect callbacks of a new link have run) published messages
// go into a bounded in-memory buffer (MQTTConfig::OfflineBuffer) and are
// sent in publish order once the link is back; when the buffer is full,
// Publish fails. Messages that were published but not delivered when the
// link broke go back into that buffer, in order: at QoS 0 (the default)
// those that had not reached the socket, so a message written to a socket
// that had already broken can be lost; at QoS 1 (MQTTConfig::QoS) those the
// broker had not acknowledged, so none is lost but some may arrive twice.
#pragma once

#include <optional>

#include "mq/mq.h"
#include "mq/spool.h"

namespace udpdrv::mq {

// Connects before returning; a failed first connection is returned as the
// client's error and is not retried. With `spool`, what the offline buffer
// cannot hold, and what it holds at clean-up, goes to disk there.
Result<Connection> NewMQTTClient(const MQTTConfig& settings,
                                 std::optional<Spool::Options> spool = std::nullopt);

}  // namespace udpdrv::mq
