// The devices of one driver start, indexed the ways the parse pipeline and
// the scripts' device lookups need them.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "driver/config_model.h"
#include "script/device_directory.h"

namespace udpdrv {

// A device's record as the table-data query returns it.
using DeviceRecord = std::map<std::string, json::Json>;

struct BaseDeviceInfo {
  std::string TableId;
  std::string DeviceId;
  std::string CustomId;
  bool operator==(const BaseDeviceInfo&) const = default;
};

// A device as scripts see it: where it is configured and its platform record.
struct DeviceInfo {
  std::string TableId;
  std::string DeviceId;
  std::string CustomId;
  DeviceRecord Data;  // may be empty

  // An object of "id", "tableId", "customId" and every member of `Data`;
  // a member of `Data` with one of those three names wins.
  json::Json ToMap() const;
  // The same as a new plain object of `rt`: "id", "tableId", "customId" set
  // first, then the members of `Data`, so a member of `Data` with one of
  // those names wins. On rt's thread.
  script::JsValue ToObject(script::Runtime& rt) const;

  bool operator==(const DeviceInfo&) const = default;
};

// `DeviceMgr` holds the devices of one start. A device may sit in several
// tables and several devices may share a custom id, so each index goes
// identifier -> table id -> value.
//
// Lifecycle and threading: created empty and filled by the driver object's
// Start (AddDevices, then AddDeviceInfos), all before the UDP server of that
// start is started; from then on it is only read, without locks, by that
// server's receive thread (parse pipeline, scripts' device lookups). It is
// replaced, never changed, by the next start. Nothing here is safe to
// write while another thread reads.
//
// Lookups return either a pointer to a list the registry holds (nullptr:
// not found) or, when they gather from several tables, a new list
// (nullopt: not found). Pointers stay valid as long as the registry lives
// and nothing is added to it.
class DeviceMgr : public script::DeviceDirectory {
 public:
  using DeviceList = std::vector<const model::Device*>;

  // Room for `expected` device ids and custom ids before rehashing.
  explicit DeviceMgr(size_t expected = 32);

  DeviceMgr(const DeviceMgr&) = delete;
  DeviceMgr& operator=(const DeviceMgr&) = delete;

  // Registers the devices of a merged table (model::mergeConfig) under
  // their custom ids. Nothing is checked: an empty custom id is stored like
  // any other, and devices sharing a custom id in one table are all kept, in
  // configuration order. The registry keeps the table; the device
  // references it hands out point into it. Returns the kept table.
  const model::Model& AddDevices(model::Model table);

  // Attaches the platform records of a table's devices. The query returns
  // the records of every device of the table, also of those bound to other
  // driver instances: records of devices this table is not configured with
  // are skipped, and their ids are returned in key order.
  std::vector<std::string> AddDeviceInfos(std::string_view tableId,
                                          std::map<std::string, DeviceRecord> records);

  // Configured devices with this custom id in every table; tables in no
  // particular order, each table's devices in configuration order.
  std::optional<DeviceList> GetDevice(std::string_view customId) const;
  // The same list in `out` (cleared first), whose memory the caller keeps
  // from call to call; false when the custom id is unknown.
  bool GetDeviceInto(std::string_view customId, DeviceList& out) const;
  const DeviceList* GetDeviceWithTable(std::string_view tableId, std::string_view customId) const;

  // The custom id of a device in each of its tables, tables in no
  // particular order.
  std::optional<std::vector<BaseDeviceInfo>> GetCustomId(std::string_view deviceId) const;
  const std::string* GetCustomIdWithTable(std::string_view tableId,
                                          std::string_view deviceId) const;

  // Platform records by custom id in every table; not found when there is
  // none at all, even if devices with that custom id are configured.
  std::optional<std::vector<const DeviceInfo*>> GetDeviceInfo(std::string_view customId) const;
  const std::vector<DeviceInfo>* GetDeviceInfoWithTableId(std::string_view tableId,
                                                          std::string_view customId) const;

  // The scripts' device lookups: ToObject of each record found.
  std::optional<std::vector<script::JsValue>> DeviceObjectsInTable(
      script::Runtime& rt, std::string_view tableId, std::string_view customId) const override;
  std::optional<std::vector<script::JsValue>> DeviceObjects(
      script::Runtime& rt, std::string_view customId) const override;

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using ById = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;
  // A device rarely sits in more than a few tables: an ordered map is enough.
  template <class V>
  using ByTable = std::map<std::string, V, std::less<>>;

  // Stable addresses: the device references point into these tables.
  std::deque<model::Model> tables_;
  ById<ByTable<std::string>> deviceId2CustomIdMappings_;
  ById<ByTable<DeviceList>> customId2Devices_;
  ById<ByTable<std::vector<DeviceInfo>>> deviceInfos_;
};

}  // namespace udpdrv
