#include "mq/kafka_conf.h"

#include <algorithm>
#include <array>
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
    if (conf->set(name, value, err) != RdKafka::Conf::CONF_OK) return fail(Error(err));
  }
  return conf;
}

}  // namespace kafka
}  // namespace udpdrv::mq
