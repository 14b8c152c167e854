/*
 * Talks to etcd over one gRPC channel per configured endpoint. The public calls fill a request and
 * hand invoke a callback that performs the RPC; invoke picks the endpoint, sets the deadline,
 * attaches the login token and moves on when an endpoint is unreachable. The threads sharing a
 * client share two changing things: the index of the endpoint that last answered, which is atomic,
 * and the token, which has a mutex. Prefix calls are turned into a key range, from the prefix up
 * to the first key past it.
 */
#include "platform/etcd_client.h"

#include <climits>

#include <fmt/format.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "common/format.h"
#include "etcd.grpc.pb.h"
#include "framework/settings.h"
#include "link/grpc_result.h"
#include "platform/grpc_util.h"

namespace udpdrv::etcd {
namespace {

constexpr std::string_view kInvalidAuthToken = "etcdserver: invalid auth token";

// An unset secret prints as nothing, so a log tells whether a password is set but not how long it
// is.
std::string masked(const std::string& secret) { return secret.empty() ? "" : "******"; }

// gRPC takes these limits as int: a setting of 3 GiB becomes INT_MAX instead of wrapping to a
// negative number.
int clampBytes(int64_t v) { return v > INT_MAX ? INT_MAX : static_cast<int>(v); }

// Fractions are dropped, so 1500 microseconds give 1. There is no lower bound; the callers pass
// only positive durations.
int millis(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// etcd's own refusals carry their text as the status message; the client
// shows that text alone, like etcd's tools do.
Error callError(const grpc::Status& status) {
  if (status.error_message().starts_with("etcdserver: ")) return Error(status.error_message());
  return statusError(status);
}

Result<std::string> targetOf(const std::string& endpoint) {
  std::string_view e = endpoint;
  if (e.starts_with("https://")) {
    return fail(errorf("etcdclient: TLS endpoint {} is not supported", endpoint));
  }
  if (e.starts_with("http://")) e.remove_prefix(7);
  while (!e.empty() && e.back() == '/') e.remove_suffix(1);
  return std::string(e);
}

}  // namespace

Result<void> decodeConfig(const json::Json& in, Config& c, std::string_view path) {
  RecordDecoder d(in, path);
  d.field("Endpoints", c.Endpoints)
      .field("AutoSyncInterval", c.AutoSyncInterval)
      .field("DialTimeout", c.DialTimeout)
      .field("DialKeepAliveTime", c.DialKeepAliveTime)
      .field("DialKeepAliveTimeout", c.DialKeepAliveTimeout)
      .field("MaxCallSendMsgSize", c.MaxCallSendMsgSize)
      .field("MaxCallRecvMsgSize", c.MaxCallRecvMsgSize)
      .field("Username", c.Username)
      .field("Password", c.Password)
      .field("RejectOldCluster", c.RejectOldCluster)
      .field("PermitWithoutStream", c.PermitWithoutStream);
  return d.result();
}

std::string describeConfig(const Config& c) {
  return fmt::format(
      "{{Endpoints:{} AutoSyncInterval:{} DialTimeout:{} DialKeepAliveTime:{} "
      "DialKeepAliveTimeout:{} MaxCallSendMsgSize:{} MaxCallRecvMsgSize:{} Username:{} "
      "Password:{} RejectOldCluster:{} PermitWithoutStream:{}}}",
      formatValue(c.Endpoints), formatDuration(c.AutoSyncInterval), formatDuration(c.DialTimeout),
      formatDuration(c.DialKeepAliveTime), formatDuration(c.DialKeepAliveTimeout),
      c.MaxCallSendMsgSize, c.MaxCallRecvMsgSize, c.Username, masked(c.Password),
      c.RejectOldCluster, c.PermitWithoutStream);
}

// Raises the last byte that can be raised and drops what follows, giving the first key after all
// those with the prefix: "abc" gives "abd", and 'a' followed by 0xff gives "b". The end is
// exclusive in etcd ranges, and a single zero byte there means no upper bound.
std::string prefixRangeEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    // The byte must be compared unsigned; as a signed char, 0xff would be -1 and pass the test
    // below.
    auto& last = reinterpret_cast<unsigned char&>(end.back());
    if (last < 0xff) {
      ++last;
      return end;
    }
    end.pop_back();
  }
  // Every byte was 0xff (or no prefix at all): up to the end of the key space.
  return std::string(1, '\0');
}

