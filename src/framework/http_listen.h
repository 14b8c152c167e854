// Binding the program's small HTTP endpoints (profiling, metrics): one
// rule for addresses and errors, so both read the same in the log.
#pragma once

#include <string>

#include "common/error.h"

namespace httplib {
class Server;
}

namespace udpdrv {

// "host:port", the host in brackets when it is an IPv6 literal.
std::string httpAddress(const std::string& host, const std::string& port);

// Binds `svr` to `host`:`port`. An empty host listens on every interface
// (IPv6 and IPv4 where one socket serves both); an empty port or "0" lets
// the system choose. Only SO_REUSEADDR is set, so a taken port fails rather
// than being shared. Returns the bound port; errors read
// "listen tcp <addr>: bind: <reason>" or "listen tcp: lookup port <p>: unknown port".
Result<int> bindHttp(httplib::Server& svr, const std::string& host, const std::string& port);

}  // namespace udpdrv
