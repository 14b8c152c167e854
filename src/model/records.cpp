/*
 * Turns points, tags and their ranges into JSON, reads them back, and renders points as bracketed
 * text. The write overloads nest: a Point writes its Fields, a Field its Tag and value, a Tag its
 * TagValue and Range. The decode overloads use the same key names, so a key changed on one side
 * has to change on the other. Field values are a variant and go through their own writer and
 * reader, where the alternative held or the JSON type picks the branch.
 */
#include "model/records.h"

#include <fmt/ranges.h>

#include "common/format.h"

namespace udpdrv {

// Writes the members without the enclosing braces, so the caller must have an object open and can
// add members of its own to it.
void writeTagMembers(json::Writer& w, const Tag& t) {
  w.field("id", t.ID)
      .field("name", t.Name)
      .field("tagValue", t.TagValue)
      .field("fixed", t.Fixed)
      .field("mod", t.Mod)
      .field("range", t.Range);
}

using json::Json;
using json::ObjectDecoder;
using json::Writer;

void write(Writer& w, const TagValue& v) {
  w.beginObject()
      .field("minValue", v.MinValue)
      .field("maxValue", v.MaxValue)
      .field("minRaw", v.MinRaw)
      .field("maxRaw", v.MaxRaw)
      .endObject();
}

void write(Writer& w, const RangeCondition& v) {
  w.beginObject()
      .field("mode", v.Mode)
      .field("condition", v.Condition)
      .field("minValue", v.MinValue)
      .field("maxValue", v.MaxValue)
      .field("value", v.Value)
      .field("defaultCondition", v.DefaultCondition)
      .field("invalidType", v.InvalidType)
      .endObject();
}

void write(Writer& w, const Range& v) {
  w.beginObject()
      .field("method", v.Method)
      .field("minValue", v.MinValue)
      .field("maxValue", v.MaxValue)
      .field("conditions", v.Conditions)
      .field("active", v.Active)
      .field("fixedValue", v.FixedValue)
      .field("invalidAction", v.InvalidAction)
      .endObject();
}

void write(Writer& w, const Tag& v) {
  w.beginObject();
  writeTagMembers(w, v);
  w.endObject();
}

namespace {

// Byte strings have the platform's JSON form of a byte list: base64 text.
void writeBytes(Writer& w, const Bytes& b) { json::write(w, Json::binary(b)); }

}  // namespace

void writeFieldValue(Writer& w, const FieldValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // An empty value is written as an explicit null, so the key already emitted by the Field
        // writer still gets its value.
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.null();
        } else if constexpr (std::is_same_v<T, Bytes>) {
          writeBytes(w, x);
        } else {
          json::write(w, x);
        }
      },
      v);
}

void write(Writer& w, const Field& v) {
  // The object is left open after the key, and writeFieldValue must then emit exactly one value
  // before it is closed.
  w.beginObject().field("tag", v.Tag).key("value");
  writeFieldValue(w, v.Value);
  w.endObject();
}

void write(Writer& w, const Point& v) {
  w.beginObject()
      .field("table", v.Table)
      .field("id", v.ID)
      .field("cid", v.CID)
      .field("fields", v.Fields)
      .field("time", v.UnixTime)
      .field("fieldTypes", v.FieldTypes)
      .endObject();
}

// The chained field calls are not checked one by one; a failure shows only in result(), so callers
// must test the return before relying on the output. The other decoders built on ObjectDecoder
// follow the same pattern.
Result<void> decode(const Json& in, TagValue& out) {
  ObjectDecoder d(in, "TagValue");
  d.field("minValue", out.MinValue)
      .field("maxValue", out.MaxValue)
      .field("minRaw", out.MinRaw)
      .field("maxRaw", out.MaxRaw);
  return d.result();
}

Result<void> decode(const Json& in, RangeCondition& out) {
  ObjectDecoder d(in, "RangeCondition");
  d.field("mode", out.Mode)
      .field("condition", out.Condition)
      .field("minValue", out.MinValue)
      .field("maxValue", out.MaxValue)
      .field("value", out.Value)
      .field("defaultCondition", out.DefaultCondition)
      .field("invalidType", out.InvalidType);
  return d.result();
}

