// A mosquitto broker of the test's own, on a free loopback port, with its
// config and log in a temp dir. Connection lines are logged verbosely so
// tests can read what a client asked for ("... (p2, c1, k30, u'admin')").
//
//   auto bin = Mosquitto::binary();
//   UDPDRV_REQUIRE_BINARY(bin, "mosquitto");
//   auto broker = Mosquitto::start(*bin);
//   ASSERT_TRUE(broker) << broker.error().message();
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "service_process.h"

namespace udpdrv::testing {

class Mosquitto {
 public:
  static std::optional<std::filesystem::path> binary();
  // `extraConfig` lines are appended to the generated mosquitto.conf. The
  // broker's dir goes under `parentDir` when given (see TempDir).
  static Result<std::unique_ptr<Mosquitto>> start(const std::filesystem::path& binary,
                                                  const std::string& extraConfig = "",
                                                  const std::filesystem::path& parentDir = {});

  std::string host() const { return "127.0.0.1"; }
  int port() const { return process_->options().port; }
  void stop() { process_->stop(); }
  // For tests that pause or kill the broker themselves; stop() reaps it.
  pid_t pid() const { return process_->pid(); }
  // Same port, same config: clients reconnect to the new broker.
  Result<void> restart() { return process_->restart(); }
  // The broker's log file, then its standard output and error.
  std::string log() const;

 private:
  Mosquitto() = default;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<ServiceProcess> process_;
  std::filesystem::path logFile_;
};

}  // namespace udpdrv::testing
