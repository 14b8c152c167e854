// The counting subscriber's AMQP transport (--mq rabbit): a queue of its
// own (exclusive, named by the broker) bound to the bench's exchange with
// the routing key "#", consumed without acknowledgements, so that the
// subscriber costs the broker as little as an MQTT subscriber at QoS 0.
//
// One connection owned by a thread of its own, which reads the deliveries
// and hands them to the counting (Subscriber::onMessage); the destructor
// ends the thread, then closes the connection.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "frame.h"
#include "rabbit_node.h"
#include "subscriber.h"

namespace udpdrv::bench {

// Counts only messages whose routing key starts with `keyPrefix` (the data
// of the bench's project: "data.bench."); the driver's other messages on
// the exchange are no datagram's.
Result<std::unique_ptr<Subscriber>> startRabbitSubscriber(const RabbitLogin& login,
                                                          const std::string& keyPrefix,
                                                          const FrameLayout& layout);

}  // namespace udpdrv::bench
