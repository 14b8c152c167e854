// The platform's table-data query, as the driver object uses it at start to
// read the records of its device tables. Implemented by the platform API
// client; tests give the driver object a fake.
#pragma once

#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"

namespace udpdrv {

class TableDataSource {
 public:
  virtual ~TableDataSource() = default;
  // Every record of table `tableId` of project `projectId`, each a JSON
  // object, shaped by `query` (the driver passes {"project": {field: 1, ...}}).
  // Honours the deadline of `ctx`. Called from the driver's start handling.
  virtual Result<std::vector<json::Json>> QueryTableDataByTableId(const Context& ctx,
                                                                  const std::string& projectId,
                                                                  const std::string& tableId,
                                                                  const json::Json& query) = 0;
};

}  // namespace udpdrv
