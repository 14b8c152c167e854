// Throw-away certificates for TLS tests, made with the openssl command:
// a CA, a server certificate for "localhost" and 127.0.0.1 signed by it, a
// client certificate signed by it (its key also in an encrypted copy), and
// a second, unrelated CA that verifies nothing of the first.
//
//   auto certs = testing::TlsCerts::make(dir.path());
//   if (!certs) GTEST_SKIP() << certs.error();   // no openssl
//
// Files only; nothing to stop. Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace udpdrv::testing {

struct TlsCerts {
  std::filesystem::path caFile;              // PEM CA certificate
  std::filesystem::path serverCert;          // PEM, CN=localhost, SAN DNS:localhost, IP:127.0.0.1
  std::filesystem::path serverKey;           // PEM, unencrypted
  std::filesystem::path clientCert;          // PEM, CN=udp-driver-client
  std::filesystem::path clientKey;           // PEM, unencrypted
  std::filesystem::path clientKeyEncrypted;  // the same key, encrypted with keyPassword
  std::string keyPassword;                   // of clientKeyEncrypted
  std::filesystem::path otherCaFile;         // a CA that signed none of the above

  // Writes them all into `dir`; the error says which openssl step failed.
  static std::expected<TlsCerts, std::string> make(const std::filesystem::path& dir);
};

}  // namespace udpdrv::testing
