/*
 * Converts the time a context has left into the deadline of one gRPC call.
 */
#include "platform/grpc_util.h"

#include <grpcpp/client_context.h>

namespace udpdrv {

void setDeadline(grpc::ClientContext& cc, const Context& ctx, std::chrono::nanoseconds limit) {
  // gRPC takes wall-clock deadlines; the context keeps a steady one.
  auto remaining = limit;
  if (const auto& d = ctx.deadline()) {
    // With 3 seconds left and a limit of 10, the call gets 3.
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*d - Context::Clock::now());
    if (left < remaining) remaining = left;
  }
  // A context already past its deadline leaves no time, so the call ends with a deadline error.
  if (remaining.count() < 0) remaining = std::chrono::nanoseconds(0);
  cc.set_deadline(std::chrono::system_clock::now() +
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(remaining));
}

}  // namespace udpdrv
