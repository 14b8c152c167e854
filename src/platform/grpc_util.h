// Small helpers shared by the gRPC clients of this folder.
#pragma once

#include <chrono>

#include "common/context.h"

namespace grpc {
class ClientContext;
}

namespace udpdrv {

// Gives a call the earlier of the context's deadline and now + `limit`.
void setDeadline(grpc::ClientContext& cc, const Context& ctx, std::chrono::nanoseconds limit);

}  // namespace udpdrv
