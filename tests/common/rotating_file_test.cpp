/*
 * Exercises a log file that starts a new file at a size limit, renames the full one with a UTC
 * time in its name, compresses it and removes old backups. Each fixture test works in a temporary
 * directory of its own, writes lines of a chosen length so that the moment of rotation can be
 * worked out, and calls waitIdle before it looks at the directory. Contents are then read back,
 * unpacked where needed, and compared with what was written.
 */
#include "common/rotating_file.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace udpdrv {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "rotating-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A zero for backups or age means no limit, so a test that passes only the size keeps all its
  // backups.
  RotatingFile::Options options(int64_t maxBytes, uint32_t backups = 0, int maxAgeDays = 0) {
    RotatingFile::Options o;
    o.path = dir_ / "app.log";
    o.maxBytes = maxBytes;
    o.maxBackups = backups;
    o.maxAgeDays = maxAgeDays;
    return o;
  }

  // File names in the directory, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Opened in binary so that the bytes are compared as they were written.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static std::string gunzip(const fs::path& p) {
    gzFile f = gzopen(p.c_str(), "rb");
    // A marker instead of an empty string, so that an unreadable backup shows up in the failed
    // comparison and cannot pass for an empty file.
    if (f == nullptr) return "<cannot open>";
    std::string out;
    char buf[4096];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, n);
    gzclose(f);
    return out;
  }

  // Contents of all backups, oldest first (names sort by time).
  std::vector<std::string> backups() const {
    // Takes anything but app.log for a backup, so it suits only tests that put no other files in
    // the directory. Both compressed and plain backups are read.
    std::vector<std::string> out;
    for (const auto& n : names()) {
      if (n != "app.log") out.push_back(n.ends_with(".gz") ? gunzip(dir_ / n) : read(dir_ / n));
    }
    return out;
  }

  fs::path dir_;
};

// The length includes the newline, so n is exactly the number of bytes added to the file. It must
// be at least 1, as n - 1 would wrap around for 0.
std::string line(char c, size_t n) { return std::string(n - 1, c) + "\n"; }

TEST(RotatingFileName, InsertsUtcTimeBetweenBaseAndExtension) {
  using namespace std::chrono;
  // The milliseconds appear in the name as .123, and the time uses dashes instead of colons. A
  // name without an extension simply gets the time at its end.
  auto t = sys_days{2026y / 12 / 15} + 10h + 11min + 12s + 123ms;
  EXPECT_EQ(RotatingFile::backupName("logs/app.log", t),
            fs::path("logs/app-2026-12-15T10-11-12.123.log"));
  EXPECT_EQ(RotatingFile::backupName("app", t), fs::path("app-2026-12-15T10-11-12.123"));
}

TEST_F(RotatingFileTest, RotatesBeforeAWriteThatWouldExceedAndGzipsTheBackup) {
  RotatingFile f(options(100));
  // 40 + 40 + 20 fills the file to exactly 100, which is still allowed. The next 40 would make
  // 140, so the file is rotated first and that line opens the new one.
  ASSERT_TRUE(f.write(line('a', 40)));
  ASSERT_TRUE(f.write(line('b', 40)));
  ASSERT_TRUE(f.write(line('c', 20)));  // exactly 100: no rotation
  ASSERT_TRUE(f.write(line('d', 40)));
  // Compression may still be going on after the last write returns; without the wait the directory
  // could still hold the uncompressed backup.
  f.waitIdle();

  auto files = names();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1], "app.log");
  EXPECT_THAT(files[0], MatchesRegex("app-[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}"
                                     "\\.[0-9]{3}\\.log\\.gz"));
  EXPECT_EQ(gunzip(dir_ / files[0]), line('a', 40) + line('b', 40) + line('c', 20));
  EXPECT_EQ(read(dir_ / "app.log"), line('d', 40));
}

TEST_F(RotatingFileTest, KeepsOnlyTheNewestBackups) {
  RotatingFile f(options(100, 2));
  // Two lines of 60 exceed 100, so each write after the first rotates: six writes make five
  // backups, of which 4 and 5 remain. Looping over a std::string avoids the terminating NUL that a
  // loop over the bare literal would include.
  for (char c : std::string("123456")) ASSERT_TRUE(f.write(line(c, 60)));
  f.waitIdle();
  EXPECT_THAT(backups(), ElementsAre(line('4', 60), line('5', 60)));
  EXPECT_EQ(read(dir_ / "app.log"), line('6', 60));
}

