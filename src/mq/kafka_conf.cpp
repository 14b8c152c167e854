#include "mq/kafka_conf.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "mq/kafka.h"

namespace udpdrv::mq {

Result<std::array<int, 4>> parseKafkaVersion(std::string_view text) {
  auto bad = [&] { return fail(errorf("无效的kafka版本: {}", text)); };
  std::array<int, 4> v{};
  size_t n = 0;
  size_t pos = 0;
  while (true) {
    if (n == v.size()) return bad();
    size_t dot = text.find('.', pos);
    std::string_view num = text.substr(pos, dot == std::string_view::npos ? dot : dot - pos);
    if (num.empty() ||
        !std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return bad();
    }
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v[n]);
    if (ec != std::errc() || end != num.data() + num.size()) return bad();
    ++n;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  if (n == 4 && v[0] == 0) return v;
  if (n == 3 && v[0] >= 1) return v;
  return bad();
}

namespace kafka {
namespace {

// The mechanisms that authenticate with a user name and password alone;
// GSSAPI and OAUTHBEARER need settings the driver does not have.
constexpr std::array<std::string_view, 3> kMechanisms = {"PLAIN", "SCRAM-SHA-256", "SCRAM-SHA-512"};

// Properties whose values never go into an error text.
bool isSecret(std::string_view name) {
  return name == "ssl.key.password" || name == "sasl.password";
}

std::string upperCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// TLS and SASL as librdkafka properties, for every handle (producer and
// consumers alike; the link's probe goes through the producer). Nothing set
// gives no property at all, so a plain-text link is configured exactly as
// it was before these settings existed.
Result<Props> securityProps(const KafkaConfig& settings) {
  const TLSConfig& tls = settings.TLS;
  const SASLConfig& sasl = settings.SASL;
  std::string mechanism;
  if (!sasl.Mechanism.empty()) {
    mechanism = upperCase(sasl.Mechanism);
    if (std::find(kMechanisms.begin(), kMechanisms.end(), mechanism) == kMechanisms.end()) {
      return fail(errorf(
          "mq.kafka.sasl.mechanism \"{}\" 不受支持, 可选: PLAIN, SCRAM-SHA-256, SCRAM-SHA-512 "
          "(不区分大小写)",
          sasl.Mechanism));
    }
    if (sasl.Username.empty()) {
      return fail(errorf("mq.kafka.sasl.username 为空: mechanism {} 需要用户名", mechanism));
    }
  }
  if (tls.Enable && !tls.ServerName.empty()) {
    // librdkafka checks the certificate against the host name each broker
    // advertises and has no property to check another name; ignoring the
    // setting would verify a name the user did not ask for.
    return fail(
        errorf("mq.kafka.tls.serverName 不受支持: librdkafka 按 broker 公布的主机名校验证书, "
               "不能指定其他名称; 请删除该设置 (serverName={})",
               tls.ServerName));
  }
  if (!tls.Enable && mechanism.empty()) return Props{};

  Props props;
  // First, so that a librdkafka built without TLS or the mechanism says so
  // here, by name, and not later as a failure of some other property or
  // of the handle.
  std::string features = tls.Enable ? "ssl" : "";
  if (!mechanism.empty()) {
    if (!features.empty()) features += ",";
    features += mechanism == "PLAIN" ? "sasl_plain" : "sasl_scram";
  }
  props.emplace_back("builtin.features", features);
  props.emplace_back("security.protocol", !tls.Enable         ? "sasl_plaintext"
                                          : mechanism.empty() ? "ssl"
                                                              : "sasl_ssl");
  if (tls.Enable) {
    // Without caFile librdkafka, linked against the system's OpenSSL, uses
    // OpenSSL's default trust store (OPENSSLDIR, on Debian /etc/ssl/certs
    // of the ca-certificates package).
    if (!tls.CAFile.empty()) props.emplace_back("ssl.ca.location", tls.CAFile);
    if (!tls.CertFile.empty()) props.emplace_back("ssl.certificate.location", tls.CertFile);
    if (!tls.KeyFile.empty()) props.emplace_back("ssl.key.location", tls.KeyFile);
    if (!tls.KeyPassword.empty()) props.emplace_back("ssl.key.password", tls.KeyPassword);
    if (tls.InsecureSkipVerify) {
      props.emplace_back("enable.ssl.certificate.verification", "false");
      props.emplace_back("ssl.endpoint.identification.algorithm", "none");
    } else {
      // Explicit: librdkafka before 2.0 did not check the host name by
      // default.
      props.emplace_back("ssl.endpoint.identification.algorithm", "https");
    }
  }
  if (!mechanism.empty()) {
    props.emplace_back("sasl.mechanisms", mechanism);
    props.emplace_back("sasl.username", sasl.Username);
    // An empty password is left unset: librdkafka then refuses the handle
    // with its own reason ("sasl.username and sasl.password must be set").
    if (!sasl.Password.empty()) props.emplace_back("sasl.password", sasl.Password);
  }
  return props;
}

}  // namespace

Result<ClientProps> clientProps(const KafkaConfig& settings) {
  if (settings.Brokers.empty()) return fail(Error("kafka地址为空"));
  std::array<int, 4> version{0, 10, 2, 0};
  if (!settings.Version.empty()) {
    auto v = parseKafkaVersion(settings.Version);
    if (!v) return fail(wrapf(v.error(), "解析kafka的version错误:{}", v.error()));
    version = *v;
  }
  // Brokers before 0.10 cannot be asked for their protocol versions; newer
  // ones are, and librdkafka then speaks the highest both sides know.
  bool canAsk = std::make_tuple(version[0], version[1]) >= std::make_tuple(0, 10);
  Props common = {
      {"bootstrap.servers", joinTopic(settings.Brokers, ",")},
      {"api.version.request", canAsk ? "true" : "false"},
      {"broker.version.fallback",
       fmt::format("{}.{}.{}.{}", version[0], version[1], version[2], version[3])},
      {"message.max.bytes", "1000000"},
  };
  if (!settings.ClientID.empty()) common.emplace_back("client.id", settings.ClientID);
  auto security = securityProps(settings);
  if (!security) return fail(security.error());
  common.insert(common.end(), security->begin(), security->end());

  ClientProps props;
  props.producer = common;
  props.producer.insert(
      props.producer.end(),
      {
          {"max.in.flight.requests.per.connection",
           std::to_string(settings.MaxOpenRequests == 0 ? 5 : settings.MaxOpenRequests)},
          {"message.send.max.retries", "3"},
          {"retry.backoff.ms", "100"},
          // Every send is waited for; batching would only delay it.
          {"linger.ms", "0"},
          // After an outage the link's probe finds the cluster back, and
          // the partition leaders' connections must follow soon: by
          // default librdkafka stretches the pause between attempts to
          // 10 s, which the messages kept meanwhile would wait out.
          {"reconnect.backoff.max.ms", "1000"},
      });
  props.producerTopic = {
      {"request.required.acks", "1"},
      {"request.timeout.ms", "10000"},
      {"message.timeout.ms", "10000"},
  };
  props.consumer = common;
  props.consumer.insert(
      props.consumer.end(),
      {
          {"group.id", settings.GroupID},
          {"auto.offset.reset", "latest"},
          {"enable.auto.commit", settings.AutoCommit.value_or(true) ? "true" : "false"},
          {"auto.commit.interval.ms", "1000"},
          // Offsets are marked after the handler, not when polled.
          {"enable.auto.offset.store", "false"},
          {"session.timeout.ms", "10000"},
          {"heartbeat.interval.ms", "3000"},
          {"partition.assignment.strategy", "range"},
      });
  return props;
}

Result<std::unique_ptr<RdKafka::Conf>> makeConf(RdKafka::Conf::ConfType type, const Props& props) {
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(type));
  std::string err;
  for (const auto& [name, value] : props) {
    if (conf->set(name, value, err) == RdKafka::Conf::CONF_OK) continue;
    // Some of librdkafka's refusals quote the value, and the reason ends
    // up in a log line.
    if (isSecret(name) && !value.empty()) {
      constexpr std::string_view kMask = "******";
      for (size_t at = err.find(value); at != std::string::npos;
           at = err.find(value, at + kMask.size())) {
        err.replace(at, value.size(), kMask);
      }
    }
    return fail(Error(err));
  }
  return conf;
}

}  // namespace kafka
}  // namespace udpdrv::mq
