// `udp-driver script ...`: tries a parse script offline, in exactly the
// runtime the driver uses, without a broker, etcd or a manager.
//
//   udp-driver script check --instance instance.json
//
// `check` reads the instance configuration, compiles its parse script
// (syntax errors carry the line; the interpreter gives no column), builds
// one parse-script VM (top-level exceptions, a missing `handler`) and says
// what it found.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace udpdrv {

// Runs the subcommand given after "script"; returns the exit status: 0 when
// the script is fine, 1 when it has a problem, 2 for a usage error.
int runScriptCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace udpdrv