Result<std::shared_ptr<Client>> Client::New(const Config& cfg) {
  // invoke takes indexes modulo the number of endpoints, so a client must never exist without one.
  if (cfg.Endpoints.empty()) return fail(Error(std::string(kErrNoAvailableEndpoints)));
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<Client> c(new Client(cfg));

  grpc::ChannelArguments args;
  args.SetMaxSendMessageSize(cfg.MaxCallSendMsgSize > 0 ? clampBytes(cfg.MaxCallSendMsgSize)
                                                        : 2 * 1024 * 1024);
  // Set even when not configured, since gRPC otherwise refuses received messages above its own
  // default of 4 MiB.
  args.SetMaxReceiveMessageSize(cfg.MaxCallRecvMsgSize > 0 ? clampBytes(cfg.MaxCallRecvMsgSize)
                                                           : INT_MAX);
  if (cfg.DialTimeout.count() > 0) {
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, millis(cfg.DialTimeout));
  }
  // The keepalive timeout and PermitWithoutStream are applied only together with a keepalive time;
  // without one gRPC's own settings stay.
  if (cfg.DialKeepAliveTime.count() > 0) {
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, millis(cfg.DialKeepAliveTime));
    if (cfg.DialKeepAliveTimeout.count() > 0) {
      args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, millis(cfg.DialKeepAliveTimeout));
    }
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, cfg.PermitWithoutStream ? 1 : 0);
  }
  for (const auto& e : cfg.Endpoints) {
    auto target = targetOf(e);
    // One unusable endpoint fails the whole client, even when the others are fine.
    if (!target) return fail(target.error());
    auto channel = grpc::CreateCustomChannel(*target, grpc::InsecureChannelCredentials(), args);
    if (!channel) return fail(errorf("etcdclient: cannot create a channel to {}", e));
    // The list is filled only here, before the client is handed out, which is why invoke can read
    // it without a lock.
    c->endpoints_.push_back(Endpoint{*target, std::move(channel)});
  }
  return c;
}

Client::~Client() = default;

// The limit also caps a longer context deadline: with 30 seconds left in ctx, a call still gets
// 10.
void Client::prepare(grpc::ClientContext& cc, const Context& ctx) const {
  setDeadline(cc, ctx, kDefaultTimeout);
}

std::expected<std::string, grpc::Status> Client::token(const Context& ctx, const Endpoint& ep,
                                                       bool renew) {
  // Held during the login RPC as well, so threads that arrive without a token wait for one login
  // and then share its result.
  std::lock_guard lock(authMu_);
  if (!token_.empty() && !renew) return token_;
  // Dropped before the attempt, so that after a failed login the next call logs in again instead
  // of sending the old token.
  token_.clear();
  auto stub = etcdserverpb::Auth::NewStub(ep.channel);
  etcdserverpb::AuthenticateRequest req;
  req.set_name(cfg_.Username);
  req.set_password(cfg_.Password);
  etcdserverpb::AuthenticateResponse resp;
  grpc::ClientContext cc;
  prepare(cc, ctx);
  auto status = stub->Authenticate(&cc, req, &resp);
  if (!status.ok()) return std::unexpected(status);
  token_ = resp.token();
  return token_;
}

// `call(channel, clientContext)` performs one RPC and returns its status.
template <class F>
Result<void> Client::invoke(const Context& ctx, F&& call) {
  // The callback may run several times, on different endpoints or after a new login, so it must
  // leave no result of an earlier attempt behind. With three endpoints and index 2 preferred, the
  // order is 2, 0, 1.
  const size_t n = endpoints_.size();
  const size_t first = preferred_.load() % n;
  grpc::Status last;
  for (size_t i = 0; i < n; ++i) {
    const size_t idx = (first + i) % n;
    const Endpoint& ep = endpoints_[idx];
    bool renewed = false;
    for (;;) {
      // A ClientContext serves a single RPC, so each attempt needs a new one. Its deadline is set
      // before the login: if that takes 4 of the default 10 seconds, the call has 6 left. The next
      // attempt starts with a fresh 10 seconds, within the deadline of ctx.
      grpc::ClientContext cc;
      prepare(cc, ctx);
      if (!cfg_.Username.empty()) {
        auto t = token(ctx, ep, renewed);
        if (!t) {
          // An unreachable endpoint is no reason to give up on the others.
          if (t.error().error_code() != grpc::StatusCode::UNAVAILABLE) {
            return fail(callError(t.error()));
          }
          last = t.error();
          break;
        }
        cc.AddMetadata("token", *t);
      }
      grpc::Status status = call(ep.channel, cc);
      if (status.ok()) {
        // Only a hint for where to start next time; threads overwriting each other's index cost at
        // most an extra attempt.
        preferred_.store(idx);
        return {};
      }
      // Allowed once per endpoint. A second refusal of the token falls through to the test below
      // and is returned as an error, which keeps the loop finite.
      if (!renewed && !cfg_.Username.empty() && status.error_message() == kInvalidAuthToken) {
        renewed = true;  // the server forgot the token (expired or restarted): log in again
        continue;
      }
      // Any other error is an answer from etcd or an expired deadline, and trying further
      // endpoints is reserved for unreachable ones.
      if (status.error_code() != grpc::StatusCode::UNAVAILABLE) return fail(callError(status));
      last = status;
      break;
    }
  }
  // Reached only when every endpoint was unavailable; the error is that of the last one tried.
  return fail(callError(last));
}

