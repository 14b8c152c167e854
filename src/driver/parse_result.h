// What a parse script returns for one datagram, as the pipeline reads it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace udpdrv {

// One element of the list a handler returns: values of one device.
struct ParseResult {
  std::string ID;     // "id": the device's custom id (its device id by default)
  std::string Table;  // "table": optional table id
  int64_t Time = 0;   // "time": ms since the epoch; 0 is the time of writing
  // "values": data-point id -> value; numbers are doubles. Absent when the
  // script gave none or null.
  std::optional<std::map<std::string, json::Json>> Values;
};

// Reads the JSON form of a handler's return value (script::toJson) the way
// decoding its JSON text would: a list whose elements are objects (keys
// matched without regard to case, others ignored) or null (an empty
// result). `id` and `table` must be text, `time` a whole number within 64
// bits, `values` an object; any other shape fails the whole list, e.g.
// "json: cannot unmarshal number 1.5 into field ParseResult.time of type int64".
Result<std::vector<ParseResult>> decodeParseResults(const json::Json& j);

// "{ID:a Table: Time:0 Values:map[t1:1.5]}"
std::string formatParseResult(const ParseResult& r);

}  // namespace udpdrv
