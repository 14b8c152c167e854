#include "mq/spool.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/service_process.h"

namespace udpdrv::mq {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Disk faults on demand, each failing once as the kernel reports it, for
// files whose name ends with a given suffix.
class FaultIo : public Spool::Io {
 public:
  struct Fault {
    std::string suffix = "";  // of the file's name; "" for any
    int error = EIO;
    int after = 0;       // calls on matching files that succeed first
    size_t written = 0;  // for a write: bytes that go through before it fails
  };

  void failWrite(Fault f) { write_ = std::move(f); }
  void failSync(Fault f) { sync_ = std::move(f); }
  void failTruncate(int error) { truncate_ = Fault{.error = error}; }
  void disarm() { write_ = sync_ = truncate_ = std::nullopt; }

  ssize_t write(int fd, const void* data, size_t size) override {
    if (hits(write_, fd)) {
      if (write_->written == 0) {
        errno = write_->error;
        write_.reset();
        return -1;
      }
      const size_t n = std::min(size, write_->written);
      write_->written -= n;
      return ::write(fd, data, n);
    }
    return ::write(fd, data, size);
  }
  int fdatasync(int fd) override {
    if (hits(sync_, fd)) return failWith(sync_);
    return ::fdatasync(fd);
  }
  int ftruncate(int fd, off_t length) override {
    if (hits(truncate_, fd)) return failWith(truncate_);
    return ::ftruncate(fd, length);
  }

  static fs::path pathOf(int fd) {
    return fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(fd));
  }
  static std::string nameOf(int fd) { return pathOf(fd).filename().string(); }

 private:
  bool hits(std::optional<Fault>& f, int fd) {
    if (!f || !nameOf(fd).ends_with(f->suffix)) return false;
    if (f->after > 0) {
      --f->after;
      return false;
    }
    return true;
  }
  static int failWith(std::optional<Fault>& f) {
    errno = f->error;
    f.reset();
    return -1;
  }
  std::optional<Fault> write_, sync_, truncate_;
};

Spool::Options optionsFor(const fs::path& dir, uint64_t segmentBytes = 256,
                          std::shared_ptr<Spool::Io> io = nullptr,
                          std::chrono::milliseconds sync = 0ms) {
  return {.dir = dir,
          .maxBytes = 1 << 20,
          .sync = sync,
          .segmentBytes = segmentBytes,
          .io = std::move(io)};
}

std::unique_ptr<Spool> openSpool(const Spool::Options& options) {
  auto spool = Spool::open(options);
  EXPECT_TRUE(spool) << (spool ? "" : spool.error().message());
  return spool ? std::move(*spool) : nullptr;
}

std::unique_ptr<Spool> openSpool(const fs::path& dir, uint64_t maxBytes = 1 << 20,
                                 uint64_t segmentBytes = 256) {
  auto options = optionsFor(dir, segmentBytes);
  options.maxBytes = maxBytes;
  return openSpool(options);
}

std::vector<std::string> takeAll(Spool& spool) {
  std::vector<std::string> out;
  while (!spool.empty()) {
    auto r = spool.front();
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) break;
    out.push_back(*r);
    spool.pop();
  }
  return out;
}

std::vector<fs::path> segmentFiles(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".seg") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string record(int i) { return "message " + std::to_string(i) + std::string(i % 7, '.'); }

// Records come back in order across segments and across a reopen, which
// resumes where taking stopped; taken segments are deleted.
TEST(SpoolTest, OrderSurvivesSegmentsAndReopening) {
  testing::TempDir dir("spool");
  {
    auto spool = openSpool(dir.path());
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(spool->append(record(i)));
    EXPECT_EQ(spool->records(), 100u);
    EXPECT_GT(segmentFiles(dir.path()).size(), 5u);
    for (int i = 0; i < 30; ++i) {
      ASSERT_EQ(*spool->front(), record(i));
      spool->pop();
    }
  }
  auto spool = openSpool(dir.path());
  EXPECT_EQ(spool->found().records, 70u);
  EXPECT_EQ(spool->found().cuts, 0u);
  ASSERT_TRUE(spool->append("after"));
  std::vector<std::string> want;
  for (int i = 30; i < 100; ++i) want.push_back(record(i));
  want.push_back("after");
  EXPECT_EQ(takeAll(*spool), want);
  EXPECT_TRUE(segmentFiles(dir.path()).empty());
}

