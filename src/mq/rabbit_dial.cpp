#include "mq/rabbit_dial.h"

#include <amqp_tcp_socket.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

namespace udpdrv::mq {

namespace {

// Unreserved URI characters stay, everything else becomes %XX, so that @ : /
// in credentials or the virtual host cannot change the address.
std::string percentEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// "host:port", an IPv6 host in brackets.
std::string joinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

std::string RabbitMQConfig::DNS() const {
  return fmt::format("amqp://{}:{}@{}/{}", percentEscape(Username), percentEscape(Password),
                     joinHostPort(Host, Port), percentEscape(VHost));
}

namespace rabbit {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kHeartbeatSeconds = 10;
constexpr auto kDialTimeout = 30s;

}  // namespace

timeval toTimeval(std::chrono::microseconds d) {
  return timeval{static_cast<time_t>(d.count() / 1000000),
                 static_cast<suseconds_t>(d.count() % 1000000)};
}

amqp_bytes_t bytesOf(std::string_view s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

std::string textOf(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

std::string replyText(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return {};
    case AMQP_RESPONSE_NONE:
      return "missing RPC reply type";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        const auto* m = static_cast<const amqp_connection_close_t*>(r.reply.decoded);
        return fmt::format("server connection error {}, message: {}", m->reply_code,
                           textOf(m->reply_text));
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        const auto* m = static_cast<const amqp_channel_close_t*>(r.reply.decoded);
        return fmt::format("server channel error {}, message: {}", m->reply_code,
                           textOf(m->reply_text));
      }
      return fmt::format("unknown server error, method id 0x{:08X}", r.reply.id);
  }
  return "unknown reply type";
}

namespace {

// The system's texts as the platform's own client prints them, in lower
// case: "connection refused", not "Connection refused".
std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string systemReason(int err) { return lowerFirst(std::strerror(err)); }

std::string lookupReason(int code) {
  switch (code) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return "no such host";
    case EAI_SYSTEM:
      return systemReason(errno);
    default:
      return lowerFirst(gai_strerror(code));
  }
}

// A connected TCP socket and the address it reached.
struct TcpConnection {
  int fd = -1;
  std::string address;
};

// Connects to one resolved address before `deadline`; the socket is left
// non-blocking, as rabbitmq-c expects of the sockets it is given.
Result<TcpConnection> connectTo(const addrinfo& ai, Clock::time_point deadline) {
  char host[NI_MAXHOST] = "";
  char port[NI_MAXSERV] = "";
  getnameinfo(ai.ai_addr, ai.ai_addrlen, host, sizeof host, port, sizeof port,
              NI_NUMERICHOST | NI_NUMERICSERV);
  std::string address = joinHostPort(host, std::atoi(port));
  auto refused = [&](int err) {
    return fail(errorf("connect to {}: {}", address, systemReason(err)));
  };

  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return refused(errno);
  auto closing = [&](int err) {
    ::close(fd);
    return refused(err);
  };
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return closing(errno);
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return closing(ETIMEDOUT);
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n > 0) break;
      if (n < 0 && errno != EINTR) return closing(errno);
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return closing(errno);
    if (err != 0) return closing(err);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return TcpConnection{fd, std::move(address)};
}

// Resolves `host` and connects to the first of its addresses that answers,
// within `timeout` in all. A failure names the host or the address and the
// system's reason ("lookup rabbit: no such host", "connect to
// 127.0.0.1:5672: connection refused"); with several addresses, the first
// address's.
Result<TcpConnection> dialTcp(const std::string& host, int port, Clock::duration timeout) {
  if (port < 0 || port > 65535)
    return fail(errorf("dial {}: invalid port", joinHostPort(host, port)));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return fail(errorf("lookup {}: {}", host, lookupReason(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  const auto deadline = Clock::now() + timeout;
  std::optional<Error> first;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    auto conn = connectTo(*ai, deadline);
    if (conn) return conn;
    if (!first) first = conn.error();
  }
  return fail(first ? *first : errorf("lookup {}: no such host", host));
}

// Opens and logs in one connection to the address of settings.DNS().
}  // namespace

Result<amqp_connection_state_t> dial(const RabbitMQConfig& settings,
                                     std::chrono::milliseconds rpcTimeout) {
  std::string url = settings.DNS();
  amqp_connection_info info{};
  if (int s = amqp_parse_url(url.data(), &info); s != AMQP_STATUS_OK) {
    return fail(errorf("address {}: {}", joinHostPort(settings.Host, settings.Port),
                       amqp_error_string2(s)));
  }
  // An address without a virtual host selects the broker's default one.
  std::string vhost = info.vhost != nullptr && *info.vhost != '\0' ? info.vhost : "/";

  // Our own dial rather than rabbitmq-c's, whose errors say only "hostname
  // lookup failed" or "a socket error occurred".
  auto tcp = dialTcp(info.host, info.port, kDialTimeout);
  if (!tcp) return fail(tcp.error());
  amqp_connection_state_t conn = amqp_new_connection();
  if (conn == nullptr) {
    ::close(tcp->fd);
    return fail(Error("out of memory"));
  }
  auto failWith = [&](std::string text) {
    amqp_destroy_connection(conn);
    return fail(Error(std::move(text)));
  };
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  if (socket == nullptr) {
    ::close(tcp->fd);
    return failWith("out of memory");
  }
  // From here the connection owns the socket and closes it.
  amqp_tcp_socket_set_sockfd(socket, tcp->fd);
  timeval rpcTv = toTimeval(rpcTimeout);
  amqp_set_handshake_timeout(conn, &rpcTv);
  amqp_set_rpc_timeout(conn, &rpcTv);
  // Without consumer_cancel_notify the broker ends a consumer whose queue is
  // deleted without telling it; without authentication_failure_close it
  // answers a refused login by dropping the connection, which reads as a
  // socket error instead of its reason.
  amqp_table_entry_t capabilities[2] = {{amqp_cstring_bytes("consumer_cancel_notify"), {}},
                                        {amqp_cstring_bytes("authentication_failure_close"), {}}};
  for (auto& capability : capabilities) {
    capability.value.kind = AMQP_FIELD_KIND_BOOLEAN;
    capability.value.value.boolean = 1;
  }
  amqp_table_entry_t property{amqp_cstring_bytes("capabilities"), {}};
  property.value.kind = AMQP_FIELD_KIND_TABLE;
  property.value.value.table = amqp_table_t{2, capabilities};
  amqp_table_t properties{1, &property};
  // rabbitmq-c always asks for the locale en_US. Channel limit 0 takes the
  // broker's; the frame limit is the smaller of the broker's and 128 KiB.
  amqp_rpc_reply_t r =
      amqp_login_with_properties(conn, vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, kHeartbeatSeconds,
                                 &properties, AMQP_SASL_METHOD_PLAIN, info.user, info.password);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    return failWith(fmt::format("login to {}: {}", tcp->address, replyText(r)));
  }
  return conn;
}

}  // namespace rabbit
}  // namespace udpdrv::mq
