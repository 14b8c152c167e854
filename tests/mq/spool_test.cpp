#include "mq/spool.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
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
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Long enough that only the test's own `sync` calls sync.
constexpr std::chrono::milliseconds kNever = std::chrono::hours(24);

// Disk faults on demand, each failing once as the kernel reports it, for
// files whose name ends with a given suffix; and, when `logging`, a log of
// the calls that make things durable ("fdatasync <file>", "fsync [<what
// the directory holds>]").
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

  bool logging = false;
  std::vector<std::string> log;
  // Called before every call, with the file's name: a test copies the
  // directory there to see what a kill at that point would leave.
  std::function<void()> before;

  ssize_t write(int fd, const void* data, size_t size) override {
    if (before) before();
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
    if (before) before();
    if (logging) log.push_back("fdatasync " + nameOf(fd));
    if (hits(sync_, fd)) return failWith(sync_);
    return ::fdatasync(fd);
  }
  int fsync(int fd) override {
    if (before) before();
    if (logging) log.push_back("fsync [" + listing(fd) + "]");
    return ::fsync(fd);
  }
  int ftruncate(int fd, off_t length) override {
    if (before) before();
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
  // The directory's entries but the lock, sorted.
  static std::string listing(int fd) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(pathOf(fd))) {
      if (e.path().filename() != "lock") names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return fmt::format("{}", fmt::join(names, " "));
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

// What a read returned, or its error as text (and a failure).
std::string valueOf(const Result<std::string>& r) {
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : "<" + r.error().message() + ">";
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

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The bytes of a record in a segment: length, CRC-32, body.
std::string framed(std::string_view body) {
  std::string out(8, '\0');
  const uint32_t crc = static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  for (int i = 0; i < 4; ++i) {
    out[static_cast<size_t>(i)] = static_cast<char>(body.size() >> (8 * i));
    out[static_cast<size_t>(4 + i)] = static_cast<char>(crc >> (8 * i));
  }
  return out + std::string(body);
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
  {
    auto spool = openSpool(dir.path(), 1 << 20, 1 << 20);
    for (const auto& r : records) {
      ASSERT_TRUE(spool->append(r));
      ends.push_back(fs::file_size(segmentFiles(dir.path()).at(0)));
    }
  }
  const fs::path file = segmentFiles(dir.path()).at(0);
  const std::string whole = readFile(file);
  auto rewrite = [&](const std::string& bytes) {
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    writeFile(file, bytes);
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

// The read position, step by step. A script is a list of words:
//   +x     append x            n:x    next returns x      s  skip
//   f:x    front returns x     p      pop                  r  rewind
//   u=N    N unread            c=N    N records            R  reopen
//   P:x,y  prepend x and y
struct CursorCase {
  const char* name;
  uint64_t segmentBytes;  // 10: one one-letter record per segment
  const char* script;
};

const CursorCase kCursorCases[] = {
    {"next hands out in order and takes nothing", 1 << 20, "+a +b +c n:a n:b u=1 c=3 f:a n:c u=0"},
    {"popping what was handed out leaves the read position", 1 << 20,
     "+a +b +c n:a n:b p u=1 c=2 f:b n:c u=0"},
    {"popping an unread head moves the read position with it", 1 << 20,
     "+a +b +c p u=2 n:b p p u=0 c=0"},
    {"rewind hands out again what was not popped", 1 << 20,
     "+a +b +c n:a n:b p r u=2 n:b n:c u=0 r u=2 f:b"},
    {"skip passes the record just appended", 1 << 20, "+a n:a +b s +c n:c u=0 f:a c=3"},
    {"skip passes older records too", 1 << 20, "+a +b +c s s u=1 n:c r n:a"},
    {"records come after everything was read", 1 << 20, "+a n:a p c=0 u=0 +b n:b +c p n:c"},
    {"across segments", 10, "+a +b +c +d n:a n:b n:c p p u=1 f:c n:d p p c=0 +e n:e"},
    {"popping across segments while the read position waits ahead", 10,
     "+a +b +c +d n:a n:b n:c p p p u=1 n:d"},
    {"popping across segments past an unread head", 10, "+a +b +c n:a p p u=1 n:c"},
    {"a reopen starts at the head", 1 << 20, "+a +b +c n:a n:b p R u=2 c=2 n:b n:c"},
    {"a reopen starts at the head, across segments", 10,
     "+a +b +c +d n:a n:b n:c p R u=3 n:b s n:d u=0"},
    {"prepend rewinds: its records are the oldest unread", 1 << 20,
     "+a +b n:a P:x,y u=4 c=4 n:x n:y n:a p p p u=1 n:b"},
};

TEST(SpoolTest, TheReadPositionRunsAheadOfTheHead) {
  for (const CursorCase& c : kCursorCases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("spool");
    const auto options = optionsFor(dir.path(), c.segmentBytes);
    auto spool = openSpool(options);
    std::istringstream words(c.script);
    for (std::string w; words >> w;) {
      SCOPED_TRACE(w);
      const std::string arg = w.size() > 2 ? w.substr(2) : "";
      if (w[0] == '+') {
        ASSERT_TRUE(spool->append(w.substr(1)));
      } else if (w.starts_with("n:")) {
        auto r = spool->next();
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, arg);
      } else if (w.starts_with("f:")) {
        auto r = spool->front();
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, arg);
      } else if (w == "s") {
        spool->skip();
      } else if (w == "p") {
        spool->pop();
      } else if (w == "r") {
        spool->rewind();
      } else if (w.starts_with("u=")) {
        EXPECT_EQ(spool->unread(), std::stoull(arg));
      } else if (w.starts_with("c=")) {
        EXPECT_EQ(spool->records(), std::stoull(arg));
      } else if (w == "R") {
        spool.reset();
        spool = openSpool(options);
        ASSERT_TRUE(spool);
      } else if (w.starts_with("P:")) {
        std::vector<std::string> older;
        std::istringstream list(arg);
        for (std::string x; std::getline(list, x, ',');) older.push_back(x);
        ASSERT_TRUE(spool->prepend(older));
      } else {
        FAIL() << "unknown word";
      }
    }
  }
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

// A record damaged after opening is never handed out, whether `front` or
// `next` meets it, and whatever the damage: the call fails, the rest of
// its segment is dropped and counted, and everything else still comes, in
// order, also after a reopen.
TEST(SpoolTest, ABadRecordIsNeverHandedOut) {
  enum class Via { Front, Next };
  struct Case {
    const char* name;
    size_t bad;   // which of r0 r1 r2 | r3 r4 (| the tail segment)
    size_t byte;  // of that record, flipped with `mask`...
    char mask;
    std::optional<uint32_t> length;  // ...or its length field set to this
    Via via;
  };
  const Case cases[] = {
      {"a length of 4 GiB, met by front", 1, 0, 0, 0xfffffff0u, Via::Front},
      {"a length of 4 GiB, met by next", 1, 0, 0, 0xfffffff0u, Via::Next},
      {"a length past the segment's end", 1, 0, 0, 40u, Via::Front},
      {"a length one short", 1, 0, 0, 1u, Via::Next},
      {"a flipped bit in the body", 1, 9, 0x04, std::nullopt, Via::Front},
      {"a flipped bit in the body", 1, 9, 0x04, std::nullopt, Via::Next},
      {"a flipped bit in the checksum", 1, 5, 0x01, std::nullopt, Via::Front},
      {"a flipped bit in the first record", 0, 8, 0x40, std::nullopt, Via::Next},
      {"a flipped bit in the segment appended to", 4, 10, 0x02, std::nullopt, Via::Next},
  };
  const std::vector<std::string> r = {"r0-aa", "r1-bb", "r2-cc", "r3-dd", "r4-ee"};
  constexpr uint64_t kRecord = 8 + 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("spool");
    const auto options = optionsFor(dir.path(), 3 * kRecord);
    auto spool = openSpool(options);
    for (const auto& x : r) ASSERT_TRUE(spool->append(x));
    const auto files = segmentFiles(dir.path());
    ASSERT_EQ(files.size(), 2u);
    {
      const fs::path& file = files[c.bad / 3];
      std::string bytes = readFile(file);
      const size_t at = (c.bad % 3) * kRecord;
      if (c.length) {
        for (int i = 0; i < 4; ++i) {
          bytes[at + static_cast<size_t>(i)] = static_cast<char>(*c.length >> (8 * i));
        }
      } else {
        bytes[at + c.byte] ^= c.mask;
      }
      // In place: the spool keeps its descriptors.
      std::fstream(file, std::ios::binary | std::ios::in | std::ios::out) << bytes;
    }
    // Records before the bad one come; then it fails, with what and where.
    const size_t segStart = c.bad / 3 * 3;
    std::vector<std::string> before;
    Result<std::string> bad;
    if (c.via == Via::Front) {
      for (size_t i = 0; i < c.bad; ++i) {
        ASSERT_EQ(valueOf(spool->front()), r[i]);
        spool->pop();
      }
      bad = spool->front();
    } else {
      for (size_t i = 0; i < c.bad; ++i) ASSERT_EQ(valueOf(spool->next()), r[i]);
      bad = spool->next();
    }
    ASSERT_FALSE(bad) << *bad;
    EXPECT_THAT(bad.error().message(),
                StartsWith(fmt::format("spool: bad record at {} offset {}",
                                       files[c.bad / 3].string(), (c.bad % 3) * kRecord)));
    const uint64_t dropped = std::min<size_t>(segStart + 3, r.size()) - c.bad;
    std::vector<std::string> rest;  // what must still come
    if (c.via == Via::Front) {
      EXPECT_EQ(spool->records(), r.size() - c.bad);  // counted until popped
      spool->pop();
      EXPECT_EQ(spool->records(), r.size() - c.bad - dropped);
    } else {
      EXPECT_EQ(spool->records(), r.size() - dropped);
      EXPECT_EQ(spool->unread(), r.size() - c.bad - dropped);
      rest.assign(r.begin(), r.begin() + static_cast<long>(c.bad));
    }
    EXPECT_EQ(spool->skipped().cuts, 1u);
    EXPECT_EQ(spool->skipped().records, dropped);
    EXPECT_EQ(spool->skipped().bytes, dropped * kRecord);
    for (size_t i = segStart + 3; i < r.size(); ++i) {
      ASSERT_EQ(valueOf(spool->next()), r[i]);
      rest.push_back(r[i]);
    }
    EXPECT_EQ(spool->unread(), 0u);
    // The bad segment takes no more records: this one must survive opening.
    ASSERT_TRUE(spool->append("later"));
    rest.push_back("later");
    spool.reset();
    spool = openSpool(options);
    EXPECT_EQ(takeAll(*spool), rest);
  }
}

// A failed fdatasync is reported by `sync` with the file. The records stay
// readable and counted, a segment that failed takes no more records, and
// the next `sync` works again.
TEST(SpoolTest, AFailedSyncIsReportedWithItsFile) {
  enum class Failing { Tail, Closed, Cursor };
  struct Case {
    const char* name;
    Failing failing;
  };
  for (const Case& c : {Case{"of the segment appended to", Failing::Tail},
                        Case{"of a segment closed as it filled up", Failing::Closed},
                        Case{"of the cursor", Failing::Cursor}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("spool");
    auto io = std::make_shared<FaultIo>();
    const auto options = optionsFor(dir.path(), 25, io, kNever);  // two records a segment
    auto spool = openSpool(options);
    ASSERT_TRUE(spool->append("r0"));
    ASSERT_TRUE(spool->append("r1"));
    const fs::path closed = segmentFiles(dir.path()).at(0);
    std::vector<std::string> want = {"r0", "r1", "r2", "r3"};
    fs::path failing = closed;
    if (c.failing == Failing::Cursor) {
      ASSERT_TRUE(spool->sync());
      spool->pop();
      want.erase(want.begin());
      failing = dir.path() / "cursor.new";
    }
    if (c.failing != Failing::Tail) io->failSync({.suffix = failing.filename().string()});
    ASSERT_TRUE(spool->append("r2"));  // closes the first segment for a second one
    const fs::path tail = segmentFiles(dir.path()).at(1);
    if (c.failing == Failing::Tail) {
      failing = tail;
      io->failSync({.suffix = tail.filename().string()});
    }
    const uint64_t records = spool->records();
    auto r = spool->sync();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              fmt::format("spool: sync {}: Input/output error", failing.string()));
    EXPECT_EQ(spool->records(), records);
    auto front = spool->front();
    ASSERT_TRUE(front) << front.error().message();
    EXPECT_EQ(*front, want[0]);
    ASSERT_TRUE(spool->append("r3"));
    // The tail failed: r3 starts a new segment.
    EXPECT_EQ(segmentFiles(dir.path()).size(), c.failing == Failing::Tail ? 3u : 2u);
    EXPECT_TRUE(spool->sync());
    spool.reset();
    spool = openSpool(options);
    EXPECT_EQ(takeAll(*spool), want);
  }
}

// The order of what reaches the disk: a new file's name is synced with the
// directory before `sync` returns, a cursor is renamed into place and the
// directory synced before a segment it lets go is deleted, and the delete
// is synced too. A `sync` with nothing to do touches nothing, and neither
// does an append, which a full segment does not stall on fdatasync.
TEST(SpoolTest, NamesAreSyncedAndFilesGoOnlyAfterADurableCursor) {
  testing::TempDir dir("spool");
  auto io = std::make_shared<FaultIo>();
  io->logging = true;
  auto spool = openSpool(optionsFor(dir.path(), 16, io, kNever));
  EXPECT_THAT(io->log, ::testing::IsEmpty());
  auto take = [&] { return std::exchange(io->log, {}); };
  using V = std::vector<std::string>;

  ASSERT_TRUE(spool->append("aaaa"));
  EXPECT_EQ(take(), V{});
  const std::string a = segmentFiles(dir.path()).at(0).filename().string();
  ASSERT_TRUE(spool->sync());
  EXPECT_EQ(take(), (V{"fdatasync " + a, "fsync [" + a + "]"}));
  ASSERT_TRUE(spool->sync());
  EXPECT_EQ(take(), V{});

  ASSERT_TRUE(spool->append("bbbb"));  // a second segment
  EXPECT_EQ(take(), V{});
  const std::string b = segmentFiles(dir.path()).at(1).filename().string();
  ASSERT_TRUE(spool->sync());
  EXPECT_EQ(take(), (V{"fdatasync " + b, "fsync [" + a + " " + b + "]"}));

  spool->pop();  // the first segment is all taken
  EXPECT_EQ(take(), V{});
  ASSERT_TRUE(spool->sync());
  EXPECT_EQ(take(), (V{"fdatasync cursor.new", "fsync [" + a + " " + b + " cursor]",
                       "fsync [" + b + " cursor]"}));

  const std::vector<std::string> older = {"x"};
  ASSERT_TRUE(spool->prepend(older));
  const std::string p = segmentFiles(dir.path()).at(0).filename().string();
  EXPECT_LT(p, b);
  EXPECT_EQ(take(), (V{"fdatasync cursor.new", "fsync [" + b + " cursor]", "fdatasync " + p,
                       "fsync [" + p + " " + b + " cursor]"}));
}

// A process killed at any point, between any two calls that write, sync or
// cut, leaves a directory from which the next launch loses none of the
// records it appends itself (a stale cursor must never apply to a new
// segment), and gets back, in order, a run of the earlier ones.
TEST(SpoolTest, AKillAtAnyPointLosesNoRecordOfTheNextLaunch) {
  struct Case {
    const char* name;
    uint64_t segmentBytes;
    std::chrono::milliseconds sync;
  };
  for (const Case& c : {Case{"one segment, synced by the owner", 1 << 20, kNever},
                        Case{"one segment, synced at every change", 1 << 20, 0ms},
                        Case{"two records a segment, synced by the owner", 30, kNever},
                        Case{"two records a segment, synced at every change", 30, 0ms}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir root("spool");
    const fs::path dir = root.path() / "spool";
    std::vector<fs::path> snapshots;
    auto io = std::make_shared<FaultIo>();
    auto snapshot = [&] {
      const fs::path copy = root.path() / fmt::format("kill-{}", snapshots.size());
      fs::copy(dir, copy, fs::copy_options::recursive);
      snapshots.push_back(copy);
    };
    io->before = snapshot;
    const std::vector<std::string> r = {"r0-xxx", "r1-xxx", "r2-xxx", "r3-xxx", "r4-xxx"};
    {
      auto spool = openSpool(optionsFor(dir, c.segmentBytes, io, c.sync));
      auto step = [&](auto&& f) {
        f();
        snapshot();
      };
      for (int i = 0; i < 3; ++i) step([&] { ASSERT_TRUE(spool->append(r[i])); });
      step([&] { spool->pop(); });
      step([&] { ASSERT_TRUE(spool->sync()); });
      step([&] { spool->pop(); });
      step([&] { spool->pop(); });  // everything taken
      step([&] { ASSERT_TRUE(spool->sync()); });
      for (int i = 3; i < 5; ++i) step([&] { ASSERT_TRUE(spool->append(r[i])); });
      step([&] { spool->pop(); });
      io->before = nullptr;
    }
    ASSERT_GT(snapshots.size(), 12u);
    for (const fs::path& s : snapshots) {
      SCOPED_TRACE(s.filename().string());
      std::vector<std::string> left;
      {
        // Seen in a copy, so that what the launch holds stays untouched.
        const fs::path peek = s.string() + "-peek";
        fs::copy(s, peek, fs::copy_options::recursive);
        auto spool = openSpool(optionsFor(peek, c.segmentBytes));
        ASSERT_TRUE(spool);
        left = takeAll(*spool);
      }
      {
        auto spool = openSpool(optionsFor(s, c.segmentBytes));
        ASSERT_TRUE(spool);
        for (const char* x : {"later-0", "later-1", "later-2"}) ASSERT_TRUE(spool->append(x));
      }
      // A contiguous run of the earlier records, in order.
      auto at = std::search(r.begin(), r.end(), left.begin(), left.end());
      EXPECT_TRUE(left.empty() || at != r.end()) << fmt::format("{}", fmt::join(left, " "));
      std::vector<std::string> want = left;
      for (const char* x : {"later-0", "later-1", "later-2"}) want.push_back(x);
      auto spool = openSpool(optionsFor(s, c.segmentBytes));
      EXPECT_EQ(spool->found().cuts, 0u);
      EXPECT_EQ(takeAll(*spool), want);
    }
  }
}

// What an earlier version leaves after a kill between deleting the last
// segment and saving the cursor: no segment, and a cursor that still names
// it. The next segment must not get its number, or the old line would
// apply to it.
TEST(SpoolTest, SegmentNumbersAreNeverReused) {
  testing::TempDir dir("spool");
  std::string name;
  {
    auto spool = openSpool(dir.path());
    ASSERT_TRUE(spool->append("one"));
    name = segmentFiles(dir.path()).at(0).filename().string();
    ASSERT_TRUE(spool->append("two"));
    spool->pop();
    spool->pop();
  }
  EXPECT_TRUE(segmentFiles(dir.path()).empty());
  {
    // Also from a cursor without the line of the next number.
    writeFile(dir.path() / "cursor", name.substr(0, 16) + " 11\n");
    auto spool = openSpool(dir.path());
    for (const char* x : {"a", "b", "c"}) ASSERT_TRUE(spool->append(x));
    EXPECT_GT(segmentFiles(dir.path()).at(0).filename().string(), name);
  }
  auto spool = openSpool(dir.path());
  EXPECT_EQ(spool->found().cuts, 0u);
  EXPECT_EQ(takeAll(*spool), (std::vector<std::string>{"a", "b", "c"}));
}

// A prepend that fails on the way leaves no file and no record behind:
// the caller still has its records and decides what becomes of them.
TEST(SpoolTest, AFailedPrependLeavesTheSpoolAsItWas) {
  struct Case {
    const char* name;
    std::optional<FaultIo::Fault> write, sync;
  };
  const Case cases[] = {
      {"no space for the second record",
       FaultIo::Fault{.suffix = ".seg", .error = ENOSPC, .after = 1}, std::nullopt},
      {"a short write", FaultIo::Fault{.suffix = ".seg", .error = ENOSPC, .written = 3},
       std::nullopt},
      {"a failed fdatasync", std::nullopt, FaultIo::Fault{.suffix = ".seg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("spool");
    auto io = std::make_shared<FaultIo>();
    const auto options = optionsFor(dir.path(), 1 << 20, io, kNever);
    auto spool = openSpool(options);
    for (const char* x : {"a", "b", "c"}) ASSERT_TRUE(spool->append(x));
    spool->pop();
    spool->skip();  // "b" is in flight
    ASSERT_TRUE(spool->sync());
    const auto files = segmentFiles(dir.path());
    if (c.write) io->failWrite(*c.write);
    if (c.sync) io->failSync(*c.sync);
    const std::vector<std::string> older = {"x", "y"};
    auto r = spool->prepend(older);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(dir.path().string()));
    EXPECT_EQ(segmentFiles(dir.path()), files);
    EXPECT_EQ(spool->records(), 2u);
    EXPECT_EQ(spool->unread(), 1u);
    EXPECT_EQ(valueOf(spool->front()), "b");
    spool.reset();
    spool = openSpool(options);
    EXPECT_EQ(takeAll(*spool), (std::vector<std::string>{"b", "c"}));
  }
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

// --- The spool against a model, under random operations and faults ---

// What the spool must hold: the records not popped, oldest first; how many
// of them were handed out; and what was popped since the last `sync` that
// succeeded, which a crash may bring back.
struct Model {
  std::deque<std::string> records;
  size_t read = 0;
  std::deque<std::string> ghosts;
  uint64_t bytes() const {
    uint64_t n = 0;
    for (const auto& r : records) n += 8 + r.size();
    return n;
  }
};

// Where the cursor in `dir` says `segment` starts.
uint64_t cursorStart(const fs::path& dir, const fs::path& segment) {
  std::ifstream in(dir / "cursor");
  const std::string number = segment.filename().string().substr(0, 16);
  uint64_t start = 0;
  for (std::string name, offset; in >> name >> offset;) {
    if (name == number) start = std::stoull(offset);
  }
  return start;
}

// The records of a segment file from `at` on: each body and where it ends.
std::vector<std::pair<std::string, uint64_t>> parseSegment(const std::string& bytes, uint64_t at) {
  std::vector<std::pair<std::string, uint64_t>> out;
  while (at + 8 <= bytes.size()) {
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i) {
      length |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]))
                << (8 * i);
    }
    if (at + 8 + length > bytes.size()) break;
    std::string body = bytes.substr(at + 8, length);
    if (framed(body) != bytes.substr(at, 8 + length)) break;
    at += 8 + length;
    out.emplace_back(std::move(body), at);
  }
  return out;
}

class RandomRun {
 public:
  RandomRun(uint64_t seed, const fs::path& root) : rng_(seed), root_(root) {}

  void run(int steps) {
    options_ = {
        .dir = root_ / "0", .maxBytes = 48 << 10, .sync = kNever, .segmentBytes = 512, .io = io_};
    spool_ = openSpool(options_);
    ASSERT_TRUE(spool_);
    for (int step = 0; step < steps; ++step) {
      SCOPED_TRACE(fmt::format("step {}", step));
      ASSERT_NO_FATAL_FAILURE(oneStep());
      io_->disarm();
      ASSERT_NO_FATAL_FAILURE(compare());
    }
  }

 private:
  enum Op {
    Append,
    AppendLarge,
    AppendFails,
    Next,
    Skip,
    Rewind,
    Pop,
    Sync,
    SyncFails,
    Crash,
    Tear
  };

  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string newRecord(size_t size) {
    std::string r = fmt::format("#{}:", serial_++);
    while (r.size() < size) r.push_back(static_cast<char>('a' + (r.size() + serial_) % 26));
    return r;
  }

  void append(size_t size) {
    std::string r = newRecord(size);
    auto done = spool_->append(r);
    if (!done) {
      // Filling up is the one refusal a healthy disk gives.
      ASSERT_THAT(done.error().message(), StartsWith("spool full")) << done.error().message();
      return;
    }
    model_.records.push_back(std::move(r));
  }

  void oneStep() {
    static constexpr std::pair<Op, int> kWeights[] = {
        {Append, 30}, {AppendLarge, 4}, {AppendFails, 5}, {Next, 16}, {Skip, 5}, {Rewind, 3},
        {Pop, 20},    {Sync, 7},        {SyncFails, 3},   {Crash, 3}, {Tear, 3}};
    int total = 0;
    for (auto [op, w] : kWeights) total += w;
    int pick = static_cast<int>(below(static_cast<size_t>(total)));
    Op op = Append;
    for (auto [o, w] : kWeights) {
      if ((pick -= w) < 0) {
        op = o;
        break;
      }
    }
    switch (op) {
      case Append:
        return append(1 + below(120));
      case AppendLarge:  // beyond a segment
        return append(513 + below(1500));
      case AppendFails: {
        const std::string r = newRecord(1 + below(300));
        static constexpr int kErrors[] = {ENOSPC, EFBIG, EIO};
        io_->failWrite(
            {.suffix = ".seg", .error = kErrors[below(3)], .written = below(8 + r.size())});
        if (below(4) == 0) io_->failTruncate(EIO);
        auto done = spool_->append(r);
        ASSERT_FALSE(done);
        return;
      }
      case Next:
        if (model_.read == model_.records.size()) return;
        {
          auto r = spool_->next();
          ASSERT_TRUE(r) << r.error().message();
          ASSERT_EQ(*r, model_.records[model_.read]);
        }
        ++model_.read;
        return;
      case Skip:
        if (model_.read == model_.records.size()) return;
        spool_->skip();
        ++model_.read;
        return;
      case Rewind:
        spool_->rewind();
        model_.read = 0;
        return;
      case Pop:
        if (model_.records.empty()) return;
        spool_->pop();
        model_.ghosts.push_back(std::move(model_.records.front()));
        model_.records.pop_front();
        if (model_.read > 0) --model_.read;
        return;
      case Sync:
        ASSERT_TRUE(spool_->sync());
        model_.ghosts.clear();
        return;
      case SyncFails: {
        static const char* const kFiles[] = {".seg", "cursor.new"};
        io_->failSync({.suffix = kFiles[below(2)]});
        // Whether it fails depends on what there was to sync; either way
        // the ghosts of a failed one may come back.
        if (spool_->sync()) model_.ghosts.clear();
        return;
      }
      case Crash:
        return crash(false);
      case Tear:
        return crash(true);
    }
  }

  // A kill: the directory as the process leaves it, opened by the next
  // launch; torn, the newest segment also loses its end or has a byte
  // flipped, as a crash of the machine or a bad disk leaves it.
  void crash(bool tear) {
    const fs::path next = root_ / std::to_string(++generation_);
    fs::copy(options_.dir, next, fs::copy_options::recursive);
    spool_.reset();  // syncs the directory left behind: no longer relevant
    std::vector<std::string> candidates(model_.ghosts.begin(), model_.ghosts.end());
    candidates.insert(candidates.end(), model_.records.begin(), model_.records.end());
    size_t lost = 0;
    if (tear) {
      const auto files = segmentFiles(next);
      auto newest = std::find_if(files.rbegin(), files.rend(),
                                 [](const fs::path& f) { return fs::file_size(f) > 0; });
      if (newest != files.rend()) {
        std::string bytes = readFile(*newest);
        const uint64_t at = below(bytes.size());
        const bool cut = below(2) == 0;
        auto isCandidate = [&](const std::string& body) {
          return std::find(candidates.begin(), candidates.end(), body) != candidates.end();
        };
        // A cut loses every record that ends past it; a flipped byte only
        // counts in a record opening reads, one after the durable head.
        bool damaged = cut;
        uint64_t begin = cursorStart(next, *newest);
        for (const auto& [body, end] : parseSegment(bytes, begin)) {
          if (begin <= at && at < end) damaged = isCandidate(body);
          if (end > at && isCandidate(body)) ++lost;
          begin = end;
        }
        if (!damaged) lost = 0;
        if (cut) {
          bytes.resize(at);
        } else {
          bytes[at] = static_cast<char>(bytes[at] ^ (1 << below(8)));
        }
        writeFile(*newest, bytes);
      }
    }
    // What the torn segment lost is the newest: the end of the candidates.
    candidates.resize(candidates.size() - lost);
    const size_t ghosts = model_.ghosts.size();
    const size_t mustKeep = candidates.size() > ghosts ? candidates.size() - ghosts : 0;

    options_.dir = next;
    spool_ = openSpool(options_);
    ASSERT_TRUE(spool_);
    std::vector<std::string> back;
    while (spool_->unread() > 0) {
      auto r = spool_->next();
      ASSERT_TRUE(r) << r.error().message();
      back.push_back(*r);
    }
    spool_->rewind();
    EXPECT_EQ(spool_->found().records, back.size());
    // At least once: a run that ends with the newest candidate, holding
    // at least every record not popped, perhaps some popped since the
    // last durable cursor.
    ASSERT_LE(back.size(), candidates.size());
    ASSERT_GE(back.size(), mustKeep);
    ASSERT_TRUE(
        std::equal(back.begin(), back.end(), candidates.end() - static_cast<long>(back.size())))
        << fmt::format("back: {}\ncandidates: {}", fmt::join(back, " "),
                       fmt::join(candidates, " "));
    model_.records.assign(back.begin(), back.end());
    model_.read = 0;
    model_.ghosts.clear();
  }

  void compare() {
    ASSERT_EQ(spool_->records(), model_.records.size());
    ASSERT_EQ(spool_->unread(), model_.records.size() - model_.read);
    ASSERT_EQ(spool_->bytes(), model_.bytes());
    ASSERT_EQ(spool_->empty(), model_.records.empty());
    // Not always: without it, pop reads the length from the file.
    if (!model_.records.empty() && below(2) == 0) {
      auto f = spool_->front();
      ASSERT_TRUE(f) << f.error().message();
      ASSERT_EQ(*f, model_.records.front());
    }
    EXPECT_EQ(spool_->skipped().records, 0u);
  }

  std::mt19937_64 rng_;
  const fs::path root_;
  std::shared_ptr<FaultIo> io_ = std::make_shared<FaultIo>();
  Spool::Options options_;
  std::unique_ptr<Spool> spool_;
  Model model_;
  uint64_t serial_ = 0;
  int generation_ = 0;
};

// UDPDRV_SPOOL_SEED replays one seed (printed with every failure),
// UDPDRV_SPOOL_STEPS sets the steps of each run.
TEST(SpoolTest, RandomOperationsAndFaultsAgreeWithAModel) {
  std::vector<uint64_t> seeds = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  if (const char* s = std::getenv("UDPDRV_SPOOL_SEED")) seeds = {std::strtoull(s, nullptr, 10)};
  int steps = 400;
  if (const char* s = std::getenv("UDPDRV_SPOOL_STEPS")) steps = std::atoi(s);
  for (uint64_t seed : seeds) {
    SCOPED_TRACE(fmt::format("UDPDRV_SPOOL_SEED={} UDPDRV_SPOOL_STEPS={}", seed, steps));
    testing::TempDir root("spool-random");
    RandomRun(seed, root.path()).run(steps);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace udpdrv::mq