namespace {
std::vector<KeyValue> rangeResult(const etcdserverpb::RangeResponse& resp) {
  std::vector<KeyValue> out;
  out.reserve(static_cast<size_t>(resp.kvs_size()));
  for (const auto& kv : resp.kvs()) {
    out.push_back(KeyValue{kv.key(), kv.value(), kv.create_revision(), kv.mod_revision(),
                           kv.version(), kv.lease()});
  }
  return out;
}
}  // namespace

// A key that does not exist gives an empty list, not an error.
Result<std::vector<KeyValue>> Client::Get(const Context& ctx, std::string_view key) {
  etcdserverpb::RangeRequest req;
  req.set_key(std::string(key));
  etcdserverpb::RangeResponse resp;
  auto r = invoke(ctx, [&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext& cc) {
    resp.Clear();
    return etcdserverpb::KV::NewStub(ch)->Range(&cc, req, &resp);
  });
  if (!r) return fail(r.error());
  return rangeResult(resp);
}

Result<std::vector<KeyValue>> Client::GetPrefix(const Context& ctx, std::string_view prefix) {
  etcdserverpb::RangeRequest req;
  // etcd rejects an empty key. A zero byte as both key and range end selects the whole key space.
  req.set_key(prefix.empty() ? std::string(1, '\0') : std::string(prefix));
  req.set_range_end(prefixRangeEnd(prefix));
  // Callers depend on ascending keys: loadEtcdDocuments lets later documents override earlier
  // ones.
  req.set_sort_target(etcdserverpb::RangeRequest::KEY);
  req.set_sort_order(etcdserverpb::RangeRequest::ASCEND);
  etcdserverpb::RangeResponse resp;
  auto r = invoke(ctx, [&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext& cc) {
    resp.Clear();
    return etcdserverpb::KV::NewStub(ch)->Range(&cc, req, &resp);
  });
  if (!r) return fail(r.error());
  return rangeResult(resp);
}

// Replaces an existing value. No lease is attached, so the key stays until it is deleted.
Result<void> Client::Put(const Context& ctx, std::string_view key, std::string_view value) {
  etcdserverpb::PutRequest req;
  req.set_key(std::string(key));
  req.set_value(std::string(value));
  etcdserverpb::PutResponse resp;
  return invoke(ctx, [&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext& cc) {
    return etcdserverpb::KV::NewStub(ch)->Put(&cc, req, &resp);
  });
}

namespace {
// The count is read only after a successful call; deleting a key that does not exist succeeds with
// 0.
Result<int64_t> deleteRange(const etcdserverpb::DeleteRangeResponse& resp, Result<void> r) {
  if (!r) return fail(r.error());
  return resp.deleted();
}
}  // namespace

Result<int64_t> Client::Delete(const Context& ctx, std::string_view key) {
  etcdserverpb::DeleteRangeRequest req;
  req.set_key(std::string(key));
  etcdserverpb::DeleteRangeResponse resp;
  auto r = invoke(ctx, [&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext& cc) {
    return etcdserverpb::KV::NewStub(ch)->DeleteRange(&cc, req, &resp);
  });
  return deleteRange(resp, std::move(r));
}

// An empty prefix selects every key in the store, just as in GetPrefix.
Result<int64_t> Client::DeletePrefix(const Context& ctx, std::string_view prefix) {
  etcdserverpb::DeleteRangeRequest req;
  req.set_key(prefix.empty() ? std::string(1, '\0') : std::string(prefix));
  req.set_range_end(prefixRangeEnd(prefix));
  etcdserverpb::DeleteRangeResponse resp;
  auto r = invoke(ctx, [&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext& cc) {
    return etcdserverpb::KV::NewStub(ch)->DeleteRange(&cc, req, &resp);
  });
  return deleteRange(resp, std::move(r));
}

}  // namespace udpdrv::etcd