// A kill can stop a write at any byte, and a disk can flip one: opening
// keeps every whole record before the damage and cuts the rest, whatever
// byte it is.
TEST(SpoolTest, ATornOrCorruptTailIsCutAtAnyByte) {
  testing::TempDir dir("spool");
  const std::vector<std::string> records = {"first", "second record", "third"};
  std::vector<uint64_t> ends;  // file size after each record
  std::string whole;
  {
    auto spool = openSpool(dir.path(), 1 << 20, 1 << 20);
    for (const auto& r : records) {
      ASSERT_TRUE(spool->append(r));
      ends.push_back(fs::file_size(segmentFiles(dir.path()).at(0)));
    }
  }
  const fs::path file = segmentFiles(dir.path()).at(0);
  {
    std::ifstream in(file, std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto rewrite = [&](const std::string& bytes) {
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    std::ofstream(file, std::ios::binary) << bytes;
  };
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    SCOPED_TRACE("cut at byte " + std::to_string(cut));
    rewrite(whole.substr(0, cut));
    size_t kept = std::count_if(ends.begin(), ends.end(), [&](uint64_t e) { return e <= cut; });
    const uint64_t keptBytes = kept == 0 ? 0 : ends[kept - 1];
    auto spool = openSpool(dir.path());
    EXPECT_EQ(spool->found().records, kept);
    EXPECT_EQ(spool->found().cutBytes, cut - keptBytes);
    EXPECT_EQ(spool->found().cuts, cut == keptBytes ? 0u : 1u);
    ASSERT_TRUE(spool->append("new"));
    std::vector<std::string> want(records.begin(), records.begin() + static_cast<long>(kept));
    want.push_back("new");
    EXPECT_EQ(takeAll(*spool), want);
  }
  // One flipped bit in the second record's body.
  std::string corrupt = whole;
  corrupt[ends[0] + 8 + 2] ^= 0x10;
  rewrite(corrupt);
  auto spool = openSpool(dir.path());
  EXPECT_EQ(spool->found().cuts, 1u);
  EXPECT_EQ(takeAll(*spool), std::vector<std::string>{"first"});
}

TEST(SpoolTest, AFullSpoolRefusesUntilItIsTaken) {
  testing::TempDir dir("spool");
  auto spool = openSpool(dir.path(), 100, 40);
  int appended = 0;
  Result<void> r;
  while ((r = spool->append(record(appended)))) ++appended;
  EXPECT_EQ(r.error().message(), "spool full (100 bytes)");
  EXPECT_GT(appended, 2);
  while (!spool->empty()) spool->pop();
  EXPECT_TRUE(spool->append("room again"));
}

// What memory held at shutdown is older than everything spooled: it goes
// in front, also of a segment that was partly taken, and stays there
// across a reopen.
TEST(SpoolTest, PrependedRecordsComeFirstAlsoAfterReopening) {
  testing::TempDir dir("spool");
  {
    auto spool = openSpool(dir.path(), 1 << 20, 1 << 20);
    for (const char* r : {"a", "b", "c"}) ASSERT_TRUE(spool->append(r));
    spool->pop();  // "a" taken: the segment starts at "b" now
    const std::vector<std::string> older = {"x", "y"};
    ASSERT_TRUE(spool->prepend(older));
    EXPECT_EQ(spool->records(), 4u);
  }
  auto spool = openSpool(dir.path());
  EXPECT_EQ(spool->found().records, 4u);
  EXPECT_EQ(takeAll(*spool), (std::vector<std::string>{"x", "y", "b", "c"}));
}

// A write that fails, whole or after some bytes, leaves the segment as it
// was: the next append goes right after the last good record and nothing
// needs cutting at the next open.
TEST(SpoolTest, AFailedAppendLeavesTheSegmentAsItWas) {
  struct Case {
    const char* name;
    int error;
    size_t written;
  };
  for (const Case& c :
       {Case{"no space", ENOSPC, 0}, Case{"no space after 5 bytes", ENOSPC, 5},
        Case{"no space inside the body", ENOSPC, 11},
        Case{"the file size limit after 3 bytes", EFBIG, 3}, Case{"an I/O error", EIO, 0}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("spool");
    auto io = std::make_shared<FaultIo>();
    const auto options = optionsFor(dir.path(), 1 << 20, io);
    auto spool = openSpool(options);
    ASSERT_TRUE(spool->append("first record"));
    const fs::path file = segmentFiles(dir.path()).at(0);
    const uint64_t size = fs::file_size(file);
    io->failWrite({.suffix = ".seg", .error = c.error, .written = c.written});
    auto r = spool->append("second record");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              fmt::format("spool: write {}: {}", file.string(), std::strerror(c.error)));
    EXPECT_EQ(fs::file_size(file), size);
    EXPECT_EQ(spool->records(), 1u);
    EXPECT_EQ(spool->bytes(), size);
    ASSERT_TRUE(spool->append("third"));
    EXPECT_EQ(fs::file_size(file), size + 8 + 5);
    spool.reset();
    spool = openSpool(options);
    EXPECT_EQ(spool->found().cuts, 0u);
    EXPECT_EQ(takeAll(*spool), (std::vector<std::string>{"first record", "third"}));
  }
}

// When the torn bytes cannot be cut off either, no later record may sit
// behind them: the next append starts a new segment, and opening cuts the
// torn bytes off the old one.
TEST(SpoolTest, WhenCuttingBackFailsLaterRecordsGoToANewSegment) {
  testing::TempDir dir("spool");
  auto io = std::make_shared<FaultIo>();
  const auto options = optionsFor(dir.path(), 1 << 20, io);
  auto spool = openSpool(options);
  ASSERT_TRUE(spool->append("first record"));
  io->failWrite({.suffix = ".seg", .error = ENOSPC, .written = 5});
  io->failTruncate(EIO);
  auto r = spool->append("second record");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("No space left on device"));
  EXPECT_THAT(r.error().message(), HasSubstr("cutting it back failed: Input/output error"));
  EXPECT_EQ(spool->records(), 1u);
  ASSERT_TRUE(spool->append("third"));
  EXPECT_EQ(segmentFiles(dir.path()).size(), 2u);
  spool.reset();
  spool = openSpool(options);
  EXPECT_EQ(spool->found().cuts, 1u);
  EXPECT_EQ(spool->found().cutBytes, 5u);
  EXPECT_EQ(takeAll(*spool), (std::vector<std::string>{"first record", "third"}));
}

