#include "framework/config.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "common/format.h"

namespace udpdrv {
namespace {

namespace fs = std::filesystem;

struct FlagDef {
  const char* name;
  const char* key;
  const char* defaultValue;
  const char* help;
};

// Sorted by name, the order the usage lists them in.
constexpr FlagDef kFlags[] = {
    {"config", "config", "./etc/", "配置文件"},
    {"groupId", "groupId", "", "组id"},
    {"project", "project", "default", "项目id"},
    {"serviceId", "serviceId", "", "服务id"},
};

// ---- command line -------------------------------------------------------------

struct ParsedFlags {
  std::map<std::string, std::string> given;  // by flag name
};

std::expected<ParsedFlags, InitFailure> parseFlags(const InitInput& input) {
  ParsedFlags out;
  auto usageFailure = [&](const std::string& error) {
    return std::unexpected(InitFailure{error + "\n" + Usage(input.program, input.commands), 2});
  };
  // Help that was asked for is not an error: standard output, status 0.
  auto help = [&] { return std::unexpected(InitFailure{Usage(input.program, input.commands), 0}); };
  const auto& args = input.args;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;                       // the rest are arguments, not flags
    if (a.size() < 2 || a[0] != '-') continue;  // arguments are ignored
    if (a[1] != '-') {
      // No flag has a one-letter form; -h asks for help like --help.
      if (a[1] == 'h') return help();
      return usageFailure(fmt::format("unknown shorthand flag: '{}' in {}", a[1], a));
    }
    std::string body = a.substr(2);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return usageFailure(fmt::format("bad flag syntax: {}", a));
    }
    size_t eq = body.find('=');
    std::string name = body.substr(0, eq);
    const FlagDef* def = nullptr;
    for (const auto& f : kFlags) {
      if (name == f.name) def = &f;
    }
    if (def == nullptr) {
      if (name == "help") return help();
      return usageFailure(fmt::format("unknown flag: --{}", name));
    }
    if (eq != std::string::npos) {
      out.given[name] = body.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      out.given[name] = args[++i];
    } else {
      return usageFailure(fmt::format("flag needs an argument: --{}", name));
    }
  }
  return out;
}

// ---- the file -------------------------------------------------------------------

// Plain scalars stay texts (the destination decides their type, so "2.10"
// keeps its zero and 0123 its leading digit); only the null forms are null.
// Aliases are followed, so the tree may be deeper than the text, or endless
// (`a: &x [*x]`): past json::kMaxDepth levels the file is refused.
Result<json::Json> yamlToJson(const YAML::Node& node, size_t depth = 0) {
  if ((node.IsSequence() || node.IsMap()) && depth >= json::kMaxDepth) {
    return fail(
        errorf("yaml: line {}: exceeded max depth of {}", node.Mark().line + 1, json::kMaxDepth));
  }
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return json::Json();
    case YAML::NodeType::Scalar: {
      const std::string& s = node.Scalar();
      if (node.Tag() == "?" &&
          (s == "~" || s == "null" || s == "Null" || s == "NULL" || s.empty())) {
        return json::Json();
      }
      return json::Json(s);
    }
    case YAML::NodeType::Sequence: {
      json::Json out = json::Json::array();
      for (const auto& item : node) {
        auto v = yamlToJson(item, depth + 1);
        if (!v) return v;
        out.push_back(std::move(*v));
      }
      return out;
    }
    case YAML::NodeType::Map: {
      json::Json out = json::Json::object();
      for (const auto& kv : node) {
        if (!kv.first.IsScalar()) {
          return fail(
              errorf("yaml: line {}: mapping keys must be scalars", kv.first.Mark().line + 1));
        }
        auto v = yamlToJson(kv.second, depth + 1);
        if (!v) return v;
        out[kv.first.Scalar()] = std::move(*v);
      }
      return out;
    }
  }
  return json::Json();
}

