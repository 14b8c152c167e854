// Device records from a JSON file in place of the platform's table-data
// query, for trying a script offline. The file has the form the local
// dev-platform serves: {"<table id>": [record, ...], ...}.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "driver/table_data_source.h"

namespace udpdrv::workbench {

class RecordsFile : public TableDataSource {
 public:
  // Errors: the text is not JSON, not an object, or a table's records are
  // not a list.
  static Result<RecordsFile> parse(std::string_view text, std::string name);

  // The table's records shaped as the platform shapes them: the projected
  // fields and "id" ({"project": {"name": 1}}; a projection without a field
  // name keeps whole records). A table the file lacks is an error naming
  // the file, as the platform fails for an unknown table.
  Result<std::vector<json::Json>> QueryTableDataByTableId(const Context& ctx,
                                                          const std::string& projectId,
                                                          const std::string& tableId,
                                                          const json::Json& query) override;

 private:
  std::string name_;  // the file, for errors
  std::map<std::string, std::vector<json::Json>> tables_;
};

}  // namespace udpdrv::workbench
