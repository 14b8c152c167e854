// What a failed delivery says about the message and about the cluster: the
// line between what the connector keeps and sends again once a broker is
// reachable, and what it refuses for good.
#pragma once

#include <librdkafka/rdkafkacpp.h>

namespace udpdrv::mq::kafka {

enum class Failure {
  // No retry can mend it (too large, unknown or invalid topic, not
  // authorised, a fatal client error, ...): the publish fails.
  Refused,
  // No broker took the message in time: it is sent again once one is
  // reachable, and the link counts as down.
  Unreachable,
  // The producer took the message back itself (a purge, shutdown) before a
  // broker answered: it is sent again, and says nothing about the link.
  Withdrawn,
};

// Only errors that mean "no broker reachable" are Unreachable (see the
// list in kafka_errors.cpp); everything unknown is Refused, so that a new
// kind of refusal cannot keep a message waiting for ever.
Failure classify(RdKafka::ErrorCode code);

}  // namespace udpdrv::mq::kafka
