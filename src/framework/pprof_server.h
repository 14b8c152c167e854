// The optional profiling endpoint: plain HTTP under "/debug/pprof/".
//
//   /debug/pprof/                 index
//   /debug/pprof/cmdline          the command line, arguments separated by NUL
//   /debug/pprof/profile?seconds=N  CPU profile over N seconds (default 30), in
//                                 the gperftools format the pprof tool reads
//   /debug/pprof/heap             501: heap profiles need tcmalloc as the
//                                 program's allocator, which this build does not link
//   /debug/pprof/symbol           address to symbol lookup for pprof
//   /debug/pprof/threads          the process's threads from /proc/self/task
//   /debug/pprof/trace            501: no execution tracer
//
// The endpoint has no authentication: bind it to loopback (pprof.host:
// 127.0.0.1) unless the network is trusted. Hostile clients are held to the
// limits of `BoundedHttpServer`; a request body past 1 MiB is refused. A
// profile is written to a directory of its own, private to the process's
// user, and removed once sent.
//
// Lifecycle: started once by the application object when `pprof.enable`
// is set; serves until stopped (destructor) or the process ends.
// Threads: those of its `BoundedHttpServer` (a front and two workers). One
// CPU profile runs at a time (the profiler is process-wide); a second
// request is refused.
#pragma once

#include <memory>
#include <string>

#include "framework/config.h"

namespace udpdrv {

class BoundedHttpServer;

// "host:port", the host in brackets when it is an IPv6 literal.
std::string pprofAddress(const PprofConfig& cfg);

class PprofServer {
 public:
  // Logs "pprof启动: 地址=…", binds and starts serving in the background.
  // A failure to listen is logged ("pprof启动: 地址=…. <error>") and gives null;
  // the process goes on without the endpoint.
  static std::unique_ptr<PprofServer> start(const PprofConfig& cfg);
  ~PprofServer();
  PprofServer(const PprofServer&) = delete;
  PprofServer& operator=(const PprofServer&) = delete;

  // The port it listens on (the configured one, or the one the system chose for 0).
  int port() const { return port_; }
  // Stops listening and ends profiles in progress; idempotent.
  void stop();

 private:
  struct State;
  PprofServer();

  std::shared_ptr<State> state_;
  std::unique_ptr<BoundedHttpServer> server_;
  int port_ = 0;
};

}  // namespace udpdrv
