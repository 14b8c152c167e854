/*
 * Attaches the driver's identity settings to a gRPC client context, hex-encoding each value first.
 */
#include "link/grpc_metadata.h"

#include <grpcpp/client_context.h>

namespace udpdrv {

std::string hexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Reading bytes as unsigned keeps those above 0x7f from giving negative indexes: 0xe4 yields
  // 'e', then '4'.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
}

void GetGrpcContext(grpc::ClientContext& ctx, std::string_view serviceId, std::string_view project,
                    std::string_view driverId, std::string_view driverName) {
  // Headers must be added before the call starts.
  ctx.AddMetadata(std::string(kServiceIdHeader), hexEncode(serviceId));
  ctx.AddMetadata(std::string(kProjectIdHeader), hexEncode(project));
  ctx.AddMetadata(std::string(kDriverIdHeader), hexEncode(driverId));
  ctx.AddMetadata(std::string(kDriverNameHeader), hexEncode(driverName));
}

}  // namespace udpdrv
