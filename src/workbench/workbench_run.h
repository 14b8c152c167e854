// `udp-driver script run`: frames in, per-frame report out (workbench.h).
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace udpdrv::workbench {

// The frames' source address when neither --from nor a capture gives one.
inline constexpr const char* kDefaultSource = "127.0.0.1:50000";

struct RunArgs {
  std::string instance;
  std::string script;               // replaces the instance's parseHandler
  std::string records;              // empty: no device records
  std::optional<std::string> from;  // host:port
  std::vector<std::string> hex;     // one frame each
  std::string file;                 // frames file
  std::string pcap;                 // capture
  std::optional<int> port;          // capture filter: destination port
  bool verbose = false;             // also the driver's debug lines
  // The limit of one handler call: short by default here, so that a script
  // stuck in a loop is seen within a second, not the driver's ten.
  std::chrono::milliseconds handlerTimeout{1000};
};

// Prints the report on `out`, problems with the inputs on `err`; returns
// the exit status (0, 1 or 2 as runScriptCommand). Runs scripts: call it on
// a thread with a script-sized stack.
int runFrames(const RunArgs& args, std::ostream& out, std::ostream& err);

}  // namespace udpdrv::workbench
