#include "mq/rabbit_dial.h"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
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
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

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
  return fmt::format("{}://{}:{}@{}/{}", TLS.Enable ? "amqps" : "amqp", percentEscape(Username),
                     percentEscape(Password), joinHostPort(Host, Port), percentEscape(VHost));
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

// "127.0.0.1:5672" of a socket address; `scheme` ("amqps://") goes in front,
// so that a TLS link's errors say so.
std::string numericAddress(const sockaddr* addr, socklen_t len, std::string_view scheme) {
  char host[NI_MAXHOST] = "";
  char port[NI_MAXSERV] = "";
  getnameinfo(addr, len, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
  return fmt::format("{}{}", scheme, joinHostPort(host, std::atoi(port)));
}

// Connects to one resolved address before `deadline`; the socket is left
// non-blocking, as rabbitmq-c expects of the sockets it is given.
Result<TcpConnection> connectTo(const addrinfo& ai, Clock::time_point deadline,
                                std::string_view scheme) {
  std::string address = numericAddress(ai.ai_addr, ai.ai_addrlen, scheme);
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
Result<TcpConnection> dialTcp(const std::string& host, int port, Clock::duration timeout,
                              std::string_view scheme = "") {
  if (port < 0 || port > 65535)
    return fail(errorf("dial {}{}: invalid port", scheme, joinHostPort(host, port)));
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
    auto conn = connectTo(*ai, deadline, scheme);
    if (conn) return conn;
    if (!first) first = conn.error();
  }
  return fail(first ? *first : errorf("lookup {}: no such host", host));
}

// --- AMQPS ---------------------------------------------------------------
//
// rabbitmq-c's SSL socket resolves, connects and shakes hands itself (it
// takes no socket of ours), within one deadline. Its own checks say only
// "SSL peer cert verification failed" and compare the certificate with the
// dialled host alone, by DNS names only. So its host check stays off and
// the broker's name (serverName, else the host, an IP address too) is a
// verification parameter of the socket's OpenSSL context: chain and name
// are verified together during the handshake, which stops at the first
// failure, and OpenSSL's reason is kept. What stays rabbitmq-c's: the SNI
// name it sends is always the dialled host, also when serverName differs.

constexpr std::string_view kTlsScheme = "amqps://";

// What OpenSSL saw go wrong while one connection was dialled, filled in by
// its callbacks, which reach it through the context's app data; only the
// dialling thread runs them then. The app data is cleared before the
// connection is handed over.
struct TlsNotes {
  long verifyError = X509_V_OK;  // the first reason the broker's certificate failed
  int brokerAlert = -1;          // the first fatal alert the broker sent
};

TlsNotes* notesOf(const SSL* ssl) {
  return ssl == nullptr ? nullptr
                        : static_cast<TlsNotes*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
}

int noteVerifyError(int ok, X509_STORE_CTX* store) {
  if (ok == 1) return ok;
  TlsNotes* notes = notesOf(
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx())));
  if (notes != nullptr && notes->verifyError == X509_V_OK) {
    notes->verifyError = X509_STORE_CTX_get_error(store);
  }
  return ok;
}

// A broker that wants a client certificate says so with an alert after the
// handshake (TLS 1.3), in the middle of the login, where rabbitmq-c reports
// only "a SSL error occurred".
void noteBrokerAlert(const SSL* ssl, int where, int value) {
  if ((where & SSL_CB_READ_ALERT) == 0 || (value >> 8) != SSL3_AL_FATAL) return;
  TlsNotes* notes = notesOf(ssl);
  if (notes != nullptr && notes->brokerAlert < 0) notes->brokerAlert = value & 0xff;
}

// OpenSSL's reason for a failed TLS operation on this thread (the oldest
// error queued, the cause; later ones only pass the failure up), or empty;
// the queue is emptied.
std::string sslReason() {
  const unsigned long code = ERR_peek_error();
  ERR_clear_error();
  if (code == 0) return {};
  if (const char* reason = ERR_reason_error_string(code); reason != nullptr) return reason;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Why a TLS connection failed, as OpenSSL says it, or empty.
std::string tlsReason(const TlsNotes& notes) {
  if (notes.verifyError != X509_V_OK) {
    return fmt::format("certificate verify failed: {}",
                       X509_verify_cert_error_string(notes.verifyError));
  }
  if (notes.brokerAlert >= 0) {
    ERR_clear_error();
    // OpenSSL's own text for a received alert ("tlsv13 alert certificate
    // required"); its alert names stop at TLS 1.2.
    const char* text =
        ERR_reason_error_string(ERR_PACK(ERR_LIB_SSL, 0, SSL_AD_REASON_OFFSET + notes.brokerAlert));
    return text != nullptr ? text : SSL_alert_desc_string_long(notes.brokerAlert);
  }
  return sslReason();
}

bool isIpAddress(const std::string& name) {
  in6_addr addr{};
  return ::inet_pton(AF_INET, name.c_str(), &addr) == 1 ||
         ::inet_pton(AF_INET6, name.c_str(), &addr) == 1;
}

// Sets the trust anchors, the client certificate and the verification of
// the broker on a new SSL socket, and `notes` for its callbacks.
Result<void> configureTls(amqp_socket_t* socket, const RabbitMQConfig& settings, TlsNotes& notes) {
  const TLSConfig& tls = settings.TLS;
  auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
  SSL_CTX_set_app_data(ctx, &notes);
  SSL_CTX_set_info_callback(ctx, noteBrokerAlert);
  ERR_clear_error();
  if (!tls.CAFile.empty()) {
    if (amqp_ssl_socket_set_cacert(socket, tls.CAFile.c_str()) != AMQP_STATUS_OK) {
      return fail(
          errorf("TLS 配置错误: mq.rabbit.tls.caFile={} 无法加载: {}", tls.CAFile, sslReason()));
    }
  } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return fail(
        errorf("TLS 配置错误: mq.rabbit.tls.caFile 为空, 无法加载系统的根证书: {}", sslReason()));
  }
  if (!tls.CertFile.empty()) {
    // Always a password, even an empty one: without one OpenSSL would ask
    // for it on the terminal when the key is encrypted.
    amqp_ssl_socket_set_key_passwd(socket, tls.KeyPassword.c_str());
    if (amqp_ssl_socket_set_key(socket, tls.CertFile.c_str(), tls.KeyFile.c_str()) !=
        AMQP_STATUS_OK) {
      return fail(errorf("TLS 配置错误: mq.rabbit.tls.certFile={} 和 keyFile={} 无法加载: {}",
                         tls.CertFile, tls.KeyFile, sslReason()));
    }
  }
  amqp_ssl_socket_set_verify_hostname(socket, 0);
  if (tls.InsecureSkipVerify) {
    amqp_ssl_socket_set_verify_peer(socket, 0);
    return {};
  }
  amqp_ssl_socket_set_verify_peer(socket, 1);
  const std::string& name = tls.ServerName.empty() ? settings.Host : tls.ServerName;
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int named = isIpAddress(name) ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                                      : X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
  if (named != 1) {
    ERR_clear_error();
    return fail(errorf("TLS 配置错误: mq.rabbit.tls.serverName={} 不是有效的主机名", name));
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, noteVerifyError);
  return {};
}

