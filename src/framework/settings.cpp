/*
 * Layers of settings are kept apart and combined only on read: defaults and file as lower-cased
 * JSON trees, flags in a map, the environment behind two callbacks. The setters fill the layers;
 * allKeys() gathers the known names, leaf() picks the winning layer for one name, and get() and
 * allSettings() rebuild nested objects from those leaves. The second half turns the resulting
 * JSON, often plain text, into typed values through the weakDecode overloads, with RecordDecoder
 * handling objects field by field. Decoding failures come back as errors that name the path of the
 * value.
 */
#include "framework/settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

extern char** environ;

namespace udpdrv {
namespace {

// Works byte by byte. The cast to unsigned char is needed because tolower is undefined for
// negative char values, which UTF-8 bytes can be.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Keeps empty parts, so "a..b" gives "a", "", "b" and an empty key gives one empty part. The
// result therefore has at least one element, which setPath relies on when it calls back().
std::vector<std::string> splitKey(std::string_view key) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    parts.emplace_back(key.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Descends through lists too, so objects inside a list also get lower-case keys. When two keys of
// one object differ only by case, the one visited later wins.
json::Json lowerKeys(const json::Json& in) {
  if (in.is_object()) {
    json::Json out = json::Json::object();
    for (const auto& [k, v] : in.items()) out[lower(k)] = lowerKeys(v);
    return out;
  }
  if (in.is_array()) {
    json::Json out = json::Json::array();
    for (const auto& v : in) out.push_back(lowerKeys(v));
    return out;
  }
  return in;
}

// Expects both arguments to be objects. Lists are replaced whole, not joined. A null in src also
// replaces: merging {"port": null} over {"port": 80} leaves null, which leaf() then skips in
// favour of the default.
void mergeInto(json::Json& dst, const json::Json& src) {
  for (const auto& [k, v] : src.items()) {
    auto it = dst.find(k);
    if (v.is_object() && it != dst.end() && it->is_object()) {
      mergeInto(*it, v);
    } else {
      dst[k] = v;
    }
  }
}

// Leaf keys of a tree: non-empty objects are descended, everything else
// (lists included) is a value.
void collectKeys(const json::Json& tree, const std::string& prefix, std::set<std::string>& out) {
  // An empty object counts as a leaf, so a section declared as {} still yields a key. The set
  // removes names found in several layers and supplies the sorted order that get() searches.
  for (const auto& [k, v] : tree.items()) {
    std::string key = prefix.empty() ? k : prefix + "." + k;
    if (v.is_object() && !v.empty()) {
      collectKeys(v, key, out);
    } else {
      out.insert(key);
    }
  }
}

// A variable name that names a nested key: upper case, dotted, no empty part.
bool isEnvKey(std::string_view name) {
  if (name.find('.') == std::string_view::npos || name != upper(name)) return false;
  for (const auto& part : splitKey(name)) {
    if (part.empty()) return false;
  }
  return true;
}

// The result points into `tree` and is valid only until that tree changes. A null stored at the
// path is returned as a value, not as absence; callers test for it.
const json::Json* find(const json::Json& tree, const std::vector<std::string>& path) {
  const json::Json* node = &tree;
  for (const auto& p : path) {
    if (!node->is_object()) return nullptr;
    auto it = node->find(p);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

// Creates missing levels on the way down. A scalar in the middle of the path is overwritten by an
// object: with {"a": 1}, setting a.b to 2 gives {"a": {"b": 2}} and the 1 is gone.
void setPath(json::Json& tree, const std::vector<std::string>& path, json::Json value) {
  json::Json* node = &tree;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    json::Json& next = (*node)[path[i]];
    if (!next.is_object()) next = json::Json::object();
    node = &next;
  }
  (*node)[path.back()] = std::move(value);
}

}  // namespace

Settings::Settings()
    : env_([](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (v == nullptr) return std::nullopt;
        return std::string(v);
      }),
      envNames_([] {
        std::vector<std::string> names;
        // environ itself can be null, hence the first test. The list is read afresh on each call,
        // so variables set later are seen too.
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
          std::string_view entry(*e);
          names.emplace_back(entry.substr(0, entry.find('=')));
        }
        return names;
      }) {}

void Settings::setDefault(std::string_view key, json::Json value) {
  setPath(defaults_, splitKey(lower(key)), std::move(value));
}

// A tree that is not an object empties the layer instead of keeping the previous one. Maps merged
// earlier are dropped as well, so this has to run before mergeConfigMap().
void Settings::setFileTree(const json::Json& tree) {
  file_ = tree.is_object() ? lowerKeys(tree) : json::Json::object();
}

void Settings::mergeConfigMap(const json::Json& tree) {
  if (tree.is_object()) mergeInto(file_, lowerKeys(tree));
}

// Flags are stored under the whole dotted key, not as a tree. Binding the same key again replaces
// both the value and its `given` mark.
void Settings::bindFlag(std::string_view key, std::string value, bool given) {
  flags_[lower(key)] = Flag{std::move(value), given};
}

std::vector<std::string> Settings::allKeys() const {
  std::set<std::string> keys;
  collectKeys(defaults_, "", keys);
  collectKeys(file_, "", keys);
  for (const auto& [k, f] : flags_) keys.insert(k);
  // Both callbacks are needed: without the names there is nothing to enumerate, and without the
  // lookup an empty variable could not be told from a set one.
  if (envNames_ && env_) {
    for (const std::string& name : envNames_()) {
      // Only names that read back as a key: PATH and the like have no dot,
      // and a lower-case or malformed name would never be looked up.
      if (!isEnvKey(name)) continue;
      if (auto v = env_(name); v && !v->empty()) keys.insert(lower(name));
    }
  }
  return {keys.begin(), keys.end()};
}

// `key` must already be lower-cased, since the flag map and the trees are matched exactly.
std::optional<json::Json> Settings::leaf(const std::string& key, bool useEnv) const {
  auto flag = flags_.find(key);
  if (flag != flags_.end() && flag->second.given) return json::Json(flag->second.value);
  if (useEnv && env_) {
    // An empty variable counts as unset.
    if (auto v = env_(upper(key)); v && !v->empty()) return json::Json(*v);
  }
  auto path = splitKey(key);
  // A null counts as unset in both trees, so a file entry "port: null" with a default of 80 gives
  // 80.
  if (const json::Json* v = find(file_, path); v != nullptr && !v->is_null()) return *v;
  if (const json::Json* v = find(defaults_, path); v != nullptr && !v->is_null()) return *v;
  if (flag != flags_.end()) return json::Json(flag->second.value);
  return std::nullopt;
}

// Sorted keys put "a" before "a.b", so when both have values the nested one is written last and
// turns "a" into an object. Keys whose layers hold only null are left out.
json::Json Settings::allSettings() const {
  json::Json out = json::Json::object();
  for (const auto& key : allKeys()) {
    if (auto v = leaf(key, true)) setPath(out, splitKey(key), std::move(*v));
  }
  return out;
}

// An exact key is tried before a section. If a flag is bound to "log" and a default exists for
// "log.level", get("log") returns the flag's value, not an object with level in it.
std::optional<json::Json> Settings::get(std::string_view rawKey) const {
  std::string key = lower(rawKey);
  auto keys = allKeys();
  if (std::binary_search(keys.begin(), keys.end(), key)) return leaf(key, true);
  // A section: the known keys below it.
  std::string prefix = key + ".";
  json::Json section = json::Json::object();
  bool any = false;
  for (const auto& k : keys) {
    if (k.compare(0, prefix.size(), prefix) != 0) continue;
    if (auto v = leaf(k, true)) {
      setPath(section, splitKey(k.substr(prefix.size())), std::move(*v));
      any = true;
    }
  }
  if (any) return section;
  // An empty section written in the file is still there.
  if (const json::Json* v = find(file_, splitKey(key)); v != nullptr && v->is_object()) return *v;
  return leaf(key, true);
}

// ---- durations --------------------------------------------------------------

Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  auto invalid = [&] { return fail(errorf("time: invalid duration \"{}\"", text)); };
  std::string_view s = text;
  bool negative = false;
  // One sign covers the whole text: "-1m30s" is minus 90 seconds. A sign before a later part is
  // not a digit and ends up in the unit, where it is refused.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  long double total = 0;
  // Each round consumes a number and its unit and adds them up: "1h30m" gives 3600e9 + 1800e9
  // nanoseconds. Spaces are not skipped, so in "1h 30m" the first unit reads as "h " and is
  // unknown.
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    std::string_view number = s.substr(0, i);
    // Refuses "." and "1.2.3" before strtold, which would otherwise stop early and return a
    // partial number. ".5s" and "1.s" pass.
    if (number.empty() || number == "." || std::count(number.begin(), number.end(), '.') > 1) {
      return invalid();
    }
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && !std::isdigit(static_cast<unsigned char>(s[u])) && s[u] != '.') ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    if (unit.empty()) return fail(errorf("time: missing unit in duration \"{}\"", text));
    long double scale = 0;
    if (unit == "ns") {
      scale = 1;
    } else if (unit == "us" || unit == "µs" || unit == "μs") {
      // The micro sign and the Greek letter mu look alike but are different characters; both are
      // accepted.
      scale = 1e3L;
    } else if (unit == "ms") {
      scale = 1e6L;
    } else if (unit == "s") {
      scale = 1e9L;
    } else if (unit == "m") {
      scale = 60e9L;
    } else if (unit == "h") {
      scale = 3600e9L;
    } else {
      return fail(errorf("time: unknown unit \"{}\" in duration \"{}\"", unit, text));
    }
    total += std::strtold(std::string(number).c_str(), nullptr) * scale;
  }
  // Checked before rounding, because llround has no defined result outside its range. Fractions of
  // a nanosecond round half away from zero, so "1.5ns" becomes 2.
  if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
  auto ns = static_cast<int64_t>(std::llround(total));
  return std::chrono::nanoseconds(negative ? -ns : ns);
}

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating the smallest int64 would overflow, so one is added before the negation and again
  // afterwards: for -5 this is -(-4) + 1 = 5.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  // Below a second: one unit with a fraction, as the reader expects ("1.5ms").
  auto fraction = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t rest = v % unit;
    if (rest != 0) {
      // Adding the unit puts a 1 in front that keeps the leading zeros, and substr(1) removes it.
      // For 1005 ns in microseconds, rest 5 becomes "1005", then "005", giving "1.005".
      std::string digits = std::to_string(rest + unit).substr(1);  // zero-padded
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      s += "." + digits;
    }
    return s;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + fraction(u, 1000) + "µs";
  if (u < 1000000000) return sign + fraction(u, 1000000) + "ms";
  uint64_t seconds = u / 1000000000;
  uint64_t h = seconds / 3600;
  uint64_t m = seconds / 60 % 60;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  // The remainder below one minute keeps its fraction: 90.5 s has m = 1 and leaves 30.5 s, giving
  // "1m30.5s". Seconds are written even when zero, as in "1h0m0s".
  out += fraction(u % 60000000000ULL, 1000000000) + "s";
  return out;
}

