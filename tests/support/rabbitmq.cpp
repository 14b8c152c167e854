/*
 * Brings up a private RabbitMQ node and drives it through rabbitmqctl. A start picks free ports,
 * writes the config files, launches the server script, then waits for the broker application
 * before handing out the object. The environment built for the server is kept in the process
 * options and reused for each rabbitmqctl call, which is how the tool finds the same node, cookie
 * and epmd. Teardown goes the other way: the server and its process group first, then epmd.
 */
#include "rabbitmq.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

extern char** environ;

namespace udpdrv::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// `status` is the raw wait status from waitpid, to be read with WIFEXITED and WEXITSTATUS, not an
// exit code.
struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `binary args...` with `env` added to the environment and waits for
// it; its output goes through files in `dir`.
Result<CommandResult> runCommand(const fs::path& binary, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env,
                                 const fs::path& dir) {
  std::vector<std::string> argStore{binary.string()};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argStore is complete: growing the vector could move its strings
  // and leave them dangling. envStore below follows the same order.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    // An inherited variable that `env` also sets is dropped, so the child sees one value for it.
    // With HOME in `env`, "HOME=/root" is cut at '=' to "HOME", found and skipped.
    if (!env.contains(std::string(kv.substr(0, kv.find('='))))) envStore.emplace_back(kv);
  }
  for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  static std::atomic<int> counter{0};
  // The atomic counter gives each call its own file names, so calls from several threads can share
  // a `dir`.
  int n = counter++;
  fs::path outPath = dir / fmt::format("cmd-{}.out", n);
  fs::path errPath = dir / fmt::format("cmd-{}.err", n);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so rc is formatted and not errno.
  if (rc != 0) return fail(errorf("spawn {}: {}", binary.string(), std::strerror(rc)));
  int status = 0;
  // A signal may interrupt the wait before the child has ended; only then is it repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  CommandResult r{status, readFile(outPath), readFile(errPath)};
  std::error_code ec;
  fs::remove(outPath, ec);
  fs::remove(errPath, ec);
  return r;
}

std::string randomSuffix() {
  std::random_device rd;
  return fmt::format("{:08x}", rd());
}

}  // namespace

std::optional<fs::path> RabbitMQ::binary() {
  return findBinary("rabbitmq-server", {"/usr/lib/rabbitmq/bin/rabbitmq-server"});
}

Result<std::unique_ptr<RabbitMQ>> RabbitMQ::start(const fs::path& binary,
                                                  const std::optional<TlsListener>& tls) {
  // A port found free may be taken by another test's service before the
  // broker binds it; the readiness check then sees the wrong listener and
  // the broker never runs. Such a start is tried again on fresh ports.
  Result<std::unique_ptr<RabbitMQ>> r = fail(Error("not started"));
  // Any failure is retried, not just a lost port. Each attempt builds a new object with its own
  // dir and ports, and the last error is returned.
  for (int attempt = 0; attempt < 3; ++attempt) {
    r = startOnce(binary, tls);
    if (r) break;
  }
  return r;
}