TEST_F(RotatingFileTest, RemovesBackupsOlderThanMaxAgeAndLeavesOtherFiles) {
  // Two names carry an old time, one compressed and one not, and both must go. app-notes.log has
  // the same beginning but no time, so it is not a backup and has to stay.
  for (const char* n : {"app-2000-01-01T00-00-00.000.log.gz", "app-2000-01-02T00-00-00.000.log",
                        "app-notes.log", "other.log"}) {
    std::ofstream(dir_ / n) << "x";
  }
  // The number of backups is unlimited here, so only the age of one day can be the reason for a
  // removal.
  RotatingFile f(options(100, 0, 1));
  ASSERT_TRUE(f.write(line('a', 60)));
  ASSERT_TRUE(f.write(line('b', 60)));
  f.waitIdle();
  auto files = names();
  ASSERT_EQ(files.size(), 4u) << ::testing::PrintToString(files);
  EXPECT_TRUE(files[0].ends_with(".log.gz") && files[0] > "app-2000") << files[0];
  // Digits sort before letters, so the new backup comes first and the remaining three names follow
  // in this order.
  EXPECT_THAT(std::vector(files.begin() + 1, files.end()),
              ElementsAre("app-notes.log", "app.log", "other.log"));
}

TEST_F(RotatingFileTest, OversizedWriteIsKeptWholeInAFileOfItsOwn) {
  RotatingFile f(options(10));
  ASSERT_TRUE(f.write(line('a', 4)));
  // 25 bytes exceed the limit of 10 even in an empty file. The line is not split: the 4 bytes
  // before it are rotated out, it is written whole, and the next write rotates it out in turn.
  ASSERT_TRUE(f.write(line('b', 25)));
  ASSERT_TRUE(f.write(line('c', 4)));
  f.waitIdle();
  EXPECT_THAT(backups(), ElementsAre(line('a', 4), line('b', 25)));
  EXPECT_EQ(read(dir_ / "app.log"), line('c', 4));
}

TEST_F(RotatingFileTest, AppendsToAnExistingFileAndCountsItsSize) {
  // The stream is a temporary, closed at the end of this statement, so the 90 bytes are on disk
  // before the log is opened.
  std::ofstream(dir_ / "app.log") << line('o', 90);
  RotatingFile f(options(100));
  // 90 + 5 = 95 still fits, but another 20 would make 115. If the existing size were not counted,
  // no rotation would happen here.
  ASSERT_TRUE(f.write(line('n', 5)));
  ASSERT_TRUE(f.write(line('m', 20)));
  f.waitIdle();
  EXPECT_THAT(backups(), ElementsAre(line('o', 90) + line('n', 5)));
  EXPECT_EQ(read(dir_ / "app.log"), line('m', 20));
}

TEST_F(RotatingFileTest, ConcurrentWritersLoseNoLine) {
  constexpr int kThreads = 4, kEach = 100;
  {
    // The inner scope destroys the log before its files are read back.
    RotatingFile f(options(1000));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&f, t] {
        for (int i = 0; i < kEach; ++i)
          (void)f.write(fmt::format("{} {:03} {}\n", t, i, std::string(30, 'x')));
      });
    }
    for (auto& th : threads) th.join();
    f.waitIdle();
  }
  // A line takes 37 bytes, so 27 of them (999 bytes) fit under the limit of 1000, and the 400
  // lines cause 14 rotations while the threads compete.
  std::string all;
  for (const auto& b : backups()) all += b;
  all += read(dir_ / "app.log");
  std::vector<std::string> lines;
  std::istringstream in(all);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), size_t{kThreads * kEach});
  std::sort(lines.begin(), lines.end());
  // Sorting puts equal lines side by side, so unique returns the end only if there are none.
  // Together with the count and the pattern below, this shows that no line was lost, doubled or
  // torn.
  EXPECT_EQ(std::unique(lines.begin(), lines.end()), lines.end());
  for (const auto& l : lines) EXPECT_THAT(l, MatchesRegex("[0-3] [0-9]{3} x{30}"));
}

}  // namespace
}  // namespace udpdrv
