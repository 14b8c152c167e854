/*
 * Starts a program with posix_spawn and collects its exit status and output. spawn() builds
 * argument, environment and file lists and returns a Child holding the pid; wait() reaps it and
 * resets pid to -1. The output files outlive the process, so their text can be read after wait().
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <sstream>

extern char** environ;

namespace udpdrv::testing {
namespace {

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

Child Child::spawn(const std::filesystem::path& binary, const std::vector<std::string>& args,
                   const std::filesystem::path& dir, const std::map<std::string, std::string>& env,
                   const std::vector<std::string>& unset) {
  Child c;
  c.out = dir / "child.out";
  c.err = dir / "child.err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The strings are all in place before pointers are taken, since growing the vector afterwards
  // could move them.
  std::vector<std::string> all = {binary.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    // Names in env are skipped here and appended below, so a name in both env and unset ends up
    // set.
    if (env.contains(name) || std::find(unset.begin(), unset.end(), name) != unset.end()) continue;
    envText.push_back(std::move(entry));
  }
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // The signal mask is inherited across exec, so a signal blocked in the test would stay blocked
  // in the child.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  if (posix_spawn(&c.pid, binary.c_str(), &fa, &attr, argv.data(), envp.data()) != 0) c.pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return c;
}

int Child::wait(std::chrono::milliseconds timeout) {
  // Covers a failed spawn and a second wait(); kill() with -1 would signal every process it may.
  if (pid <= 0) return -1;
  int status = 0;
  // WNOHANG yields 0 while the child runs, so only its own pid ends the polling.
  const bool exited = waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout);
  if (!exited) {
    kill(pid, SIGKILL);
    // Blocks until the killed child is reaped, leaving no zombie.
    waitpid(pid, &status, 0);
    pid = -1;
    return -1;
  }
  pid = -1;
  // For example, exit(3) gives 3 and SIGTERM (15) gives 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Child::stdoutText() const { return readFile(out); }
std::string Child::stderrText() const { return readFile(err); }

}  // namespace udpdrv::testing
