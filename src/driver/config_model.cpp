/*
 * Reads the driver configuration from JSON text into nested records and completes the device
 * entries of a table. decodeDriverInstance is the entry point: it decodes the outermost record,
 * whose fields lead to the overloads for tables, devices, tags and settings. Each overload binds
 * keys to members and returns the decoder's combined result. Merging is a separate step that
 * decoding does not run, so until mergeConfig is applied to a table its devices hold just what the
 * document gave them.
 */
#include "driver/config_model.h"

#include <unordered_set>

namespace udpdrv::model {

using json::Json;
using json::ObjectDecoder;

// Length and ValueBytes are not bound to keys, so they keep whatever the caller's Op already held.
Result<void> decode(const Json& in, Op& out) {
  ObjectDecoder d(in, "Op");
  d.field("index", out.Index)
      .field("offset", out.Offset)
      .field("area", out.Area)
      .field("dataType", out.DataType)
      .field("single", out.Single)
      .field("param", out.Param)
      .field("Value", out.Value);
  return d.result();
}

Result<void> decode(const Json& in, Command& out) {
  ObjectDecoder d(in, "Command");
  d.field("id", out.Id).field("name", out.Name).field("ops", out.Ops).field("params", out.Params);
  return d.result();
}

// The list stays one comma-separated string; it is not split or checked here.
Result<void> decode(const Json& in, Settings& out) {
  ObjectDecoder d(in, "Settings");
  d.field("fields", out.Fields);
  return d.result();
}

// The type of the member selects the overload: "settings" is read as Settings here but as
// DeviceSettings inside a device.
Result<void> decode(const Json& in, Config& out) {
  ObjectDecoder d(in, "Config");
  d.field("tags", out.Tags).field("commands", out.Commands).field("settings", out.Settings);
  return d.result();
}

Result<void> decode(const Json& in, DeviceSettings& out) {
  ObjectDecoder d(in, "DeviceSettings");
  d.field("customID", out.CustomId);
  return d.result();
}

Result<void> decode(const Json& in, DeviceConfig& out) {
  ObjectDecoder d(in, "DeviceConfig");
  d.field("tags", out.Tags).field("commands", out.Commands).field("settings", out.Settings);
  return d.result();
}

Result<void> decode(const Json& in, Device& out) {
  ObjectDecoder d(in, "Device");
  d.field("id", out.Id)
      .field("project", out.ProjectId)
      .field("modelId", out.ModelId)
      .field("device", out.Config);
  return d.result();
}

// "device" holds the table-level configuration and "devices" the list of entries. Inside each
// entry "device" appears again, there with that device's own configuration.
Result<void> decode(const Json& in, Model& out) {
  ObjectDecoder d(in, "Model");
  d.field("id", out.Id)
      .field("project", out.ProjectId)
      .field("device", out.Config)
      .field("devices", out.Devices);
  return d.result();
}

// WriteTimeout is stored as received; no default or lower limit is applied at this point.
Result<void> decode(const Json& in, InstanceSettings& out) {
  ObjectDecoder d(in, "InstanceSettings");
  d.field("allowMultiTables", out.AllowMultiTables)
      .field("writeTimeout", out.WriteTimeout)
      .field("parseHandler", out.ParseScript);
  return d.result();
}

Result<void> decode(const Json& in, InstanceConfig& out) {
  ObjectDecoder d(in, "InstanceConfig");
  d.field("settings", out.Settings);
  return d.result();
}

Result<void> decode(const Json& in, DriverInstance& out) {
  ObjectDecoder d(in, "DriverInstance");
  d.field("id", out.ID)
      .field("name", out.Name)
      .field("driverType", out.DriverType)
      .field("device", out.Config)
      .field("tables", out.Models);
  return d.result();
}

Result<DriverInstance> decodeDriverInstance(std::string_view text) {
  DriverInstance instance;
  // On failure the partly filled instance is dropped, so a caller gets a complete configuration or
  // an error.
  if (auto r = json::decodeText(text, instance); !r) return fail(r.error());
  return instance;
}

Model mergeConfig(Model table) {
  if (table.Devices.empty()) return table;
  // A reference is enough because the loop changes only the devices' tag lists, never the table's.
  const std::vector<Tag>& tableTags = table.Config.Tags;
  for (Device& device : table.Devices) {
    std::vector<Tag>& tags = device.Config.Tags;
    if (tags.empty()) {
      tags = tableTags;
    } else if (!tableTags.empty()) {
      // The device's own definition of a data point wins over the table's,
      // and the first table tag of an id wins over later ones.
      std::unordered_set<std::string> seen;
      seen.reserve(tags.size() + tableTags.size());
      // The device's tags are only recorded, not filtered, so they keep their order and stay ahead
      // of the table's tags.
      for (const Tag& t : tags) seen.insert(t.ID);
      for (const Tag& t : tableTags) {
        // insert reports true only for an id not met before. Device tags a, b and table tags b, c
        // give a, b, c, with b from the device.
        if (seen.insert(t.ID).second) tags.push_back(t);
      }
    }
    std::string_view custom = trimSpace(device.Config.Settings.CustomId);
    // A new string is built before the assignment, so the view into the old custom id is read
    // before that text is replaced. "  pump1 " becomes "pump1", and a blank one becomes the device
    // id.
    device.Config.Settings.CustomId = custom.empty() ? device.Id : std::string(custom);
    // The table's values replace any project or table id that the device entry carried itself.
    device.ProjectId = table.ProjectId;
    device.ModelId = table.Id;
  }
  return table;
}

}  // namespace udpdrv::model
