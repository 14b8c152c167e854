#include "driver/parse_result.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/format.h"

namespace udpdrv {
namespace {

using json::Json;

std::string_view kindOf(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// The text a number has in JSON, for messages about it.
std::string numberText(const Json& j) {
  if (j.is_number_float()) return formatFloat(j.get<double>());
  return j.dump();
}

Error mismatch(const Json& j, std::string_view where, std::string_view type) {
  std::string what(kindOf(j));
  if (j.is_number()) what += " " + numberText(j);
  return errorf("json: cannot unmarshal {} into {} of type {}", what, where, type);
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Every number as the double a generic decoder gives.
Json numbersAsDoubles(const Json& j) {
  switch (j.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return Json(j.get<double>());
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& e : j) out.push_back(numbersAsDoubles(e));
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      for (const auto& [k, e] : j.items()) out[k] = numbersAsDoubles(e);
      return out;
    }
    default:
      return j;
  }
}

Result<void> text(const Json& j, std::string_view field, std::string& out) {
  if (j.is_null()) return {};
  if (!j.is_string())
    return fail(mismatch(j, fmt::format("field ParseResult.{}", field), "string"));
  out = j.get<std::string>();
  return {};
}

Result<void> wholeNumber(const Json& j, int64_t& out) {
  if (j.is_null()) return {};
  if (j.is_number_integer()) {
    out = j.get<int64_t>();
    return {};
  }
  if (j.is_number_unsigned()) {
    if (j.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(j.get<uint64_t>());
      return {};
    }
  } else if (j.is_number_float()) {
    // A double's JSON text is in plain digits below 1e21; only those that
    // are whole and fit read back as a 64-bit integer.
    double d = j.get<double>();
    if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      out = static_cast<int64_t>(d);
      return {};
    }
  }
  return fail(mismatch(j, "field ParseResult.time", "int64"));
}

// Keeps `values` sorted by key; a key already there gets the new value.
void putValue(std::vector<ParseValue>& values, std::string_view key, const Json& v) {
  auto at = std::lower_bound(values.begin(), values.end(), key,
                             [](const ParseValue& e, std::string_view k) { return e.key < k; });
  if (at == values.end() || at->key != key)
    at = values.insert(at, ParseValue{std::string(key), {}});
  decodeFieldValue(numbersAsDoubles(v), at->value);
}

Result<void> values(const Json& j, std::vector<ParseValue>& out) {
  if (j.is_null()) {
    out.clear();
    return {};
  }
  if (!j.is_object()) {
    return fail(mismatch(j, "field ParseResult.values", "map[string]interface {}"));
  }
  // A second key that matches too adds to the same values, as decoding does.
  for (const auto& [k, v] : j.items()) putValue(out, k, v);
  return {};
}

Result<ParseResult> decodeOne(const Json& j) {
  ParseResult r;
  if (j.is_null()) return r;
  if (!j.is_object()) return fail(mismatch(j, "value", "ParseResult"));
  // Keys come in sorted order; when two keys match one field regardless of
  // case, the later one wins, as with decoding the text.
  for (const auto& [key, v] : j.items()) {
    Result<void> ok;
    if (equalFold(key, "id")) {
      ok = text(v, "id", r.ID);
    } else if (equalFold(key, "table")) {
      ok = text(v, "table", r.Table);
    } else if (equalFold(key, "time")) {
      ok = wholeNumber(v, r.Time);
    } else if (equalFold(key, "values")) {
      ok = values(v, r.Values);
    }
    if (!ok) return fail(ok.error());
  }
  return r;
}

void appendDefault(std::string& out, const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      out += "<nil>";
      break;
    case Json::value_t::string:
      out += j.get_ref<const std::string&>();
      break;
    case Json::value_t::boolean:
      out += j.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : j) {
        if (!first) out += ' ';
        first = false;
        appendDefault(out, e);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : j.items()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        appendDefault(out, e);
      }
      out += ']';
      break;
    }
    default:
      out += formatFloat(j.get<double>());
      break;
  }
}

