// dev-platform: the platform's token and table-data services for local runs
// and end-to-end tests, registered in etcd where the driver looks for them.
//
//   dev-platform --etcd 127.0.0.1:2379 --data tables.json --listen 127.0.0.1:9300
//                --ak demo --sk demo-secret
//
// The data file maps table ids to their records: {"t1": [{"id": "d1", ...}]}.
// The server registers itself as "core" and "spm" under
// /microservices/<service>/<id> and removes the entries when it ends (SIGINT
// or SIGTERM). Every call it receives is printed to standard output as one
// JSON line, the key pair and tokens masked. The etcd password, when etcd
// needs one, is read from the environment variable ETCD_PASSWORD.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include <CLI/CLI.hpp>

#include "common/json.h"
#include "platform/etcd_client.h"
#include "platform/registry.h"
#include "platform_server.h"

namespace dp = udpdrv::devplatform;
namespace platform = udpdrv::platform;

namespace {

std::mutex outMu;

void print(const udpdrv::json::Json& event) {
  udpdrv::json::Writer w;
  udpdrv::json::write(w, event);
  std::lock_guard lock(outMu);
  std::cout << w.text() << std::endl;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// "k=v,k2=v2"
std::optional<std::map<std::string, std::string>> parseMetadata(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string::npos || eq == 0) return std::nullopt;
    out[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"The platform's token and table-data services for local runs and tests"};
  std::string listen = "127.0.0.1:9300";
  std::string dataPath;
  std::vector<std::string> etcdEndpoints;
  std::string etcdUser;
  std::string id;
  std::string metadataText;
  std::vector<std::string> services{"core", "spm"};
  std::string ak;
  std::string sk;
  int64_t tokenTtl = 3600;
  cli.add_option("--listen", listen, "address to serve on (host:port; port 0 picks one)");
  cli.add_option("--data", dataPath, "JSON file of records per table");
  cli.add_option("--etcd", etcdEndpoints, "etcd endpoints (host:port), comma-separated")
      ->required()
      ->delimiter(',');
  cli.add_option("--etcd-user", etcdUser, "etcd user; the password comes from ETCD_PASSWORD");
  cli.add_option("--id", id, "instance id in the registry (default dev-platform-<port>)");
  cli.add_option("--metadata", metadataText, "instance metadata, k=v,k=v");
  cli.add_option("--services", services, "service names to register as")->delimiter(',');
  cli.add_option("--ak", ak, "accepted access key (empty accepts any)");
  cli.add_option("--sk", sk, "accepted access key secret");
  cli.add_option("--token-ttl", tokenTtl, "seconds a token lasts (negative: already expired)");
  CLI11_PARSE(cli, argc, argv);

  dp::PlatformServer::Options options;
  options.address = listen;
  options.ak = ak;
  options.sk = sk;
  options.tokenTtl = tokenTtl;
  options.onEvent = print;
  if (!dataPath.empty()) {
    auto text = readFile(dataPath);
    if (!text) {
      std::cerr << "dev-platform: cannot read " << dataPath << "\n";
      return 2;
    }
    auto tables = dp::parseTables(*text);
    if (!tables) {
      std::cerr << "dev-platform: " << dataPath << ": " << tables.error().message() << "\n";
      return 2;
    }
    options.tables = std::move(*tables);
  }
  auto metadata = parseMetadata(metadataText);
  if (!metadata) {
    std::cerr << "dev-platform: --metadata wants k=v,k=v\n";
    return 2;
  }

  udpdrv::etcd::Config etcdConfig;
  etcdConfig.Endpoints = etcdEndpoints;
  etcdConfig.Username = etcdUser;
  if (const char* pw = std::getenv("ETCD_PASSWORD")) etcdConfig.Password = pw;
  auto etcd = udpdrv::etcd::Client::New(etcdConfig);
  if (!etcd) {
    std::cerr << "dev-platform: etcd " << udpdrv::etcd::describeConfig(etcdConfig) << ": "
              << etcd.error().message() << "\n";
    return 2;
  }

  // Signals are taken by sigwait below, not by whichever thread gets them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto server = dp::PlatformServer::start(options);
  if (!server) {
    std::cerr << "dev-platform: " << server.error().message() << "\n";
    return 1;
  }
  if (id.empty()) id = "dev-platform-" + std::to_string((*server)->port());

  platform::Registry registry(*etcd);
  std::vector<platform::ServiceInstance> registered;
  for (const auto& name : services) {
    auto instance = (*server)->instance(name, id, *metadata);
    if (auto r = registry.Register(udpdrv::Context(), instance); !r) {
      std::cerr << "dev-platform: registering " << name << ": " << r.error().message() << "\n";
      for (const auto& done : registered) (void)registry.Deregister(udpdrv::Context(), done);
      return 1;
    }
    registered.push_back(instance);
    print(udpdrv::json::Json{
        {"event", "registered"},
        {"key", platform::instanceKey(name, id)},
        {"value",
         udpdrv::json::parse(platform::encodeInstance(instance)).value_or(udpdrv::json::Json())}});
  }
  std::cerr << "dev-platform: serving on " << (*server)->address() << "\n";

  int sig = 0;
  sigwait(&signals, &sig);
  for (const auto& instance : registered) {
    if (auto r = registry.Deregister(udpdrv::Context(), instance); !r) {
      std::cerr << "dev-platform: deregistering " << instance.Name << ": " << r.error().message()
                << "\n";
    }
  }
  (*server)->shutdown();
  return 0;
}
