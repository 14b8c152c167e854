// The driver instance configuration as the driver manager sends it with a
// start request, and `mergeConfig`, which turns a table as configured into
// the table the driver works with.
//
// The records live in their own namespace: the configuration has its own
// `Command` and `Config`, which are not the framework's.
//
// Reading follows the platform's rules (common/json.h): keys match without
// regard to letter case, unknown keys are ignored, a missing key leaves the
// field empty, and a value of the wrong type fails the whole document.
// Identifiers are kept as given; only `mergeConfig` strips custom ids.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "model/records.h"

namespace udpdrv::model {

// One operation of a command definition. Decoded only: this driver runs no
// commands.
struct Op {
  std::optional<int64_t> Index;  // "index"
  int64_t Offset = 0;            // "offset"
  std::string Area;              // "area"
  std::string DataType;          // "dataType"
  bool Single = false;           // "single"
  std::string Param;             // "param"
  json::Json Value;              // "Value": any JSON value
  // Working fields of command execution; never read from the configuration.
  int64_t Length = 0;
  Bytes ValueBytes;
  bool operator==(const Op&) const = default;
};

// A command definition of a table or device. Decoded only.
struct Command {
  std::string Id;                            // "id"
  std::string Name;                          // "name"
  std::vector<Op> Ops;                       // "ops"
  std::map<std::string, json::Json> Params;  // "params"
  bool operator==(const Command&) const = default;
};

struct Settings {
  // "fields": comma-separated table fields the start-time table-data query
  // asks for besides the platform's defaults.
  std::string Fields;
  bool operator==(const Settings&) const = default;
};

// Table-level configuration shared by the table's devices.
struct Config {
  std::vector<Tag> Tags;          // "tags"
  std::vector<Command> Commands;  // "commands"
  model::Settings Settings;       // "settings"
  bool operator==(const Config&) const = default;
};

struct DeviceSettings {
  std::string CustomId;  // "customID": the name scripts may use instead of the device id
  bool operator==(const DeviceSettings&) const = default;
};

struct DeviceConfig {
  std::vector<Tag> Tags;          // "tags": data points of this device only
  std::vector<Command> Commands;  // "commands"
  DeviceSettings Settings;        // "settings"
  bool operator==(const DeviceConfig&) const = default;
};

struct Device {
  std::string Id;         // "id"
  std::string ProjectId;  // "project"
  std::string ModelId;    // "modelId": the device's table
  DeviceConfig Config;    // "device"
  bool operator==(const Device&) const = default;
};

// One device table bound to the instance.
struct Model {
  std::string Id;               // "id"
  std::string ProjectId;        // "project"
  model::Config Config;         // "device"
  std::vector<Device> Devices;  // "devices", in the configured order
  bool operator==(const Model&) const = default;
};

struct InstanceSettings {
  bool AllowMultiTables = false;  // "allowMultiTables"
  int64_t WriteTimeout = 0;       // "writeTimeout": ms; below 1 the driver uses 5000
  std::string ParseScript;        // "parseHandler"
  bool operator==(const InstanceSettings&) const = default;
};

struct InstanceConfig {
  InstanceSettings Settings;  // "settings"
  bool operator==(const InstanceConfig&) const = default;
};

// The whole document.
struct DriverInstance {
  std::string ID;             // "id"
  std::string Name;           // "name"
  std::string DriverType;     // "driverType"
  InstanceConfig Config;      // "device"
  std::vector<Model> Models;  // "tables", in the configured order
  bool operator==(const DriverInstance&) const = default;
};

// Beside the records so that the generic list/map/optional overloads of
// json::decode find them by argument-dependent lookup.
Result<void> decode(const json::Json& in, Op& out);
Result<void> decode(const json::Json& in, Command& out);
Result<void> decode(const json::Json& in, Settings& out);
Result<void> decode(const json::Json& in, Config& out);
Result<void> decode(const json::Json& in, DeviceSettings& out);
Result<void> decode(const json::Json& in, DeviceConfig& out);
Result<void> decode(const json::Json& in, Device& out);
Result<void> decode(const json::Json& in, Model& out);
Result<void> decode(const json::Json& in, InstanceSettings& out);
Result<void> decode(const json::Json& in, InstanceConfig& out);
Result<void> decode(const json::Json& in, DriverInstance& out);

// Decodes the configuration bytes of a start request.
Result<DriverInstance> decodeDriverInstance(std::string_view text);

// Identifiers are trimmed of Unicode white space as well.
using udpdrv::trimSpace;

// Gives every device of the table its complete data-point list (its own
// tags first, then the table's tags whose ids it does not use yet), its
// custom id (trimmed, or the device id when blank), the table's id as
// `ModelId` and the table's project. A table without devices comes back as
// it is. Never fails; the argument is a copy, the caller's table is left
// alone.
//
// A table without tags of its own gets the same treatment of ids and
// projects, each device keeping its own tags: the registry and the parse
// pipeline rely on every device carrying its table's id and a non-empty
// custom id.
Model mergeConfig(Model table);

}  // namespace udpdrv::model