// ---- weak decoding ------------------------------------------------------------

namespace settings_detail {

std::string indexPath(std::string_view path, size_t i) { return fmt::format("{}[{}]", path, i); }

std::string keyPath(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

Error typeError(const json::Json& in, std::string_view type, std::string_view path) {
  std::string shown = in.is_string() ? in.get<std::string>() : in.dump();
  return errorf("'{}' expected type '{}', got {} \"{}\"", path, type, json::kindName(in), shown);
}

// Items are not trimmed and empty ones are kept: "a, b" gives "a" and " b", and "a," gives "a" and
// an empty text. Only a wholly empty text gives an empty list.
std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    out.emplace_back(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

}  // namespace settings_detail

namespace {

using settings_detail::typeError;

// Integer text with Go's base prefixes: 0x, 0o, 0b, or a leading 0 for octal.
template <class I>
std::optional<I> parseInteger(std::string_view s) {
  // The sign and prefix are stripped by hand because from_chars accepts neither a base prefix nor
  // a plus. "-0x10" gives -16 and "010" gives 8, while "08" fails as octal.
  bool negative = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  // The length test lets a lone "0" stay decimal; otherwise its only digit would be removed as a
  // prefix.
  if (digits.size() > 1 && digits[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(digits[1])));
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      digits.remove_prefix(2);
    } else {
      base = 8;
      digits.remove_prefix(1);
    }
  }
  if (digits.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // Both tests matter: ec catches values beyond 64 bits, and ptr catches trailing characters such
  // as "12abc".
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  if constexpr (std::is_signed_v<I>) {
    // A negative range reaches one further than the positive one: for int32, 2147483648 is allowed
    // only with a minus.
    uint64_t limit = static_cast<uint64_t>(std::numeric_limits<I>::max()) + (negative ? 1 : 0);
    if (magnitude > limit) return std::nullopt;
    // Subtracting one first keeps the smallest int64 reachable without overflow. For "-0" the
    // unsigned wrap cancels out and the result is 0.
    if (negative) return static_cast<I>(-static_cast<int64_t>(magnitude - 1) - 1);
    return static_cast<I>(magnitude);
  } else {
    if (negative && magnitude != 0) return std::nullopt;
    if (magnitude > std::numeric_limits<I>::max()) return std::nullopt;
    return static_cast<I>(magnitude);
  }
}

template <class I>
Result<void> decodeInteger(const json::Json& in, I& out, std::string_view path,
                           std::string_view type) {
  if (in.is_null()) return {};
  if (in.is_boolean()) {
    out = in.get<bool>() ? 1 : 0;
    return {};
  }
  // Must come before the next integer test, which is also true for unsigned values; read as int64,
  // those above its maximum would change.
  if (in.is_number_unsigned()) {
    uint64_t v = in.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<I>::max())) {
      return fail(typeError(in, type, path));
    }
    out = static_cast<I>(v);
    return {};
  }
  if (in.is_number_integer()) {
    int64_t v = in.get<int64_t>();
    if (v < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
        (v > 0 &&
         static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<I>::max()))) {
      return fail(typeError(in, type, path));
    }
    out = static_cast<I>(v);
    return {};
  }
  if (in.is_number_float()) {
    double d = in.get<double>();
    // Only whole numbers pass: 3.0 decodes as 3, while 3.5, NaN and infinities are refused rather
    // than rounded.
    if (!std::isfinite(d) || d != std::trunc(d) ||
        d < static_cast<double>(std::numeric_limits<I>::min()) ||
        d > static_cast<double>(std::numeric_limits<I>::max())) {
      return fail(typeError(in, type, path));
    }
    out = static_cast<I>(d);
    return {};
  }
  if (in.is_string()) {
    const auto& s = in.get_ref<const std::string&>();
    if (s.empty()) {
      out = 0;
      return {};
    }
    if (auto v = parseInteger<I>(s)) {
      out = *v;
      return {};
    }
  }
  return fail(typeError(in, type, path));
}

}  // namespace

