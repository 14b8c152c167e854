// Waiting for the end of the process: SIGINT or SIGTERM, or a stop request
// from inside the program (tests, embedding).
//
// The signals are blocked and taken synchronously with sigwait, so no work
// runs in an asynchronous handler. For a process-directed signal to reach
// the waiter, every thread must have them blocked: call
// `blockTerminationSignals` on the main thread before any other thread
// exists (threads inherit the mask). After a wait the signals stay blocked,
// so a second signal during shutdown does not kill the process halfway.
#pragma once

#include <pthread.h>

#include <mutex>
#include <optional>
#include <string>

namespace udpdrv {

// Blocks SIGINT, SIGTERM and the waiter's wake-up signal in the calling thread.
void blockTerminationSignals();

class TerminationWaiter {
 public:
  // Blocks the calling thread until SIGINT or SIGTERM arrives or
  // `requestStop` is called (before or during the wait). Returns the
  // signal's name as the system prints it ("interrupt", "terminated"), or
  // "stop requested".
  std::string wait();
  // Ends the wait; any thread.
  void requestStop();

 private:
  std::mutex mu_;
  bool stopRequested_ = false;       // guarded by mu_
  bool wakeSent_ = false;            // guarded by mu_
  std::optional<pthread_t> waiter_;  // guarded by mu_: the thread in wait()
};

}  // namespace udpdrv