void appendDefault(std::string& out, const FieldValue& v) {
  if (const auto* d = std::get_if<double>(&v)) {
    out += formatFloat(*d);
  } else if (const auto* text = std::get_if<std::string>(&v)) {
    out += *text;
  } else if (const auto* b = std::get_if<bool>(&v)) {
    out += *b ? "true" : "false";
  } else if (const auto* tree = std::get_if<Json>(&v)) {
    appendDefault(out, *tree);
  } else {
    out += "<nil>";
  }
}

// `i`th element of `v`, made when missing: what is already there keeps
// its memory for the values assigned to it.
template <class T>
T& slot(std::vector<T>& v, size_t i) {
  return i < v.size() ? v[i] : v.emplace_back();
}

void setText(FieldValue& out, std::string_view text) {
  if (auto* s = std::get_if<std::string>(&out)) {
    s->assign(text);
  } else {
    out.emplace<std::string>(text);
  }
}

// walkData's sink for the usual shape of a handler's return value: a list
// of null or objects with text id and table, a whole time and values that
// are null or an object of plain values. It stops at anything it would have
// to report as an error, at a field given twice (regardless of case; which
// one wins depends on key order) and at lists or objects among the values,
// leaving those to decodeParseResults. Results, strings and value lists
// are assigned into what `out` already holds.
class ResultReader : public script::DataSink {
 public:
  explicit ResultReader(std::vector<ParseResult>& out) : out_(out) {}

  bool complete() const { return level_ == Level::End; }
  // Drops what earlier datagrams left past this one's results and values.
  void finish() {
    out_.resize(results_);
    for (ParseResult& r : out_) {
      std::sort(r.Values.begin(), r.Values.end(),
                [](const ParseValue& a, const ParseValue& b) { return a.key < b.key; });
    }
  }

  bool null() override {
    switch (level_) {
      case Level::List:
        begin();
        current().Values.clear();
        return true;
      case Level::Result:
        // A null leaves the field as it is; null values mean none.
        if (field_ == Field::Values) current().Values.clear();
        return true;
      case Level::Values:
        slot(current().Values, valueCount_++).value = std::monostate{};
        return true;
      default:
        return false;
    }
  }
  bool boolean(bool v) override {
    if (level_ == Level::Values) {
      slot(current().Values, valueCount_++).value = v;
      return true;
    }
    return level_ == Level::Result && field_ == Field::Other;
  }
  bool integer(int64_t v) override {
    if (level_ == Level::Values) {
      slot(current().Values, valueCount_++).value = static_cast<double>(v);
      return true;
    }
    if (level_ != Level::Result) return false;
    if (field_ == Field::Time) current().Time = v;
    return field_ == Field::Time || field_ == Field::Other;
  }
  bool number(double v) override {
    if (level_ == Level::Values) {
      slot(current().Values, valueCount_++).value = v;
      return true;
    }
    if (level_ != Level::Result) return false;
    if (field_ == Field::Time) {
      // Whole numbers beyond 2^53 still read as a 64-bit time when they fit.
      if (std::trunc(v) != v || v < -9223372036854775808.0 || v >= 9223372036854775808.0) {
        return false;
      }
      current().Time = static_cast<int64_t>(v);
    }
    return field_ == Field::Time || field_ == Field::Other;
  }
  bool string(std::string_view v) override {
    if (level_ == Level::Values) {
      setText(slot(current().Values, valueCount_++).value, v);
      return true;
    }
    if (level_ != Level::Result) return false;
    if (field_ == Field::Id) current().ID.assign(v);
    if (field_ == Field::Table) current().Table.assign(v);
    return field_ == Field::Id || field_ == Field::Table || field_ == Field::Other;
  }
  bool beginObject() override {
    if (level_ == Level::List) {
      begin();
      level_ = Level::Result;
      return true;
    }
    if (level_ == Level::Result && field_ == Field::Values) {
      level_ = Level::Values;
      return true;
    }
    return false;
  }
  bool key(std::string_view k) override {
    if (level_ == Level::Values) {
      // The value's slot is taken by the value that follows.
      slot(current().Values, valueCount_).key.assign(k);
      return true;
    }
    field_ = fieldOf(k);
    if (field_ == Field::Other) return true;
    const auto bit = 1u << static_cast<unsigned>(field_);
    if ((seen_ & bit) != 0) return false;
    seen_ |= bit;
    return true;
  }
  bool endObject() override {
    if (level_ == Level::Values) {
      current().Values.resize(valueCount_);
      level_ = Level::Result;
      return true;
    }
    if (level_ == Level::Result) {
      if ((seen_ & (1u << static_cast<unsigned>(Field::Values))) == 0) current().Values.clear();
      level_ = Level::List;
      return true;
    }
    return false;
  }
  bool beginArray() override {
    if (level_ != Level::Start) return false;
    level_ = Level::List;
    return true;
  }
  bool endArray() override {
    if (level_ != Level::List) return false;
    level_ = Level::End;
    return true;
  }

