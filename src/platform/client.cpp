#include "platform/client.h"

#include <cctype>

#include <fmt/format.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "common/logger.h"
#include "framework/config.h"
#include "link/grpc_result.h"
#include "platform.pb.h"
#include "platform_core.grpc.pb.h"

namespace udpdrv::platform {
namespace {

constexpr uint32_t kDefaultTimeoutSeconds = 120;

bool exemptFromToken(std::string_view method) {
  return method == kMethodSpmGetToken || method == kMethodCoreGetToken ||
         method == kMethodHealthWatch;
}

bool isAuthorization(std::string_view name) {
  constexpr std::string_view kName = "authorization";
  if (name.size() != kName.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != kName[i]) return false;
  }
  return true;
}

// Every call carries the access token, except the token requests themselves
// and the health watch, and calls whose caller set an authorization already.
CallCredentials credentialsFor(std::weak_ptr<AuthClient> weakAuth) {
  return [weakAuth](std::string_view method, Headers& headers) -> ApiResult<void> {
    if (method.empty()) return std::unexpected(apiError(500, "客户端上下文错误"));
    if (exemptFromToken(method)) return {};
    for (const auto& [k, v] : headers) {
      if (isAuthorization(k) && !v.empty()) return {};
    }
    auto auth = weakAuth.lock();
    if (!auth) return std::unexpected(apiError(500, "客户端上下文错误"));
    auto token = auth->Token();
    if (!token) return std::unexpected(token.error());
    headers.emplace_back("authorization", *token);
    return {};
  };
}

}  // namespace

Client::Client(std::shared_ptr<Registry> registry, Config cfg, Clock now)
    : registry_(std::move(registry)), cfg_(std::move(cfg)) {
  auth_ = std::make_shared<AuthClient>(cfg_, now ? std::move(now) : Clock(systemSeconds));
  auto creds = credentialsFor(auth_);
  spm_ = std::make_shared<SubClient>("spm", registry_, cfg_, creds);
  core_ = std::make_shared<SubClient>("core", registry_, cfg_, creds);
  auth_->setSubClients(spm_, core_);
}

Client::~Client() = default;

void Client::release() {
  spm_->close();
  core_->close();
}

ResponseError Client::resultError(const Error& e) {
  return apiError(500, fmt::format("解析请求结果错误, {}", e.message()), e);
}

ApiResult<json::Json> Client::QueryTableDataByTableId(const Context& ctx,
                                                      const std::string& projectId,
                                                      const std::string& tableId,
                                                      const json::Json& query) {
  if (tableId.empty()) return std::unexpected(apiError(400, "记录id为空"));
  auto channel = core_->channel();
  if (!channel) {
    return std::unexpected(apiError(500, fmt::format("获取客户端错误,{}", channel.error().text()),
                                    channel.error().toError()));
  }
  auto encoded = json::encode(query);
  if (!encoded) {
    return std::unexpected(apiError(
        400, fmt::format("序列化查询参数为空, {}", encoded.error().message()), encoded.error()));
  }
  Headers headers{{"x-request-project", projectId.empty() ? std::string("default") : projectId}};

  core::QueryDataRequest req;
  req.set_table(tableId);
  req.set_query(std::move(*encoded));
  api::Response resp;
  grpc::Status status =
      core_->invoke(ctx, kMethodQueryByTableId, std::move(headers), [&](grpc::ClientContext& cc) {
        return core::TableDataService::NewStub(*channel)->QueryByTableId(&cc, req, &resp);
      });
  if (!status.ok()) {
    Error e = statusError(status);
    return std::unexpected(apiError(500, fmt::format("请求错误, {}", e.message()), e));
  }
  if (!resp.status()) {
    // The platform's info is the message; the detail is what the error reads as.
    return std::unexpected(ResponseError{resp.code(), resp.info(), 400,
                                         errorf("响应不成功, {}", resp.detail()), "",
                                         json::Json::object()});
  }
  auto tree = json::parse(resp.result());
  if (!tree) return std::unexpected(resultError(tree.error()));
  return std::move(*tree);
}

Result<NewClientResult> NewClient(std::shared_ptr<etcd::Client> etcd, Config cfg,
                                  NewClientOptions options) {
  if (cfg.EtcdConfig.empty()) cfg.EtcdConfig = std::string(kDefaultEtcdConfig);
  Settings& settings = options.settings != nullptr ? *options.settings : GlobalSettings();

  if (!etcd) return fail(wrapf(Error("no etcd client"), "查询配置中心错误, no etcd client"));
  auto document = loadEtcdDocuments(Context(), *etcd, cfg.EtcdConfig);
  if (!document) {
    return fail(wrapf(document.error(), "加载配置中心错误, {}", document.error().message()));
  }
  json::Json merged = std::move(*document);
  mergeTree(merged,
            environmentTree(options.environment ? *options.environment : processEnvironment()));
  if (!merged.is_object()) {
    Error e("the merged configuration is not a map");
    return fail(wrapf(e, "配置解析错误, {}", e.message()));
  }
  settings.mergeConfigMap(merged);

  if (auto api = settings.get("app.api"); api && api->is_object() && !api->empty()) {
    if (auto r = fillFromApiSection(cfg, *api); !r) {
      return fail(wrapf(r.error(), "复制结构配置错误, {}", r.error().message()));
    }
  }
  if (cfg.Timeout == 0) cfg.Timeout = kDefaultTimeoutSeconds;

  auto registry = std::make_shared<Registry>(std::move(etcd));
  auto client = std::make_shared<Client>(std::move(registry), std::move(cfg), options.now);
  std::weak_ptr<Client> weak = client;
  auto release = [weak] {
    if (auto c = weak.lock()) c->release();
  };
  return NewClientResult{std::move(client), std::move(release)};
}

namespace {

class TableDataClient : public TableDataSource {
 public:
  explicit TableDataClient(std::shared_ptr<Client> client) : client_(std::move(client)) {}

  Result<std::vector<json::Json>> QueryTableDataByTableId(const Context& ctx,
                                                          const std::string& projectId,
                                                          const std::string& tableId,
                                                          const json::Json& query) override {
    std::vector<json::Json> records;
    auto r = client_->QueryTableDataByTableId(ctx, projectId, tableId, query, records);
    if (!r) return fail(r.error().toError());
    return records;
  }

 private:
  std::shared_ptr<Client> client_;
};

}  // namespace

std::shared_ptr<TableDataSource> NewTableDataSource(std::shared_ptr<Client> client) {
  return std::make_shared<TableDataClient>(std::move(client));
}

}  // namespace udpdrv::platform
