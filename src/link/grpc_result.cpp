/*
 * Renders request results as JSON and failed gRPC statuses as error text.
 */
#include "link/grpc_result.h"

#include <grpcpp/support/status.h>

namespace udpdrv {

void write(json::Writer& w, const GrpcResult& r) {
  w.beginObject();
  w.field("code", r.Code);
  w.field("error", r.Error);
  w.field("result", r.Result);
  w.endObject();
}

std::string encodeGrpcResult(const GrpcResult& r) {
  auto text = json::encode(r);
  if (text) return std::move(*text);
  // The failed value is dropped and the encoder's message sent in its place. The literal covers
  // the case where even that message cannot be encoded.
  auto fallback = json::encode(errorResult(text.error().message()));
  return fallback ? std::move(*fallback) : std::string(R"({"code":400,"error":"","result":null})");
}

std::string_view statusCodeName(int code) {
  static constexpr std::string_view kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // The code is the index into the table: 14 gives "Unavailable", while -1 and 17 fall outside its
  // 17 entries and give "Unknown".
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) return kNames[code];
  return "Unknown";
}

Error statusError(const grpc::Status& status) {
  return errorf("rpc error: code = {} desc = {}", statusCodeName(status.error_code()),
                status.error_message());
}

}  // namespace udpdrv
