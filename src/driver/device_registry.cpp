/*
 * Builds and reads three indexes over the devices of one start: device id to custom id, custom id
 * to configured devices, and custom id to platform records, each split by table id. AddDevices
 * fills the first two. AddDeviceInfos resolves each record's device id through the first to file
 * it in the third, so a table has to be registered before its records arrive. Lookups for one
 * table return pointers into the indexes, while those across tables gather a new list. The script
 * lookups build on the record lookups and turn each record into an object of the given runtime.
 */
#include "driver/device_registry.h"

#include "script/json_value.h"

#include <utility>

namespace udpdrv {

json::Json DeviceInfo::ToMap() const {
  json::Json m = json::Json::object();
  m["id"] = DeviceId;
  m["tableId"] = TableId;
  m["customId"] = CustomId;
  for (const auto& [k, v] : Data) m[k] = v;
  return m;
}

script::JsValue DeviceInfo::ToObject(script::Runtime& rt) const {
  script::Runtime::Scope scope(rt);
  script::JsValue obj = rt.newObject();
  rt.setProperty(obj.get(), "id", rt.newString(DeviceId));
  rt.setProperty(obj.get(), "tableId", rt.newString(TableId));
  rt.setProperty(obj.get(), "customId", rt.newString(CustomId));
  for (const auto& [k, v] : Data) {
    script::JsValue value = rt.toValue(script::fromJson(v));
    if (value.isException()) {
      // Taking the exception clears it from the context and passes ownership here, so it has to be
      // freed. Left pending, it could surface in a later, unrelated call. The member then gets a
      // default value and the remaining ones are still copied.
      JS_FreeValue(rt.context(), JS_GetException(rt.context()));
      value = script::JsValue();
    }
    rt.setProperty(obj.get(), k, std::move(value));
  }
  return obj;
}

DeviceMgr::DeviceMgr(size_t expected) {
  deviceId2CustomIdMappings_.reserve(expected);
  customId2Devices_.reserve(expected);
  deviceInfos_.reserve(expected);
}

const model::Model& DeviceMgr::AddDevices(model::Model table) {
  // From here on only `kept` is read, as `table` has been moved from. Appending to a deque leaves
  // references to its earlier elements valid, so device pointers stored for previous tables
  // survive.
  const model::Model& kept = tables_.emplace_back(std::move(table));
  for (const model::Device& device : kept.Devices) {
    const std::string& customId = device.Config.Settings.CustomId;
    // A device id listed twice in one table keeps only its last custom id here, while the device
    // lists below keep both entries: d1 with A, then d1 with B, maps to B but is found under A and
    // under B.
    deviceId2CustomIdMappings_[device.Id].insert_or_assign(kept.Id, customId);
    auto& byTable = customId2Devices_[customId];
    auto it = byTable.find(kept.Id);
    if (it == byTable.end()) it = byTable.emplace(kept.Id, DeviceList{}).first;
    it->second.push_back(&device);
  }
  return kept;
}

std::vector<std::string> DeviceMgr::AddDeviceInfos(std::string_view tableId,
                                                   std::map<std::string, DeviceRecord> records) {
  std::vector<std::string> skipped;
  // The map iterates by device id, so records sharing a custom id are stored in that order,
  // whatever the configuration order. A second call for the same table appends to the lists
  // instead of replacing them.
  for (auto& [deviceId, record] : records) {
    // The pointer leads into the device id index, which this loop never changes, so it stays valid
    // while deviceInfos_ grows.
    const std::string* customId = GetCustomIdWithTable(tableId, deviceId);
    if (customId == nullptr) {
      skipped.push_back(deviceId);
      continue;
    }
    auto& byTable = deviceInfos_[*customId];
    auto it = byTable.find(tableId);
    if (it == byTable.end())
      it = byTable.emplace(std::string(tableId), std::vector<DeviceInfo>{}).first;
    it->second.push_back(DeviceInfo{
        .TableId = std::string(tableId),
        .DeviceId = deviceId,
        .CustomId = *customId,
        .Data = std::move(record),
    });
  }
  return skipped;
}

std::optional<DeviceMgr::DeviceList> DeviceMgr::GetDevice(std::string_view customId) const {
  DeviceList all;
  if (!GetDeviceInto(customId, all)) return std::nullopt;
  return all;
}

bool DeviceMgr::GetDeviceInto(std::string_view customId, DeviceList& out) const {
  // Clearing comes before the lookup so that an unknown custom id leaves no devices from the
  // previous call in `out`.
  out.clear();
  auto it = customId2Devices_.find(customId);
  if (it == customId2Devices_.end()) return false;
  for (const auto& [table, devices] : it->second)
    out.insert(out.end(), devices.begin(), devices.end());
  return true;
}

const DeviceMgr::DeviceList* DeviceMgr::GetDeviceWithTable(std::string_view tableId,
                                                           std::string_view customId) const {
  // Uses find, not operator[], so that looking up an unknown id adds no entry.
  auto it = customId2Devices_.find(customId);
  if (it == customId2Devices_.end()) return nullptr;
  auto t = it->second.find(tableId);
  return t == it->second.end() ? nullptr : &t->second;
}

std::optional<std::vector<BaseDeviceInfo>> DeviceMgr::GetCustomId(std::string_view deviceId) const {
  auto it = deviceId2CustomIdMappings_.find(deviceId);
  if (it == deviceId2CustomIdMappings_.end()) return std::nullopt;
  std::vector<BaseDeviceInfo> out;
  out.reserve(it->second.size());
  for (const auto& [table, customId] : it->second) {
    out.push_back(
        BaseDeviceInfo{.TableId = table, .DeviceId = std::string(deviceId), .CustomId = customId});
  }
  return out;
}

const std::string* DeviceMgr::GetCustomIdWithTable(std::string_view tableId,
                                                   std::string_view deviceId) const {
  auto it = deviceId2CustomIdMappings_.find(deviceId);
  if (it == deviceId2CustomIdMappings_.end()) return nullptr;
  auto t = it->second.find(tableId);
  return t == it->second.end() ? nullptr : &t->second;
}

std::optional<std::vector<const DeviceInfo*>> DeviceMgr::GetDeviceInfo(
    std::string_view customId) const {
  auto it = deviceInfos_.find(customId);
  if (it == deviceInfos_.end()) return std::nullopt;
  std::vector<const DeviceInfo*> all;
  for (const auto& [table, infos] : it->second) {
    for (const DeviceInfo& info : infos) all.push_back(&info);
  }
  if (all.empty()) return std::nullopt;
  return all;
}

const std::vector<DeviceInfo>* DeviceMgr::GetDeviceInfoWithTableId(
    std::string_view tableId, std::string_view customId) const {
  auto it = deviceInfos_.find(customId);
  if (it == deviceInfos_.end()) return nullptr;
  auto t = it->second.find(tableId);
  return t == it->second.end() ? nullptr : &t->second;
}

std::optional<std::vector<script::JsValue>> DeviceMgr::DeviceObjectsInTable(
    script::Runtime& rt, std::string_view tableId, std::string_view customId) const {
  const std::vector<DeviceInfo>* infos = GetDeviceInfoWithTableId(tableId, customId);
  // A missing list and an empty one both count as not found, so a returned list has at least one
  // object.
  if (infos == nullptr || infos->empty()) return std::nullopt;
  std::vector<script::JsValue> out;
  out.reserve(infos->size());
  for (const DeviceInfo& info : *infos) out.push_back(info.ToObject(rt));
  return out;
}

std::optional<std::vector<script::JsValue>> DeviceMgr::DeviceObjects(
    script::Runtime& rt, std::string_view customId) const {
  auto infos = GetDeviceInfo(customId);
  if (!infos) return std::nullopt;
  std::vector<script::JsValue> out;
  out.reserve(infos->size());
  for (const DeviceInfo* info : *infos) out.push_back(info->ToObject(rt));
  return out;
}

}  // namespace udpdrv
