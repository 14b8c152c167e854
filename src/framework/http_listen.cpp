#include "framework/http_listen.h"

#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

namespace udpdrv {
namespace {

// Port text as the listener takes it: empty lets the system choose.
std::optional<int> parsePort(const std::string& text) {
  if (text.empty()) return 0;
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

}  // namespace

std::string httpAddress(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<int> bindHttp(httplib::Server& svr, const std::string& host, const std::string& port) {
  // The library's default adds SO_REUSEPORT, with which a second listener
  // on a taken port would share it instead of failing.
  svr.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  auto number = parsePort(port);
  if (!number) return fail(errorf("listen tcp: lookup port {}: unknown port", port));

  std::vector<std::string> hosts = {host};
  if (host.empty()) hosts = {"::", "0.0.0.0"};
  int err = 0;
  for (const auto& h : hosts) {
    errno = 0;
    if (*number == 0) {
      int p = svr.bind_to_any_port(h);
      if (p > 0) return p;
    } else if (svr.bind_to_port(h, *number)) {
      return *number;
    }
    err = errno;
  }
  // Lower case, as the platform's other services print system errors.
  std::string reason = err != 0 ? std::strerror(err) : "cannot listen";
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  const std::string addr = httpAddress(host, port);
  return fail(errorf("listen tcp {}: bind: {}", addr, reason));
}

}  // namespace udpdrv
