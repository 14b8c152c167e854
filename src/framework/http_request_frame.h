// Where one HTTP/1.1 request ends in the bytes read from a connection, found
// before any of it reaches the HTTP library: what the program's endpoints
// will not hold (a head too long, a body too large or of unknown length) is
// refused with its status as soon as the head shows it, before the rest is
// read.
#pragma once

#include <cstddef>
#include <string_view>

namespace udpdrv {

struct RequestFrameLimits {
  size_t maxHeadBytes = 0;  // request line and headers, with the blank line
  size_t maxBodyBytes = 0;  // a body's Content-Length
};

struct RequestFrame {
  enum class State {
    Incomplete,  // more bytes are needed; nothing refused so far
    Complete,    // the first `size` bytes are one request, head and body
    Refused,     // answer `status` and close the connection
  };
  State state = State::Incomplete;
  size_t size = 0;
  int status = 0;  // 400 bad framing, 411 Transfer-Encoding, 413 body, 431 head
};

// Frames the request at the start of `buffered`. The head ends at the first
// line, after the request line, that is exactly CRLF (as the HTTP library
// reads it); the body is Content-Length bytes, none when it is absent.
// Transfer-Encoding is refused: nothing these endpoints take needs it, and
// a body of unknown length cannot be bounded before it is read. Header
// names match without regard to case.
RequestFrame frameRequest(std::string_view buffered, const RequestFrameLimits& limits);

// "HTTP/1.1 <status> <reason>" with no body and "Connection: close": the
// answer to a refused request, short enough to go out in one send.
std::string_view refusalResponse(int status);

}  // namespace udpdrv
