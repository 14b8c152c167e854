#include "framework/termination.h"

#include <signal.h>

#include <cerrno>
#include <ctime>

namespace udpdrv {
namespace {

// A stop request wakes the waiting thread with a signal aimed at that thread
// only; a real-time signal nothing else in the process uses.
int wakeSignal() { return SIGRTMIN + 3; }

sigset_t waitSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, wakeSignal());
  return set;
}

}  // namespace

void blockTerminationSignals() {
  const sigset_t set = waitSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string TerminationWaiter::wait() {
  blockTerminationSignals();
  const sigset_t set = waitSet();
  {
    std::lock_guard lock(mu_);
    if (stopRequested_) return "stop requested";
    waiter_ = pthread_self();
  }
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  bool wakeSent = false;
  {
    std::lock_guard lock(mu_);
    waiter_.reset();
    wakeSent = wakeSent_;
    wakeSent_ = false;
  }
  if (sig != wakeSignal() && wakeSent) {
    // A stop request raced with a real signal; take its wake-up so it does
    // not end a later wait.
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, wakeSignal());
    const timespec zero{};
    while (sigtimedwait(&wake, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  if (sig == SIGINT) return "interrupt";
  if (sig == SIGTERM) return "terminated";
  return "stop requested";
}

void TerminationWaiter::requestStop() {
  std::lock_guard lock(mu_);
  stopRequested_ = true;
  if (waiter_ && !wakeSent_) {
    wakeSent_ = pthread_kill(*waiter_, wakeSignal()) == 0;
  }
}

}  // namespace udpdrv
