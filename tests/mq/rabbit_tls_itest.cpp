// The RabbitMQ connector over AMQPS, against a real rabbitmq-server node whose
// TLS listener requires a client certificate, with certificates the test
// makes (one node for the suite: it takes a while to boot).
#include <functional>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "broker_fixtures.h"
#include "mq/mq.h"
#include "mq/rabbit.h"
#include "support/rabbitmq.h"
#include "support/tls_certs.h"

namespace udpdrv::mq {
namespace {

using itest::Inbox;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(RabbitMQConfigDNS, SaysAmqpsWithTls) {
  RabbitMQConfig s;
  s.Host = "rabbit";
  s.Port = 5671;
  s.Username = "u";
  s.Password = "p";
  EXPECT_EQ(s.DNS(), "amqp://u:p@rabbit:5671/");
  s.TLS.Enable = true;
  EXPECT_EQ(s.DNS(), "amqps://u:p@rabbit:5671/");
}

class RabbitTlsTest : public ::testing::Test {
 protected:
  static inline const std::string kUser = "tls-user";
  static inline const std::string kPassword = "tls-secret";

  static void SetUpTestSuite() {
    auto bin = testing::RabbitMQ::binary();
    if (!bin) return;
    dir_ = std::make_unique<testing::TempDir>("rabbit-tls");
    auto certs = testing::TlsCerts::make(dir_->path());
    if (!certs) {
      startError_ = certs.error();
      return;
    }
    certs_ = *certs;
    auto b = testing::RabbitMQ::start(
        *bin, testing::RabbitMQ::TlsListener{certs_.caFile, certs_.serverCert, certs_.serverKey});
    if (!b) {
      startError_ = b.error().message();
      return;
    }
    broker_ = std::move(*b);
    if (auto r = broker_->addUser(kUser, kPassword, {"/"}); !r) startError_ = r.error().message();
  }
  static void TearDownTestSuite() {
    broker_.reset();
    dir_.reset();
    startError_.clear();
  }
  void SetUp() override {
    auto bin = testing::RabbitMQ::binary();
    UDPDRV_REQUIRE_BINARY(bin, "rabbitmq-server");
    ASSERT_TRUE(broker_ && startError_.empty()) << startError_;
  }

  // The AMQPS listener by name, with the CA and the client certificate.
  static RabbitMQConfig settings() {
    RabbitMQConfig s;
    s.Host = "localhost";
    s.Port = broker_->tlsPort();
    s.Username = kUser;
    s.Password = kPassword;
    s.TLS.Enable = true;
    s.TLS.CAFile = certs_.caFile.string();
    s.TLS.CertFile = certs_.clientCert.string();
    s.TLS.KeyFile = certs_.clientKey.string();
    return s;
  }

  static inline std::unique_ptr<testing::TempDir> dir_;
  static inline testing::TlsCerts certs_;
  static inline std::unique_ptr<testing::RabbitMQ> broker_;
  static inline std::string startError_;
};

struct Case {
  std::string name;
  std::function<void(RabbitMQConfig&)> change;
  std::string refused;  // empty: connects
};

// What each TLS setting does to the connection: a message published and
// consumed through the broker, or a start refused with the reason.
TEST_F(RabbitTlsTest, ConnectsOrNamesTheReason) {
  const std::string port = std::to_string(broker_->tlsPort());
  const Case cases[] = {
      {"client certificate", [](RabbitMQConfig&) {}, ""},
      {"encrypted key with its password",
       [](RabbitMQConfig& s) {
         s.TLS.KeyFile = certs_.clientKeyEncrypted.string();
         s.TLS.KeyPassword = certs_.keyPassword;
       },
       ""},
      {"IP address verified", [](RabbitMQConfig& s) { s.Host = "127.0.0.1"; }, ""},
      {"address dialled, name verified",
       [](RabbitMQConfig& s) {
         s.Host = "127.0.0.1";
         s.TLS.ServerName = "localhost";
       },
       ""},
      {"unknown CA, not verified",
       [](RabbitMQConfig& s) {
         s.TLS.CAFile = certs_.otherCaFile.string();
         s.TLS.InsecureSkipVerify = true;
       },
       ""},
      {"CA that did not sign the broker",
       [](RabbitMQConfig& s) { s.TLS.CAFile = certs_.otherCaFile.string(); },
       // The reason after it depends on whether the broker sends its CA.
       "connect to amqps://localhost:" + port + ": certificate verify failed: "},
      {"name the certificate does not hold",
       [](RabbitMQConfig& s) { s.TLS.ServerName = "broker.example"; },
       "connect to amqps://localhost:" + port + ": certificate verify failed: hostname mismatch"},
      {"no client certificate",
       [](RabbitMQConfig& s) {
         s.TLS.CertFile.clear();
         s.TLS.KeyFile.clear();
       },
       // The broker's alert ("tlsv13 alert certificate required") follows
       // when it arrives before the login fails, which depends on timing.
       "a SSL error occurred"},
      {"wrong key password",
       [](RabbitMQConfig& s) {
         s.TLS.KeyFile = certs_.clientKeyEncrypted.string();
         s.TLS.KeyPassword = "not-the-password";
       },
       "mq.rabbit.tls.certFile=" + certs_.clientCert.string() +
           " 和 keyFile=" + certs_.clientKeyEncrypted.string() + " 无法加载: bad decrypt"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RabbitMQConfig s = settings();
    c.change(s);
    auto conn = NewRabbitClient(s);
    if (!c.refused.empty()) {
      ASSERT_FALSE(conn) << "connected";
      EXPECT_THAT(conn.error().message(), HasSubstr("创建AMQP客户端错误: "));
      EXPECT_THAT(conn.error().message(), HasSubstr(c.refused));
      EXPECT_THAT(conn.error().message(), Not(HasSubstr(kPassword)));
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().message();
    const std::string queue = fmt::format("q.tls.{}", n++);
    Inbox inbox;
    Context ctx = withQueue(withExchange(Context(), "ex.tls"), queue);
    ASSERT_TRUE(conn->mq->Consume(ctx, {queue, "#"}, -1, inbox.handler()));
    ASSERT_TRUE(conn->mq->Publish(ctx, {queue, "d1"}, "over tls"));
    EXPECT_TRUE(inbox.waitPayload("over tls"));
    conn->cleanup();
  }
}

}  // namespace
}  // namespace udpdrv::mq
