// The platform API client: built once at start-up from the etcd client and
// the `grpcClient` configuration record. Building it loads the central
// configuration document from etcd and merges it (with the environment)
// into the process configuration; services are found through the registry
// in etcd and every call is authenticated with an access token.
//
//   platform::Config cfg;                                   // the `grpcClient` section
//   platform::decodeConfig(*GlobalSettings().get("grpcClient"), cfg);
//   auto built = platform::NewClient(etcdClient, cfg);      // "加载配置中心错误, ..."
//   std::shared_ptr<TableDataSource> tables = platform::NewTableDataSource(built->client);
//
// Lives for the whole process; every method may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "driver/table_data_source.h"
#include "platform/auth_client.h"
#include "platform/config.h"
#include "platform/config_source.h"
#include "platform/etcd_client.h"
#include "platform/registry.h"
#include "platform/sub_client.h"

namespace udpdrv {
class Settings;
}

namespace udpdrv::platform {

inline constexpr std::string_view kMethodQueryByTableId = "/core.TableDataService/QueryByTableId";

class Client {
 public:
  Client(std::shared_ptr<Registry> registry, Config cfg, Clock now);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::shared_ptr<Registry>& RegistryClient() const { return registry_; }
  AuthClient& authClient() { return *auth_; }
  const std::shared_ptr<SubClient>& SpmClient() const { return spm_; }
  const std::shared_ptr<SubClient>& CoreClient() const { return core_; }
  // The record after the merge with `App.API` and the defaults.
  const Config& config() const { return cfg_; }

  // The current access token.
  ApiResult<std::string> GetToken() { return auth_->Token(); }

  // Every record of a table, shaped by `query`, as the JSON the platform
  // answered with. An empty project id is sent as "default".
  ApiResult<json::Json> QueryTableDataByTableId(const Context& ctx, const std::string& projectId,
                                                const std::string& tableId,
                                                const json::Json& query);
  // The same, decoded into `result` (a list of records, a record type with
  // a json::decode overload, ...).
  template <class T>
  ApiResult<void> QueryTableDataByTableId(const Context& ctx, const std::string& projectId,
                                          const std::string& tableId, const json::Json& query,
                                          T& result) {
    auto tree = QueryTableDataByTableId(ctx, projectId, tableId, query);
    if (!tree) return std::unexpected(tree.error());
    if (auto r = json::decode(*tree, result); !r) return std::unexpected(resultError(r.error()));
    return {};
  }

  // Closes every sub-client's connection; later calls fail.
  void release();

 private:
  static ResponseError resultError(const Error& e);

  const std::shared_ptr<Registry> registry_;
  const Config cfg_;
  std::shared_ptr<AuthClient> auth_;
  std::shared_ptr<SubClient> spm_;
  std::shared_ptr<SubClient> core_;
};

// What the process configuration is read from while the client is built;
// the defaults are the process's own.
struct NewClientOptions {
  Settings* settings = nullptr;            // GlobalSettings() when null
  std::optional<Environment> environment;  // the process environment when absent
  Clock now{};                             // the system clock when empty
};

struct NewClientResult {
  std::shared_ptr<Client> client;
  std::function<void()> release;  // closes the connections
};

// Loads the central document (key prefix `EtcdConfig`, default
// "/velkor/config/pro.json") and the environment, merges them into the
// process configuration, fills `cfg` from `App.API`, and builds the client.
// No connection to a platform service is opened yet. Errors: "查询配置中心错误, %w",
// "加载配置中心错误, %w", "配置解析错误, %w", "合并配置错误, %w",
// "复制结构配置错误, %w".
Result<NewClientResult> NewClient(std::shared_ptr<etcd::Client> etcd, Config cfg,
                                  NewClientOptions options = {});

// The driver's view of the client: the table-data query with its records
// as a list, errors as their text.
std::shared_ptr<TableDataSource> NewTableDataSource(std::shared_ptr<Client> client);

}  // namespace udpdrv::platform
