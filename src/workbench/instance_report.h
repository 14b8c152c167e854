// What `script check` says of an instance beyond its script: what the
// driver would silently get wrong (keys it ignores, values outside their
// sets, custom ids two devices share, tags no device can reach), then what
// the instance holds (tables, devices with their custom ids, tags).
//
// Pure functions of their arguments; no state.
#pragma once

#include <cstddef>
#include <ostream>
#include <vector>

#include "common/json.h"
#include "driver/config_model.h"

namespace udpdrv::workbench {

// Writes the warnings ("warning: ..." lines; `unknown` are the keys the
// decoding ignored) and then the listing to `out`; returns the number of
// warnings.
size_t reportInstance(const model::DriverInstance& instance,
                      const std::vector<json::UnknownKeys::Found>& unknown, std::ostream& out);

}  // namespace udpdrv::workbench
