// JSON as the platform speaks it.
//
// Writing: every text we publish or send goes through `Writer`, which fixes
// the form byte for byte: record members in the order the caller writes
// them, map keys sorted bytewise, absent optionals and never-created lists
// as null, <>& and U+2028/U+2029 escaped, invalid UTF-8 as U+FFFD, floats in
// the shortest form that reads back, plain between 1e-6 and 1e21 and as
// 1e-7 / 1e+21 outside.
//
// Reading: `parse` gives a dynamic tree (nlohmann::json); `decode` fills a
// typed destination from it. Record fields are matched to keys without
// regard to ASCII letter case (an exact match wins), unknown keys are
// ignored, null leaves a destination as it was (and an optional absent),
// and a value of the wrong type fails the whole decode. A text nested
// deeper than kMaxDepth is refused.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace udpdrv::json {

using Json = nlohmann::json;

// How deep arrays and objects may nest in anything we read from outside:
// JSON texts, YAML files and the values scripts return. Trees are copied,
// compared, merged, written and converted by code that recurses once per
// level, on threads whose stacks are fixed (gRPC's, the receive thread's),
// so a depth chosen by the sender must never reach it: 300,000 levels take
// 600 KB of JSON. Nothing the platform configures or records nests
// beyond a dozen levels; 256 keeps every such walk to a few hundred frames,
// sanitizers included. Deeper input is refused, never walked.
inline constexpr size_t kMaxDepth = 256;

// ---- writing -------------------------------------------------------------

// Appends `s` as a quoted JSON string. Log records leave <, > and & as they
// are (`escapeHtml` false); every text the platform consumes escapes them.
void appendString(std::string& out, std::string_view s, bool escapeHtml = true);
// Appends a finite float in the platform's form. Returns false (and appends
// nothing) for NaN and infinities, which have no JSON form.
bool appendDouble(std::string& out, double v);
bool appendFloat(std::string& out, float v);

// Streaming writer. Commas and colons are placed by the writer; the caller
// only states structure. The first unsupported value (NaN, infinity) turns
// the writer into an error state that `result()` reports.
class Writer {
 public:
  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);

  Writer& null();
  Writer& boolean(bool v);
  Writer& string(std::string_view v);
  Writer& integer(int64_t v);
  Writer& unsignedInteger(uint64_t v);
  Writer& number(double v);
  Writer& number32(float v);
  // A JSON text the caller already produced with this writer's rules.
  Writer& raw(std::string_view text);

  // key + value, the value written by the `write` overload for its type.
  template <class T>
  Writer& field(std::string_view k, const T& v);

  bool failed() const { return !error_.empty(); }
  // The text, or the error "json: unsupported value: NaN" (and the like).
  Result<std::string> result() &&;
  const std::string& text() const { return out_; }
  // The error as result() reports it; only when failed().
  Error error() const { return Error(error_); }
  // Starts a new text, keeping the memory of the last one: a writer kept
  // by a task writes one text after another without allocating.
  void reset();

 private:
  void separate();
  std::string out_;
  std::vector<bool> first_;  // one entry per open object/array
  bool afterKey_ = false;
  std::string error_;
};

// `write` overloads: the one place a C++ type decides its JSON form.
inline void write(Writer& w, std::string_view v) { w.string(v); }
inline void write(Writer& w, const std::string& v) { w.string(v); }
inline void write(Writer& w, const char* v) { w.string(v); }
inline void write(Writer& w, bool v) { w.boolean(v); }
inline void write(Writer& w, double v) { w.number(v); }
inline void write(Writer& w, float v) { w.number32(v); }
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) void write(Writer& w, T v) {
  if constexpr (std::is_signed_v<T>) {
    w.integer(static_cast<int64_t>(v));
  } else {
    w.unsignedInteger(static_cast<uint64_t>(v));
  }
}
// Dynamic values keep their kind; object members come out sorted.
void write(Writer& w, const Json& v);
template <class T>
void write(Writer& w, const std::optional<T>& v);
template <class T>
void write(Writer& w, const std::vector<T>& v);
template <class T>
void write(Writer& w, const std::map<std::string, T>& m);
template <class T>
void write(Writer& w, const std::unordered_map<std::string, T>& m);

template <class T>
void write(Writer& w, const std::optional<T>& v) {
  if (v) {
    write(w, *v);
  } else {
    w.null();
  }
}
template <class T>
void write(Writer& w, const std::vector<T>& v) {
  w.beginArray();
  for (const auto& e : v) write(w, e);
  w.endArray();
}
template <class T>
void write(Writer& w, const std::map<std::string, T>& m) {
  w.beginObject();
  for (const auto& [k, e] : m) w.field(k, e);
  w.endObject();
}
template <class T>
void write(Writer& w, const std::unordered_map<std::string, T>& m) {
  std::vector<const typename std::unordered_map<std::string, T>::value_type*> sorted;
  sorted.reserve(m.size());
  for (const auto& kv : m) sorted.push_back(&kv);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  w.beginObject();
  for (auto* kv : sorted) w.field(kv->first, kv->second);
  w.endObject();
}

template <class T>
Writer& Writer::field(std::string_view k, const T& v) {
  key(k);
  write(*this, v);
  return *this;
}