// Numbers take their JSON spelling, so 8080 becomes "8080". Lists and objects are refused, and
// `out` stays untouched on failure.
Result<void> weakDecode(const json::Json& in, std::string& out, std::string_view path) {
  if (in.is_null()) return {};
  if (in.is_string()) {
    out = in.get<std::string>();
  } else if (in.is_boolean()) {
    out = in.get<bool>() ? "true" : "false";
  } else if (in.is_number()) {
    out = in.dump();
  } else {
    return fail(typeError(in, "string", path));
  }
  return {};
}

Result<void> weakDecode(const json::Json& in, bool& out, std::string_view path) {
  if (in.is_null()) return {};
  if (in.is_boolean()) {
    out = in.get<bool>();
    return {};
  }
  if (in.is_number()) {
    out = in.get<double>() != 0;
    return {};
  }
  if (in.is_string()) {
    const auto& s = in.get_ref<const std::string&>();
    // Only these exact spellings count; "yes", "on" or "tRUE" are errors, not false.
    static const std::set<std::string, std::less<>> yes{"1", "t", "T", "TRUE", "true", "True"};
    static const std::set<std::string, std::less<>> no{"",      "0",     "f",    "F",
                                                       "FALSE", "false", "False"};
    if (yes.contains(s)) {
      out = true;
      return {};
    }
    if (no.contains(s)) {
      out = false;
      return {};
    }
  }
  return fail(typeError(in, "bool", path));
}

