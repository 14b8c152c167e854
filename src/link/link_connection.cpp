/*
 * Builds the channel and stub for one manager connection and lets a close reach the calls running
 * on it. dial makes the pair without connecting, waitReady brings the transport up, and callers
 * register each context through track before starting its call. The registered contexts and the
 * closed flag share one mutex, so a context is either refused or among those that close cancels.
 */
#include "link/link_connection.h"

#include <climits>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "framework/config.h"
#include "link/grpc_result.h"

namespace udpdrv {

Result<std::shared_ptr<LinkConnection>> LinkConnection::dial(const DriverGrpcConfig& cfg) {
  const std::string target = fmt::format("{}:{}", cfg.Host, cfg.Port);
  // The limit is in MiB and is widened to 64 bits before multiplying, then capped: 4 gives 4194304
  // bytes, while 2048 gives 2147483648, one above INT_MAX, and is cut to 2147483647.
  const long long limit = static_cast<long long>(cfg.Limit) * 1048576LL;
  const int bytes = limit > INT_MAX ? INT_MAX : static_cast<int>(limit);
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(bytes);
  args.SetMaxSendMessageSize(bytes);
  // A reconnect must open a new transport, not reuse one from the process-wide pool.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  if (!channel) return fail(errorf("cannot create a channel to {}", target));
  std::shared_ptr<LinkConnection> c(new LinkConnection());
  c->channel_ = std::move(channel);
  c->stub_ = driver::DriverService::NewStub(c->channel_);
  return c;
}

Result<void> LinkConnection::waitReady() {
  using namespace std::chrono_literals;
  for (;;) {
    if (closed()) return fail(closingError());
    switch (channel_->GetState(true)) {
      case GRPC_CHANNEL_READY:
        return {};
      case GRPC_CHANNEL_TRANSIENT_FAILURE:
        return fail(Error("rpc error: code = Unavailable desc = connection error"));
      case GRPC_CHANNEL_SHUTDOWN:
        return fail(closingError());
      default: {
        // Bounded waits so that close() is noticed while connecting.
        auto state = channel_->GetState(false);
        channel_->WaitForStateChange(state, std::chrono::system_clock::now() + 100ms);
      }
    }
  }
}

LinkConnection::Call::~Call() {
  // A moved-from handle has a null connection, so only the last holder unregisters. The set keeps
  // raw pointers, so the context must outlive this handle.
  if (conn_ == nullptr) return;
  std::lock_guard lock(conn_->mu_);
  conn_->calls_.erase(ctx_);
}

Result<LinkConnection::Call> LinkConnection::track(grpc::ClientContext& ctx) {
  std::lock_guard lock(mu_);
  if (closed_) return fail(closingError());
  calls_.insert(&ctx);
  return Call(this, &ctx);
}

void LinkConnection::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (grpc::ClientContext* ctx : calls_) ctx->TryCancel();
}

bool LinkConnection::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Error LinkConnection::closingError() {
  return Error("rpc error: code = Canceled desc = grpc: the client connection is closing");
}

}  // namespace udpdrv

namespace udpdrv {

Error LinkConnection::callError(const grpc::Status& status) const {
  // A cancellation while the connection is still open keeps its own status; only one seen after
  // close() is reported as closing.
  if (status.error_code() == grpc::StatusCode::CANCELLED && closed()) return closingError();
  return statusError(status);
}

}  // namespace udpdrv