 private:
  enum class Level { Start, List, Result, Values, End };
  enum class Field : unsigned { Id, Table, Time, Values, Other };

  static Field fieldOf(std::string_view k) {
    if (equalFold(k, "id")) return Field::Id;
    if (equalFold(k, "table")) return Field::Table;
    if (equalFold(k, "time")) return Field::Time;
    if (equalFold(k, "values")) return Field::Values;
    return Field::Other;
  }
  ParseResult& current() { return out_[results_ - 1]; }
  // A new result in the next slot, its fields as decoding starts them.
  void begin() {
    ParseResult& r = slot(out_, results_++);
    r.ID.clear();
    r.Table.clear();
    r.Time = 0;
    valueCount_ = 0;
    seen_ = 0;
    field_ = Field::Other;
  }

  std::vector<ParseResult>& out_;
  size_t results_ = 0;
  size_t valueCount_ = 0;
  unsigned seen_ = 0;
  Level level_ = Level::Start;
  Field field_ = Field::Other;
};

}  // namespace

Result<std::vector<ParseResult>> decodeParseResults(const Json& j) {
  if (!j.is_array()) return fail(mismatch(j, "value", "[]ParseResult"));
  std::vector<ParseResult> out;
  out.reserve(j.size());
  for (const auto& e : j) {
    auto r = decodeOne(e);
    if (!r) return fail(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

std::string formatParseResult(const ParseResult& r) {
  std::string out = fmt::format("{{ID:{} Table:{} Time:{} Values:map[", r.ID, r.Table, r.Time);
  bool first = true;
  for (const ParseValue& v : r.Values) {
    if (!first) out += ' ';
    first = false;
    out += v.key;
    out += ':';
    appendDefault(out, v.value);
  }
  out += "]}";
  return out;
}

const FieldValue* ParseResult::find(std::string_view id) const {
  auto at = std::lower_bound(Values.begin(), Values.end(), id,
                             [](const ParseValue& e, std::string_view k) { return e.key < k; });
  return at != Values.end() && at->key == id ? &at->value : nullptr;
}

Result<void> readParseResults(script::Runtime& rt, JSValueConst v, std::vector<ParseResult>& out) {
  ResultReader reader(out);
  if (script::walkData(rt, v, reader) == script::WalkResult::Done && reader.complete()) {
    reader.finish();
    return {};
  }
  auto tree = script::toJson(rt, v);
  if (!tree) return fail(tree.error());
  auto decoded = decodeParseResults(*tree);
  if (!decoded) return fail(decoded.error());
  out = std::move(*decoded);
  return {};
}

}  // namespace udpdrv
