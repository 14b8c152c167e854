// A small stand-in for the platform's services, for local runs and tests:
// tenant and project tokens ("/spm.UserService/GetToken",
// "/core.AppService/GetToken") and the table-data query
// ("/core.TableDataService/QueryByTableId") served from records per table.
//
//   devplatform::PlatformServer::Options o;
//   o.tables["t1"] = {json::Json{{"id", "d1"}}};
//   auto s = devplatform::PlatformServer::start(o);
//   registry.Register(ctx, (*s)->instance("core", "dev-1", {}));
//
// Tokens last `tokenTtl` seconds (a negative value issues expired ones);
// queries need a token of the form dev-platform issues ("dev-..."), expired
// or not, from any instance, in the "authorization" header. Every call is recorded and reported to
// `onEvent` with the key pair and tokens masked. Thread-safe: gRPC's threads serve while any thread
// inspects or changes the settings.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/server.h>

#include "common/error.h"
#include "common/json.h"
#include "platform/registry.h"

namespace udpdrv::devplatform {

using Tables = std::map<std::string, std::vector<json::Json>>;

// {"<table id>": [record, ...], ...}
Result<Tables> parseTables(std::string_view text);

struct TokenCall {
  std::string method;
  std::string ak;
  std::string sk;
  std::map<std::string, std::string> headers;  // the call's metadata
};

struct IssuedToken {
  std::string accessToken;
  int64_t expiresAt = 0;
};

struct QueryCall {
  std::string table;
  std::string query;  // the JSON text as received
  std::map<std::string, std::string> headers;
};

class PlatformServer {
 public:
  struct Options {
    std::string address = "127.0.0.1:0";
    Tables tables;
    int64_t tokenTtl = 3600;  // seconds
    // The accepted key pair; an empty AK accepts any pair.
    std::string ak;
    std::string sk;
    // One JSON object per call, secrets masked; called on gRPC's threads.
    std::function<void(const json::Json&)> onEvent;
  };

  static Result<std::unique_ptr<PlatformServer>> start(Options options);
  ~PlatformServer();
  PlatformServer(const PlatformServer&) = delete;
  PlatformServer& operator=(const PlatformServer&) = delete;

  void shutdown();
  int port() const { return port_; }
  // The address to register: the listening host with the bound port.
  std::string address() const;
  // This server as a registry entry of `service`.
  platform::ServiceInstance instance(const std::string& service, const std::string& id,
                                     std::map<std::string, std::string> metadata) const;

  void setTokenTtl(int64_t seconds);
  void setTables(Tables tables);
  // Answers queries of `table` with `text` as it is, in place of its
  // records: for answers the records cannot express, such as malformed JSON.
  void setRawAnswer(const std::string& table, std::string text);

  std::vector<TokenCall> tokenCalls() const;
  std::vector<IssuedToken> issuedTokens() const;  // in issue order
  std::vector<QueryCall> queryCalls() const;

 private:
  class Impl;
  PlatformServer() = default;

  std::unique_ptr<Impl> impl_;
  std::unique_ptr<grpc::Server> server_;
  std::string host_;
  int port_ = 0;
};

}  // namespace udpdrv::devplatform
