// The device registry of one start: the instance's tables and the platform
// records of their devices. Shared by the driver object's Start and the
// offline script workbench, so both see exactly the same registry.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "driver/config_model.h"
#include "driver/device_registry.h"
#include "driver/table_data_source.h"

namespace udpdrv {

// Registers every table (merged by model::mergeConfig) and, for tables
// with devices, attaches the records `records` returns for them (null: no
// records). Query problems, records without a string "id" and records of
// unconfigured devices are logged through `ctx` and skipped, as a start
// goes on without them. `ctx` also bounds the queries.
std::shared_ptr<DeviceMgr> loadDevices(const Context& ctx, std::vector<model::Model> models,
                                       TableDataSource* records, const std::string& projectId);

}  // namespace udpdrv
