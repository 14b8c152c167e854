// TLS and SASL of the Kafka connector. librdkafka's mock cluster speaks
// plain text only, so these check what the connector hands librdkafka and
// what librdkafka makes of it when it creates a handle; no broker is
// dialled.
#include <gtest/gtest.h>
#include <librdkafka/rdkafkacpp.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "broker_fixtures.h"
#include "mq/kafka_conf.h"
#include "mq/mq.h"
#include "support/log_capture.h"
#include "support/service_process.h"
#include "support/tls_certs.h"

namespace udpdrv::mq {
namespace {

// Every property the TLS and SASL settings may set.
const std::vector<std::string> kSecurityNames = {
    "builtin.features",
    "security.protocol",
    "ssl.ca.location",
    "ssl.certificate.location",
    "ssl.key.location",
    "ssl.key.password",
    "enable.ssl.certificate.verification",
    "ssl.endpoint.identification.algorithm",
    "sasl.mechanisms",
    "sasl.username",
    "sasl.password",
};

KafkaConfig settingsWith(const std::function<void(KafkaConfig&)>& edit) {
  KafkaConfig k;
  k.Brokers = {"127.0.0.1:" + std::to_string(testing::freeTcpPort())};
  k.GroupID = "g";
  edit(k);
  return k;
}

std::optional<std::string> propValue(const kafka::Props& props, const std::string& name) {
  auto it =
      std::find_if(props.begin(), props.end(), [&](const auto& p) { return p.first == name; });
  if (it == props.end()) return std::nullopt;
  return it->second;
}

TEST(KafkaSecurity, MapsTheSettingsOntoTheProducerAndEveryConsumer) {
  struct Case {
    std::string name;
    std::function<void(KafkaConfig&)> edit;
    // The security properties set, with their values; the others are not
    // set at all.
    std::map<std::string, std::string> want;
  };
  const std::vector<Case> cases = {
      {"nothing set", [](KafkaConfig&) {}, {}},
      {"disabled TLS and no mechanism mean nothing",
       [](KafkaConfig& k) {
         k.TLS.CAFile = "/etc/plant/ca.pem";
         k.TLS.InsecureSkipVerify = true;
         k.SASL.Username = "u";
         k.SASL.Password = "p";
       },
       {}},
      {"TLS with the system trust store",
       [](KafkaConfig& k) { k.TLS.Enable = true; },
       {{"builtin.features", "ssl"},
        {"security.protocol", "ssl"},
        {"ssl.endpoint.identification.algorithm", "https"}}},
      {"TLS with a client certificate and an encrypted key",
       [](KafkaConfig& k) {
         k.TLS.Enable = true;
         k.TLS.CAFile = "/etc/plant/ca.pem";
         k.TLS.CertFile = "/etc/plant/client.pem";
         k.TLS.KeyFile = "/etc/plant/client.key";
         k.TLS.KeyPassword = "key-secret";
       },
       {{"builtin.features", "ssl"},
        {"security.protocol", "ssl"},
        {"ssl.ca.location", "/etc/plant/ca.pem"},
        {"ssl.certificate.location", "/etc/plant/client.pem"},
        {"ssl.key.location", "/etc/plant/client.key"},
        {"ssl.key.password", "key-secret"},
        {"ssl.endpoint.identification.algorithm", "https"}}},
      {"TLS without verification",
       [](KafkaConfig& k) {
         k.TLS.Enable = true;
         k.TLS.CAFile = "/etc/plant/ca.pem";
         k.TLS.InsecureSkipVerify = true;
       },
       {{"builtin.features", "ssl"},
        {"security.protocol", "ssl"},
        {"ssl.ca.location", "/etc/plant/ca.pem"},
        {"enable.ssl.certificate.verification", "false"},
        {"ssl.endpoint.identification.algorithm", "none"}}},
      {"SASL only",
       [](KafkaConfig& k) {
         k.SASL = {.Mechanism = "PLAIN", .Username = "plant", .Password = "sasl-secret"};
       },
       {{"builtin.features", "sasl_plain"},
        {"security.protocol", "sasl_plaintext"},
        {"sasl.mechanisms", "PLAIN"},
        {"sasl.username", "plant"},
        {"sasl.password", "sasl-secret"}}},
      {"TLS and SASL",
       [](KafkaConfig& k) {
         k.TLS.Enable = true;
         k.TLS.CAFile = "/etc/plant/ca.pem";
         k.SASL = {.Mechanism = "SCRAM-SHA-512", .Username = "plant", .Password = "sasl-secret"};
       },
       {{"builtin.features", "ssl,sasl_scram"},
        {"security.protocol", "sasl_ssl"},
        {"ssl.ca.location", "/etc/plant/ca.pem"},
        {"ssl.endpoint.identification.algorithm", "https"},
        {"sasl.mechanisms", "SCRAM-SHA-512"},
        {"sasl.username", "plant"},
        {"sasl.password", "sasl-secret"}}},
      {"mechanism in any case",
       [](KafkaConfig& k) {
         k.SASL = {.Mechanism = "Scram-Sha-256", .Username = "plant", .Password = "sasl-secret"};
       },
       {{"builtin.features", "sasl_scram"},
        {"security.protocol", "sasl_plaintext"},
        {"sasl.mechanisms", "SCRAM-SHA-256"},
        {"sasl.username", "plant"},
        {"sasl.password", "sasl-secret"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto props = kafka::clientProps(settingsWith(c.edit));
    ASSERT_TRUE(props) << props.error().message();
    for (const auto* handle : {&props->producer, &props->consumer}) {
      for (const auto& name : kSecurityNames) {
        auto want = c.want.find(name);
        EXPECT_EQ(propValue(*handle, name),
                  want == c.want.end() ? std::nullopt : std::optional(want->second))
            << name;
      }
      // Read back from librdkafka: it took every value as given
      // (builtin.features reads back as all the build has).
      auto conf = kafka::makeConf(RdKafka::Conf::CONF_GLOBAL, *handle);
      ASSERT_TRUE(conf) << conf.error().message();
      for (const auto& [name, value] : c.want) {
        if (name == "builtin.features") continue;
        std::string got;
        ASSERT_EQ((*conf)->get(name, got), RdKafka::Conf::CONF_OK) << name;
        EXPECT_EQ(got, value) << name;
      }
    }
    for (const auto& name : kSecurityNames) EXPECT_FALSE(propValue(props->producerTopic, name));
  }
}

// Refused before anything is dialled, by the connector or, for what only
// librdkafka knows, with librdkafka's reason.
TEST(KafkaSecurity, StartRefusesWhatCannotBeHonoured) {
  struct Case {
    std::string name;
    std::function<void(KafkaConfig&)> edit;
    std::string want;  // the start's error text contains it
  };
  const std::vector<Case> cases = {
      {"unknown mechanism",
       [](KafkaConfig& k) { k.SASL = {.Mechanism = "GSSAPI", .Username = "u", .Password = "p"}; },
       "mq.kafka.sasl.mechanism \"GSSAPI\" 不受支持, 可选: PLAIN, SCRAM-SHA-256, SCRAM-SHA-512"},
      {"mechanism without username",
       [](KafkaConfig& k) { k.SASL = {.Mechanism = "plain", .Username = "", .Password = "p"}; },
       "mq.kafka.sasl.username 为空: mechanism PLAIN 需要用户名"},
      {"server name",
       [](KafkaConfig& k) {
         k.TLS.Enable = true;
         k.TLS.ServerName = "kafka.plant.example";
       },
       "mq.kafka.tls.serverName 不受支持: "},
      {"librdkafka's own refusal",
       [](KafkaConfig& k) {
         k.SASL = {.Mechanism = "SCRAM-SHA-256", .Username = "u", .Password = ""};
       },
       "创建kafka客户端错误:sasl.username and sasl.password must be set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.Type = "kafka";
    config.Kafka = settingsWith(c.edit);
    auto r = NewMQ(config);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
  }
}

TEST(KafkaSecurity, StartRefusesAnUnreadableCaFileByName) {
  testing::TempDir dir("kafka-tls");
  const std::string missing = (dir.path() / "no-such-ca.pem").string();
  Config config;
  config.Type = "kafka";
  config.Kafka = settingsWith([&](KafkaConfig& k) {
    k.TLS.Enable = true;
    k.TLS.CAFile = missing;
  });
  auto r = NewMQ(config);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("mq.kafka.tls.caFile=" + missing), std::string::npos)
      << r.error().message();
}

// librdkafka reads the key when it creates a handle: the password reaches
// it, and neither secret reaches the error or a log line when it fails.
TEST(KafkaSecurity, EncryptedKeyIsOpenedWithItsPasswordAndSecretsStayOutOfLogs) {
  if (!itest::KafkaCluster::kRunnable)
    GTEST_SKIP() << "librdkafka's threads are invisible to ThreadSanitizer";
  testing::TempDir dir("kafka-tls");
  auto certs = testing::TlsCerts::make(dir.path());
  if (!certs) GTEST_SKIP() << certs.error();
  auto withKey = [&](const std::string& password) {
    return settingsWith([&](KafkaConfig& k) {
      k.TLS.Enable = true;
      k.TLS.CAFile = certs->caFile.string();
      k.TLS.CertFile = certs->clientCert.string();
      k.TLS.KeyFile = certs->clientKeyEncrypted.string();
      k.TLS.KeyPassword = password;
      k.SASL = {.Mechanism = "PLAIN", .Username = "plant", .Password = "sasl-secret-7Qx"};
    });
  };

  auto props = kafka::clientProps(withKey(certs->keyPassword));
  ASSERT_TRUE(props) << props.error().message();
  auto conf = kafka::makeConf(RdKafka::Conf::CONF_GLOBAL, props->producer);
  ASSERT_TRUE(conf) << conf.error().message();
  std::string err;
  std::unique_ptr<RdKafka::Producer> producer(RdKafka::Producer::create(conf->get(), err));
  EXPECT_TRUE(producer) << err;
  producer.reset();

  const std::string wrong = "wrong-key-secret-5Rv";
  testing::LogCapture logs(5);
  Config config;
  config.Type = "kafka";
  config.Kafka = withKey(wrong);
  auto r = NewMQ(config);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("创建kafka客户端错误:ssl.key"), std::string::npos)
      << r.error().message();
  for (const std::string& secret : {wrong, std::string("sasl-secret-7Qx")}) {
    EXPECT_EQ(r.error().message().find(secret), std::string::npos) << r.error().message();
    EXPECT_TRUE(logs.linesContaining(secret).empty()) << secret;
  }
}

}  // namespace
}  // namespace udpdrv::mq
