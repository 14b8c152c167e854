// Records that cross the boundary between a driver and the framework: what a
// driver reports for one device (`Point`, `Field`) and a data point's
// definition as the instance configuration carries it (`Tag` with its
// scaling and range rules). Optional settings stay absent when the
// configuration leaves them out; absent is not zero.
//
// Every record has a JSON form (members in declaration order) through
// `json::write`, and is read from JSON through `json::decode`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json.h"

namespace udpdrv {

using Bytes = std::vector<uint8_t>;

struct TagValue {
  std::optional<double> MinValue;  // "minValue": engineering value at the raw minimum
  std::optional<double> MaxValue;  // "maxValue": engineering value at the raw maximum
  std::optional<double> MinRaw;    // "minRaw"
  std::optional<double> MaxRaw;    // "maxRaw"
  bool operator==(const TagValue&) const = default;
};

struct RangeCondition {
  std::string Mode;                // "mode": "number", "delta" or "rate"
  std::string Condition;           // "condition": "range", "greater" or "less"
  std::optional<double> MinValue;  // "minValue"
  std::optional<double> MaxValue;  // "maxValue"
  std::optional<double> Value;     // "value": threshold of "greater" and "less"
  bool DefaultCondition = false;   // "defaultCondition"
  std::string InvalidType;         // "invalidType"
  bool operator==(const RangeCondition&) const = default;
};

struct Range {
  std::string Method;                                     // "method": "valid" or "invalid"
  std::optional<double> MinValue;                         // "minValue": limit mode
  std::optional<double> MaxValue;                         // "maxValue": limit mode
  std::optional<std::vector<RangeCondition>> Conditions;  // "conditions"
  std::string Active;                // "active": "fixed", "latest", "discard", "boundary"
  std::optional<double> FixedValue;  // "fixedValue"
  std::string InvalidAction;         // "invalidAction": "save"
  bool operator==(const Range&) const = default;
};

struct Tag {
  std::string ID;                            // "id": names the value in published messages
  std::string Name;                          // "name"
  std::optional<udpdrv::TagValue> TagValue;  // "tagValue"
  std::optional<int32_t> Fixed;        // "fixed": decimal places (negative: tens, hundreds, ...)
  std::optional<double> Mod;           // "mod": multiplier applied last
  std::optional<udpdrv::Range> Range;  // "range"
  bool operator==(const Tag&) const = default;
};

// A reported value. Scalars keep the width the driver reported them with;
// lists and maps (from a script's result) are carried as a JSON tree and
// are never numbers. monostate is the absent value.
using FieldValue =
    std::variant<std::monostate, bool, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t,
                 uint32_t, uint64_t, float, double, std::string, Bytes, json::Json>;

struct Field {
  udpdrv::Tag Tag;   // "tag"
  FieldValue Value;  // "value"
};

struct Point {
  std::string Table;                         // "table": may be empty, then looked up when written
  std::string ID;                            // "id": device id
  std::string CID;                           // "cid": custom id, copied to the message unchanged
  std::optional<std::vector<Field>> Fields;  // "fields"
  int64_t UnixTime = 0;                      // "time": ms since the epoch; 0 is now
  std::optional<std::map<std::string, std::string>> FieldTypes;  // "fieldTypes"
};

// Command passed to Run and WriteTag.
struct Command {
  std::string Table;  // table id
  std::string Id;     // device id
  std::string SerialNo;
  Bytes Command;  // named as the manager names it
};

struct BatchCommand {
  std::string Table;
  std::vector<std::string> Ids;
  std::string SerialNo;
  Bytes Command;
};

// JSON forms. They live beside the records so that the generic json
// overloads (optional, list, map) find them by argument-dependent lookup.
void write(json::Writer& w, const TagValue& v);
void write(json::Writer& w, const RangeCondition& v);
void write(json::Writer& w, const Range& v);
void write(json::Writer& w, const Tag& v);
void writeFieldValue(json::Writer& w, const FieldValue& v);
void write(json::Writer& w, const Field& v);
void write(json::Writer& w, const Point& v);

Result<void> decode(const json::Json& in, TagValue& out);
Result<void> decode(const json::Json& in, RangeCondition& out);
Result<void> decode(const json::Json& in, Range& out);
Result<void> decode(const json::Json& in, Tag& out);
// Numbers arrive as doubles, lists and maps as a JSON tree, null as absent.
void decodeFieldValue(const json::Json& in, FieldValue& out);
Result<void> decode(const json::Json& in, Field& out);
Result<void> decode(const json::Json& in, Point& out);

// Writes a tag's members into an object the caller has opened; records
// that embed a Tag (a warning's data points) share it.
void writeTagMembers(json::Writer& w, const Tag& t);

}  // namespace udpdrv

namespace udpdrv {
// A point in the text form log lines show: {table id cid [fields] time map[...]}.
std::string formatPoint(const Point& p);
// A reported value in its default text form (numbers as digits, text as is).
std::string formatFieldValue(const FieldValue& v);
}  // namespace udpdrv