// Opens the configured SSL socket of `conn`: TCP and handshake within
// kDialTimeout. Returns the address reached, "amqps://127.0.0.1:5671".
Result<std::string> openTls(amqp_connection_state_t conn, amqp_socket_t* socket,
                            const std::string& host, int port, const TlsNotes& notes) {
  const std::string shown = fmt::format("{}{}", kTlsScheme, joinHostPort(host, port));
  timeval timeout = toTimeval(kDialTimeout);
  const int status = amqp_socket_open_noblock(socket, host.c_str(), port, &timeout);
  if (status == AMQP_STATUS_OK) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    auto* addr = reinterpret_cast<sockaddr*>(&peer);
    // A broker that refuses us after the handshake may have closed already.
    if (::getpeername(amqp_get_sockfd(conn), addr, &len) != 0) return shown;
    return numericAddress(addr, len, kTlsScheme);
  }
  if (status == AMQP_STATUS_HOSTNAME_RESOLUTION_FAILED || status == AMQP_STATUS_SOCKET_ERROR) {
    // rabbitmq-c does not say what failed; a dial of our own does.
    ERR_clear_error();
    auto tcp = dialTcp(host, port, kDialTimeout, kTlsScheme);
    if (!tcp) return fail(tcp.error());
    ::close(tcp->fd);
  }
  std::string reason = tlsReason(notes);
  if (reason.empty()) reason = amqp_error_string2(status);
  return fail(errorf("connect to {}: {}", shown, reason));
}

}  // namespace

// Opens and logs in one connection to the address of settings.DNS().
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
  const bool tls = settings.TLS.Enable;

  // Without TLS our own dial rather than rabbitmq-c's, whose errors say only
  // "hostname lookup failed" or "a socket error occurred".
  std::optional<TcpConnection> tcp;
  if (!tls) {
    auto dialled = dialTcp(info.host, info.port, kDialTimeout);
    if (!dialled) return fail(dialled.error());
    tcp = std::move(*dialled);
  }
  // Outlives the connection, whose TLS context points to it until handed over.
  TlsNotes notes;
  amqp_connection_state_t conn = amqp_new_connection();
  if (conn == nullptr) {
    if (tcp) ::close(tcp->fd);
    return fail(Error("out of memory"));
  }
  auto failWith = [&](Error error) {
    amqp_destroy_connection(conn);
    return fail(std::move(error));
  };
  SSL_CTX* tlsContext = nullptr;
  std::string address;
  if (tls) {
    // The connection owns the socket from here.
    amqp_socket_t* socket = amqp_ssl_socket_new(conn);
    if (socket == nullptr) return failWith(Error("out of memory"));
    tlsContext = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
    if (auto r = configureTls(socket, settings, notes); !r) return failWith(r.error());
    auto opened = openTls(conn, socket, info.host, info.port, notes);
    if (!opened) return failWith(opened.error());
    address = std::move(*opened);
  } else {
    amqp_socket_t* socket = amqp_tcp_socket_new(conn);
    if (socket == nullptr) {
      ::close(tcp->fd);
      return failWith(Error("out of memory"));
    }
    // From here the connection owns the socket and closes it.
    amqp_tcp_socket_set_sockfd(socket, tcp->fd);
    address = tcp->address;
  }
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
    std::string text = replyText(r);
    if (tls && r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
      if (std::string reason = tlsReason(notes); !reason.empty()) text += ": " + reason;
    }
    return failWith(errorf("login to {}: {}", address, text));
  }
  if (tlsContext != nullptr) SSL_CTX_set_app_data(tlsContext, nullptr);
  return conn;
}

}  // namespace rabbit
}  // namespace udpdrv::mq
