/*
 * Serves profiling pages over HTTP: an index, the command line, the thread list, address-to-name
 * lookup and an on-demand CPU profile. `start` registers the routes, binds the port and then
 * begins serving; a failed bind or start ends in a log line and null. Handlers share a `State`,
 * through which `stop` wakes a sleeping profile request and a second mutex keeps profiles from
 * overlapping. A profile passes from the profiler to a private temporary file and then into
 * memory, and the file is removed before the response is filled in.
 */
#include "framework/pprof_server.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <gperftools/profiler.h>
#include <httplib.h>

#include "common/context.h"
#include "common/logger.h"
#include "framework/bounded_http_server.h"
#include "framework/http_listen.h"

namespace udpdrv {
namespace {

constexpr const char* kModule = "启动驱动";
// pprof's symbol lookup posts every address of a profile ("0x…+0x…", some
// 20 bytes each): 1 MiB is about 50,000 addresses.
constexpr size_t kMaxBodyBytes = 1 << 20;
// Half the default: each connection being read may hold a body that large.
constexpr int kMaxWaiting = 16;

// Reads to end of file instead of asking for a size, since files under /proc report size 0. A file
// that cannot be opened gives an empty string.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  // A plain C name is not a mangled one, so demangling fails and the name is returned as given. On
  // success the buffer comes from malloc and is freed after the copy.
  if (status != 0 || out == nullptr) return name;
  std::string s(out);
  std::free(out);
  return s;
}

// The links are relative and resolve only because the page's route ends in a slash: "heap" becomes
// /debug/pprof/heap.
const char* kIndex = R"(<html>
<head><title>/debug/pprof/</title></head>
<body>
/debug/pprof/<br>
<br>
<table>
<tr><td><a href="cmdline">cmdline</a></td><td>The command line of this process, arguments separated by NUL bytes.</td></tr>
<tr><td><a href="heap">heap</a></td><td>Heap profile (needs tcmalloc; not available in this build).</td></tr>
<tr><td><a href="profile">profile</a></td><td>CPU profile. The duration is given by the seconds parameter (default 30). Read it with the pprof tool.</td></tr>
<tr><td><a href="symbol">symbol</a></td><td>Address to symbol lookup, used by the pprof tool.</td></tr>
<tr><td><a href="threads">threads</a></td><td>The threads of this process: id, name and state.</td></tr>
<tr><td><a href="trace">trace</a></td><td>Execution trace (not available).</td></tr>
</table>
</body>
</html>
)";

std::string threadList() {
  struct Thread {
    long tid;
    std::string name;
    std::string state;
  };
  std::vector<Thread> threads;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const std::string id = entry.path().filename().string();
    // A thread may end between the listing and these reads; it is then listed with an empty name
    // and the state "?".
    Thread t{std::strtol(id.c_str(), nullptr, 10), readFile(entry.path() / "comm"), "?"};
    while (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
    // The state follows the parenthesised name, which may itself hold ") ".
    const std::string stat = readFile(entry.path() / "stat");
    // Searching from the right finds the end of the name: in "7 (a) b) S 1" the last ") " is at
    // index 7, so the state is the "S" at index 9.
    if (auto close = stat.rfind(") "); close != std::string::npos && close + 2 < stat.size()) {
      t.state = stat.substr(close + 2, 1);
    }
    threads.push_back(std::move(t));
  }
  std::sort(threads.begin(), threads.end(),
            [](const Thread& a, const Thread& b) { return a.tid < b.tid; });
  std::string out = fmt::format("threads: {}\n", threads.size());
  for (const auto& t : threads) out += fmt::format("{}\t{}\t{}\n", t.tid, t.name, t.state);
  return out;
}