Result<std::unique_ptr<RabbitMQ>> RabbitMQ::startOnce(const fs::path& binary,
                                                      const std::optional<TlsListener>& tls) {
  // Owned from the first line, so any early return runs the destructor. stopNode() copes with a
  // partly filled object: no process and port 0 mean nothing to stop.
  std::unique_ptr<RabbitMQ> r(new RabbitMQ());
  r->dir_ = std::make_unique<TempDir>("rabbitmq");
  const fs::path& dir = r->dir_->path();
  r->ctlBinary_ = binary.parent_path() / "rabbitmqctl";
  auto epmd = findBinary("epmd", {"/usr/bin/epmd"});
  if (!epmd) return fail(Error("epmd not found"));
  r->epmdBinary_ = *epmd;

  int port = freeTcpPort();
  int distPort = freeTcpPort();
  r->epmdPort_ = freeTcpPort();
  if (tls) r->tlsPort_ = freeTcpPort();
  if (port == 0 || distPort == 0 || r->epmdPort_ == 0 || (tls && r->tlsPort_ == 0)) {
    return fail(Error("no free loopback port"));
  }
  {
    std::ofstream conf(dir / "rabbitmq.conf");
    // A loaded test machine must not trip the broker's alarms, which would
    // block publishers.
    conf << "disk_free_limit.absolute = 1MB\n"
            "vm_memory_high_watermark.relative = 0.9\n"
            "log.file.level = info\n";
    if (tls) {
      conf << fmt::format(
          "listeners.ssl.default = 127.0.0.1:{}\n"
          "ssl_options.cacertfile = {}\n"
          "ssl_options.certfile = {}\n"
          "ssl_options.keyfile = {}\n"
          "ssl_options.verify = verify_peer\n"
          "ssl_options.fail_if_no_peer_cert = true\n",
          r->tlsPort_, tls->caFile.string(), tls->certFile.string(), tls->keyFile.string());
    }
    // An empty Erlang list: no plugins are enabled.
    std::ofstream(dir / "enabled_plugins") << "[].\n";
    std::ofstream(dir / "rabbitmq-env.conf") << "";
  }
  ServiceProcess::Options o;
  o.binary = binary;
  o.workDir = dir;
  o.port = port;
  o.readyTimeout = 180s;  // about 10 s on an idle machine
  o.env = {
      // The cookie goes to $HOME/.erlang.cookie, shared with rabbitmqctl.
      {"HOME", dir.string()},
      {"RABBITMQ_NODENAME", fmt::format("udpdrv-{}@localhost", randomSuffix())},
      {"RABBITMQ_NODE_IP_ADDRESS", "127.0.0.1"},
      {"RABBITMQ_NODE_PORT", std::to_string(port)},
      {"RABBITMQ_DIST_PORT", std::to_string(distPort)},
      {"ERL_EPMD_PORT", std::to_string(r->epmdPort_)},
      {"ERL_EPMD_ADDRESS", "127.0.0.1"},
      {"RABBITMQ_MNESIA_BASE", (dir / "mnesia").string()},
      {"RABBITMQ_LOG_BASE", (dir / "log").string()},
      {"RABBITMQ_PID_FILE", (dir / "rabbitmq.pid").string()},
      {"RABBITMQ_FEATURE_FLAGS_FILE", (dir / "feature_flags").string()},
      {"RABBITMQ_ENABLED_PLUGINS_FILE", (dir / "enabled_plugins").string()},
      {"RABBITMQ_CONFIG_FILE", (dir / "rabbitmq").string()},
      {"RABBITMQ_ADVANCED_CONFIG_FILE", (dir / "advanced.config").string()},
      {"RABBITMQ_CONF_ENV_FILE", (dir / "rabbitmq-env.conf").string()},
  };
  auto p = ServiceProcess::start(std::move(o));
  if (!p) {
    // process_ is still null here, so this only stops an epmd that the script may have left
    // running.
    r->stopNode();
    return fail(p.error());
  }
  r->process_ = std::move(*p);
  // The AMQP port may open before the broker's own application has booted
  // (management commands fail until then).
  if (auto ready = r->ctl({"-q", "await_startup"}); !ready) {
    r->stopNode();
    return fail(ready.error());
  }
  // The readiness check saw only the plain listener's port.
  if (tls && !tcpAccepts(r->host(), r->tlsPort_)) {
    r->stopNode();
    return fail(errorf("no AMQPS listener on port {}", r->tlsPort_));
  }
  return r;
}

// The body runs before the members are destroyed, so dir_ still exists for the epmd command's
// output files.
RabbitMQ::~RabbitMQ() { stopNode(); }

void RabbitMQ::stopProcess() {
  if (!process_ || !process_->running()) return;
  // Taken before the stop, as the group is signalled after it. The negative pid passed to kill
  // addresses the whole group.
  pid_t group = process_->pid();
  // The script stops the node on SIGTERM and waits for it.
  process_->stop(60s);
  // Should it have been killed instead, the node (in its group) goes too.
  ::kill(-group, SIGKILL);
}

// Uses stopProcess() rather than stopNode(), so epmd is left alone and the temp dir with the
// node's data stays in place.
Result<void> RabbitMQ::restart() {
  stopProcess();
  if (auto r = process_->restart(); !r) return r;
  if (auto ready = ctl({"-q", "await_startup"}); !ready) return fail(ready.error());
  return {};
}

void RabbitMQ::stopNode() {
  stopProcess();
  if (epmdPort_ != 0 && dir_) {
    // The result is ignored, as epmd may never have started. No environment is added here, so the
    // port has to go in as an argument.
    [[maybe_unused]] auto r =
        runCommand(epmdBinary_, {"-port", std::to_string(epmdPort_), "-kill"}, {}, dir_->path());
  }
}

// Needs process_ to be set, since the node's environment comes from its options.
Result<std::string> RabbitMQ::ctl(const std::vector<std::string>& args) const {
  auto r = runCommand(ctlBinary_, args, process_->options().env, dir_->path());
  if (!r) return fail(r.error());
  // A tool killed by a signal counts as failed too. The message shows the raw status, so on Linux
  // exit code 1 appears as 256.
  if (!WIFEXITED(r->status) || WEXITSTATUS(r->status) != 0) {
    return fail(errorf("rabbitmqctl {} failed (status {}): {}{}", fmt::join(args, " "), r->status,
                       r->out, r->err));
  }
  return r->out;
}

Result<void> RabbitMQ::addVHost(const std::string& name) const {
  if (auto r = ctl({"-q", "add_vhost", name}); !r) return fail(r.error());
  return {};
}

// The three ".*" patterns grant configure, write and read on every name. The vhosts must already
// exist. The first failure ends the loop, leaving the user and any permissions granted so far.
Result<void> RabbitMQ::addUser(const std::string& name, const std::string& password,
                               const std::vector<std::string>& vhosts) const {
  if (auto r = ctl({"-q", "add_user", name, password}); !r) return fail(r.error());
  for (const auto& v : vhosts) {
    if (auto r = ctl({"-q", "set_permissions", "-p", v, name, ".*", ".*", ".*"}); !r) {
      return fail(r.error());
    }
  }
  return {};
}

}  // namespace udpdrv::testing
