// A RabbitMQ node of the test's own: its own node name, cookie, data and
// log dirs in a temp dir, the AMQP listener, distribution port and epmd on
// free loopback ports. rabbitmqctl runs against it with the same
// environment. The node's epmd daemon is stopped with the node.
//
//   auto bin = RabbitMQ::binary();
//   UDPDRV_REQUIRE_BINARY(bin, "rabbitmq-server");
//   auto broker = RabbitMQ::start(*bin);
//   ASSERT_TRUE(broker) << broker.error().message();
//   ASSERT_TRUE((*broker)->addUser("u", "p", {"/"}));
//
// With a TlsListener the node also listens for AMQPS on a loopback port of
// its own (tlsPort()), requires a client certificate issued by its CA and
// refuses any other:
//
//   auto broker = RabbitMQ::start(*bin, RabbitMQ::TlsListener{ca, cert, key});
//
// The node runs as the test's own user from the script the Debian wrapper
// would run as `rabbitmq`, so the temp dir needs no change of owner and no
// root is needed.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service_process.h"

namespace udpdrv::testing {

class RabbitMQ {
 public:
  // PEM files of the AMQPS listener: the CA that clients' certificates must
  // chain to, and the broker's certificate and unencrypted key.
  struct TlsListener {
    std::filesystem::path caFile;
    std::filesystem::path certFile;
    std::filesystem::path keyFile;
  };

  // The node's start script (not the wrapper in /usr/sbin).
  static std::optional<std::filesystem::path> binary();
  static Result<std::unique_ptr<RabbitMQ>> start(const std::filesystem::path& binary,
                                                 const std::optional<TlsListener>& tls = {});
  ~RabbitMQ();
  RabbitMQ(const RabbitMQ&) = delete;
  RabbitMQ& operator=(const RabbitMQ&) = delete;

  std::string host() const { return "127.0.0.1"; }
  int port() const { return process_->options().port; }
  // The AMQPS listener's port; 0 when started without one.
  int tlsPort() const { return tlsPort_; }

  // rabbitmqctl with `args`; its standard output, or an error with all it
  // printed.
  Result<std::string> ctl(const std::vector<std::string>& args) const;
  Result<void> addVHost(const std::string& name) const;
  // A user with full permissions on each of `vhosts`.
  Result<void> addUser(const std::string& name, const std::string& password,
                       const std::vector<std::string>& vhosts) const;

  // Same ports, same data dir: users and durable declarations survive.
  Result<void> restart();
  std::string log() const { return process_->log(); }

 private:
  static Result<std::unique_ptr<RabbitMQ>> startOnce(const std::filesystem::path& binary,
                                                     const std::optional<TlsListener>& tls);
  RabbitMQ() = default;
  void stopProcess();
  // The node and its epmd.
  void stopNode();

  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<ServiceProcess> process_;
  std::filesystem::path ctlBinary_;
  std::filesystem::path epmdBinary_;
  int epmdPort_ = 0;
  int tlsPort_ = 0;
};

}  // namespace udpdrv::testing