Result<json::Json> readConfigFile(const std::string& dir) {
  std::vector<fs::path> candidates;
  if (!dir.empty()) {
    fs::path base(dir);
    candidates = {base / "config.yaml", base / "config.yml", base / "config"};
  }
  std::error_code ec;
  for (const auto& path : candidates) {
    if (!fs::is_regular_file(path, ec)) continue;
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(errorf("open {}: {}", path.string(), std::strerror(errno)));
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad()) return fail(errorf("read {}: {}", path.string(), std::strerror(errno)));
    try {
      YAML::Node root = YAML::Load(text.str());
      if (root.IsNull() || !root.IsDefined()) return json::Json::object();
      if (!root.IsMap()) {
        return fail(Error("While parsing config: yaml: the document is not a mapping of keys"));
      }
      auto tree = yamlToJson(root);
      if (!tree) return fail(errorf("While parsing config: {}", tree.error()));
      return tree;
    } catch (const YAML::Exception& e) {
      return fail(errorf("While parsing config: yaml: line {}, column {}: {}", e.mark.line + 1,
                         e.mark.column + 1, e.msg));
    }
  }
  std::string shown;
  if (!dir.empty()) {
    shown = fs::absolute(fs::path(dir), ec).lexically_normal().string();
    if (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  }
  return fail(errorf("Config File \"config\" Not Found in \"[{}]\"", shown));
}

// ---- decoding -------------------------------------------------------------------

Result<void> decodeDriver(const json::Json& in, DriverConfig& c, std::string_view path) {
  RecordDecoder d(in, path);
  d.field("id", c.ID).field("name", c.Name);
  return d.result();
}

Result<void> decodeHealth(const json::Json& in, HealthConfig& c, std::string_view path) {
  RecordDecoder d(in, path);
  d.field("requestTime", c.RequestTime).field("retry", c.Retry);
  return d.result();
}

Result<void> decodeDriverGrpc(const json::Json& in, DriverGrpcConfig& c, std::string_view path) {
  RecordDecoder d(in, path);
  d.field("host", c.Host)
      .field("port", c.Port)
      .field("health", c.Health, decodeHealth)
      .field("waitTime", c.WaitTime)
      .field("timeout", c.Timeout)
      .field("limit", c.Limit);
  return d.result();
}

Result<void> decodeSyslog(const json::Json& in, logger::Syslog& c, std::string_view path) {
  RecordDecoder d(in, path);
  d.field("serviceName", c.ServiceName).field("projectId", c.ProjectId);
  return d.result();
}

Result<void> decodeLog(const json::Json& in, logger::Config& c, std::string_view path) {
  RecordDecoder d(in, path);
  d.field("level", c.Level)
      .field("format", c.Format)
      .field("output", c.Output)
      .field("outputFile", c.OutputFile)
      .field("maxAge", c.MaxAge)
      .field("rotationTime", c.RotationTime)
      .field("rotationSize", c.RotationSize)
      .field("rotationCount", c.RotationCount)
      .field("syslog", c.Syslog, decodeSyslog);
  return d.result();
}

Result<void> decodeTLS(const json::Json& in, mq::TLSConfig& c, std::string_view path) {
  RecordDecoder d(in, path);
  d.field("enable", c.Enable)
      .field("caFile", c.CAFile)
      .field("certFile", c.CertFile)
      .field("keyFile", c.KeyFile)
      .field("keyPassword", c.KeyPassword)
      .field("serverName", c.ServerName)
      .field("insecureSkipVerify", c.InsecureSkipVerify);
  return d.result();
}

Result<void> decodeSASL(const json::Json& in, mq::SASLConfig& c, std::string_view path) {
  RecordDecoder d(in, path);
  d.field("mechanism", c.Mechanism).field("username", c.Username).field("password", c.Password);
  return d.result();
}

