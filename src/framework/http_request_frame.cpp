/*
 * Finds the end of one HTTP request in a growing buffer, or the status to refuse it with. Framing
 * keeps nothing between calls: it scans again from the first byte, so a caller that got Incomplete
 * reads more and passes the longer buffer. The request line is skipped, then header lines are read
 * up to the blank one, and the declared body length gives the total size. A refusal's status
 * selects a fixed response text.
 */
#include "framework/http_request_frame.h"

#include <charconv>
#include <cstdint>
#include <optional>

namespace udpdrv {
namespace {

RequestFrame refused(int status) { return {RequestFrame::State::Refused, 0, status}; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Takes decimal digits only, to the end of the text: "12" gives 12, while "", "-1", "12a", "5, 5"
// and a number beyond 64 bits give nullopt, which the caller answers with 400.
std::optional<uint64_t> parseLength(std::string_view text) {
  uint64_t n = 0;
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

RequestFrame frameRequest(std::string_view buffered, const RequestFrameLimits& limits) {
  // Only the first maxHeadBytes can hold a head we take; what lies beyond
  // is searched for nothing.
  const std::string_view window = buffered.substr(0, limits.maxHeadBytes);
  size_t pos = window.find('\n');
  if (pos == std::string_view::npos) {
    // A full window without one line end means the request line alone is too long; below that
    // limit the line may still be arriving.
    if (buffered.size() >= limits.maxHeadBytes) return refused(414);
    return {};
  }
  ++pos;
  std::optional<uint64_t> length;
  for (;;) {
    const size_t eol = window.find('\n', pos);
    if (eol == std::string_view::npos) {
      // The blank line must end inside the window: with a limit of 100, a head of exactly 100
      // bytes passes and one of 101 gets 431.
      if (buffered.size() >= limits.maxHeadBytes) return refused(431);
      return {};
    }
    std::string_view line = window.substr(pos, eol + 1 - pos);
    pos = eol + 1;
    if (line == "\r\n") break;
    // The library skips a line without CR, and a line without a colon.
    if (!line.ends_with("\r\n")) continue;
    line.remove_suffix(2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    if (equalsIgnoringCase(name, "Transfer-Encoding")) return refused(411);
    if (!equalsIgnoringCase(name, "Content-Length")) continue;
    auto value = parseLength(trimmed(line.substr(colon + 1)));
    // Two different lengths are how requests are smuggled past a proxy.
    if (!value || (length && *length != *value)) return refused(400);
    length = value;
  }
  const uint64_t body = length.value_or(0);
  if (body > limits.maxBodyBytes) return refused(413);
  // The limit check above comes first, so the cast loses nothing. A head of 40 bytes with
  // Content-Length 10 gives 50: 45 buffered bytes are Incomplete, and with 60 the last 10 lie
  // outside this request.
  const size_t size = pos + static_cast<size_t>(body);
  if (buffered.size() < size) return {};
  return {RequestFrame::State::Complete, size, 0};
}

std::string_view refusalResponse(int status) {
  switch (status) {
    case 400:
      return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    case 411:
      return "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    case 413:
      return "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    case 414:
      return "HTTP/1.1 414 URI Too Long\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    case 431:
      return "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\n"
             "Connection: close\r\n\r\n";
    default:
      return "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n"
             "Retry-After: 1\r\n\r\n";
  }
}

}  // namespace udpdrv
