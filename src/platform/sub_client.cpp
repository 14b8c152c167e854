/*
 * Gives one platform service a set of gRPC channels and runs calls on them. The first request for
 * a channel reads the registry, keeps the gRPC addresses of instances that pass the filter and
 * opens a channel object for each; later requests take them in turn. A call that ends as
 * unavailable marks the set stale, and the next request for a channel reads the registry again.
 * The set is guarded by a shared mutex, while the turn counter and the stale mark are atomic.
 */
#include "platform/sub_client.h"

#include <algorithm>
#include <climits>

#include <fmt/format.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "common/format.h"
#include "common/logger.h"
#include "platform/grpc_util.h"

namespace udpdrv::platform {
namespace {

constexpr int kDefaultTimeoutSeconds = 60;
constexpr int kDefaultLimitMiB = 100;
constexpr std::string_view kClosing = "grpc: the client connection is closing";

int limitBytes(int32_t limitMiB) {
  // Computed in 64 bits because 2048 MiB is already one byte more than INT_MAX; from there on the
  // result is capped. The default of 100 MiB gives 104857600.
  long long bytes = static_cast<long long>(limitMiB > 0 ? limitMiB : kDefaultLimitMiB) * 1048576LL;
  return bytes > INT_MAX ? INT_MAX : static_cast<int>(bytes);
}

}  // namespace

ResponseError apiError(int status, std::string text, std::optional<Error> cause) {
  // Must come before the return, which moves text away.
  Error err = cause ? Error(text, *cause) : Error(text);
  return ResponseError{status, std::move(text), status, std::move(err), "", json::Json::object()};
}

// The timeout and the limit read the member cfg_, since the parameter has been moved from. Members
// are initialised in the order of their declaration, so cfg_ has to be declared before both.
SubClient::SubClient(std::string service, std::shared_ptr<Registry> registry, Config cfg,
                     CallCredentials credentials)
    : service_(std::move(service)),
      registry_(std::move(registry)),
      cfg_(std::move(cfg)),
      credentials_(std::move(credentials)),
      timeout_(cfg_.Timeout > 0 ? cfg_.Timeout : kDefaultTimeoutSeconds),
      limitBytes_(limitBytes(cfg_.Limit)) {}

SubClient::~SubClient() = default;

std::shared_ptr<grpc::Channel> SubClient::makeChannel(const std::string& address) const {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(limitBytes_);
  args.SetMaxSendMessageSize(limitBytes_);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

Result<std::vector<std::string>> SubClient::discover() {
  const auto& filter = filterFor(cfg_, service_);
  // channel() receives no context from its caller, so the lookup runs under a timeout of its own,
  // which the etcd client cuts to 10 seconds if it is longer.
  auto instances = registry_->GetService(Context().withTimeout(timeout_), service_);
  if (!instances) return fail(instances.error());

  // Asked once, so that the text for each endpoint is formatted only when it is wanted. This is
  // separate from cfg_.Debug, which logs the result at info level.
  const bool debug = logger::IsLevelEnabled(5);
  if (debug) {
    logger::Debugf("client context: {{Service:{} Target:discovery:///{}}} metadata {}", service_,
                   service_, formatValue(filter));
  }
  std::vector<std::string> addresses;
  for (const auto& in : *instances) {
    for (const auto& e : in.Endpoints) {
      auto address = endpointAddress(e, "grpc");
      if (!address) continue;
      if (debug) {
        logger::Debugf("client metadata nodes, Scheme: grpc, Metadata: {}, Address: {}",
                       formatValue(in.Metadata), *address);
      }
      // An instance with two gRPC endpoints adds two addresses and so gets two turns.
      if (instanceEligible(filter, in.Metadata)) addresses.push_back(*address);
    }
  }
  if (cfg_.Debug) {
    logger::Infof("discovery: service {} resolved to {}", service_, formatValue(addresses));
  }
  // An error rather than an empty list: channel() divides by the number of targets, so a connected
  // client needs at least one.
  if (addresses.empty()) {
    return fail(
        errorf("no instance of service {} matches the filter {}", service_, formatValue(filter)));
  }
  return addresses;
}

// The caller must hold mu_ exclusively. The new list is built aside and swapped in at the end, so
// a failure on the way leaves the old targets in use.
Result<void> SubClient::connectLocked() {
  auto addresses = discover();
  if (!addresses) return fail(addresses.error());
  std::vector<Target> targets;
  for (const auto& a : *addresses) {
    // A re-read registry keeps the channels of instances that did not move.
    auto same = std::find_if(targets_.begin(), targets_.end(),
                             [&](const Target& t) { return t.address == a; });
    auto channel = same != targets_.end() ? same->channel : makeChannel(a);
    if (!channel) return fail(errorf("cannot create a channel to {}", a));
    targets.push_back(Target{a, std::move(channel)});
  }
  targets_ = std::move(targets);
  connected_ = true;
  return {};
}

ApiResult<std::shared_ptr<grpc::Channel>> SubClient::channel() {
  {
    std::shared_lock lock(mu_);
    if (closed_) return std::unexpected(apiError(500, std::string(kClosing)));
    if (connected_ && !stale_.load()) {
      // With three targets the counter yields 0, 1, 2, 0 and so on; being atomic, it can advance
      // under the shared lock.
      return targets_[next_.fetch_add(1) % targets_.size()].channel;
    }
  }
  std::unique_lock lock(mu_);
  // Both flags are tested again because another thread may have closed or connected the client
  // between the two locks. Connecting happens under the exclusive lock, so other callers wait for
  // the registry read instead of repeating it.
  if (closed_) return std::unexpected(apiError(500, std::string(kClosing)));
  if (!connected_) {
    logger::Infof("{} grpc client cc, {}", service_, describeConfig(cfg_));
    logger::Infof("grpc create conn,serviceName: {} config: {}", service_, describeConfig(cfg_));
    // A failure leaves connected_ false, so the next request tries from the start.
    if (auto r = connectLocked(); !r) {
      return std::unexpected(
          apiError(500, fmt::format("grpc.Dial error: {}", r.error().message()), r.error()));
    }
  } else if (stale_.exchange(false)) {
    // Keep the channels we have when the registry cannot be read or lists
    // no instance right now; gRPC keeps reconnecting them.
    if (auto r = connectLocked(); !r) {
      logger::Debugf("{}: registry not re-read, {}", service_, r.error().message());
    }
  }
  return targets_[next_.fetch_add(1) % targets_.size()].channel;
}

grpc::Status SubClient::invoke(const Context& ctx, std::string_view method, Headers headers,
                               const std::function<grpc::Status(grpc::ClientContext&)>& call) {
  // Runs before the headers are copied into the call, so changes made to them still count. A
  // failure ends here, and nothing is sent.
  if (credentials_) {
    if (auto r = credentials_(method, headers); !r) {
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, r.error().text());
    }
  }
  grpc::ClientContext cc;
  // Set after the credentials step, whose duration therefore does not use up timeout_, though it
  // does count against a deadline in ctx.
  setDeadline(cc, ctx, timeout_);
  for (const auto& [k, v] : headers) cc.AddMetadata(k, v);
  grpc::Status status = call(cc);
  // The call is not repeated here; the mark only makes the next channel() look for instances that
  // have moved.
  if (status.error_code() == grpc::StatusCode::UNAVAILABLE) stale_.store(true);
  return status;
}

void SubClient::close() {
  std::unique_lock lock(mu_);
  // Final: channel() tests this flag first, so it never picks from the emptied list. Channels
  // already handed out live on until their holders release them.
  closed_ = true;
  connected_ = false;
  targets_.clear();
}

}  // namespace udpdrv::platform
