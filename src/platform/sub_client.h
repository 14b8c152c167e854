// One platform service as the API client reaches it: its instances found in
// the service registry and filtered by metadata, one plain-text gRPC
// channel per eligible instance (calls go round robin over them), the
// message size limit, the per-call deadline and the per-call credentials.
//
// The connection is made on first use, under the sub-client's lock, so only
// one is made. When a call finds the service unreachable the registry is
// read again before the next call, so instances that moved are followed;
// the channels of instances still registered are kept. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <grpcpp/support/status.h>

#include "common/context.h"
#include "common/error.h"
#include "common/response_error.h"
#include "platform/config.h"
#include "platform/registry.h"

namespace grpc {
class Channel;
class ClientContext;
}  // namespace grpc

namespace udpdrv::platform {

template <class T>
using ApiResult = std::expected<T, ResponseError>;

// A ResponseError whose text is `text` (keeping `cause` as its cause).
ResponseError apiError(int status, std::string text, std::optional<Error> cause = std::nullopt);

// Outgoing call headers, names in lower case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// May add headers to a call of `method`, or refuse it; a refusal fails the
// call with Unauthenticated and the refusal's text.
using CallCredentials = std::function<ApiResult<void>(std::string_view method, Headers& headers)>;

class SubClient {
 public:
  SubClient(std::string service, std::shared_ptr<Registry> registry, Config cfg,
            CallCredentials credentials);
  ~SubClient();
  SubClient(const SubClient&) = delete;
  SubClient& operator=(const SubClient&) = delete;

  const std::string& service() const { return service_; }

  // The channel for the next call; connects on first use. A failure reads
  // "grpc.Dial error: %s".
  ApiResult<std::shared_ptr<grpc::Channel>> channel();

  // One call of `method`: the deadline (the context's, at most `Timeout`
  // seconds), `headers`, then the credentials' headers. `call` performs the
  // RPC with the prepared client context.
  grpc::Status invoke(const Context& ctx, std::string_view method, Headers headers,
                      const std::function<grpc::Status(grpc::ClientContext&)>& call);

  // Drops the channels; later calls fail with the closing error.
  void close();

 private:
  struct Target {
    std::string address;
    std::shared_ptr<grpc::Channel> channel;
  };
  // The eligible grpc addresses of the service, logging the filter's
  // debug lines.
  Result<std::vector<std::string>> discover();
  std::shared_ptr<grpc::Channel> makeChannel(const std::string& address) const;
  Result<void> connectLocked();

  const std::string service_;
  const std::shared_ptr<Registry> registry_;
  const Config cfg_;
  const CallCredentials credentials_;
  const std::chrono::seconds timeout_;
  const int limitBytes_;

  std::shared_mutex mu_;  // guards the fields below; written only to (re)connect or close
  bool connected_ = false;
  bool closed_ = false;
  std::vector<Target> targets_;
  std::atomic<bool> stale_{false};  // a call found the service unreachable
  std::atomic<size_t> next_{0};     // round robin over targets_
};

}  // namespace udpdrv::platform
