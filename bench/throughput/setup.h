// What the bench starts and drives: the services around the driver (once
// per bench), the programs under measurement (each afresh for each run:
// the driver, the bare loop, the Node.js bridge, the bare publisher), and
// the generated configuration files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "frame.h"
#include "manager_server.h"
#include "platform_server.h"
#include "rabbit_node.h"
#include "support/child_process.h"
#include "support/etcd_server.h"
#include "support/service_process.h"

namespace udpdrv::bench {

inline constexpr const char* kProject = "bench";
inline constexpr const char* kTable = "sensors";

// A YAML mapping written in insertion order; a key given again replaces
// the value (so that a setting can override the bench's own).
class YamlTree {
 public:
  // `path` is "a.b.c"; `value` is written verbatim (a YAML scalar or flow
  // collection).
  void set(const std::string& path, const std::string& value);
  std::string text() const;

 private:
  struct Node {
    std::string scalar;
    std::vector<std::pair<std::string, Node>> children;
  };
  static void emit(const Node& n, int indent, std::string& out);
  Node root_;
};

// The tags of a frame's values (frame.h), as the instance configuration
// carries them.
json::Json tagsJson(const FrameLayout& layout);

// The instance configuration the manager's start request carries: one
// table of `kDevices` sensors with a tag for each value of the frame, and
// the parse script.
std::string instanceJson(const std::string& script, const FrameLayout& layout);

// mosquitto, etcd with the configuration document, dev-platform with the
// sensor records; their processes end with the object.
class Services {
 public:
  static Result<std::unique_ptr<Services>> start(const std::filesystem::path& dir);

  int mqttPort() const { return mosquitto_->options().port; }
  pid_t mosquittoPid() const { return mosquitto_->pid(); }
  std::string etcdEndpoint() const { return etcd_->endpoint(); }
  const std::string& secret() const { return secret_; }
  std::string mosquittoLog() const { return mosquitto_->log(); }

 private:
  Services() = default;
  std::unique_ptr<testing::ServiceProcess> mosquitto_;
  std::unique_ptr<testing::EtcdServer> etcd_;
  std::unique_ptr<devplatform::PlatformServer> platform_;
  std::string secret_;
};

// A process under measurement, with the UDP port it reads.
class Target {
 public:
  virtual ~Target() = default;
  virtual pid_t pid() const = 0;
  virtual int udpPort() const = 0;
  // The last part of its output, for error messages.
  virtual std::string logTail() const = 0;
};

struct DriverOptions {
  std::filesystem::path binary;
  std::filesystem::path dir;  // fresh, owned by the caller
  std::string script;
  const FrameLayout* layout = &kSensor2;
  std::vector<std::pair<std::string, std::string>> settings;  // --driver-setting
  // Publishes to this RabbitMQ node (mq.type rabbit) rather than to the
  // services' mosquitto; the password goes in the environment, never in
  // the configuration file.
  const RabbitLogin* rabbit = nullptr;
};

// Starts udp-driver with a manager of its own, sends the start request and
// waits until it listens. Stopped (SIGTERM) with the object.
Result<std::unique_ptr<Target>> startDriver(const Services& services, const DriverOptions& o);

// The bare loop (throughput_bare_loop): no script, no registry.
struct BareOptions {
  std::filesystem::path binary;
  std::filesystem::path dir;
  const FrameLayout* layout = &kSensor2;
  int readBuffer = 4 << 20;
};

Result<std::unique_ptr<Target>> startBare(const Services& services, const BareOptions& o);

// The Node.js bridge (node_bridge/bridge.js) with the same parse script
// and tags as the driver.
struct NodeOptions {
  std::filesystem::path node;    // the node executable
  std::filesystem::path bridge;  // node_bridge/bridge.js
  std::filesystem::path dir;
  std::filesystem::path script;  // the parse script file
  const FrameLayout* layout = &kSensor2;
  int readBuffer = 4 << 20;
};

Result<std::unique_ptr<Target>> startNode(const Services& services, const NodeOptions& o);

// What the bare publisher (throughput_bare_rabbit) says when it is done.
struct PublisherReport {
  uint64_t published = 0, confirmed = 0, nacked = 0;
  double seconds = 0;  // from the first publish to the last confirmation
  double rate = 0;     // confirmed messages a second
  double cpuUs = 0;    // its own CPU per confirmed message
};

// A program that publishes from its start for a given time and then ends.
// It reads no socket: udpPort() is 0.
class PublisherProcess : public Target {
 public:
  virtual bool running() const = 0;
  // Waits for its end (it is killed after `timeout`); what it reported, or
  // what went wrong.
  virtual Result<PublisherReport> finish(
      std::chrono::seconds timeout = std::chrono::seconds(30)) = 0;
};

struct BareRabbitOptions {
  std::filesystem::path binary;
  std::filesystem::path dir;
  const FrameLayout* layout = &kSensor2;
  double seconds = 5;
  uint16_t step = 1;   // the step number its messages carry
  uint64_t limit = 0;  // messages at most
};

// The bare publisher on the node of `login`, publishing at once.
Result<std::unique_ptr<PublisherProcess>> startBareRabbit(const RabbitLogin& login,
                                                          const BareRabbitOptions& o);

}  // namespace udpdrv::bench
