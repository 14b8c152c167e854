#include "platform/auth_client.h"

#include <chrono>

#include <fmt/format.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "link/grpc_result.h"
#include "platform.pb.h"
#include "platform_core.grpc.pb.h"
#include "platform_spm.grpc.pb.h"

namespace udpdrv::platform {

Result<Token> decodeToken(std::string_view text) {
  auto tree = json::parse(text);
  if (!tree) return fail(tree.error());
  if (!tree->is_object() && !tree->is_null()) {
    return fail(errorf("json: cannot unmarshal {} into Token", json::kindName(*tree)));
  }
  platform::Token t;
  json::ObjectDecoder d(*tree, "Token");
  d.field("tokenType", t.TokenType)
      .field("expiresAt", t.ExpiresAt)
      .field("accessToken", t.AccessToken);
  if (auto r = d.result(); !r) return fail(r.error());
  return t;
}

int64_t systemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ApiResult<std::string> AuthClient::Token() {
  std::lock_guard lock(mu_);
  if (hasToken_ && now_() < authToken_.ExpiresAt) return authToken_.AccessToken;

  std::shared_ptr<SubClient> sub;
  std::string_view method;
  Headers headers;
  if (cfg_.Type == "tenant") {
    sub = spm_;
    method = kMethodSpmGetToken;
  } else if (cfg_.Type == "project") {
    sub = core_;
    method = kMethodCoreGetToken;
    headers.emplace_back("x-request-project", cfg_.ProjectId);
  } else {
    return std::unexpected(apiError(400, "未知ak、sk类型"));
  }

  auto channel = sub->channel();
  if (!channel) {
    return std::unexpected(apiError(500,
                                    fmt::format("获取token客户端错误,{}", channel.error().text()),
                                    channel.error().toError()));
  }
  api::TokenRequest req;
  req.set_ak(cfg_.AK);
  req.set_sk(cfg_.SK);
  api::Response resp;
  grpc::Status status =
      sub->invoke(Context(), method, std::move(headers), [&](grpc::ClientContext& cc) {
        if (method == kMethodSpmGetToken)
          return spm::UserService::NewStub(*channel)->GetToken(&cc, req, &resp);
        return core::AppService::NewStub(*channel)->GetToken(&cc, req, &resp);
      });
  if (!status.ok()) {
    Error e = statusError(status);
    return std::unexpected(apiError(500, fmt::format("请求token错误, {}", e.message()), e));
  }
  if (!resp.status()) {
    return std::unexpected(
        apiError(400, fmt::format("响应token不成功, {} {}", resp.info(), resp.detail())));
  }
  auto token = decodeToken(resp.result());
  if (!token) {
    return std::unexpected(apiError(
        500, fmt::format("解析 token 请求结果错误, {}", token.error().message()), token.error()));
  }
  authToken_ = std::move(*token);
  hasToken_ = true;
  return authToken_.AccessToken;
}

}  // namespace udpdrv::platform
