/*
 * Builds JSON trees from etcd documents and from the process environment. Documents under a key
 * prefix are parsed in turn, their keys lower-cased, and folded into one object; environment
 * variables become a tree by splitting their names at the dots. Both trees use lower-case keys, so
 * the same setting has the same path in either, and mergeTree settles which value wins.
 */
#include "platform/config_source.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

extern char** environ;

namespace udpdrv::platform {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

json::Json lowerKeys(const json::Json& in) {
  if (in.is_object()) {
    json::Json out = json::Json::object();
    // Lower-casing can make two keys equal. Merging instead of assigning keeps both sides when
    // they are objects: {"DB":{"a":1},"db":{"b":2}} gives a db holding a and b.
    for (const auto& [k, v] : in.items()) mergeTree(out, json::Json{{lower(k), lowerKeys(v)}});
    return out;
  }
  if (in.is_array()) {
    json::Json out = json::Json::array();
    for (const auto& v : in) out.push_back(lowerKeys(v));
    return out;
  }
  return in;
}

// The extension of the last path element, without its dot.
std::string formatOf(std::string_view key) {
  auto base =
      key.substr(key.find_last_of('/') == std::string_view::npos ? 0 : key.find_last_of('/') + 1);
  auto dot = base.find_last_of('.');
  return dot == std::string_view::npos ? std::string() : std::string(base.substr(dot + 1));
}

}  // namespace

Environment processEnvironment() {
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    // Split at the first equals sign, so A=b=c gives A the value b=c; entries without a name are
    // skipped.
    auto eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

void mergeTree(json::Json& base, const json::Json& over) {
  if (!base.is_object() || !over.is_object()) {
    base = over;
    return;
  }
  for (const auto& [k, v] : over.items()) {
    auto it = base.find(k);
    if (it != base.end() && it->is_object() && v.is_object()) {
      mergeTree(*it, v);
    } else {
      base[k] = v;
    }
  }
}

Result<json::Json> loadEtcdDocuments(const Context& ctx, etcd::Client& client,
                                     const std::string& prefix) {
  auto kvs = client.GetPrefix(ctx, prefix);
  if (!kvs) return fail(kvs.error());
  json::Json merged = json::Json::object();
  for (const auto& kv : *kvs) {
    std::string format = formatOf(kv.Key);
    // The match is exact, and one unsuitable key fails the whole load. A prefix without keys gives
    // an empty object, not an error.
    if (format != "json") {
      return fail(errorf("unsupported key: {} format: {}", kv.Key, format));
    }
    auto doc = json::parse(kv.Value);
    if (!doc) return fail(doc.error());
    if (!doc->is_object()) {
      return fail(errorf("json: cannot unmarshal {} into a map", json::kindName(*doc)));
    }
    // GetPrefix returns keys in ascending order, so a setting in b.json overrides the same one in
    // a.json.
    mergeTree(merged, lowerKeys(*doc));
  }
  return merged;
}

json::Json environmentTree(const Environment& env) {
  // Sorted, so that "A" comes before "A.B" and the nested one wins alike on
  // every run.
  Environment sorted = env;
  std::sort(sorted.begin(), sorted.end());
  json::Json tree = json::Json::object();
  for (const auto& [name, value] : sorted) {
    json::Json* node = &tree;
    std::string_view rest = name;
    for (;;) {
      auto dot = rest.find('.');
      std::string part = lower(rest.substr(0, dot));
      if (dot == std::string_view::npos) {
        (*node)[part] = value;
        break;
      }
      json::Json& next = (*node)[part];
      // A plain value in the way gives place to an object: A=1 and A.B=2 end as {"a":{"b":"2"}}.
      if (!next.is_object()) next = json::Json::object();
      node = &next;
      rest.remove_prefix(dot + 1);
    }
  }
  return tree;
}

}  // namespace udpdrv::platform
