// Framing of requests before the HTTP library sees them: what is refused by
// its head alone, and where one request ends when more follow.
#include "framework/http_request_frame.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace udpdrv {
namespace {

using State = RequestFrame::State;
constexpr size_t kWhole = SIZE_MAX;  // the request is all of the bytes

TEST(FrameRequest, RefusesByTheHeadAndFindsTheEnd) {
  // Small limits, so that a few bytes are enough to cross them.
  const RequestFrameLimits limits{.maxHeadBytes = 64, .maxBodyBytes = 16};
  const std::string get = "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string post = "POST /s HTTP/1.1\r\nContent-Length: 3\r\n\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    State state;
    size_t size = kWhole;  // Complete: the request's length
    int status = 0;        // Refused
  };
  // The head limit is 64 bytes. Sixty-four letters with no line end are refused as a request line,
  // 414; a finished 16-byte request line plus 48 letters also makes 64, but the fault is then in
  // the headers, 431. In the last 431 case the blank line does arrive, but 16 + 3 + 44 + 4 = 67
  // bytes is too long. A body of 17 is one over its limit and is refused before any of it arrives.
  // The repeated length is made by cutting off the blank line and adding a second header with
  // extra spaces.
  const Case cases[] = {
      {"a whole GET", get, State::Complete},
      {"a head without its blank line", "GET / HTTP/1.1\r\nHost: a\r\n", State::Incomplete},
      {"a request line not yet ended", "GET /met", State::Incomplete},
      {"a body that has arrived", post + "abc", State::Complete},
      {"a body still arriving", post + "ab", State::Incomplete},
      {"a second request after the first", get + get, State::Complete, get.size()},
      {"a body on a GET is part of it", "GET / HTTP/1.1\r\nContent-Length: 2\r\n\r\nxy",
       State::Complete},
      {"a body over the limit, refused by its head",
       "POST / HTTP/1.1\r\nContent-Length: 17\r\n\r\n", State::Refused, 0, 413},
      {"a header name in any case", "POST / HTTP/1.1\r\ncontent-LENGTH: 400000000\r\n\r\n",
       State::Refused, 0, 413},
      {"a length past 64 bits", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
       State::Refused, 0, 400},
      {"two different lengths", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
       State::Refused, 0, 400},
      {"the same length twice", post.substr(0, post.size() - 2) + "Content-Length:  3 \r\n\r\nabc",
       State::Complete},
      {"a signed length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", State::Refused, 0, 400},
      {"a length that is not a number", "POST / HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n",
       State::Refused, 0, 400},
      {"a chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", State::Refused, 0,
       411},
      {"any transfer coding, before the head ends", "POST / HTTP/1.1\r\ntransfer-encoding: x\r\n",
       State::Refused, 0, 411},
      {"a request line longer than a head", std::string(64, 'a'), State::Refused, 0, 414},
      {"headers that never end", "GET / HTTP/1.1\r\n" + std::string(48, 'h'), State::Refused, 0,
       431},
      {"a blank line past the head limit",
       "GET / HTTP/1.1\r\nX: " + std::string(44, 'h') + "\r\n\r\n", State::Refused, 0, 431},
      // The library skips a header line without CR; so does the framing,
      // so both agree there is no body.
      {"a line without CR", "GET / HTTP/1.1\nContent-Length: 99\n\r\n", State::Complete},
  };
  for (const auto& c : cases) {
    const RequestFrame f = frameRequest(c.bytes, limits);
    EXPECT_EQ(f.state, c.state) << c.what;
    // The size is compared only for Complete and the status only for Refused; in other states the
    // test asks nothing of them.
    if (c.state == State::Complete) {
      // With two requests in the buffer the size must be that of the first alone, since it marks
      // where the second begins.
      EXPECT_EQ(f.size, c.size == kWhole ? c.bytes.size() : c.size) << c.what;
    }
    if (c.state == State::Refused) {
      EXPECT_EQ(f.status, c.status) << c.what;
    }
  }
}

TEST(RefusalResponse, IsAStatusLineThatClosesTheConnection) {
  // The five codes that the framing cases above expect, and 503 besides.
  for (int status : {400, 411, 413, 414, 431, 503}) {
    const std::string_view r = refusalResponse(status);
    EXPECT_TRUE(r.starts_with("HTTP/1.1 " + std::to_string(status) + " ")) << r;
    EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string_view::npos) << r;
    // The closing blank line ends the head, so a client can tell that the headers are complete.
    EXPECT_TRUE(r.ends_with("\r\n\r\n")) << r;
  }
}

}  // namespace
}  // namespace udpdrv
