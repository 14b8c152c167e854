// The two sources of the central configuration: the documents stored in
// etcd under a key prefix, and the process environment.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "platform/etcd_client.h"

namespace udpdrv::platform {

using Environment = std::vector<std::pair<std::string, std::string>>;

// NAME=value pairs of the running process.
Environment processEnvironment();

// Every key beginning with `prefix`, decoded by its name's extension
// (".json" as JSON; any other fails with "unsupported key: %s format: %s")
// and merged in key order. Keys are lower-cased.
Result<json::Json> loadEtcdDocuments(const Context& ctx, etcd::Client& client,
                                     const std::string& prefix);

// Each variable as a key, a dot in its name making a nested key; keys are
// lower-cased and values stay texts.
json::Json environmentTree(const Environment& env);

// Objects merge key by key; anything else in `over` replaces.
void mergeTree(json::Json& base, const json::Json& over);

}  // namespace udpdrv::platform