Result<void> weakDecode(const json::Json& in, double& out, std::string_view path) {
  if (in.is_null()) return {};
  if (in.is_number()) {
    out = in.get<double>();
    return {};
  }
  if (in.is_boolean()) {
    out = in.get<bool>() ? 1 : 0;
    return {};
  }
  if (in.is_string()) {
    const auto& s = in.get_ref<const std::string&>();
    if (s.empty()) {
      out = 0;
      return {};
    }
    double v = 0;
    // from_chars ignores the locale and takes no leading plus or space, so "+1.5" is refused here
    // although the integer overloads accept "+1".
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && ptr == s.data() + s.size()) {
      out = v;
      return {};
    }
  }
  return fail(typeError(in, "float64", path));
}

// The destination type sets the range through the template, and the name is only for the error
// text. For example, 70000 decodes here but is refused for uint16.
Result<void> weakDecode(const json::Json& in, int32_t& out, std::string_view path) {
  return decodeInteger(in, out, path, "int32");
}
Result<void> weakDecode(const json::Json& in, int64_t& out, std::string_view path) {
  return decodeInteger(in, out, path, "int64");
}
Result<void> weakDecode(const json::Json& in, uint16_t& out, std::string_view path) {
  return decodeInteger(in, out, path, "uint16");
}
Result<void> weakDecode(const json::Json& in, uint32_t& out, std::string_view path) {
  return decodeInteger(in, out, path, "uint32");
}
Result<void> weakDecode(const json::Json& in, uint64_t& out, std::string_view path) {
  return decodeInteger(in, out, path, "uint64");
}

