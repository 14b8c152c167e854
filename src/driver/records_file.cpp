/*
 * Serves device table records from one JSON text held in memory. RecordsFile::parse turns an
 * object of table id to record list into a map, failing as a whole if one table is not a list. A
 * query then looks up one table by id and returns copies of its records, each cut down by project.
 */
#include "driver/records_file.h"

namespace udpdrv::workbench {
namespace {

// Only the keys of the query's "project" object count, not their values: {"project":{"name":1}}
// turns {"id":"a","name":"n","x":2} into {"id":"a","name":"n"}. A field the record lacks is left
// out, not set to null.
json::Json project(const json::Json& record, const json::Json& query) {
  const json::Json* projection = query.is_object() ? json::findKey(query, "project") : nullptr;
  if (projection == nullptr || !projection->is_object() || !record.is_object()) return record;
  bool any = false;
  json::Json out = json::Json::object();
  for (const auto& [field, keep] : projection->items()) {
    if (field.empty()) continue;
    any = true;
    if (record.contains(field)) out[field] = record[field];
  }
  // No usable field name, as with an empty "project", means the whole record.
  if (!any) return record;
  if (record.contains("id")) out["id"] = record["id"];
  return out;
}

}  // namespace

Result<RecordsFile> RecordsFile::parse(std::string_view text, std::string name) {
  auto tree = json::parse(text);
  if (!tree) return fail(tree.error());
  if (!tree->is_object()) {
    return fail(Error("the records file must hold an object of tables: {\"<table id>\": [...]}"));
  }
  RecordsFile file;
  file.name_ = std::move(name);
  for (const auto& [id, records] : tree->items()) {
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
  if (table == tables_.end()) return fail(errorf("table {} is not in {}", tableId, name_));
  std::vector<json::Json> out;
  out.reserve(table->second.size());
  for (const json::Json& r : table->second) out.push_back(project(r, query));
  return out;
}

}  // namespace udpdrv::workbench