// pprof's symbol protocol: "num_symbols: 1", then "0x<pc> <name>" for each
// address of the request ("0x1+0x2", body or query) that has a name.
std::string symbols(const std::string& request) {
  std::string out = "num_symbols: 1\n";
  size_t start = 0;
  // For "0x1+0x2" the words start at 0 and 4, and `start` then becomes 8, past the size of 7,
  // which ends the loop. An empty request or a trailing "+" gives an empty word, which fails to
  // parse and is skipped.
  while (start <= request.size()) {
    size_t plus = request.find('+', start);
    if (plus == std::string::npos) plus = request.size();
    std::string word = request.substr(start, plus - start);
    start = plus + 1;
    uint64_t pc = 0;
    std::string_view digits(word);
    if (digits.starts_with("0x") || digits.starts_with("0X")) digits.remove_prefix(2);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pc, 16);
    if (ec != std::errc() || pc == 0) continue;
    Dl_info info{};
    // dladdr can find the containing object yet no symbol, so the name is checked too. The reply
    // repeats the requested address, not the symbol's start, so the caller can match it to its
    // request.
    if (dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_sname != nullptr) {
      out += fmt::format("{:#x} {}\n", pc, demangle(info.dli_sname));
    }
  }
  return out;
}

// Where one CPU profile is written: a directory of its own that only the
// process's user may enter (mkdtemp: mode 0700, a name no one can guess or
// plant a link at ahead of time), and in it a file made 0600 before the
// profiler opens it. Both are removed with this object.
class ProfileFile {
 public:
  static Result<std::unique_ptr<ProfileFile>> create() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string dir = (base / "udp-driver-pprof-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
      return fail(errorf("mkdtemp {}: {}", dir, std::strerror(errno)));
    }
    // The object owns the directory before the file is opened, so a failing open still removes the
    // directory on return.
    std::unique_ptr<ProfileFile> f(new ProfileFile(dir));
    const int fd = ::open(f->path_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return fail(errorf("open {}: {}", f->path_.string(), std::strerror(errno)));
    ::close(fd);
    return f;
  }
  ~ProfileFile() {
    std::error_code ec;
    // The file goes first because a directory that is not empty cannot be removed. Errors are
    // dropped, as a destructor has nobody to report them to.
    std::filesystem::remove(path_, ec);
    std::filesystem::remove(dir_, ec);
  }
  ProfileFile(const ProfileFile&) = delete;
  ProfileFile& operator=(const ProfileFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit ProfileFile(std::filesystem::path dir)
      : dir_(std::move(dir)), path_(dir_ / "cpu.prof") {}
  // Must stay declared before `path_`, which is initialised from it.
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

void plain(httplib::Response& res, int status, std::string text) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::move(text), "text/plain; charset=utf-8");
}

}  // namespace

// Shared by the handlers, which may still be running while the server stops.
struct PprofServer::State {
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;  // guarded by mu
  std::mutex profileMu;   // held while a CPU profile runs
};

PprofServer::PprofServer()
    : server_(std::make_unique<BoundedHttpServer>(
          HttpServerLimits{.maxBodyBytes = kMaxBodyBytes, .maxWaiting = kMaxWaiting})) {}

std::string pprofAddress(const PprofConfig& cfg) { return httpAddress(cfg.Host, cfg.Port); }

