// Where a stop reaches the user's script code of one server: each handler
// call, and the top-level code of each VM the server builds (which runs when
// the first datagram needs a VM, not at the start).
//
// Every run passes through the gate, so a new start or a shutdown that
// closes it interrupts whatever user code runs at that moment, and no user
// code runs afterwards. A run with a time limit is also watched: when it is
// still going a second past its limit, it is stuck in built-in code that
// never reaches an interrupt point (sorting or filling a huge array), and
// the watchdog logs it once with the run's label (the datagram's sender)
// and counts it in udp_driver_script_overruns_total. The memory limit is
// what bounds such a run; the watchdog only makes it visible.
//
// Lifecycle: one per server (per driver start), shared by its parse step and
// its VM factory; the process-wide watchdog thread is started by the first
// gate and lives as long as the process.
//
// Threading: enter and leave on the thread that runs the script (one run at
// a time per gate); close and the watchdog from any thread. `mu_` guards the
// running run.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/udp_socket.h"

namespace udpdrv::script {

class Runtime;

// A time limit as the script's messages show it: "10s", "200ms".
std::string formatLimit(std::chrono::milliseconds d);

class RunGate {
 public:
  using Clock = std::chrono::steady_clock;

  RunGate();
  ~RunGate();
  RunGate(const RunGate&) = delete;
  RunGate& operator=(const RunGate&) = delete;

  // Publishes `rt` as running user code until leave(); `limit` (0: none) is
  // the run's time limit, `sender` the datagram it handles (none for the
  // top-level code), named in the watchdog's line. False once the gate is
  // closed: the code must not run.
  bool enter(Runtime& rt, std::chrono::milliseconds limit, const UdpAddress* sender);
  void leave();

  // Interrupts the running code with `e` and refuses every later entry.
  void close(Error e);
  bool closed() const;

  // How far past its limit a run goes before the watchdog reports it.
  static constexpr std::chrono::seconds kOverrunGrace{1};

 private:
  friend class Watchdog;
  // The watchdog's look at this gate: reports an overrun once per run.
  void check(Clock::time_point now);

  mutable std::mutex mu_;
  Runtime* running_ = nullptr;
  bool closed_ = false;
  Clock::time_point started_{};
  std::chrono::milliseconds limit_{0};
  std::optional<UdpAddress> sender_;
  bool reported_ = false;
};

}  // namespace udpdrv::script
