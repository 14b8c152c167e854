// The header metadata every request stream to the driver manager carries:
// who this driver is, each setting hex-encoded so that any text (Chinese
// names included) travels as plain ASCII.
#pragma once

#include <string>
#include <string_view>

namespace grpc {
class ClientContext;
}

namespace udpdrv {

// Header names; gRPC sends metadata keys in lower case.
inline constexpr std::string_view kServiceIdHeader = "serviceid";
inline constexpr std::string_view kProjectIdHeader = "projectid";
inline constexpr std::string_view kDriverIdHeader = "driverid";
inline constexpr std::string_view kDriverNameHeader = "drivername";

// Lower-case hex of the bytes, two digits per byte, no separators: "abc" is "616263".
std::string hexEncode(std::string_view bytes);

// Adds the four identity headers to a stream's context.
void GetGrpcContext(grpc::ClientContext& ctx, std::string_view serviceId, std::string_view project,
                    std::string_view driverId, std::string_view driverName);

}  // namespace udpdrv
