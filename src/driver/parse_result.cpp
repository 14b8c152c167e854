#include "driver/parse_result.h"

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

Result<void> values(const Json& j, std::optional<std::map<std::string, Json>>& out) {
  if (j.is_null()) {
    out.reset();
    return {};
  }
  if (!j.is_object()) {
    return fail(mismatch(j, "field ParseResult.values", "map[string]interface {}"));
  }
  // A second key that matches too adds to the same map, as decoding does.
  if (!out) out.emplace();
  for (const auto& [k, v] : j.items()) (*out)[k] = numbersAsDoubles(v);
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
  std::string out = fmt::format("{{ID:{} Table:{} Time:{} Values:", r.ID, r.Table, r.Time);
  if (r.Values) {
    out += "map[";
    bool first = true;
    for (const auto& [k, v] : *r.Values) {
      if (!first) out += ' ';
      first = false;
      out += k;
      out += ':';
      appendDefault(out, v);
    }
    out += ']';
  } else {
    out += "map[]";
  }
  out += '}';
  return out;
}

}  // namespace udpdrv