Result<void> decodeMQTT(const json::Json& in, mq::MQTTConfig& c, std::string_view path) {
  RecordDecoder d(in, path);
  d.field("host", c.Host)
      .field("port", c.Port)
      .field("username", c.Username)
      .field("password", c.Password)
      .field("keepAlive", c.KeepAlive)
      .field("connectTimeout", c.ConnectTimeout)
      .field("protocolVersion", c.ProtocolVersion)
      .field("qos", c.QoS)
      .field("offlineBuffer", c.OfflineBuffer)
      .field("tls", c.TLS, decodeTLS);
  if (auto r = d.result(); !r) return r;
  // Not 2: its exactly-once holds within one session, and the link starts
  // a clean one on every connection and sends again what was not
  // acknowledged, so 2 would cost a second round trip per message and still
  // allow the duplicates that 1 allows.
  if (c.QoS != 0 && c.QoS != 1) {
    return fail(errorf("'mq.mqtt.qos' must be 0 or 1, got {}", c.QoS));
  }
  return {};
}

Result<void> decodeRabbit(const json::Json& in, mq::RabbitMQConfig& c, std::string_view path) {
  RecordDecoder d(in, path);
  d.field("host", c.Host)
      .field("port", c.Port)
      .field("username", c.Username)
      .field("password", c.Password)
      .field("vHost", c.VHost)
      .field("exchange", c.Exchange)
      .field("queue", c.Queue)
      .field("tls", c.TLS, decodeTLS);
  return d.result();
}

Result<void> decodeKafka(const json::Json& in, mq::KafkaConfig& c, std::string_view path) {
  RecordDecoder d(in, path);
  d.field("brokers", c.Brokers)
      .field("version", c.Version)
      .field("groupID", c.GroupID)
      .field("clientID", c.ClientID)
      .field("maxOpenRequests", c.MaxOpenRequests)
      .field("balancer", c.Balancer)
      .field("partition", c.Partition)
      .field("autoCommit", c.AutoCommit)
      .field("tls", c.TLS, decodeTLS)
      .field("sasl", c.SASL, decodeSASL);
  return d.result();
}

Result<void> decodeSpool(const json::Json& in, mq::SpoolConfig& c, std::string_view path) {
  RecordDecoder d(in, path);
  d.field("dir", c.Dir).field("maxBytes", c.MaxBytes).field("sync", c.Sync);
  if (auto r = d.result(); !r) return r;
  if (c.Sync.count() < 0) {
    return fail(errorf("'mq.spool.sync' must not be negative, got {}", formatDuration(c.Sync)));
  }
  if (c.MaxBytes == 0) return fail(Error("'mq.spool.maxBytes' must be above 0"));
  return {};
}

Result<void> decodeMQ(const json::Json& in, mq::Config& c, std::string_view path) {
  RecordDecoder d(in, path);
  d.field("type", c.Type)
      .field("timeout", c.Timeout)
      .field("offlineBuffer", c.OfflineBuffer)
      .field("spool", c.Spool, decodeSpool)
      .field("mqtt", c.MQTT, decodeMQTT)
      .field("rabbit", c.Rabbit, decodeRabbit)
      .field("kafka", c.Kafka, decodeKafka);
  return d.result();
}

Result<void> decodePprof(const json::Json& in, PprofConfig& c, std::string_view path) {
  RecordDecoder d(in, path);
  d.field("enable", c.Enable).field("host", c.Host).field("port", c.Port);
  return d.result();
}

// ---- describing -------------------------------------------------------------------

std::string masked(const std::string& password) { return password.empty() ? "" : "******"; }

std::string describeTLS(const mq::TLSConfig& t) {
  return fmt::format(
      "{{Enable:{} CAFile:{} CertFile:{} KeyFile:{} KeyPassword:{} ServerName:{} "
      "InsecureSkipVerify:{}}}",
      t.Enable, t.CAFile, t.CertFile, t.KeyFile, masked(t.KeyPassword), t.ServerName,
      t.InsecureSkipVerify);
}

template <class T>
std::string opt(const std::optional<T>& v) {
  return v ? formatValue(*v) : "<nil>";
}

}  // namespace

Config& GlobalConfig() {
  static Config config;
  return config;
}

Settings& GlobalSettings() {
  static Settings settings;
  return settings;
}

