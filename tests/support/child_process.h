// A program of ours run as a child process, its output in files, for tests
// of what a process does as a whole: exit statuses, signals, start-up lines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace udpdrv::testing {

struct Child {
  pid_t pid = -1;  // -1: the spawn failed
  std::filesystem::path out, err;

  // Runs `binary args...` with the test's environment plus `env` (an
  // empty value sets the variable to empty text), standard output and error
  // in files of `dir`, and no signal blocked, as a process started from a
  // shell.
  static Child spawn(const std::filesystem::path& binary, const std::vector<std::string>& args,
                     const std::filesystem::path& dir,
                     const std::map<std::string, std::string>& env = {},
                     const std::vector<std::string>& unset = {});

  // The exit status (128 + signal when killed), or -1 if it did not exit in
  // time (it is killed then).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string stdoutText() const;
  std::string stderrText() const;
};

// Polls what has no notification (a child's output) until `pred` holds.
template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace udpdrv::testing
