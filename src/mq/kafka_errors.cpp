#include "mq/kafka_errors.h"

namespace udpdrv::mq::kafka {

Failure classify(RdKafka::ErrorCode code) {
  switch (code) {
    // No broker answered: librdkafka gave up waiting for one.
    case RdKafka::ERR__MSG_TIMED_OUT:     // message.timeout.ms passed, retries included
    case RdKafka::ERR__TIMED_OUT:         // a request timed out locally
    case RdKafka::ERR__TRANSPORT:         // the connection failed or broke
    case RdKafka::ERR__ALL_BROKERS_DOWN:  // every known broker is down
    case RdKafka::ERR__RESOLVE:           // the broker's name did not resolve
    case RdKafka::ERR_NETWORK_EXCEPTION:  // disconnected before the response
    case RdKafka::ERR_REQUEST_TIMED_OUT:  // the broker timed the request out
    // The partition has no reachable leader: librdkafka has already
    // refreshed its metadata and retried before reporting these.
    case RdKafka::ERR_LEADER_NOT_AVAILABLE:
    case RdKafka::ERR_NOT_LEADER_FOR_PARTITION:
    case RdKafka::ERR_BROKER_NOT_AVAILABLE:
      return Failure::Unreachable;
    // Our own purges: while the link is down (queued messages only) and at
    // shutdown (in-flight ones too, which a broker may have written: sent
    // again, they may arrive twice, which beats losing them).
    case RdKafka::ERR__PURGE_QUEUE:
    case RdKafka::ERR__PURGE_INFLIGHT:
    case RdKafka::ERR__DESTROY:
      return Failure::Withdrawn;
    default:
      return Failure::Refused;
  }
}

}  // namespace udpdrv::mq::kafka
