/*
 * Starts a private broker in steps that each feed the next: temp dir, free port, generated config,
 * then the process. A failed step returns an error, and the half-built object cleans up through
 * its members' destructors. The dir has to outlive the process, as it holds the config and the log
 * file.
 */
#include "mosquitto.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace udpdrv::testing {

std::optional<std::filesystem::path> Mosquitto::binary() {
  return findBinary("mosquitto", {"/usr/sbin/mosquitto", "/usr/local/sbin/mosquitto"});
}

Result<std::unique_ptr<Mosquitto>> Mosquitto::start(const std::filesystem::path& binary,
                                                    const std::string& extraConfig,
                                                    const std::filesystem::path& parentDir) {
  std::unique_ptr<Mosquitto> m(new Mosquitto());
  m->dir_ = std::make_unique<TempDir>("mosquitto", parentDir);
  int port = freeTcpPort();
  if (port == 0) return fail(Error("no free loopback port"));
  // The inner scope closes the config file, flushing it to disk before the broker is started to
  // read it.
  auto conf = m->dir_->path() / "mosquitto.conf";
  {
    std::ofstream out(conf);
    // Running as root, mosquitto would switch to its own user; stay as we are
    // so it can read the temp dir. Its log file is flushed line by line.
    out << fmt::format(
        "listener {} 127.0.0.1\n"
        "allow_anonymous true\n"
        "persistence false\n"
        "user root\n"
        "log_dest file {}\n"
        "log_type all\n"
        "connection_messages true\n"
        "{}\n",
        port, (m->dir_->path() / "broker.log").string(), extraConfig);
    if (!out) return fail(errorf("write {}", conf.string()));
  }
  ServiceProcess::Options o;
  o.binary = binary;
  o.args = {"-c", conf.string()};
  o.workDir = m->dir_->path();
  o.port = port;
  auto p = ServiceProcess::start(std::move(o));
  if (!p) return fail(p.error());
  m->process_ = std::move(*p);
  m->logFile_ = m->dir_->path() / "broker.log";
  return m;
}

// Reads the file afresh on every call; a file that cannot be opened adds nothing.
std::string Mosquitto::log() const {
  std::ifstream in(logFile_, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str() + process_->log();
}

}  // namespace udpdrv::testing
