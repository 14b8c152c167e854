// The loaded configuration: every key from the built-in defaults, the
// configuration file, the environment and the command line, merged by
// precedence, readable by dotted key or as a whole section.
//
// Keys are matched without regard to case (they are stored lower-cased); a
// nested key is written with dots ("driverGrpc.health.retry"). For one key
// the value comes from, highest first: a flag given on the command line; the
// environment variable named after the key in upper case, dots kept
// (DRIVERGRPC.PORT), when set and not empty; the file layer (the file, with
// any maps merged over it later); the default; the flag's own default.
// A key is known through a default, a flag, a file entry, or a set variable
// whose upper-case name has a dot: MQ.RABBIT.PASSWORD alone gives
// mq.rabbit.password, so secrets need no line in the file.
// Values from flags and the environment are texts; `weakDecode` converts
// them (and file values) to the destination's type.
//
// Written only during start-up, on the main thread (Init, then the platform
// client's merge); read-only afterwards, so reads need no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace udpdrv {

class Settings {
 public:
  // Looks an environment variable up; nullopt when it is not set.
  using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
  // The names of the variables that are set.
  using EnvNames = std::function<std::vector<std::string>()>;

  Settings();  // reads the process environment

  // Another environment. Without `names` its variables only override keys
  // known otherwise.
  void setEnvLookup(EnvLookup lookup, EnvNames names = nullptr) {
    env_ = std::move(lookup);
    envNames_ = std::move(names);
  }
  void setDefault(std::string_view key, json::Json value);
  // Replaces the file layer with `tree` (keys are lower-cased).
  void setFileTree(const json::Json& tree);
  // Merges an object over the file layer: nested objects merge, anything
  // else replaces. For sources read after the file (the central document).
  void mergeConfigMap(const json::Json& tree);
  // A command-line flag bound to `key`. `given` tells whether the command
  // line set it; otherwise `value` is the flag's default, the lowest layer.
  void bindFlag(std::string_view key, std::string value, bool given);

  // Known keys (default, flag, file entry or dotted variable), lower-cased,
  // sorted. The environment is consulted for these when building sections.
  std::vector<std::string> allKeys() const;
  // The value of a key or a section (an object of its known keys), merged
  // by precedence; nullopt when nothing sets it. A plain key also sees its
  // environment variable when it is otherwise unknown (SERVER.PORT).
  std::optional<json::Json> get(std::string_view key) const;
  // Every known key with its merged value, as one nested object.
  json::Json allSettings() const;

  // Decodes a key or section into `out` (see weakDecode); a key nothing
  // sets leaves `out` as it is.
  template <class T>
  Result<void> decodeKey(std::string_view key, T& out) const;

 private:
  std::optional<json::Json> leaf(const std::string& key, bool useEnv) const;

  EnvLookup env_;
  EnvNames envNames_;
  json::Json defaults_ = json::Json::object();
  json::Json file_ = json::Json::object();
  struct Flag {
    std::string value;
    bool given;
  };
  std::map<std::string, Flag> flags_;
};

// ---- durations --------------------------------------------------------------

// Parses a duration with units: "5s", "1m30s", "1.5h", "300ms", "-2us";
// "0" alone needs no unit. Units: ns, us (µs, μs), ms, s, m, h.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);
// The form parseDuration reads back: "1m0s", "10s", "1.5s", "300ms", "0s".
std::string formatDuration(std::chrono::nanoseconds d);

// ---- weak decoding ------------------------------------------------------------
//
// Fills a destination from a settings value, converting where the source is
// of another kind: numbers and booleans from texts (integers also with 0x,
// 0o, 0b or 0 prefixes; an empty text is 0 or false), texts from numbers and
// booleans, durations from texts with units, lists from comma-separated
// texts ("a,b") or from one value. Null leaves the destination as it is (an
// optional becomes absent). Records go through RecordDecoder, their keys
// matched without regard to case. `path` names the value in errors.

