/*
 * Picks the connector for a configuration and supplies the topic functions that connectors share.
 * NewMQ lower-cases the type, checks that connector's TLS settings, then hands its section to the
 * matching factory with the offline buffer size and the optional spool. On the message path the
 * MQTT connector joins parts into a topic or filter, matches incoming topics against its filters
 * and splits them for the handlers. The topic functions keep no state between calls, so threads
 * need no lock to call them.
 */
#include "mq/mq.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "common/logger.h"
#include "common/metrics.h"
#include "mq/kafka.h"
#include "mq/mqtt.h"
#include "mq/rabbit.h"
#include "mq/tls.h"

namespace udpdrv::mq {

std::string MQTTConfig::DNS() const {
  return fmt::format("{}://{}:{}", TLS.Enable ? "ssl" : "tcp", Host, Port);
}

namespace {

std::string lowerCase(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char can hold for non-ASCII bytes.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// An empty directory means no spool. The sync interval is rounded up, so 500 µs becomes 1 ms and
// not 0.
std::optional<Spool::Options> spoolOptions(const SpoolConfig& c) {
  if (c.Dir.empty()) return std::nullopt;
  return Spool::Options{.dir = c.Dir,
                        .maxBytes = c.MaxBytes,
                        .sync = std::chrono::ceil<std::chrono::milliseconds>(c.Sync)};
}

// The TLS settings of the connector in use, checked before it dials; the
// warning of an unverified broker at every start.
Result<void> checkTLS(const TLSConfig& tls, std::string_view section) {
  if (auto r = checkTLSFiles(tls, section); !r) return r;
  if (std::string warning = insecureWarning(tls, section); !warning.empty()) {
    logger::Warnf("{}", warning);
  }
  return {};
}

}  // namespace

Result<Connection> NewMQ(const Config& config) {
  const std::string type = lowerCase(config.Type);
  // An unknown type leaves the pointer null, which skips the TLS check and lets the call reach the
  // error at the end.
  if (const auto* tls = type == "mqtt"     ? &config.MQTT.TLS
                        : type == "rabbit" ? &config.Rabbit.TLS
                        : type == "kafka"  ? &config.Kafka.TLS
                                           : nullptr) {
    if (auto r = checkTLS(*tls, fmt::format("mq.{}.tls", type)); !r) return fail(r.error());
  }
  // Every connector counts its messages itself, as they are written or
  // confirmed.
  if (type == "mqtt") {
    // Copied because the config is const and this factory takes the buffer size inside its
    // settings, where the other two take it as an argument.
    MQTTConfig mqtt = config.MQTT;
    mqtt.OfflineBuffer = config.offlineBuffer();
    return NewMQTTClient(mqtt, spoolOptions(config.Spool));
  }
  if (type == "rabbit") {
    return NewRabbitClient(config.Rabbit, config.offlineBuffer(), spoolOptions(config.Spool));
  }
  if (type == "kafka") {
    return NewKafkaClient(config.Kafka, config.offlineBuffer(), spoolOptions(config.Spool));
  }
  return fail(Error("未知mq类型"));
}

std::string unknownTypeDetail(std::string_view type) {
  const std::string lower = lowerCase(type);
  if (lower == "mqtt" || lower == "rabbit" || lower == "kafka") return "";
  return fmt::format("mq.type \"{}\" 不是已知的类型, 可选: mqtt, rabbit, kafka (不区分大小写)",
                     type);
}

std::vector<std::string> splitTopic(std::string_view topic, int splitCount) {
  std::vector<std::string> parts;
  // Without this return, the append after the loop would still yield one part.
  if (splitCount == 0) return parts;
  size_t start = 0;
  // Stops one part short of the limit, leaving the rest for the append below: "a/b/c" with 2 gives
  // "a" and "b/c", with 1 the whole topic.
  while (splitCount < 0 || static_cast<int>(parts.size()) < splitCount - 1) {
    size_t slash = topic.find('/', start);
    if (slash == std::string_view::npos) break;
    parts.emplace_back(topic.substr(start, slash - start));
    start = slash + 1;
  }
  parts.emplace_back(topic.substr(start));
  return parts;
}

bool filterMatches(std::string_view filter, std::string_view topic) {
  if (!topic.empty() && topic.front() == '$' && !filter.empty() &&
      (filter.front() == '+' || filter.front() == '#')) {
    return false;
  }
  size_t f = 0;
  size_t t = 0;
  while (true) {
    size_t fe = filter.find('/', f);
    std::string_view flevel = filter.substr(f, fe == std::string_view::npos ? fe : fe - f);
    if (flevel == "#") return true;
    if (t > topic.size()) return false;  // topic ran out of levels
    size_t te = topic.find('/', t);
    std::string_view tlevel = topic.substr(t, te == std::string_view::npos ? te : te - t);
    if (flevel != "+" && flevel != tlevel) return false;
    bool fLast = fe == std::string_view::npos;
    bool tLast = te == std::string_view::npos;
    // One side is at its last level: a match needs both to end here, or the filter to have just
    // "#" left. So "a/b" does not match "a".
    if (fLast || tLast) {
      if (fLast && tLast) return true;
      // "a/#" also matches "a".
      return tLast && filter.substr(fe + 1) == "#";
    }
    f = fe + 1;
    t = te + 1;
  }
}

std::string joinTopic(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  joinTopic(parts, separator, out);
  return out;
}

// `out` must not be one of `parts` or back `separator`, since it is cleared before they are read.
void joinTopic(const std::vector<std::string>& parts, std::string_view separator,
               std::string& out) {
  out.clear();
  for (size_t i = 0; i < parts.size(); ++i) {
    // Tests the index, not whether `out` is empty, so a leading empty part keeps its separator:
    // "", "a" gives "/a".
    if (i > 0) out += separator;
    out += parts[i];
  }
}

}  // namespace udpdrv::mq
