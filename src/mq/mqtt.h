// MQTT connector (Eclipse Paho MQTT C++, MQTT 3.1 / 3.1.1).
//
// Owned by the application object for the life of the process. The Paho
// client runs its own network, keep-alive and reconnect threads; this
// connector adds one event thread, which runs the connection callbacks and
// sends the offline buffer, and a small pool that runs message handlers.
//
// Reconnection is automatic and indefinite. While the link is down (and
// until the Connect callbacks of a new link have run) published messages
// go into a bounded in-memory buffer (MQTTConfig::OfflineBuffer) and are
// sent in publish order once the link is back; when the buffer is full,
// Publish fails. QoS 0 still means a message handed to the socket just
// before the link broke can be lost.
#pragma once

#include "mq/mq.h"

namespace udpdrv::mq {

// Connects before returning; a failed first connection is returned as the
// client's error and is not retried.
Result<Connection> NewMQTTClient(const MQTTConfig& settings);

}  // namespace udpdrv::mq
