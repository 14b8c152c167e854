// An error with a numeric code and a web-style status, as the platform API
// client and the script library report failures to their callers.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/error.h"
#include "common/json.h"

namespace udpdrv {

struct ResponseError {
  int Code = 0;  // numeric error code
  std::string Message;
  int StatusCode = 0;        // 400, 401, 500, ...
  std::optional<Error> ERR;  // the cause
  std::string Field;         // the input field concerned, often empty
  json::Json Data;           // details for the caller

  // The cause's text when there is a cause, else Message.
  const std::string& text() const { return ERR ? ERR->message() : Message; }
  // As the single error idiom of the program: the cause itself, or an error
  // with Message.
  Error toError() const { return ERR ? *ERR : Error(Message); }
};

extern const ResponseError ErrBadRequest;
extern const ResponseError ErrInvalidParent;
extern const ResponseError ErrNotAllowDeleteWithChild;
extern const ResponseError ErrNotAllowDelete;
extern const ResponseError ErrInvalidUserName;
extern const ResponseError ErrInvalidPassword;
extern const ResponseError ErrInvalidUser;
extern const ResponseError ErrUserDisable;
extern const ResponseError ErrNoPerm;
extern const ResponseError ErrInvalidToken;
extern const ResponseError ErrNotToken;
extern const ResponseError ErrNotFound;
extern const ResponseError ErrMethodNotAllow;
extern const ResponseError ErrTooManyRequests;
extern const ResponseError ErrInternalServer;

// ERR is a plain error with the formatted text.
template <class... A>
ResponseError NewResponseWithField(int statusCode, std::string field, int code, json::Json data,
                                   fmt::format_string<A...> format, A&&... args) {
  std::string message = fmt::format(format, std::forward<A>(args)...);
  return ResponseError{code,           message,          statusCode,
                       Error(message), std::move(field), std::move(data)};
}

template <class... A>
ResponseError NewResponse(int statusCode, int code, json::Json data,
                          fmt::format_string<A...> format, A&&... args) {
  return NewResponseWithField(statusCode, "", code, std::move(data), format,
                              std::forward<A>(args)...);
}

// Status 400, no field, an empty object as data.
template <class... A>
ResponseError New400Response(int code, fmt::format_string<A...> format, A&&... args) {
  return NewResponseWithField(400, "", code, json::Json::object(), format,
                              std::forward<A>(args)...);
}

// ERR is `err` (none when `err` is none); Message is the formatted text.
template <class... A>
ResponseError WrapResponseWithField(std::optional<Error> err, int statusCode, std::string field,
                                    int code, json::Json data, fmt::format_string<A...> format,
                                    A&&... args) {
  return ResponseError{code,
                       fmt::format(format, std::forward<A>(args)...),
                       statusCode,
                       std::move(err),
                       std::move(field),
                       std::move(data)};
}

}  // namespace udpdrv

template <>
struct fmt::formatter<udpdrv::ResponseError> : fmt::formatter<std::string_view> {
  auto format(const udpdrv::ResponseError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
