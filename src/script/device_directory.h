// The device lookups a parse script makes through its target object
// (`getDevice`, `getDeviceWithTableId`). Implemented by the driver's device
// registry; the script host only needs the script objects of the records.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "script/js_value.h"
#include "script/runtime.h"

namespace udpdrv::script {

class DeviceDirectory {
 public:
  virtual ~DeviceDirectory() = default;
  // One object per platform record of a device with this custom id in this
  // table, in registry order; nullopt when there is none. On rt's thread.
  virtual std::optional<std::vector<JsValue>> DeviceObjectsInTable(
      Runtime& rt, std::string_view tableId, std::string_view customId) const = 0;
  // The same over every table (tables in no particular order).
  virtual std::optional<std::vector<JsValue>> DeviceObjects(Runtime& rt,
                                                            std::string_view customId) const = 0;
};

}  // namespace udpdrv::script