std::string Usage(const std::string& program, const std::string& commands) {
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const auto& f : kFlags) {
    std::string left = fmt::format("      --{} string", f.name);
    width = std::max(width, left.size());
    std::string right = f.help;
    if (*f.defaultValue != '\0') right += fmt::format(" (default \"{}\")", f.defaultValue);
    lines.emplace_back(std::move(left), std::move(right));
  }
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& [left, right] : lines) {
    out += fmt::format("{:<{}}   {}\n", left, width, right);
  }
  if (!commands.empty()) out += "\n" + commands;
  return out;
}

void RegisterDefaults(Settings& s) {
  s.setDefault("log.level", 4);
  s.setDefault("log.format", "json");
  s.setDefault("log.output", "stdout");
  s.setDefault("mq.type", "mqtt");
  s.setDefault("mq.timeout", "60s");
  s.setDefault("mq.mqtt.host", "mqtt");
  s.setDefault("mq.mqtt.port", 1883);
  s.setDefault("mq.mqtt.username", "admin");
  s.setDefault("mq.mqtt.keepAlive", 60);
  s.setDefault("mq.mqtt.connectTimeout", 20);
  s.setDefault("mq.mqtt.protocolVersion", 4);
  s.setDefault("mq.mqtt.qos", 0);
  s.setDefault("mq.mqtt.offlineBuffer", 10000);
  s.setDefault("mq.spool.dir", "");
  s.setDefault("mq.spool.maxBytes", 1ull << 30);
  s.setDefault("mq.spool.sync", "100ms");
  s.setDefault("mq.rabbit.host", "rabbit");
  s.setDefault("mq.rabbit.port", 5672);
  s.setDefault("mq.rabbit.username", "admin");
  s.setDefault("mq.kafka.brokers", json::Json::array({"kafka:9092"}));
  s.setDefault("driverGrpc.host", "driver");
  s.setDefault("driverGrpc.port", 9224);
  s.setDefault("driverGrpc.health.requestTime", "10s");
  s.setDefault("driverGrpc.health.retry", 3);
  s.setDefault("driverGrpc.waitTime", "5s");
  s.setDefault("driverGrpc.timeout", "600s");
  s.setDefault("driverGrpc.limit", 100);
  s.setDefault("pprof.enable", false);
}

Result<void> DecodeConfig(const json::Json& all, Config& cfg) {
  std::string group = cfg.GroupID.load();
  RecordDecoder d(all, "");
  d.field("serviceId", cfg.ServiceID)
      .field("groupId", group)
      .field("project", cfg.Project)
      .field("driver", cfg.Driver, decodeDriver)
      .field("driverGrpc", cfg.DriverGrpc, decodeDriverGrpc)
      .field("log", cfg.Log, decodeLog)
      .field("mq", cfg.MQ, decodeMQ)
      .field("pprof", cfg.Pprof, decodePprof);
  if (auto r = d.result(); !r) return r;
  cfg.GroupID.store(std::move(group));
  return {};
}

std::expected<void, InitFailure> LoadConfig(const InitInput& input, Settings& settings,
                                            Config& cfg) {
  if (input.env) settings.setEnvLookup(input.env, input.envNames);
  RegisterDefaults(settings);

  auto flags = parseFlags(input);
  if (!flags) return std::unexpected(flags.error());
  std::string configDir;
  for (const auto& f : kFlags) {
    auto given = flags->given.find(f.name);
    bool isGiven = given != flags->given.end();
    std::string value = isGiven ? given->second : f.defaultValue;
    // The directory is always the flag's: neither file nor environment moves it.
    if (std::string_view(f.name) == "config") configDir = value;
    settings.bindFlag(f.key, std::move(value), isGiven);
  }

  auto tree = readConfigFile(configDir);
  if (!tree) return std::unexpected(InitFailure{fmt::format("读取配置错误: {}", tree.error()), 2});
  settings.setFileTree(*tree);

  Config loaded;
  if (auto r = DecodeConfig(settings.allSettings(), loaded); !r) {
    return std::unexpected(InitFailure{fmt::format("配置解析错误: {}", r.error()), 2});
  }
  cfg = loaded;
  return {};
}

