#include "platform_server.h"

#include <atomic>
#include <chrono>
#include <random>

#include <fmt/format.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include "platform.pb.h"
#include "platform_core.grpc.pb.h"
#include "platform_spm.grpc.pb.h"

namespace udpdrv::devplatform {
namespace {

// Instances share no state, yet a token from one must pass at another, as
// on the platform: any token of this form is accepted.
constexpr std::string_view kTokenPrefix = "dev-";

std::string masked(const std::string& secret) { return secret.empty() ? "" : "******"; }

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::map<std::string, std::string> headersOf(const grpc::ServerContext& ctx) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : ctx.client_metadata()) {
    out[std::string(k.data(), k.size())] = std::string(v.data(), v.size());
  }
  return out;
}

std::string header(const std::map<std::string, std::string>& headers, const std::string& name) {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

void refuse(api::Response* resp, int code, std::string info, std::string detail) {
  resp->set_status(false);
  resp->set_code(code);
  resp->set_info(std::move(info));
  resp->set_detail(std::move(detail));
}

}  // namespace

Result<Tables> parseTables(std::string_view text) {
  auto tree = json::parse(text);
  if (!tree) return fail(tree.error());
  if (!tree->is_object()) return fail(Error("the data file must hold an object of tables"));
  Tables tables;
  for (const auto& [id, records] : tree->items()) {
    if (!records.is_array()) return fail(errorf("table {}: records must be a list", id));
    tables[id] = records.get<std::vector<json::Json>>();
  }
  return tables;
}

class PlatformServer::Impl {
 public:
  explicit Impl(Options o) : options_(std::move(o)), rng_(std::random_device{}()) {}

  class Spm : public spm::UserService::Service {
   public:
    explicit Spm(Impl& impl) : impl_(impl) {}
    grpc::Status GetToken(grpc::ServerContext* ctx, const api::TokenRequest* req,
                          api::Response* resp) override {
      impl_.token("/spm.UserService/GetToken", *ctx, *req, resp);
      return grpc::Status::OK;
    }

   private:
    Impl& impl_;
  };

  class App : public core::AppService::Service {
   public:
    explicit App(Impl& impl) : impl_(impl) {}
    grpc::Status GetToken(grpc::ServerContext* ctx, const api::TokenRequest* req,
                          api::Response* resp) override {
      impl_.token("/core.AppService/GetToken", *ctx, *req, resp);
      return grpc::Status::OK;
    }

   private:
    Impl& impl_;
  };

  class TableData : public core::TableDataService::Service {
   public:
    explicit TableData(Impl& impl) : impl_(impl) {}
    grpc::Status QueryByTableId(grpc::ServerContext* ctx, const core::QueryDataRequest* req,
                                api::Response* resp) override {
      impl_.query(*ctx, *req, resp);
      return grpc::Status::OK;
    }

   private:
    Impl& impl_;
  };

  void token(const std::string& method, const grpc::ServerContext& ctx,
             const api::TokenRequest& req, api::Response* resp) {
    TokenCall call{method, req.ak(), req.sk(), headersOf(ctx)};
    std::string issued;
    {
      std::lock_guard lock(mu_);
      tokenCalls_.push_back(call);
      if (!options_.ak.empty() && (req.ak() != options_.ak || req.sk() != options_.sk)) {
        refuse(resp, 401, "ak或sk错误", "the key pair is not the one this server accepts");
      } else {
        issued = fmt::format("{}{}-{:016x}", kTokenPrefix, ++serial_, rng_());
        const int64_t expiresAt = nowSeconds() + options_.tokenTtl;
        issuedTokens_.push_back(IssuedToken{issued, expiresAt});
        json::Writer w;
        w.beginObject()
            .field("tokenType", "Bearer")
            .field("expiresAt", expiresAt)
            .field("accessToken", issued)
            .endObject();
        resp->set_status(true);
        resp->set_code(200);
        resp->set_result(w.text());
      }
    }
    event(json::Json{{"event", "token"},
                     {"method", method},
                     {"project", header(call.headers, "x-request-project")},
                     {"ak", masked(req.ak())},
                     {"sk", masked(req.sk())},
                     {"status", resp->status()},
                     {"info", resp->info()}});
  }

