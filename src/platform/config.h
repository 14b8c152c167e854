// The platform API client's configuration record (the `grpcClient` section
// of the process configuration, possibly filled from `App.API` of the
// central document).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace udpdrv::platform {

inline constexpr std::string_view kDefaultEtcdConfig = "/velkor/config/pro.json";

struct ServiceConfig {
  std::map<std::string, std::string> Metadata;  // "metadata"
};

struct Config {
  std::string Gateway;                            // "gateway": carried and logged only
  std::string EtcdConfig;                         // "etcdConfig": etcd key of the central document
  std::map<std::string, std::string> Metadata;    // "metadata": default instance filter
  std::map<std::string, ServiceConfig> Services;  // "services": per-service filter
  std::string Type;                               // "type": "project" or "tenant"
  std::string ProjectId;  // "projectId": sent with a "project" token request
  std::string AK;         // "ak": never printed
  std::string SK;         // "sk": never printed
  uint32_t Timeout = 0;   // "timeout": seconds per call; 0 means 120
  int32_t Limit = 0;      // "limit": MiB per message; 0 means 100
  bool Debug = false;     // "debug": log what discovery finds
};

// Decodes the section (keys matched without regard to case; texts become
// numbers and booleans). `path` names it in errors.
Result<void> decodeConfig(const json::Json& in, Config& out, std::string_view path = "grpcClient");

// "{Gateway:... EtcdConfig:... Metadata:map[k:v] Services:map[core:{Metadata:map[]}]
// Type:... ProjectId:... AK:****** SK:****** Timeout:120 Limit:0 Debug:false}".
std::string describeConfig(const Config& cfg);

// Fills every setting of `cfg` that is still empty (or zero, or an empty
// map) with its value from the `App.API` section; settings already set
// keep their value, `projectId` and `etcdConfig` included.
Result<void> fillFromApiSection(Config& cfg, const json::Json& section);

// The instance filter of a service: its own metadata when it has a
// non-empty one, else the default.
const std::map<std::string, std::string>& filterFor(const Config& cfg, const std::string& service);

}  // namespace udpdrv::platform
