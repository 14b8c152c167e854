// A client of etcd's v3 API over gRPC: reading keys (one key or a prefix),
// writing and deleting them, and logging in with a user name and password.
//
// Built once at start-up from the `etcd` configuration section and shared
// by everything that reads etcd (the central configuration document, the
// service registry). Creating the client opens no connection; the first
// call does. Every method may be called from any thread.
//
//   etcd::Config cfg;
//   if (auto r = etcd::decodeConfig(*GlobalSettings().get("etcd"), cfg); !r) ...
//   auto client = etcd::Client::New(cfg);   // "etcdclient: no available endpoints"
//   auto kvs = (*client)->GetPrefix(ctx, "/microservices/core/");
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"

#include <grpcpp/support/status.h>

namespace grpc {
class Channel;
class ClientContext;
}  // namespace grpc

namespace udpdrv::etcd {

// Connection settings; each field is read from the key of the same name,
// matched without regard to case.
struct Config {
  std::vector<std::string> Endpoints;           // host:port, or http://host:port
  std::chrono::nanoseconds AutoSyncInterval{};  // accepted; the member list is not synced
  std::chrono::nanoseconds DialTimeout{};       // longest wait for one connection attempt
  std::chrono::nanoseconds DialKeepAliveTime{};
  std::chrono::nanoseconds DialKeepAliveTimeout{};
  int64_t MaxCallSendMsgSize = 0;  // bytes; 0 means 2 MiB
  int64_t MaxCallRecvMsgSize = 0;  // bytes; 0 means no limit
  std::string Username;            // set: log in and send the token with every call
  std::string Password;            // never printed
  bool RejectOldCluster = false;   // accepted, not used
  bool PermitWithoutStream = false;
};

// Decodes the `etcd` section (weak decoding: texts become numbers, "5s"
// durations); `path` names the section in errors.
Result<void> decodeConfig(const json::Json& in, Config& out, std::string_view path = "etcd");
// "{Endpoints:[a b] AutoSyncInterval:0s ... Password:****** ...}": every
// field named, the password masked.
std::string describeConfig(const Config& cfg);

// The error of a client without endpoints.
inline constexpr std::string_view kErrNoAvailableEndpoints = "etcdclient: no available endpoints";

struct KeyValue {
  std::string Key;
  std::string Value;
  int64_t CreateRevision = 0;
  int64_t ModRevision = 0;
  int64_t Version = 0;
  int64_t Lease = 0;
};

// The end of the key range that holds every key beginning with `prefix`.
std::string prefixRangeEnd(std::string_view prefix);

class Client {
 public:
  // Fails with kErrNoAvailableEndpoints when there is no endpoint, or when an
  // endpoint asks for TLS, which this client does not speak.
  static Result<std::shared_ptr<Client>> New(const Config& cfg);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Calls take the deadline of `ctx`, or kDefaultTimeout when it has none.
  // A failed call reads as etcd's own text ("etcdserver: user name is
  // empty") or as the gRPC error ("rpc error: code = Unavailable desc = ...").
  Result<std::vector<KeyValue>> Get(const Context& ctx, std::string_view key);
  Result<std::vector<KeyValue>> GetPrefix(const Context& ctx, std::string_view prefix);
  Result<void> Put(const Context& ctx, std::string_view key, std::string_view value);
  // Returns how many keys were deleted.
  Result<int64_t> Delete(const Context& ctx, std::string_view key);
  Result<int64_t> DeletePrefix(const Context& ctx, std::string_view prefix);

  const Config& config() const { return cfg_; }

  static constexpr std::chrono::seconds kDefaultTimeout{10};

 private:
  struct Endpoint {
    std::string target;
    std::shared_ptr<grpc::Channel> channel;
  };
  explicit Client(Config cfg) : cfg_(std::move(cfg)) {}

  // Runs `call` on one endpoint after another, starting with the last one
  // that answered, until one is reachable; logs in first when a user is
  // configured, and once more when the server no longer knows the token.
  template <class F>
  Result<void> invoke(const Context& ctx, F&& call);
  // The login token; a failed login comes back as the call's status.
  std::expected<std::string, grpc::Status> token(const Context& ctx, const Endpoint& ep,
                                                 bool renew);
  void prepare(grpc::ClientContext& cc, const Context& ctx) const;

  const Config cfg_;
  std::vector<Endpoint> endpoints_;
  std::atomic<size_t> preferred_{0};  // index of the endpoint that answered last

  std::mutex authMu_;  // guards token_ and serialises logging in
  std::string token_;
};

}  // namespace udpdrv::etcd