  void query(const grpc::ServerContext& ctx, const core::QueryDataRequest& req,
             api::Response* resp) {
    QueryCall call{req.table(), req.query(), headersOf(ctx)};
    const std::string auth = header(call.headers, "authorization");
    size_t count = 0;
    {
      std::lock_guard lock(mu_);
      queryCalls_.push_back(call);
      auto q = json::parse(req.query());
      auto table = options_.tables.find(req.table());
      if (!auth.starts_with(kTokenPrefix)) {
        refuse(resp, 401, "令牌失效", "the access token is not one of dev-platform's");
      } else if (!q) {
        refuse(resp, 400, "查询参数错误", q.error().message());
      } else if (auto raw = rawAnswers_.find(req.table()); raw != rawAnswers_.end()) {
        resp->set_status(true);
        resp->set_code(200);
        resp->set_result(raw->second);
      } else if (table == options_.tables.end()) {
        refuse(resp, 404, "数据表不存在", fmt::format("table {} is not in the data", req.table()));
      } else {
        json::Json records = json::Json::array();
        for (const auto& r : table->second) records.push_back(json::projectRecord(r, *q));
        count = records.size();
        json::Writer w;
        json::write(w, records);
        resp->set_status(true);
        resp->set_code(200);
        resp->set_result(w.text());
        resp->set_count(static_cast<int64_t>(count));
      }
    }
    auto q = json::parse(req.query());
    event(json::Json{{"event", "query"},
                     {"project", header(call.headers, "x-request-project")},
                     {"table", req.table()},
                     {"query", q ? *q : json::Json(req.query())},
                     {"authorization", masked(auth)},
                     {"status", resp->status()},
                     {"info", resp->info()},
                     {"records", count}});
  }

  void event(const json::Json& e) {
    if (options_.onEvent) options_.onEvent(e);
  }

  Options options_;
  mutable std::mutex mu_;  // guards everything below and the mutable options
  std::mt19937_64 rng_;
  uint64_t serial_ = 0;
  std::vector<TokenCall> tokenCalls_;
  std::vector<IssuedToken> issuedTokens_;
  std::vector<QueryCall> queryCalls_;
  std::map<std::string, std::string> rawAnswers_;  // table -> the answer's result text
  Spm spm_{*this};
  App app_{*this};
  TableData tableData_{*this};
};

Result<std::unique_ptr<PlatformServer>> PlatformServer::start(Options options) {
  std::unique_ptr<PlatformServer> s(new PlatformServer());
  std::string address = options.address;
  auto colon = address.rfind(':');
  s->host_ = colon == std::string::npos ? address : address.substr(0, colon);
  s->impl_ = std::make_unique<Impl>(std::move(options));
  grpc::ServerBuilder builder;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &s->port_);
  builder.RegisterService(&s->impl_->spm_);
  builder.RegisterService(&s->impl_->app_);
  builder.RegisterService(&s->impl_->tableData_);
  s->server_ = builder.BuildAndStart();
  if (!s->server_ || s->port_ == 0) return fail(errorf("cannot listen on {}", address));
  return s;
}

PlatformServer::~PlatformServer() { shutdown(); }

void PlatformServer::shutdown() {
  if (server_) {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    server_->Wait();
    server_.reset();
  }
}

std::string PlatformServer::address() const {
  std::string host = host_;
  if (host.empty() || host == "0.0.0.0" || host == "[::]") host = "127.0.0.1";
  return fmt::format("{}:{}", host, port_);
}

platform::ServiceInstance PlatformServer::instance(
    const std::string& service, const std::string& id,
    std::map<std::string, std::string> metadata) const {
  return platform::ServiceInstance{
      id, service, "dev", std::move(metadata), {fmt::format("grpc://{}", address())}};
}

void PlatformServer::setTokenTtl(int64_t seconds) {
  std::lock_guard lock(impl_->mu_);
  impl_->options_.tokenTtl = seconds;
}

void PlatformServer::setTables(Tables tables) {
  std::lock_guard lock(impl_->mu_);
  impl_->options_.tables = std::move(tables);
}

void PlatformServer::setRawAnswer(const std::string& table, std::string text) {
  std::lock_guard lock(impl_->mu_);
  impl_->rawAnswers_[table] = std::move(text);
}

std::vector<TokenCall> PlatformServer::tokenCalls() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->tokenCalls_;
}

std::vector<IssuedToken> PlatformServer::issuedTokens() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->issuedTokens_;
}

std::vector<QueryCall> PlatformServer::queryCalls() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->queryCalls_;
}

}  // namespace udpdrv::devplatform
