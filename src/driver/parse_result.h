// What a parse script returns for one datagram, as the pipeline reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "model/records.h"
#include "script/json_value.h"

namespace udpdrv {

// One value of a result: numbers are doubles, lists and maps a JSON tree
// (their numbers doubles too), null the absent value.
struct ParseValue {
  std::string key;
  FieldValue value;
};

// One element of the list a handler returns: values of one device.
struct ParseResult {
  std::string ID;     // "id": the device's custom id (its device id by default)
  std::string Table;  // "table": optional table id
  int64_t Time = 0;   // "time": ms since the epoch; 0 is the time of writing
  // "values": data-point id -> value, sorted by id (bytewise). Empty when
  // the script gave none, null or an empty object.
  std::vector<ParseValue> Values;

  // The value of data point `id` (exact case), or null.
  const FieldValue* find(std::string_view id) const;
};

// Reads the JSON form of a handler's return value (script::toJson) the way
// decoding its JSON text would: a list whose elements are objects (keys
// matched without regard to case, others ignored) or null (an empty
// result). `id` and `table` must be text, `time` a whole number within 64
// bits, `values` an object; any other shape fails the whole list, e.g.
// "json: cannot unmarshal number 1.5 into field ParseResult.time of type int64".
Result<std::vector<ParseResult>> decodeParseResults(const json::Json& j);

// Reads a handler's return value straight from the script, with the
// outcome decodeParseResults(toJson(v)) gives, into `out` (whose results,
// strings and lists are reused: a datagram shaped like the one before needs
// no new memory). Plain data is read as it is walked; any other value, and
// every error, goes through toJson and decodeParseResults.
Result<void> readParseResults(script::Runtime& rt, JSValueConst v, std::vector<ParseResult>& out);

// "{ID:a Table: Time:0 Values:map[t1:1.5]}"
std::string formatParseResult(const ParseResult& r);

}  // namespace udpdrv
