#include "service_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace udpdrv::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TempDir::TempDir(std::string_view prefix, const fs::path& parent) {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = (parent.empty() ? fs::temp_directory_path() : parent) /
                 fmt::format("{}-{}-{:08x}", prefix, static_cast<long>(::getpid()), rd());
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temp dir");
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {

// Whether a TCP socket can bind 127.0.0.1:`port` (0: any), and the port it got.
int bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  int got = 0;
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    got = ntohs(addr.sin_port);
  }
  ::close(fd);
  return got;
}

// The first port of the kernel's range for outgoing connections.
int ephemeralStart() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int first = 0;
  return in >> first ? first : 32768;
}

}  // namespace

int freeTcpPort() {
  constexpr int kLowest = 10000;
  static const int below = ephemeralStart();
  if (below - kLowest < 1000) return bindable(0);
  thread_local std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(kLowest, below - 1);
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (int port = bindable(pick(rng)); port != 0) return port;
  }
  return bindable(0);
}

bool tcpAccepts(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1 &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

std::optional<fs::path> findBinary(std::string_view name,
                                   std::initializer_list<std::string_view> candidates) {
  auto executable = [](const fs::path& p) {
    return ::access(p.c_str(), X_OK) == 0 && fs::is_regular_file(p);
  };
  for (auto c : candidates) {
    if (executable(fs::path(c))) return fs::path(c);
  }
  if (const char* path = std::getenv("PATH")) {
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      if (dir.empty()) continue;
      fs::path p = fs::path(dir) / std::string(name);
      if (executable(p)) return p;
    }
  }
  return std::nullopt;
}

bool inCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

Result<std::unique_ptr<ServiceProcess>> ServiceProcess::start(Options options) {
  std::unique_ptr<ServiceProcess> p(new ServiceProcess(std::move(options)));
  if (auto r = p->launch(); !r) return fail(r.error());
  return p;
}

ServiceProcess::~ServiceProcess() { stop(); }

fs::path ServiceProcess::logPath() const {
  return options_.workDir / (options_.binary.filename().string() + ".log");
}

std::string ServiceProcess::log() const {
  std::ifstream in(logPath(), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Result<void> ServiceProcess::launch() {
  if (running()) return {};
  std::error_code ec;
  fs::create_directories(options_.workDir, ec);
  if (ec) return fail(errorf("create {}: {}", options_.workDir.string(), ec.message()));

  // Everything the child needs is prepared before fork: only async-signal-safe
  // calls may follow it in a threaded test process.
  std::vector<std::string> argStore{options_.binary.string()};
  argStore.insert(argStore.end(), options_.args.begin(), options_.args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    auto name = kv.substr(0, kv.find('='));
    if (!options_.env.contains(std::string(name))) envStore.emplace_back(kv);
  }
  for (const auto& [k, v] : options_.env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int logFd = ::open(logPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (logFd < 0) return fail(errorf("open {}: {}", logPath().string(), std::strerror(errno)));
  std::string dir = options_.workDir.string();

  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(logFd);
    return fail(errorf("fork: {}", std::strerror(errno)));
  }
  if (pid == 0) {
    // A test process that dies without stopping its services (a crash, a
    // death test's child) takes them along instead of leaving them running.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    ::dup2(logFd, STDOUT_FILENO);
    ::dup2(logFd, STDERR_FILENO);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    // A test that blocked the termination signals (as the application
    // object does) must not pass that on: the service could not be stopped.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(logFd);
  pid_ = pid;

  auto deadline = std::chrono::steady_clock::now() + options_.readyTimeout;
  while (true) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return fail(errorf("{} exited before it was ready (status {}); log:\n{}",
                         options_.binary.string(), status, log()));
    }
    if (options_.port <= 0 || tcpAccepts(options_.host, options_.port)) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      stop(0ms);
      return fail(errorf("{} did not accept connections on {}:{}; log:\n{}",
                         options_.binary.string(), options_.host, options_.port, log()));
    }
    std::this_thread::sleep_for(20ms);  // polling the readiness condition
  }
}

void ServiceProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid_ = -1;
}

Result<void> ServiceProcess::restart() {
  stop();
  return launch();
}

}  // namespace udpdrv::testing