// Encodes one value with `write`.
template <class T>
Result<std::string> encode(const T& v) {
  Writer w;
  write(w, v);
  return std::move(w).result();
}

// ---- reading -------------------------------------------------------------

// Parses a JSON text. Duplicate keys: the last one wins. Arrays and objects
// nested deeper than kMaxDepth are refused as the platform's decoder
// refuses its own limit: "invalid character '[' exceeded max depth at
// offset 256", the offset of the first bracket too many.
Result<Json> parse(std::string_view text);

// Name of a JSON value's kind as decode errors show it ("string", "number", ...).
std::string_view kindName(const Json& v);

// Finds a member of an object by key: the exact key if present, else the
// first key equal to it without regard to ASCII letter case.
const Json* findKey(const Json& object, std::string_view key);

// A table record as the platform's table-data query returns it for
// `query`: the fields named in its projection ({"project": {"name": 1, ...}})
// and "id"; the whole record when there is no projection or it names no
// field.
Json projectRecord(const Json& record, const Json& query);

Result<void> decode(const Json& in, std::string& out);
Result<void> decode(const Json& in, bool& out);
Result<void> decode(const Json& in, double& out);
Result<void> decode(const Json& in, float& out);
Result<void> decode(const Json& in, int64_t& out);
Result<void> decode(const Json& in, uint64_t& out);
Result<void> decode(const Json& in, int32_t& out);
Result<void> decode(const Json& in, uint32_t& out);
Result<void> decode(const Json& in, uint16_t& out);
Result<void> decode(const Json& in, Json& out);
template <class T>
Result<void> decode(const Json& in, std::optional<T>& out);
template <class T>
Result<void> decode(const Json& in, std::vector<T>& out);
template <class T>
Result<void> decode(const Json& in, std::map<std::string, T>& out);

template <class T>
Result<void> decode(const Json& in, std::optional<T>& out) {
  if (in.is_null()) {
    out.reset();
    return {};
  }
  T v{};
  if (out) v = *out;
  auto r = decode(in, v);
  if (r) out = std::move(v);
  return r;
}
template <class T>
Result<void> decode(const Json& in, std::vector<T>& out) {
  if (in.is_null()) return {};
  if (!in.is_array()) return fail(errorf("json: cannot unmarshal {} into a list", kindName(in)));
  out.clear();
  out.resize(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (auto r = decode(in[i], out[i]); !r) return r;
  }
  return {};
}
template <class T>
Result<void> decode(const Json& in, std::map<std::string, T>& out) {
  if (in.is_null()) return {};
  if (!in.is_object()) return fail(errorf("json: cannot unmarshal {} into a map", kindName(in)));
  for (const auto& [k, v] : in.items()) {
    T e{};
    if (auto r = decode(v, e); !r) return r;
    out[k] = std::move(e);
  }
  return {};
}

// Decodes an object into a record, one `field` call per member:
//
//   json::ObjectDecoder d(in, "Tag");
//   d.field("id", tag.ID).field("name", tag.Name);
//   return d.result();
//
// The first failure is kept and named after the record and key; later calls
// do nothing. A null input leaves the record as it is.
class ObjectDecoder {
 public:
  ObjectDecoder(const Json& in, std::string_view recordName);

  template <class T>
  ObjectDecoder& field(std::string_view key, T& out) {
    if (collecting_) asked_.push_back(key);
    if (!error_ && object_ != nullptr) {
      if (const Json* v = findKey(*object_, key)) {
        if (auto r = decode(*v, out); !r) {
          error_ = errorf("json: cannot unmarshal {} into field {}.{}: {}", kindName(*v),
                          recordName_, key, r.error().message());
        }
      }
    }
    return *this;
  }

  // The outcome; also tells an active UnknownKeys of the members no field
  // asked for.
  Result<void> result() const;

 private:
  const Json* object_ = nullptr;
  std::string recordName_;
  std::optional<Error> error_;
  bool collecting_ = false;              // an UnknownKeys is active on this thread
  std::vector<std::string_view> asked_;  // the keys of the field calls, when collecting
};

// The members decoding ignored because no field asks for them, for a tool
// that reports them (a misspelt `custom_id` silently does nothing in the
// driver). Active on the constructing thread for its life; not nestable.
// Decoding without one costs a flag test per field.
class UnknownKeys {
 public:
  struct Found {
    std::string record;              // "DeviceSettings"
    std::string key;                 // as written: "custom_id"
    std::vector<std::string> known;  // the keys that record reads
  };
  UnknownKeys();
  ~UnknownKeys();
  UnknownKeys(const UnknownKeys&) = delete;
  UnknownKeys& operator=(const UnknownKeys&) = delete;

  const std::vector<Found>& found() const { return found_; }
  void add(Found f) { found_.push_back(std::move(f)); }
  // The collector of this thread, if any.
  static UnknownKeys* active();

 private:
  std::vector<Found> found_;
};

// Decodes JSON text into `out` with the rules above.
template <class T>
Result<void> decodeText(std::string_view text, T& out) {
  auto tree = parse(text);
  if (!tree) return fail(tree.error());
  return decode(*tree, out);
}

}  // namespace udpdrv::json
