// One connection to the driver manager: a plain-text channel with the
// configured message size limit, its stub, and the calls running on it.
//
// gRPC C++ has no way to close a channel while calls hold it, so closing
// means cancelling every call registered here and refusing new ones; that
// ends the open streams as closing the connection does for any gRPC client.
//
// Owned jointly (shared_ptr) by the link client, which replaces it on every
// reconnect, and the tasks using it. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <set>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "common/error.h"
#include "driver.grpc.pb.h"

namespace udpdrv {

struct DriverGrpcConfig;

class LinkConnection {
 public:
  // Creates the channel to "host:port" without waiting for it to connect.
  static Result<std::shared_ptr<LinkConnection>> dial(const DriverGrpcConfig& cfg);

  driver::DriverService::Stub& stub() { return *stub_; }

  // Waits until the transport is up, as opening a stream does: connects an
  // idle channel and fails with Unavailable when connecting failed.
  Result<void> waitReady();

  // Keeps a call cancellable by close() while the object lives.
  class Call {
   public:
    Call(Call&& o) noexcept : conn_(o.conn_), ctx_(o.ctx_) { o.conn_ = nullptr; }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    Call& operator=(Call&&) = delete;
    ~Call();

   private:
    friend class LinkConnection;
    Call(LinkConnection* c, grpc::ClientContext* ctx) : conn_(c), ctx_(ctx) {}
    LinkConnection* conn_;
    grpc::ClientContext* ctx_;
  };
  // Registers a call before it starts; fails once the connection is closed.
  Result<Call> track(grpc::ClientContext& ctx);

  // Cancels every registered call; later calls fail at once. Idempotent.
  void close();
  bool closed() const;

  // The error of a call made after close().
  static Error closingError();
  // Why a call failed; a call cut short by close() reads as closingError().
  Error callError(const grpc::Status& status) const;

 private:
  LinkConnection() = default;

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<driver::DriverService::Stub> stub_;
  mutable std::mutex mu_;
  bool closed_ = false;                   // guarded by mu_
  std::set<grpc::ClientContext*> calls_;  // guarded by mu_
};

}  // namespace udpdrv
