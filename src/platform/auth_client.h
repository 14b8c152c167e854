// The token holder: obtains an access token with the access-key pair,
// keeps it until the second it expires, and hands it to every
// authenticated call.
//
// Owned by the API client. `Token` holds the lock for the whole request, so
// concurrent callers wait for one token request instead of sending several.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/config.h"
#include "platform/sub_client.h"

namespace udpdrv::platform {

inline constexpr std::string_view kMethodSpmGetToken = "/spm.UserService/GetToken";
inline constexpr std::string_view kMethodCoreGetToken = "/core.AppService/GetToken";
inline constexpr std::string_view kMethodHealthWatch = "/grpc.health.v1.Health/Watch";

struct Token {
  std::string TokenType;    // "tokenType"
  int64_t ExpiresAt = 0;    // "expiresAt": seconds since 1970-01-01 UTC
  std::string AccessToken;  // "accessToken"
};

Result<Token> decodeToken(std::string_view text);

// Seconds since 1970-01-01 UTC.
using Clock = std::function<int64_t()>;
int64_t systemSeconds();

class AuthClient {
 public:
  AuthClient(Config cfg, Clock now) : cfg_(std::move(cfg)), now_(std::move(now)) {}

  void setSubClients(std::shared_ptr<SubClient> spm, std::shared_ptr<SubClient> core) {
    spm_ = std::move(spm);
    core_ = std::move(core);
  }

  // The current access token, requested anew when none is held or the held
  // one has expired.
  ApiResult<std::string> Token();

 private:
  const Config cfg_;
  const Clock now_;
  std::shared_ptr<SubClient> spm_;
  std::shared_ptr<SubClient> core_;

  std::mutex mu_;  // held for a whole Token call; guards the two below
  bool hasToken_ = false;
  platform::Token authToken_;
};

}  // namespace udpdrv::platform
