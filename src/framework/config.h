// The framework configuration: the one process-wide `Config` record, and
// `Init`, which fills it from the command line, the file config.yaml, the
// environment and the built-in defaults (precedence in settings.h).
//
// Lifecycle: `Init` runs once on the main thread before anything else of
// the framework; afterwards `Config` is read without locks. The two later
// writes are the application object setting `Log.Syslog` during start-up,
// and a start request replacing `GroupID`, which other threads read at the
// same time and which is therefore held in a synchronised holder.
//
// The same loaded settings stay available (`GlobalSettings()`) for the
// process's own keys: `server.port`, and the sections `etcd`, `grpcClient`.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/logger.h"
#include "framework/settings.h"
#include "mq/config.h"

namespace udpdrv {

// A text that one thread may replace while others read it.
class SharedString {
 public:
  SharedString() = default;
  SharedString(std::string v) : value_(std::move(v)) {}  // NOLINT: implicit like a string
  SharedString(const SharedString& o) : value_(o.load()) {}
  SharedString& operator=(const SharedString& o) {
    if (this != &o) store(o.load());
    return *this;
  }
  std::string load() const {
    std::shared_lock lock(mu_);
    return value_;
  }
  void store(std::string v) {
    std::unique_lock lock(mu_);
    value_ = std::move(v);
  }

 private:
  mutable std::shared_mutex mu_;
  std::string value_;
};

struct DriverConfig {
  std::string ID;    // "driver.id"
  std::string Name;  // "driver.name"
};

struct HealthConfig {
  std::chrono::nanoseconds RequestTime{};  // "requestTime"
  int Retry = 0;                           // "retry"
};

struct DriverGrpcConfig {
  std::string Host;                     // "host"
  int Port = 0;                         // "port"
  HealthConfig Health;                  // "health"
  std::chrono::nanoseconds WaitTime{};  // "waitTime"
  std::chrono::nanoseconds Timeout{};   // "timeout"
  int Limit = 0;                        // "limit": message size limit in MiB
};

struct PprofConfig {
  bool Enable = false;  // "enable"
  std::string Host;     // "host"
  std::string Port;     // "port"
};

struct Config {
  std::string ServiceID;        // "serviceId"
  SharedString GroupID;         // "groupId": replaced by start requests
  std::string Project;          // "project"
  DriverConfig Driver;          // "driver"
  DriverGrpcConfig DriverGrpc;  // "driverGrpc"
  logger::Config Log;           // "log"
  mq::Config MQ;                // "mq"
  PprofConfig Pprof;            // "pprof"
};

// The process-wide configuration and the settings it was decoded from.
Config& GlobalConfig();
Settings& GlobalSettings();

// What loading reads from the process; tests give their own.
struct InitInput {
  std::string program = "udp-driver";  // shown in the usage text
  std::vector<std::string> args;       // command-line arguments after the program name
  Settings::EnvLookup env;             // empty: the process environment
  Settings::EnvNames envNames;         // the names `env` has set (see Settings)
  // The process's commands besides running the driver (its subcommands),
  // listed in the usage text after the flags; empty: none.
  std::string commands;
};

// Why the process must end before it starts: with exitCode 2 an error, the
// output (the error and the usage) for standard error; with exitCode 0 the
// help that --help or -h asked for, for standard output.
struct InitFailure {
  std::string output;
  int exitCode = 2;
};

// The steps of Init without ending the process: defaults, flags, the file in
// the --config directory (config.yaml, config.yml or config, read as YAML),
// environment overrides, then decoding into `cfg`. `settings` keeps the
// merged result.
std::expected<void, InitFailure> LoadConfig(const InitInput& input, Settings& settings,
                                            Config& cfg);

// Init for the process: fills GlobalConfig() and GlobalSettings() from the
// real command line and environment; on failure writes the message to
// standard error and exits with status 2, after the help to standard output
// with status 0. `commands` as in InitInput.
void Init(int argc, char** argv, std::string commands = "");

// Ends the process as `failure` says: its output to standard output (status
// 0) or standard error.
[[noreturn]] void ExitWith(const InitFailure& failure);

// Registers every built-in default of the framework's keys.
void RegisterDefaults(Settings& settings);

// Decodes merged settings (keys in any case) into `cfg`.
Result<void> DecodeConfig(const json::Json& all, Config& cfg);

// `ctx` with the driver group of `cfg` when one is set (the group key is
// left out when the group is empty). Call it for each line: a start request
// may change the group at any time.
Context withGroup(Context ctx, const Config& cfg);

// The record with every field named, "{ServiceID:s1 GroupID:g1 ...}", as the
// start-up line shows it; passwords appear masked.
std::string DescribeConfig(const Config& cfg);

// The usage text of the command line: the flags, then `commands` (see
// InitInput) when given.
std::string Usage(const std::string& program, const std::string& commands = "");

}  // namespace udpdrv
