#include "driver/config_model.h"

#include <unordered_set>

namespace udpdrv::model {

using json::Json;
using json::ObjectDecoder;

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

Result<void> decode(const Json& in, Settings& out) {
  ObjectDecoder d(in, "Settings");
  d.field("fields", out.Fields);
  return d.result();
}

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

Result<void> decode(const Json& in, Model& out) {
  ObjectDecoder d(in, "Model");
  d.field("id", out.Id)
      .field("project", out.ProjectId)
      .field("device", out.Config)
      .field("devices", out.Devices);
  return d.result();
}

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
  if (auto r = json::decodeText(text, instance); !r) return fail(r.error());
  return instance;
}

namespace {

bool isSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the UTF-8 sequence that starts at s[i]; 0 when it is not valid.
size_t runeAt(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  size_t left = s.size() - i;
  unsigned char c = b(0);
  auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    cp = (c & 0x1F) << 6 | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    cp = (c & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    return cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    cp = (c & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    return cp >= 0x10000 && cp <= 0x10FFFF ? 4 : 0;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp = 0;
    size_t n = runeAt(s, begin, cp);
    if (n == 0 || !isSpace(cp)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    // Back up to the lead byte of the last sequence (at most 4 bytes).
    size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    char32_t cp = 0;
    size_t n = runeAt(s.substr(0, end), start, cp);
    if (n != end - start || !isSpace(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

Model mergeConfig(Model table) {
  if (table.Devices.empty()) return table;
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
      for (const Tag& t : tags) seen.insert(t.ID);
      for (const Tag& t : tableTags) {
        if (seen.insert(t.ID).second) tags.push_back(t);
      }
    }
    std::string_view custom = trimSpace(device.Config.Settings.CustomId);
    device.Config.Settings.CustomId = custom.empty() ? device.Id : std::string(custom);
    device.ProjectId = table.ProjectId;
    device.ModelId = table.Id;
  }
  return table;
}

}  // namespace udpdrv::model
