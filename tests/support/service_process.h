// Real services for integration tests: a temp dir, a free loopback port,
// and a child process started in that dir, waited on until it accepts TCP
// connections, and stopped by its PID.
//
//   auto bin = testing::findBinary("mosquitto", {"/usr/sbin/mosquitto"});
//   UDPDRV_REQUIRE_BINARY(bin, "mosquitto");   // skip, or fail under CI=true
//   testing::ServiceProcess::Options o{.binary = *bin, .args = {...}, .port = port};
//   auto svc = testing::ServiceProcess::start(o);
//   ASSERT_TRUE(svc) << svc.error();
//
// A service runs until stop() or destruction, or until the thread that
// started it ends (so start services from the test's own thread). Its standard output and error
// go to a log file in its work dir, shown in start errors.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace udpdrv::testing {

// A fresh directory under the system temp dir, removed with its content.
class TempDir {
 public:
  // Created under `parent` when given, else under the system temp dir. A
  // process that ends without destructors (a death test's child) should
  // create its dirs under one its parent owns.
  explicit TempDir(std::string_view prefix = "udpdrv", const std::filesystem::path& parent = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago, below the kernel's
// range for outgoing connections: a port from that range (what binding to
// port 0 gives) can be taken by any connection before the service that is
// to listen on it binds it, or binds it again after a restart.
int freeTcpPort();
// True when a TCP connection to host:port succeeds.
bool tcpAccepts(const std::string& host, int port);

// The first of `candidates` that is an executable file, else `name` looked
// up on PATH.
std::optional<std::filesystem::path> findBinary(std::string_view name,
                                                std::initializer_list<std::string_view> candidates);
// CI=true: a missing service is a failure there, never a skip.
bool inCI();

class ServiceProcess {
 public:
  struct Options {
    std::filesystem::path binary;
    std::vector<std::string> args;
    std::filesystem::path workDir;           // created when missing; the log file goes here
    std::map<std::string, std::string> env;  // added to the test's environment
    std::string host = "127.0.0.1";
    int port = 0;  // readiness: a TCP connect to host:port succeeds
    std::chrono::milliseconds readyTimeout = std::chrono::seconds(30);
  };

  // Starts the process and waits until it is ready. A process that exits
  // first, or is not ready in time, is killed and reported with its log.
  static Result<std::unique_ptr<ServiceProcess>> start(Options options);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // SIGTERM, then SIGKILL if it has not exited within `grace`; waits for it.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
  // Starts it again with the same options (same port, same work dir).
  Result<void> restart();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const Options& options() const { return options_; }
  std::filesystem::path logPath() const;
  std::string log() const;

 private:
  explicit ServiceProcess(Options options) : options_(std::move(options)) {}
  Result<void> launch();

  Options options_;
  pid_t pid_ = -1;
};

}  // namespace udpdrv::testing

// Skips the test when the binary (an optional path) is missing, or fails it
// when running under CI=true. Use in a test body or SetUp.
#define UDPDRV_REQUIRE_BINARY(binary, name)                                              \
  do {                                                                                   \
    if (!(binary)) {                                                                     \
      if (::udpdrv::testing::inCI()) {                                                   \
        FAIL() << name << " is not installed; CI needs it (scripts/setup installs it)";  \
      }                                                                                  \
      GTEST_SKIP() << name << " is not installed; run scripts/setup to test against it"; \
    }                                                                                    \
  } while (0)
