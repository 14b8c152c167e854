// The Kafka settings as librdkafka configuration.
//
// librdkafka takes its configuration as name/value texts and checks each
// value only when it is set. The connector therefore keeps the properties
// as lists and builds a fresh RdKafka::Conf from them for every handle it
// makes, so that a value librdkafka refuses is reported where that handle
// is created.
#pragma once

#include <librdkafka/rdkafkacpp.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "mq/config.h"

namespace udpdrv::mq::kafka {

// librdkafka properties, set in this order.
using Props = std::vector<std::pair<std::string, std::string>>;

// The properties of the connector's handles.
struct ClientProps {
  Props producer;       // the producer handle
  Props producerTopic;  // the producer's topic handles
  Props consumer;       // every consumer-group member (one per Consume)
};

// The settings as librdkafka properties. Fails with "kafka地址为空" without
// brokers and with "解析kafka的version错误:..." for an unparsable version.
//
// TLS and SASL go to the producer and every consumer alike. Neither set:
// no security property at all (plain text, as librdkafka defaults). Else
// security.protocol is ssl, sasl_plaintext or sasl_ssl, and
// builtin.features names what the link needs of the library (ssl,
// sasl_plain, sasl_scram), so that a build without it is refused by name.
// TLS: caFile, certFile, keyFile and keyPassword as ssl.ca.location,
// ssl.certificate.location, ssl.key.location and ssl.key.password;
// insecureSkipVerify turns off certificate and host-name verification,
// otherwise the broker's advertised host name is verified. SASL: PLAIN,
// SCRAM-SHA-256 or SCRAM-SHA-512, in any case, with sasl.username and
// sasl.password. Refused: another mechanism ("mq.kafka.sasl.mechanism ...
// 不受支持, 可选: ..."), a mechanism without username
// ("mq.kafka.sasl.username 为空: ..."), and with TLS enabled a serverName,
// which librdkafka cannot verify ("mq.kafka.tls.serverName 不受支持: ...").
// Values librdkafka refuses are found only by makeConf or at the handle.
Result<ClientProps> clientProps(const KafkaConfig& settings);

// A configuration of `type` with `props` set in order; the first property
// librdkafka refuses fails it with librdkafka's reason (with the value of
// a secret, ssl.key.password or sasl.password, masked).
Result<std::unique_ptr<RdKafka::Conf>> makeConf(RdKafka::Conf::ConfType type, const Props& props);

// Registers `cb` as the callback property `name` ("event_cb", "dr_cb", ...).
// librdkafka keeps the pointer: `cb` must outlive every handle made from
// `conf`.
template <class Cb>
Result<void> setCallback(RdKafka::Conf& conf, const char* name, Cb* cb) {
  std::string err;
  if (conf.set(name, cb, err) != RdKafka::Conf::CONF_OK) return fail(Error(err));
  return {};
}

}  // namespace udpdrv::mq::kafka