Result<void> weakDecode(const json::Json& in, std::chrono::nanoseconds& out,
                        std::string_view path) {
  // Unlike the number overloads, an empty text is an error here, because parseDuration refuses it.
  // Booleans are refused too.
  if (in.is_null()) return {};
  if (in.is_string()) {
    auto d = parseDuration(in.get_ref<const std::string&>());
    if (!d) return fail(errorf("'{}' {}", path, d.error().message()));
    out = *d;
    return {};
  }
  // A bare number has no unit; "60" as seconds or as nanoseconds would both
  // surprise someone, so it is refused like the text "60".
  if (in.is_number() && in.get<double>() == 0) {
    out = std::chrono::nanoseconds(0);
    return {};
  }
  if (in.is_number()) {
    return fail(errorf("'{}' time: missing unit in duration \"{}\"", path, in.dump()));
  }
  return fail(typeError(in, "duration", path));
}

// Null is copied like any other value, so here it overwrites `out`, whereas the overloads above
// leave it alone.
Result<void> weakDecode(const json::Json& in, json::Json& out, std::string_view) {
  out = in;
  return {};
}

// Keeps a pointer to `in`, which must outlive the decoder. Null sets neither object_ nor error_,
// so each field() call is skipped, the destinations keep their values and result() succeeds. Any
// other non-object sets the error up front, which blocks the fields and makes result() fail.
RecordDecoder::RecordDecoder(const json::Json& in, std::string_view path) : path_(path) {
  if (in.is_object()) {
    object_ = &in;
  } else if (!in.is_null()) {
    error_ = typeError(in, "map", path);
  }
}

std::string RecordDecoder::join(std::string_view key) const {
  return settings_detail::keyPath(path_, key);
}

Result<void> RecordDecoder::result() const {
  if (error_) return fail(*error_);
  return {};
}

}  // namespace udpdrv