// One spool per directory: a second one, of this process or of another,
// is refused at once with the holder's process id, until the holder ends
// (however it ends: the kernel releases the lock).
TEST(SpoolTest, ADirectoryHasOneSpoolAtATime) {
  testing::TempDir dir("spool");
  const std::string busy = fmt::format("spool: {} is in use by process ", dir.path().string());
  {
    auto first = openSpool(dir.path());
    ASSERT_TRUE(first->append("mine"));
    auto second = Spool::open(optionsFor(dir.path()));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), busy + std::to_string(::getpid()));
    EXPECT_EQ(first->records(), 1u);
  }

  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only what is safe after fork in a test process: no gtest, _exit.
    ::close(ready[0]);
    ::close(hold[1]);
    auto spool = Spool::open(optionsFor(dir.path()));
    const char status = spool && (*spool)->append("the child's") ? 'y' : 'n';
    (void)!::write(ready[1], &status, 1);
    char c;
    (void)!::read(hold[0], &c, 1);  // until killed
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char status = 0;
  ASSERT_EQ(::read(ready[0], &status, 1), 1);
  ASSERT_EQ(status, 'y');
  auto refused = Spool::open(optionsFor(dir.path()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), busy + std::to_string(child));
  ::kill(child, SIGKILL);
  int ws = 0;
  ASSERT_EQ(::waitpid(child, &ws, 0), child);
  ::close(ready[0]);
  ::close(hold[1]);
  auto spool = openSpool(dir.path());
  ASSERT_TRUE(spool);
  EXPECT_EQ(takeAll(*spool), (std::vector<std::string>{"mine", "the child's"}));
}

}  // namespace
}  // namespace udpdrv::mq
