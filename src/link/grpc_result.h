// What the driver sends back for every manager request, and how a failed
// gRPC call reads as an error.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace grpc {
class Status;
}

namespace udpdrv {

// The answer to one manager request, sent as JSON with exactly the keys
// "code", "error", "result" in this order: {"code":200,"error":"","result":null}.
struct GrpcResult {
  int Code = 200;     // "code": 200 on success, 400 on failure
  std::string Error;  // "error": the failure text, empty on success
  json::Json Result;  // "result": the operation's value; null on failure or without one
};

inline GrpcResult okResult(json::Json value = nullptr) { return {200, "", std::move(value)}; }
inline GrpcResult errorResult(std::string text) { return {400, std::move(text), nullptr}; }

void write(json::Writer& w, const GrpcResult& r);

// The JSON text of a result. A value JSON cannot carry (NaN, infinity)
// turns the answer into a failure with the encoder's text, so the manager
// always gets an answer.
std::string encodeGrpcResult(const GrpcResult& r);

// A failed call in the form gRPC clients print it:
// "rpc error: code = Unavailable desc = connection refused".
Error statusError(const grpc::Status& status);
// The conventional name of a status code ("DeadlineExceeded").
std::string_view statusCodeName(int code);

}  // namespace udpdrv
