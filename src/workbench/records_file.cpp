/*
 * Serves table queries from memory. parse checks the JSON and fills the table map once; each query
 * then looks up its table by id and returns projected copies, leaving the stored records as they
 * were.
 */
#include "workbench/records_file.h"

namespace udpdrv::workbench {

Result<RecordsFile> RecordsFile::parse(std::string_view text, std::string name) {
  auto tree = json::parse(text);
  if (!tree) return fail(tree.error());
  if (!tree->is_object()) {
    return fail(Error("the records file must hold an object of tables: {\"<table id>\": [...]}"));
  }
  RecordsFile file;
  file.name_ = std::move(name);
  for (const auto& [id, records] : tree->items()) {
    // One malformed table rejects the whole file, so no partly filled object is returned.
    if (!records.is_array()) return fail(errorf("table {}: records must be a list", id));
    file.tables_[id] = records.get<std::vector<json::Json>>();
  }
  return file;
}

Result<std::vector<json::Json>> RecordsFile::QueryTableDataByTableId(const Context&,
                                                                     const std::string&,
                                                                     const std::string& tableId,
                                                                     const json::Json& query) {
  auto table = tables_.find(tableId);
  // A table that is present but empty is no error: it yields an empty list. The context and
  // project id play no part in the lookup.
  if (table == tables_.end()) return fail(errorf("table {} is not in {}", tableId, name_));
  std::vector<json::Json> out;
  out.reserve(table->second.size());
  for (const json::Json& r : table->second) out.push_back(json::projectRecord(r, query));
  return out;
}

}  // namespace udpdrv::workbench