void Init(int argc, char** argv, std::string commands) {
  InitInput input;
  if (argc > 0 && argv[0] != nullptr) input.program = argv[0];
  for (int i = 1; i < argc; ++i) input.args.emplace_back(argv[i]);
  input.commands = std::move(commands);
  if (auto r = LoadConfig(input, GlobalSettings(), GlobalConfig()); !r) ExitWith(r.error());
}

void ExitWith(const InitFailure& failure) {
  std::string out = failure.output;
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  std::FILE* to = failure.exitCode == 0 ? stdout : stderr;
  std::fputs(out.c_str(), to);
  std::fflush(to);
  std::exit(failure.exitCode);
}

Context withGroup(Context ctx, const Config& cfg) {
  std::string group = cfg.GroupID.load();
  if (!group.empty()) ctx = ctx.withGroup(std::move(group));
  return ctx;
}

std::string DescribeConfig(const Config& c) {
  const auto& g = c.DriverGrpc;
  const auto& l = c.Log;
  const auto& m = c.MQ;
  const auto& k = m.Kafka;
  return fmt::format(
      "{{ServiceID:{} GroupID:{} Project:{} Driver:{{ID:{} Name:{}}} "
      "DriverGrpc:{{Host:{} Port:{} Health:{{RequestTime:{} Retry:{}}} WaitTime:{} Timeout:{} "
      "Limit:{}}} "
      "Log:{{Level:{} Format:{} Output:{} OutputFile:{} MaxAge:{} RotationTime:{} RotationSize:{} "
      "RotationCount:{} Syslog:{{ServiceName:{} ProjectId:{}}}}} "
      "MQ:{{Type:{} Timeout:{} "
      "MQTT:{{Host:{} Port:{} Username:{} Password:{} KeepAlive:{} ConnectTimeout:{} "
      "ProtocolVersion:{} QoS:{} OfflineBuffer:{} TLS:{}}} "
      "Rabbit:{{Host:{} Port:{} Username:{} Password:{} VHost:{} Exchange:{} Queue:{} TLS:{}}} "
      "Kafka:{{Brokers:{} Version:{} GroupID:{} ClientID:{} MaxOpenRequests:{} Balancer:{} "
      "Partition:{} AutoCommit:{} TLS:{} SASL:{{Mechanism:{} Username:{} Password:{}}}}} "
      "OfflineBuffer:{} Spool:{{Dir:{} MaxBytes:{} Sync:{}}}}} "
      "Pprof:{{Enable:{} Host:{} Port:{}}}}}",
      c.ServiceID, c.GroupID.load(), c.Project, c.Driver.ID, c.Driver.Name, g.Host, g.Port,
      formatDuration(g.Health.RequestTime), g.Health.Retry, formatDuration(g.WaitTime),
      formatDuration(g.Timeout), g.Limit, l.Level, l.Format, l.Output, l.OutputFile, l.MaxAge,
      l.RotationTime, l.RotationSize, l.RotationCount, l.Syslog.ServiceName, l.Syslog.ProjectId,
      m.Type, formatDuration(m.Timeout), m.MQTT.Host, m.MQTT.Port, m.MQTT.Username,
      masked(m.MQTT.Password), m.MQTT.KeepAlive, m.MQTT.ConnectTimeout, m.MQTT.ProtocolVersion,
      m.MQTT.QoS, m.MQTT.OfflineBuffer, describeTLS(m.MQTT.TLS), m.Rabbit.Host, m.Rabbit.Port,
      m.Rabbit.Username, masked(m.Rabbit.Password), m.Rabbit.VHost, m.Rabbit.Exchange,
      m.Rabbit.Queue, describeTLS(m.Rabbit.TLS), formatValue(k.Brokers), k.Version, k.GroupID,
      k.ClientID, k.MaxOpenRequests, k.Balancer, opt(k.Partition), opt(k.AutoCommit),
      describeTLS(k.TLS), k.SASL.Mechanism, k.SASL.Username, masked(k.SASL.Password),
      m.offlineBuffer(), m.Spool.Dir, m.Spool.MaxBytes, formatDuration(m.Spool.Sync),
      c.Pprof.Enable, c.Pprof.Host, c.Pprof.Port);
}

}  // namespace udpdrv
