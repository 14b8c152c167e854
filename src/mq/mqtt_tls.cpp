#include "mq/mqtt_tls.h"

#include <cstring>
#include <string_view>

#include <fmt/format.h>
#include <openssl/x509v3.h>

namespace udpdrv::mq {

namespace {

// The system's trust store, for a client certificate without a caFile:
// libmosquitto wants a CA file or directory beside a certificate.
constexpr const char* kSystemCaPath = "/etc/ssl/certs";

const char* orNull(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

}  // namespace

MqttTls::~MqttTls() {
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

Result<void> MqttTls::configure(mosquitto* mosq, const TLSConfig& tls, const std::string& host) {
  auto failed = [](std::string_view what, int rc) {
    return fail(errorf("TLS 配置错误: mq.mqtt.tls.{}: {}", what, mosquitto_strerror(rc)));
  };
  keyPassword_ = tls.KeyPassword;
  const bool otherName =
      !tls.InsecureSkipVerify && !tls.ServerName.empty() && tls.ServerName != host;
  if (otherName || !keyPassword_.empty()) {
    // A context of ours, which libmosquitto completes with its defaults
    // (CA, certificate, key, verification callback): OpenSSL then checks
    // the name we set, and reads the key's password from us.
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) return fail(Error("TLS 配置错误: 无法创建 OpenSSL 上下文"));
    if (otherName) {
      X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx_);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (X509_VERIFY_PARAM_set1_host(param, tls.ServerName.c_str(), 0) != 1) {
        return fail(errorf("TLS 配置错误: mq.mqtt.tls.serverName={} 无效", tls.ServerName));
      }
    }
    if (!keyPassword_.empty()) {
      SSL_CTX_set_default_passwd_cb(ctx_, &MqttTls::keyPassword);
      SSL_CTX_set_default_passwd_cb_userdata(ctx_, this);
    }
    if (int rc = mosquitto_opts_set(mosq, MOSQ_OPT_SSL_CTX, ctx_); rc != MOSQ_ERR_SUCCESS) {
      return failed("enable", rc);
    }
    if (int rc = mosquitto_int_option(mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 1);
        rc != MOSQ_ERR_SUCCESS) {
      return failed("enable", rc);
    }
  }
  if (tls.CAFile.empty()) {
    if (int rc = mosquitto_int_option(mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1); rc != MOSQ_ERR_SUCCESS) {
      return failed("caFile", rc);
    }
  }
  int rc = mosquitto_tls_set(mosq, orNull(tls.CAFile), tls.CAFile.empty() ? kSystemCaPath : nullptr,
                             orNull(tls.CertFile), orNull(tls.KeyFile), nullptr);
  if (rc != MOSQ_ERR_SUCCESS) return failed(tls.CertFile.empty() ? "caFile" : "certFile", rc);
  if (tls.InsecureSkipVerify) {
    // Neither the chain nor the name: SSL_VERIFY_NONE, and no host check.
    if (int r = mosquitto_tls_opts_set(mosq, SSL_VERIFY_NONE, nullptr, nullptr);
        r != MOSQ_ERR_SUCCESS) {
      return failed("insecureSkipVerify", r);
    }
    mosquitto_tls_insecure_set(mosq, true);
  } else if (otherName) {
    // The name is OpenSSL's to check (ctx_), not the dialled host's.
    mosquitto_tls_insecure_set(mosq, true);
  }
  return {};
}

int MqttTls::keyPassword(char* buf, int size, int, void* userdata) {
  const std::string& password = static_cast<const MqttTls*>(userdata)->keyPassword_;
  if (size <= 0 || password.size() >= static_cast<size_t>(size)) return 0;
  std::memcpy(buf, password.data(), password.size());
  buf[password.size()] = '\0';
  return static_cast<int>(password.size());
}

bool isTlsLogLine(int level, const char* text) {
  return level == MOSQ_LOG_ERR && text != nullptr && std::strstr(text, "OpenSSL") != nullptr;
}

}  // namespace udpdrv::mq
