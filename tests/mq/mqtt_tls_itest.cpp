// The MQTT connector over TLS, against a real mosquitto whose TLS listener
// requires a client certificate, with certificates the test makes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "broker_fixtures.h"
#include "mq/mq.h"
#include "mq/mqtt.h"
#include "support/log_capture.h"
#include "support/mosquitto.h"
#include "support/tls_certs.h"

namespace udpdrv::mq {
namespace {

using namespace std::chrono_literals;
using itest::Inbox;
using ::testing::HasSubstr;
using testing::Mosquitto;

class MqttTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bin = Mosquitto::binary();
    UDPDRV_REQUIRE_BINARY(bin, "mosquitto");
    auto certs = testing::TlsCerts::make(dir_.path());
    ASSERT_TRUE(certs) << certs.error();
    certs_ = *certs;
    tlsPort_ = testing::freeTcpPort();
    const std::string listener = "listener " + std::to_string(tlsPort_) + " 127.0.0.1\n" +
                                 "cafile " + certs_.caFile.string() + "\n" + "certfile " +
                                 certs_.serverCert.string() + "\n" + "keyfile " +
                                 certs_.serverKey.string() + "\n" + "require_certificate true\n";
    auto b = Mosquitto::start(*bin, listener);
    ASSERT_TRUE(b) << b.error().message();
    broker_ = std::move(*b);
  }

  // The TLS listener, with the CA and the client certificate.
  MQTTConfig settings() const {
    MQTTConfig s = itest::mqttSettings(*broker_);
    s.Host = "localhost";
    s.Port = tlsPort_;
    s.ConnectTimeout = 5;
    s.TLS.Enable = true;
    s.TLS.CAFile = certs_.caFile.string();
    s.TLS.CertFile = certs_.clientCert.string();
    s.TLS.KeyFile = certs_.clientKey.string();
    return s;
  }

  testing::TempDir dir_{"mqtt-tls"};
  testing::TlsCerts certs_;
  int tlsPort_ = 0;
  std::unique_ptr<Mosquitto> broker_;
};

Context deadline() { return Context().withTimeout(30s); }

// What each TLS setting does to the connection: a publish that comes back
// through the same broker, or a start refused with the reason.
TEST_F(MqttTlsTest, ConnectsOnlyWhenBothSidesVerify) {
  struct Case {
    std::string name;
    std::function<void(MQTTConfig&)> change;
    std::string refused;  // empty: connects
  } cases[] = {
      {"client certificate", [](MQTTConfig&) {}, ""},
      {"encrypted key with its password",
       [&](MQTTConfig& s) {
         s.TLS.KeyFile = certs_.clientKeyEncrypted.string();
         s.TLS.KeyPassword = certs_.keyPassword;
       },
       ""},
      {"server name other than the host",
       [](MQTTConfig& s) {
         s.Host = "127.0.0.1";
         s.TLS.ServerName = "localhost";
       },
       ""},
      {"wrong CA, not verified",
       [&](MQTTConfig& s) {
         s.TLS.CAFile = certs_.otherCaFile.string();
         s.TLS.InsecureSkipVerify = true;
       },
       ""},
      {"wrong CA", [&](MQTTConfig& s) { s.TLS.CAFile = certs_.otherCaFile.string(); },
       "certificate verify failed"},
      {"name the certificate does not hold",
       [](MQTTConfig& s) { s.TLS.ServerName = "broker.example"; }, "certificate verify failed"},
      {"no client certificate",
       [](MQTTConfig& s) {
         s.TLS.CertFile.clear();
         s.TLS.KeyFile.clear();
       },
       "MQTT 连接失败: ssl://localhost:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MQTTConfig s = settings();
    c.change(s);
    auto conn = NewMQTTClient(s);
    if (!c.refused.empty()) {
      ASSERT_FALSE(conn);
      EXPECT_THAT(conn.error().message(), HasSubstr(c.refused));
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().message();
    Inbox inbox;
    ASSERT_TRUE(conn->mq->Consume(deadline(), {"tls"}, -1, inbox.handler()));
    ASSERT_TRUE(conn->mq->Publish(deadline(), {"tls"}, "over tls"));
    EXPECT_TRUE(inbox.waitPayload("over tls"));
    conn->cleanup();
  }
}

// A file that cannot be read stops the start with the setting and the file
// named, before anything is dialled.
TEST_F(MqttTlsTest, UnreadableFilesAreNamed) {
  Config config;
  config.Type = "mqtt";
  config.MQTT = settings();
  config.MQTT.TLS.CAFile = (dir_.path() / "absent.pem").string();
  auto conn = NewMQ(config);
  ASSERT_FALSE(conn);
  EXPECT_THAT(
      conn.error().message(),
      HasSubstr("mq.mqtt.tls.caFile=" + (dir_.path() / "absent.pem").string() + " 无法读取"));

  config.MQTT = settings();
  config.MQTT.TLS.KeyFile.clear();
  conn = NewMQ(config);
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().message(), HasSubstr("certFile 和 mq.mqtt.tls.keyFile 须同时配置"));
}

// An unverified broker works, and every start says it is unverified; the
// key password never shows in the log.
TEST_F(MqttTlsTest, InsecureSkipVerifyWarnsAtStart) {
  testing::LogCapture log;
  Config config;
  config.Type = "mqtt";
  config.MQTT = settings();
  config.MQTT.TLS.CAFile = certs_.otherCaFile.string();
  config.MQTT.TLS.InsecureSkipVerify = true;
  config.MQTT.TLS.KeyFile = certs_.clientKeyEncrypted.string();
  config.MQTT.TLS.KeyPassword = certs_.keyPassword;
  auto conn = NewMQ(config);
  ASSERT_TRUE(conn) << conn.error().message();
  const auto warned = log.recordsWithMessage("mq.mqtt.tls.insecureSkipVerify=true");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "WARN");
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find(certs_.keyPassword), std::string::npos) << line;
  }
  conn->cleanup();
}

}  // namespace
}  // namespace udpdrv::mq