Result<void> weakDecode(const json::Json& in, std::string& out, std::string_view path);
Result<void> weakDecode(const json::Json& in, bool& out, std::string_view path);
Result<void> weakDecode(const json::Json& in, double& out, std::string_view path);
Result<void> weakDecode(const json::Json& in, int32_t& out, std::string_view path);
Result<void> weakDecode(const json::Json& in, int64_t& out, std::string_view path);
Result<void> weakDecode(const json::Json& in, uint16_t& out, std::string_view path);
Result<void> weakDecode(const json::Json& in, uint32_t& out, std::string_view path);
Result<void> weakDecode(const json::Json& in, uint64_t& out, std::string_view path);
Result<void> weakDecode(const json::Json& in, std::chrono::nanoseconds& out, std::string_view path);
Result<void> weakDecode(const json::Json& in, json::Json& out, std::string_view path);
template <class T>
Result<void> weakDecode(const json::Json& in, std::optional<T>& out, std::string_view path);
template <class T>
Result<void> weakDecode(const json::Json& in, std::vector<T>& out, std::string_view path);
template <class T>
Result<void> weakDecode(const json::Json& in, std::map<std::string, T>& out, std::string_view path);

// One call per field; the first failure is kept and later calls do nothing:
//
//   RecordDecoder d(in, path);
//   d.field("host", c.Host).field("port", c.Port).field("health", c.Health, decodeHealth);
//   return d.result();
class RecordDecoder {
 public:
  RecordDecoder(const json::Json& in, std::string_view path);

  template <class T>
  RecordDecoder& field(std::string_view key, T& out) {
    return field(key, out,
                 [](const json::Json& v, T& o, std::string_view p) { return weakDecode(v, o, p); });
  }
  // A field decoded by `decode(value, out, path)`, for nested records.
  template <class T, class F>
  RecordDecoder& field(std::string_view key, T& out, F&& decode) {
    if (error_ || object_ == nullptr) return *this;
    if (const json::Json* v = json::findKey(*object_, key)) {
      if (auto r = decode(*v, out, join(key)); !r) error_ = r.error();
    }
    return *this;
  }
  Result<void> result() const;

 private:
  std::string join(std::string_view key) const;
  const json::Json* object_ = nullptr;
  std::string path_;
  std::optional<Error> error_;
};

namespace settings_detail {
std::string indexPath(std::string_view path, size_t i);
std::string keyPath(std::string_view path, std::string_view key);
Error typeError(const json::Json& in, std::string_view type, std::string_view path);
std::vector<std::string> splitList(std::string_view text);
}  // namespace settings_detail

template <class T>
Result<void> weakDecode(const json::Json& in, std::optional<T>& out, std::string_view path) {
  if (in.is_null()) {
    out.reset();
    return {};
  }
  T v{};
  if (out) v = *out;
  if (auto r = weakDecode(in, v, path); !r) return r;
  out = std::move(v);
  return {};
}

template <class T>
Result<void> weakDecode(const json::Json& in, std::vector<T>& out, std::string_view path) {
  if (in.is_null()) return {};
  std::vector<T> result;
  auto one = [&](const json::Json& v, size_t i) -> Result<void> {
    T e{};
    if (auto r = weakDecode(v, e, settings_detail::indexPath(path, i)); !r) return r;
    result.push_back(std::move(e));
    return {};
  };
  if (in.is_array()) {
    for (size_t i = 0; i < in.size(); ++i) {
      if (auto r = one(in[i], i); !r) return r;
    }
  } else if (in.is_string()) {
    auto items = settings_detail::splitList(in.get_ref<const std::string&>());
    for (size_t i = 0; i < items.size(); ++i) {
      if (auto r = one(json::Json(items[i]), i); !r) return r;
    }
  } else if (in.is_object()) {
    return fail(settings_detail::typeError(in, "list", path));
  } else {
    if (auto r = one(in, 0); !r) return r;
  }
  out = std::move(result);
  return {};
}

template <class T>
Result<void> weakDecode(const json::Json& in, std::map<std::string, T>& out,
                        std::string_view path) {
  if (in.is_null()) return {};
  if (!in.is_object()) return fail(settings_detail::typeError(in, "map", path));
  for (const auto& [k, v] : in.items()) {
    T e{};
    if (auto r = weakDecode(v, e, settings_detail::keyPath(path, k)); !r) return r;
    out[k] = std::move(e);
  }
  return {};
}

template <class T>
Result<void> Settings::decodeKey(std::string_view key, T& out) const {
  auto v = get(key);
  if (!v) return {};
  return weakDecode(*v, out, key);
}

}  // namespace udpdrv