std::unique_ptr<PprofServer> PprofServer::start(const PprofConfig& cfg) {
  const std::string addr = pprofAddress(cfg);
  const auto log = logger::WithContext(Context().withModule(kModule));
  log.Infof("pprof启动: 地址={}", addr);

  std::unique_ptr<PprofServer> s(new PprofServer());
  s->state_ = std::make_shared<State>();
  auto& svr = s->server_->routes();
  // Handlers capture this shared pointer by value, so the state they use does not depend on the
  // `PprofServer` object's lifetime.
  auto state = s->state_;

  svr.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kIndex, "text/html; charset=utf-8");
  });
  svr.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
    std::string cmdline = readFile("/proc/self/cmdline");
    if (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
    plain(res, 200, std::move(cmdline));
  });
  svr.Get("/debug/pprof/profile", [state](const httplib::Request& req, httplib::Response& res) {
    int64_t seconds = 0;
    const std::string param = req.get_param_value("seconds");
    // The whole parameter must be a positive number: "5" gives 5, while a missing value, "5s", "0"
    // or an overflowing number gives 30.
    auto [end, ec] = std::from_chars(param.data(), param.data() + param.size(), seconds);
    if (ec != std::errc() || end != param.data() + param.size() || seconds <= 0) seconds = 30;
    // A day is more than any profile needs and keeps the deadline arithmetic in range.
    seconds = std::min<int64_t>(seconds, 24 * 3600);

    // A second request is refused at once instead of queueing, which would hold its thread for the
    // length of the first profile. The lock lasts until the handler returns, so it also covers
    // reading the file.
    std::unique_lock busy(state->profileMu, std::try_to_lock);
    if (!busy.owns_lock()) {
      plain(res, 500, "Could not enable CPU profiling: cpu profiling already in use\n");
      return;
    }
    auto file = ProfileFile::create();
    if (!file) {
      plain(res, 500, fmt::format("Could not enable CPU profiling: {}\n", file.error()));
      return;
    }
    if (ProfilerStart((*file)->path().c_str()) == 0) {
      plain(res, 500, "Could not enable CPU profiling: the profiler did not start\n");
      return;
    }
    {
      std::unique_lock lock(state->mu);
      // Returns after the given time or as soon as `stopping` is set, even if that happened before
      // the wait began. A shortened profile is still sent.
      state->cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return state->stopping; });
    }
    // Stopping flushes the collected samples to the file, so the read has to come after it.
    ProfilerStop();
    std::string data = readFile((*file)->path());
    file->reset();
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
    res.set_content(std::move(data), "application/octet-stream");
  });
  svr.Get("/debug/pprof/heap", [](const httplib::Request&, httplib::Response& res) {
    plain(res, 501,
          "heap profiling needs tcmalloc as the program's allocator, which this build does not "
          "link\n");
  });
  auto symbol = [](const httplib::Request& req, httplib::Response& res) {
    std::string request = req.body;
    if (req.method == "GET") {
      auto q = req.target.find('?');
      // Taken from the raw target, because query decoding would turn the "+" between addresses
      // into spaces.
      request = q == std::string::npos ? "" : req.target.substr(q + 1);
    }
    plain(res, 200, symbols(request));
  };
  svr.Get("/debug/pprof/symbol", symbol);
  svr.Post("/debug/pprof/symbol", symbol);
  svr.Get("/debug/pprof/threads",
          [](const httplib::Request&, httplib::Response& res) { plain(res, 200, threadList()); });
  svr.Get("/debug/pprof/trace", [](const httplib::Request&, httplib::Response& res) {
    plain(res, 501, "execution traces are not available in this program\n");
  });
  // Routes are tried in the order they were registered, so this catch-all must stay last or it
  // would hide the GET routes after it.
  svr.Get("/debug/pprof/(.+)", [](const httplib::Request&, httplib::Response& res) {
    plain(res, 404, "Unknown profile\n");
  });

  auto bound = s->server_->bind(cfg.Host, cfg.Port);
  if (bound) {
    // With port 0 the system picks the port, so the bound one is kept, not the configured one.
    s->port_ = *bound;
    auto started = s->server_->start([addr](const Error&) {
      logger::WithContext(Context().withModule(kModule))
          .Errorf("pprof启动: 地址={}. accept: the listener stopped", addr);
    });
    // Folding this error into `bound` lets one branch below log both kinds of failure.
    if (!started) bound = fail(started.error());
  }
  if (!bound) {
    log.Errorf("pprof启动: 地址={}. {}", addr, bound.error());
    return nullptr;
  }
  return s;
}

void PprofServer::stop() {
  if (!state_) return;
  {
    // Setting the flag under the mutex keeps a profile handler from missing the wake-up between
    // checking the flag and going to sleep.
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  // Comes after the wake-up, so that waiting for handlers here would not last for the rest of a
  // profile, which may be up to a day.
  server_->stop();
}

PprofServer::~PprofServer() { stop(); }

}  // namespace udpdrv
