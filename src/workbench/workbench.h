// `udp-driver script ...`: tries a parse script offline, in exactly the
// runtime the driver uses, without a broker, etcd or a manager.
//
//   udp-driver script check --instance instance.json [--script parse.js]
//   udp-driver script run --instance instance.json [--script parse.js]
//       [--records records.json]
//       [--from host:port] [--timeout 1s] [--verbose]
//       (--hex 0102... | --file frames.txt | --pcap capture.pcap [--port n])
//
// `check` reads the instance configuration, compiles its parse script
// (syntax errors carry the line; the interpreter gives no column), builds
// one parse-script VM (top-level exceptions, a missing `handler`) and says
// what it found.
//
// `run` builds what a driver start builds from the same configuration (the
// device registry, with records from a file in place of the platform's
// table query, and a VM pool) and passes every frame through the driver's
// parse step and the framework's point writing (script_runner.h). Nothing
// is sent and nothing is published: replies and messages are recorded and
// printed per frame, with the script's log lines and the warnings and
// errors. Frames come from the command line, a frames file with optional
// expectations (frames_file.h) or a packet capture (pcap_reader.h).
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace udpdrv {

// Runs the subcommand given after "script"; returns the exit status: 0 when
// all is well (the script is fine; every frame met its expectations; help
// was asked for), 1 when the script has a problem or a frame failed an
// expectation, 2 for a usage error or an input file that cannot be read or
// decoded.
int runScriptCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The `script` verbs, a line each, for the driver's own usage text.
const char* scriptCommandsUsage();

}  // namespace udpdrv
