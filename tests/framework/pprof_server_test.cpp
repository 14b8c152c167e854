// The profiling endpoint over loopback.
#include "framework/pprof_server.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>

#include <gperftools/profiler.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/service_process.h"

namespace udpdrv {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(PprofAddress, Ipv6HostsGoInBrackets) {
  struct Case {
    PprofConfig cfg;
    const char* address;
  };
  // An IPv6 host has colons of its own, so brackets are needed to tell where the port begins. An
  // empty host or port keeps the colon, giving ":6060" and "localhost:".
  const Case cases[] = {
      {{true, "::1", "6060"}, "[::1]:6060"},
      {{true, "", "6060"}, ":6060"},
      {{true, "127.0.0.1", "6060"}, "127.0.0.1:6060"},
      {{true, "localhost", ""}, "localhost:"},
  };
  for (const auto& c : cases) EXPECT_EQ(pprofAddress(c.cfg), c.address);
}

TEST(PprofServer, ServesProfilesOnIpv6Loopback) {
  testing::LogCapture log;
  // A concrete port is picked up front because the log line is compared with the port in it. The
  // tests that pass "0" ask the server for its port instead.
  const std::string port = std::to_string(testing::freeTcpPort());
  auto server = PprofServer::start({true, "::1", port});
  ASSERT_TRUE(server) << log.lines().back();
  EXPECT_EQ(log.recordsWithMessage("pprof启动: 地址=[::1]:" + port).size(), 1u);

  httplib::Client cli("::1", std::stoi(port));
  // The profile reply arrives only after the sampling time has passed, so the client must be
  // willing to wait longer than the seconds it asks for.
  cli.set_read_timeout(60, 0);

  auto index = cli.Get("/debug/pprof/");
  ASSERT_TRUE(index) << httplib::to_string(index.error());
  EXPECT_EQ(index->status, 200);
  EXPECT_THAT(index->body, HasSubstr("href=\"profile\""));

  auto profile = cli.Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(profile) << httplib::to_string(profile.error());
  ASSERT_EQ(profile->status, 200) << profile->body;
  // gperftools' CPU profile: header words 0, 3 (header size), 0 (version),
  // the sampling period, 0; the memory map of the process at the end.
  ASSERT_GE(profile->body.size(), 5 * sizeof(uintptr_t));
  // The words are copied out because the body's bytes carry no alignment guarantee for uintptr_t.
  // The size check before this keeps the copy within the body.
  uintptr_t header[5];
  std::memcpy(header, profile->body.data(), sizeof(header));
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
  EXPECT_EQ(header[2], 0u);
  EXPECT_GT(header[3], 0u);
  // The body is binary with zero bytes in it; the search works because it runs over a std::string
  // of known length. The match comes from the memory map, which names the test's own executable.
  EXPECT_THAT(profile->body, HasSubstr("framework_tests"));

  auto cmdline = cli.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_THAT(cmdline->body, HasSubstr("framework_tests"));

  auto threads = cli.Get("/debug/pprof/threads");
  ASSERT_TRUE(threads);
  EXPECT_THAT(threads->body, StartsWith("threads: "));
  EXPECT_THAT(threads->body, HasSubstr("framework_tests"));

  // An exported function's address comes back with its name.
  auto sym =
      cli.Post("/debug/pprof/symbol",
               fmt::format("{:#x}", reinterpret_cast<uintptr_t>(&ProfilerStart)), "text/plain");
  ASSERT_TRUE(sym);
  EXPECT_THAT(sym->body, StartsWith("num_symbols: 1\n0x"));
  EXPECT_THAT(sym->body, HasSubstr("ProfilerStart"));

  // A heap profile is a known path that isn't offered, hence 501, while an unknown name gives 404.
  EXPECT_EQ(cli.Get("/debug/pprof/heap")->status, 501);
  EXPECT_EQ(cli.Get("/debug/pprof/nothing")->status, 404);
}

// The system temp dir of this process, pointed at a dir of the test's own.
class TempDirOverride {
 public:
  explicit TempDirOverride(const std::filesystem::path& dir) {
    // The value is copied into a string before setenv runs, as the pointer from getenv may no
    // longer be valid after the variable changes.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  // A variable that was unset before is removed again, not set to an empty string, which other
  // code could read as a directory name.
  ~TempDirOverride() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

// The mask keeps the set-id and sticky bits too, so a stray one makes the comparison fail. A
// failed stat gives 0, which matches none of the expected modes.
unsigned permissions(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(PprofServer, WritesAProfileWhereOnlyItsUserCanReachAndRemovesIt) {
  testing::LogCapture log;
  testing::TempDir tmp("pprof-tmp");
  // Set before the server starts, and declared between tmp and server. Destruction runs backwards,
  // so the server goes first, then the variable is restored, then the directory object goes.
  TempDirOverride tmpdir(tmp.path());
  auto server = PprofServer::start({true, "127.0.0.1", "0"});
  ASSERT_TRUE(server);

  // The request runs on its own thread, because the temporary files exist only while the profile
  // is being taken; two seconds leave time to look at them. Should an assertion return early, the
  // future's destructor waits for the request, with the server still alive as it was declared
  // earlier.
  auto profile = std::async(std::launch::async, [&] {
    httplib::Client cli("127.0.0.1", server->port());
    cli.set_read_timeout(60, 0);
    return cli.Get("/debug/pprof/profile?seconds=2");
  });
  // While the profile runs: one entry in the temp dir, a directory of an
  // unguessable name that only this user may enter, the profile inside it
  // readable by this user alone.
  std::vector<std::filesystem::path> entries;
  // The directory appears some time after the request is sent, so the listing is repeated,
  // replacing entries each time, until something shows up.
  ASSERT_TRUE(testing::waitUntil([&] {
    entries.assign(std::filesystem::directory_iterator(tmp.path()), {});
    return !entries.empty();
  }));
  ASSERT_EQ(entries.size(), 1u);
  const auto dir = entries[0];
  EXPECT_TRUE(std::filesystem::is_directory(dir)) << dir;
  EXPECT_THAT(dir.filename().string(), StartsWith("udp-driver-pprof-"));
  EXPECT_EQ(permissions(dir), 0700u) << dir;
  std::vector<std::filesystem::path> files;
  // Iterating over something that isn't a directory would throw; this way the test reports a plain
  // failure on the file count.
  if (std::filesystem::is_directory(dir))
    files.assign(std::filesystem::directory_iterator(dir), {});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(permissions(files[0]), 0600u) << files[0];

  // Blocks until the profile has finished and its reply has arrived.
  auto res = profile.get();
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_GE(res->body.size(), 5 * sizeof(uintptr_t));
  // By the time the client holds the reply, both the file and its directory must be gone.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "the profile was left behind";
}

TEST(PprofServer, EmptyHostListensOnEveryInterface) {
  testing::LogCapture log;
  auto server = PprofServer::start({true, "", "0"});
  ASSERT_TRUE(server);
  // The same port has to answer over both IPv4 and IPv6, so the machine running this needs an IPv6
  // loopback.
  for (const char* host : {"127.0.0.1", "::1"}) {
    httplib::Client cli(host, server->port());
    auto index = cli.Get("/debug/pprof/");
    ASSERT_TRUE(index) << host << ": " << httplib::to_string(index.error());
    EXPECT_EQ(index->status, 200) << host;
  }
}

TEST(PprofServer, ListenFailureIsLoggedAndTheProcessGoesOn) {
  testing::LogCapture log;
  auto first = PprofServer::start({true, "127.0.0.1", "0"});
  ASSERT_TRUE(first);
  const std::string addr = "127.0.0.1:" + std::to_string(first->port());
  // The first server still holds this port, so the bind fails. start() reports that with an empty
  // result and one error record, and the first server stays usable.
  auto second = PprofServer::start({true, "127.0.0.1", std::to_string(first->port())});
  EXPECT_FALSE(second);
  auto failed = log.recordsWithMessage("pprof启动: 地址=" + addr + ". ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "ERROR");
  EXPECT_THAT(failed[0]["msg"].get<std::string>(), HasSubstr("address already in use"));
  first->stop();
}

}  // namespace
}  // namespace udpdrv
