#include "support/tls_certs.h"

#include <fstream>
#include <random>
#include <vector>

#include "support/child_process.h"
#include "support/service_process.h"

namespace udpdrv::testing {
namespace {

// One openssl run in `dir`; its stderr when it fails.
std::expected<void, std::string> openssl(const std::filesystem::path& bin,
                                         const std::filesystem::path& dir,
                                         const std::vector<std::string>& args) {
  auto child = Child::spawn(bin, args, dir);
  if (int status = child.wait(std::chrono::seconds(60)); status != 0) {
    std::string step;
    for (const auto& a : args) step += " " + a;
    return std::unexpected("openssl" + step + ": status " + std::to_string(status) + ": " +
                           child.stderrText());
  }
  return {};
}

}  // namespace

std::expected<TlsCerts, std::string> TlsCerts::make(const std::filesystem::path& dir) {
  const auto found = findBinary("openssl", {"/usr/bin/openssl"});
  if (!found) return std::unexpected("openssl not found");
  const std::filesystem::path& bin = *found;
  // Elliptic-curve keys: quick to make, and every broker library takes them.
  const std::vector<std::string> newKey = {"-newkey", "ec", "-pkeyopt",
                                           "ec_paramgen_curve:prime256v1", "-nodes"};
  // Paths in full: the child runs in the test's directory, not in `dir`.
  auto at = [&](const std::string& name) { return (dir / name).string(); };
  auto selfSigned = [&](const std::string& name, const std::string& cn) {
    std::vector<std::string> args = {"req", "-x509"};
    args.insert(args.end(), newKey.begin(), newKey.end());
    args.insert(args.end(), {"-keyout", at(name + ".key"), "-out", at(name + ".pem"), "-days", "2",
                             "-subj", "/CN=" + cn});
    return openssl(bin, dir, args);
  };
  auto signedBy = [&](const std::string& name, const std::string& cn,
                      const std::string& extensions) -> std::expected<void, std::string> {
    std::vector<std::string> req = {"req"};
    req.insert(req.end(), newKey.begin(), newKey.end());
    req.insert(req.end(),
               {"-keyout", at(name + ".key"), "-out", at(name + ".csr"), "-subj", "/CN=" + cn});
    if (auto r = openssl(bin, dir, req); !r) return r;
    std::ofstream(dir / (name + ".ext")) << extensions << "\n";
    return openssl(bin, dir,
                   {"x509", "-req", "-in", at(name + ".csr"), "-CA", at("ca.pem"), "-CAkey",
                    at("ca.key"), "-CAcreateserial", "-out", at(name + ".pem"), "-days", "2",
                    "-extfile", at(name + ".ext")});
  };

  if (auto r = selfSigned("ca", "udp-driver test CA"); !r) return std::unexpected(r.error());
  if (auto r = selfSigned("other-ca", "udp-driver other CA"); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = signedBy("server", "localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1"); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = signedBy("client", "udp-driver-client", "extendedKeyUsage=clientAuth"); !r) {
    return std::unexpected(r.error());
  }
  TlsCerts out;
  out.keyPassword = "kp-" + std::to_string(std::random_device{}());
  // The password goes in a file, not on a command line others can read.
  const std::filesystem::path passFile = dir / "key-password.txt";
  std::ofstream(passFile) << out.keyPassword << "\n";
  if (auto r = openssl(bin, dir,
                       {"pkey", "-in", at("client.key"), "-aes256", "-passout",
                        "file:" + passFile.string(), "-out", at("client-encrypted.key")});
      !r) {
    return std::unexpected(r.error());
  }
  out.caFile = dir / "ca.pem";
  out.serverCert = dir / "server.pem";
  out.serverKey = dir / "server.key";
  out.clientCert = dir / "client.pem";
  out.clientKey = dir / "client.key";
  out.clientKeyEncrypted = dir / "client-encrypted.key";
  out.otherCaFile = dir / "other-ca.pem";
  return out;
}

}  // namespace udpdrv::testing