Result<void> decode(const Json& in, Range& out) {
  ObjectDecoder d(in, "Range");
  d.field("method", out.Method)
      .field("minValue", out.MinValue)
      .field("maxValue", out.MaxValue)
      .field("conditions", out.Conditions)
      .field("active", out.Active)
      .field("fixedValue", out.FixedValue)
      .field("invalidAction", out.InvalidAction);
  return d.result();
}

Result<void> decode(const Json& in, Tag& out) {
  ObjectDecoder d(in, "Tag");
  d.field("id", out.ID)
      .field("name", out.Name)
      .field("tagValue", out.TagValue)
      .field("fixed", out.Fixed)
      .field("mod", out.Mod)
      .field("range", out.Range);
  return d.result();
}

// Picks the variant alternative from the JSON type alone and cannot fail. The trip is not
// symmetric: Bytes are written as base64 text, and that text comes back as a string, not as Bytes.
void decodeFieldValue(const Json& in, FieldValue& out) {
  switch (in.type()) {
    case Json::value_t::null:
      out = std::monostate{};
      break;
    case Json::value_t::boolean:
      out = in.get<bool>();
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Integers become doubles too, so those beyond 2^53 can lose their last digits:
      // 9007199254740993 is stored as 9007199254740992.
      out = in.get<double>();
      break;
    case Json::value_t::string:
      out = in.get<std::string>();
      break;
    default:
      // Arrays and objects are kept whole as JSON.
      out = in;
      break;
  }
}

Result<void> decode(const Json& in, Field& out) {
  ObjectDecoder d(in, "Field");
  d.field("tag", out.Tag);
  // The tag is checked first, so a bad tag returns before the value is touched. A missing "value"
  // key leaves the output value as it was, while an explicit null resets it to empty.
  if (auto r = d.result(); !r) return r;
  if (const Json* v = json::findKey(in, "value")) decodeFieldValue(*v, out.Value);
  return {};
}

Result<void> decode(const Json& in, Point& out) {
  ObjectDecoder d(in, "Point");
  d.field("table", out.Table)
      .field("id", out.ID)
      .field("cid", out.CID)
      .field("fields", out.Fields)
      .field("time", out.UnixTime)
      .field("fieldTypes", out.FieldTypes);
  return d.result();
}

}  // namespace udpdrv

namespace udpdrv {
namespace {

template <class T>
std::string opt(const std::optional<T>& v) {
  return formatValue(v);
}

std::string formatTag(const Tag& t) {
  std::string tv = "<nil>";
  if (t.TagValue) {
    // In the format string a doubled brace prints one brace, so the outer pair is literal and the
    // four inner pairs are placeholders.
    tv = fmt::format("{{{} {} {} {}}}", opt(t.TagValue->MinValue), opt(t.TagValue->MaxValue),
                     opt(t.TagValue->MinRaw), opt(t.TagValue->MaxRaw));
  }
  std::string range = "<nil>";
  if (t.Range) {
    auto enc = json::encode(*t.Range);
    // A range that cannot be encoded prints as an empty object, which keeps it distinct from an
    // absent one, printed as <nil>.
    range = enc ? *enc : "{}";
  }
  return fmt::format("{{{} {} {} {} {} {}}}", t.ID, t.Name, tv, opt(t.Fixed), opt(t.Mod), range);
}

}  // namespace

std::string formatFieldValue(const FieldValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, json::Json>) {
          auto enc = json::encode(x);
          // An encoding failure is shown in the text instead of being returned, so formatting a
          // point never reports an error.
          return enc ? *enc : "<invalid>";
        } else {
          return formatValue(x);
        }
      },
      v);
}

std::string formatPoint(const Point& p) {
  std::vector<std::string> fields;
  if (p.Fields) {
    for (const Field& f : *p.Fields) {
      fields.push_back(fmt::format("{{{} {}}}", formatTag(f.Tag), formatFieldValue(f.Value)));
    }
  }
  std::vector<std::string> types;
  if (p.FieldTypes) {
    for (const auto& [k, v] : *p.FieldTypes) types.push_back(k + ":" + v);
  }
  // Absent and empty lists print alike. A point with table t1, id p1, cid c1, time 5 and neither
  // fields nor types gives {t1 p1 c1 [] 5 map[]}; a type entry would appear inside map[] as
  // key:type.
  return fmt::format("{{{} {} {} [{}] {} map[{}]}}", p.Table, p.ID, p.CID, fmt::join(fields, " "),
                     p.UnixTime, fmt::join(types, " "));
}

}  // namespace udpdrv
