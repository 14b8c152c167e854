// A single-member etcd of the test's own: free loopback ports for clients
// and peers, its data dir in a temp dir, stopped by PID.
//
//   auto bin = EtcdServer::binary();
//   UDPDRV_REQUIRE_BINARY(bin, "etcd");
//   auto etcd = EtcdServer::start(*bin);
//   ASSERT_TRUE(etcd) << etcd.error().message();
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "etcd.grpc.pb.h"
#include "platform/etcd_client.h"
#include "support/service_process.h"

namespace udpdrv::testing {

// start() is the only way to get an instance, and it hands one out only after a read has
// succeeded, so the other methods can rely on process_ being set. They reach the server through
// endpoint(), which takes its port from the process options.
class EtcdServer {
 public:
  static std::optional<std::filesystem::path> binary() {
    return findBinary("etcd", {"/usr/bin/etcd"});
  }

  // Every early return destroys the half-built object, so a failure leaves the caller with just
  // the error.
  static Result<std::unique_ptr<EtcdServer>> start(const std::filesystem::path& binary) {
    std::unique_ptr<EtcdServer> s(new EtcdServer());
    s->dir_ = std::make_unique<TempDir>("etcd");
    const int client = freeTcpPort();
    // The two calls may yield the same number, and etcd could not listen twice on one port, hence
    // the redraw.
    int peer = freeTcpPort();
    while (peer == client) peer = freeTcpPort();
    const std::string clientUrl = fmt::format("http://127.0.0.1:{}", client);
    const std::string peerUrl = fmt::format("http://127.0.0.1:{}", peer);
    ServiceProcess::Options o;
    o.binary = binary;
    o.workDir = s->dir_->path();
    // Must be the port in clientUrl, because endpoint() is built from this option.
    o.port = client;
    // The name before the equals sign in --initial-cluster has to match --name, and its URL the
    // advertised peer URL, or etcd refuses to start.
    o.args = {"--name",
              "test",
              "--data-dir",
              (s->dir_->path() / "data").string(),
              "--listen-client-urls",
              clientUrl,
              "--advertise-client-urls",
              clientUrl,
              "--listen-peer-urls",
              peerUrl,
              "--initial-advertise-peer-urls",
              peerUrl,
              "--initial-cluster",
              "test=" + peerUrl,
              "--log-level",
              "warn"};
    auto p = ServiceProcess::start(o);
    if (!p) return fail(p.error());
    // Has to come before client(), which reads the port through process_.
    s->process_ = std::move(*p);
    // The client port opens before the member has elected itself; wait
    // until it answers a read.
    auto c = s->client();
    if (!c) return fail(c.error());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      // Only the success of the read counts; its content is not looked at. The short timeout lets
      // a stalled attempt be retried.
      auto r = (*c)->Get(Context().withTimeout(std::chrono::seconds(2)), "ready");
      if (r) break;
      // Checked only after a failed read, so the last attempt may run about 2 seconds past the 30.
      if (std::chrono::steady_clock::now() > end) {
        return fail(
            errorf("etcd did not answer: {}; log:\n{}", r.error().message(), s->process_->log()));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling readiness
    }
    return s;
  }

  std::string endpoint() const { return fmt::format("127.0.0.1:{}", process_->options().port); }

  // A client of this server, logged in when `user` is given.
  Result<std::shared_ptr<etcd::Client>> client(const std::string& user = "",
                                               const std::string& password = "") const {
    etcd::Config cfg;
    cfg.Endpoints = {endpoint()};
    cfg.Username = user;
    cfg.Password = password;
    return etcd::Client::New(cfg);
  }

  // Turns authentication on with a root user of the given password.
  Result<void> enableAuth(const std::string& rootPassword) const {
    // Uses the raw gRPC stub without credentials, which works only while authentication is still
    // off. etcd refuses to enable it until a user root exists and holds the role root, so the
    // steps below keep that order and the first failure ends the sequence. A second call on the
    // same data fails.
    auto channel = grpc::CreateChannel(endpoint(), grpc::InsecureChannelCredentials());
    auto auth = etcdserverpb::Auth::NewStub(channel);
    auto check = [](const grpc::Status& s, const char* what) -> Result<void> {
      if (s.ok()) return {};
      return fail(errorf("{}: {}", what, s.error_message()));
    };
    // A lambda, so that each call gets its own 10 seconds from the moment it starts.
    auto deadline = [] { return std::chrono::system_clock::now() + std::chrono::seconds(10); };
    {
      // A ClientContext serves a single call, so each step has a fresh one in its own scope.
      grpc::ClientContext cc;
      cc.set_deadline(deadline());
      etcdserverpb::AuthUserAddRequest req;
      req.set_name("root");
      req.set_password(rootPassword);
      etcdserverpb::AuthUserAddResponse resp;
      if (auto r = check(auth->UserAdd(&cc, req, &resp), "user add"); !r) return r;
    }
    {
      grpc::ClientContext cc;
      cc.set_deadline(deadline());
      etcdserverpb::AuthRoleAddRequest req;
      req.set_name("root");
      etcdserverpb::AuthRoleAddResponse resp;
      if (auto r = check(auth->RoleAdd(&cc, req, &resp), "role add"); !r) return r;
    }
    {
      grpc::ClientContext cc;
      cc.set_deadline(deadline());
      etcdserverpb::AuthUserGrantRoleRequest req;
      req.set_user("root");
      req.set_role("root");
      etcdserverpb::AuthUserGrantRoleResponse resp;
      if (auto r = check(auth->UserGrantRole(&cc, req, &resp), "grant role"); !r) return r;
    }
    grpc::ClientContext cc;
    cc.set_deadline(deadline());
    etcdserverpb::AuthEnableRequest req;
    etcdserverpb::AuthEnableResponse resp;
    // From here on, clients need a user and password, as client() accepts.
    return check(auth->AuthEnable(&cc, req, &resp), "auth enable");
  }

  // Same port, same data; the member forgets every login token.
  Result<void> restart() {
    // The object keeps its directory and options throughout, so endpoint() stays valid for clients
    // made earlier.
    process_->stop();
    return process_->restart();
  }

  std::string log() const { return process_->log(); }

 private:
  EtcdServer() = default;
  // Declared before process_ and therefore destroyed after it, so the data directory outlasts the
  // process object using it.
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<ServiceProcess> process_;
};

}  // namespace udpdrv::testing
