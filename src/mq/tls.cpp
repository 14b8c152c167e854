#include "mq/tls.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

namespace udpdrv::mq {

namespace {

Result<void> readable(std::string_view section, std::string_view key, const std::string& path) {
  if (path.empty()) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return fail(
        errorf("TLS 配置错误: {}.{}={} 无法读取: {}", section, key, path, std::strerror(errno)));
  }
  return {};
}

}  // namespace

Result<void> checkTLSFiles(const TLSConfig& tls, std::string_view section) {
  if (!tls.Enable) return {};
  if (tls.CertFile.empty() != tls.KeyFile.empty()) {
    return fail(errorf("TLS 配置错误: {}.certFile 和 {}.keyFile 须同时配置", section, section));
  }
  if (auto r = readable(section, "caFile", tls.CAFile); !r) return r;
  if (auto r = readable(section, "certFile", tls.CertFile); !r) return r;
  return readable(section, "keyFile", tls.KeyFile);
}

std::string insecureWarning(const TLSConfig& tls, std::string_view section) {
  if (!tls.Enable || !tls.InsecureSkipVerify) return "";
  return fmt::format(
      "{}.insecureSkipVerify=true: 不校验消息服务器的证书和名称, 连接可被冒充, 仅用于测试",
      section);
}

}  // namespace udpdrv::mq
