/*
 * Appends log data to one file, moves that file aside under a time-stamped name when the next
 * write would pass the size limit, and leaves compression and pruning to a background thread.
 * write() opens or rotates under mu_; an open or a completed rotation then raises requested_ under
 * millMu_, and millLoop() answers with a directory pass and raises done_. Where both mutexes are
 * held, mu_ comes first. Backups are found again by their names alone, so the formatting and
 * parsing of stamps must stay in step.
 */
#include "common/rotating_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

namespace udpdrv {
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

constexpr std::string_view kGz = ".gz";
constexpr size_t kStampLength = 23;  // YYYY-MM-DDThh-mm-ss.mmm

// Zero padding gives each field a fixed width, which parseStamp() depends on: 5 ms past 09:03:07
// ends in T09-03-07.005.
std::string stamp(Clock::time_point t) {
  using namespace std::chrono;
  auto ms = floor<milliseconds>(t);
  auto day = floor<days>(ms);
  year_month_day ymd{day};
  hh_mm_ss hms{ms - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

std::optional<Clock::time_point> parseStamp(std::string_view s) {
  using namespace std::chrono;
  if (s.size() != kStampLength) return std::nullopt;
  static constexpr std::string_view shape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < s.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    // Once the whole shape matches, num() can turn characters into digits without checks of its
    // own.
    if (shape[i] == 'd' ? !digit : s[i] != shape[i]) return std::nullopt;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  year_month_day ymd{year{num(0, 4)}, month{static_cast<unsigned>(num(5, 2))},
                     day{static_cast<unsigned>(num(8, 2))}};
  // Digits alone could still spell 2026-02-30; such a date is refused before it becomes a time
  // point.
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd} + hours{num(11, 2)} + minutes{num(14, 2)} + seconds{num(17, 2)} +
         milliseconds{num(20, 3)};
}

// gzip `src` into `dst`; on failure the partial `dst` is removed.
bool compressFile(const fs::path& src, const fs::path& dst) {
  std::FILE* in = std::fopen(src.string().c_str(), "rb");
  if (in == nullptr) return false;
  gzFile out = gzopen(dst.string().c_str(), "wb");
  bool ok = out != nullptr;
  char buf[64 * 1024];
  while (ok) {
    size_t n = std::fread(buf, 1, sizeof buf, in);
    if (n > 0 && gzwrite(out, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) ok = false;
    // A short read means end of file or an error, and ferror tells which. A source of exactly 64
    // KiB needs a second read, which returns 0.
    if (n < sizeof buf) {
      if (std::ferror(in)) ok = false;
      break;
    }
  }
  std::fclose(in);
  // gzclose writes out the last compressed data, so a full disk may show only here. The source is
  // removed only after this has succeeded.
  if (out != nullptr && gzclose(out) != Z_OK) ok = false;
  std::error_code ec;
  if (!ok) {
    fs::remove(dst, ec);
    return false;
  }
  fs::remove(src, ec);
  return true;
}

}  // namespace

fs::path RotatingFile::backupName(const fs::path& path, Clock::time_point t) {
  std::string name = path.stem().string() + "-" + stamp(t) + path.extension().string();
  return path.parent_path() / name;
}

RotatingFile::RotatingFile(Options options) : options_(std::move(options)) {
  millThread_ = std::thread([this] { millLoop(); });
}

RotatingFile::~RotatingFile() {
  {
    std::lock_guard lock(millMu_);
    stopping_ = true;
  }
  millCv_.notify_all();
  // Joined before the file is closed; the thread runs any requested pass before it leaves.
  millThread_.join();
  std::lock_guard lock(mu_);
  if (file_ != nullptr) std::fclose(file_);
}

// The caller holds mu_ and file_ is null.
Result<void> RotatingFile::openLocked() {
  std::error_code ec;
  if (options_.path.has_parent_path()) fs::create_directories(options_.path.parent_path(), ec);
  file_ = std::fopen(options_.path.string().c_str(), "ab");
  if (file_ == nullptr) {
    return fail(errorf("open {}: {}", options_.path.string(), std::strerror(errno)));
  }
  // Append mode keeps what an earlier run wrote, so those bytes count towards the limit as well.
  auto size = fs::file_size(options_.path, ec);
  size_ = ec ? 0 : static_cast<int64_t>(size);
  // Backups left by an earlier run are compressed and pruned too.
  requestMill();
  return {};
}

// The caller holds mu_ and file_ is open. If reopening fails, file_ stays null and the next write
// starts again with openLocked().
Result<void> RotatingFile::rotateLocked() {
  std::fclose(file_);
  file_ = nullptr;
  // Two rotations within one millisecond must not overwrite a backup.
  auto t = std::max(Clock::now(), lastRotation_ + std::chrono::milliseconds(1));
  fs::path backup = backupName(options_.path, t);
  std::error_code ec;
  // The .gz name is checked too, because the plain backup disappears once compressed; taking its
  // name again would let a later pass overwrite the older archive.
  while (fs::exists(backup, ec) || fs::exists(backup.string() + std::string(kGz), ec)) {
    t += std::chrono::milliseconds(1);
    backup = backupName(options_.path, t);
  }
  lastRotation_ = t;
  fs::rename(options_.path, backup, ec);
  // A failed rename keeps appending to the old file rather than losing lines.
  const char* mode = ec ? "ab" : "wb";
  file_ = std::fopen(options_.path.string().c_str(), mode);
  if (file_ == nullptr) {
    return fail(errorf("open {}: {}", options_.path.string(), std::strerror(errno)));
  }
  // After a failed rename size_ keeps its value, so the next write attempts the rotation again.
  if (!ec) {
    size_ = 0;
    requestMill();
  }
  return {};
}

Result<void> RotatingFile::write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (file_ == nullptr) {
    if (auto r = openLocked(); !r) return r;
  }
  int64_t max = options_.maxBytes > 0 ? options_.maxBytes : int64_t{100} * 1024 * 1024;
  // With a limit of 100 and 60 bytes in the file, 40 more still fit, while 50 more rotate first.
  // An empty file is not rotated, whatever the size of the write.
  if (size_ > 0 && size_ + static_cast<int64_t>(data.size()) > max) {
    if (auto r = rotateLocked(); !r) return r;
  }
  size_t n = std::fwrite(data.data(), 1, data.size(), file_);
  size_ += static_cast<int64_t>(n);
  if (n != data.size() || std::fflush(file_) != 0) {
    return fail(errorf("write {}: {}", options_.path.string(), std::strerror(errno)));
  }
  return {};
}

void RotatingFile::requestMill() {
  {
    std::lock_guard lock(millMu_);
    ++requested_;
  }
  millCv_.notify_all();
}

void RotatingFile::waitIdle() {
  std::unique_lock lock(millMu_);
  // Fixed on entry, so requests made later do not prolong the wait.
  uint64_t target = requested_;
  millCv_.wait(lock, [&] { return done_ >= target; });
}

void RotatingFile::millLoop() {
  std::unique_lock lock(millMu_);
  for (;;) {
    millCv_.wait(lock, [&] { return stopping_ || requested_ > done_; });
    if (requested_ == done_) return;  // stopping with nothing pending
    // Read before unlocking: a request that arrives during the pass exceeds target and causes
    // another one. Requests already waiting share a pass, so with requested_ 5 and done_ 2 a
    // single pass sets done_ to 5.
    uint64_t target = requested_;
    lock.unlock();
    mill();
    lock.lock();
    done_ = target;
    millCv_.notify_all();
  }
}

void RotatingFile::mill() {
  const fs::path dir =
      options_.path.has_parent_path() ? options_.path.parent_path() : fs::path(".");
  const std::string prefix = options_.path.stem().string() + "-";
  const std::string ext = options_.path.extension().string();

  struct Backup {
    Clock::time_point time;
    fs::path plain;  // the uncompressed name
    bool hasPlain = false;
    bool hasGz = false;
  };
  std::map<std::string, Backup> byName;  // keyed by the uncompressed name
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string name = it->path().filename().string();
    bool gz = name.size() > kGz.size() && name.ends_with(kGz);
    std::string plain = gz ? name.substr(0, name.size() - kGz.size()) : name;
    // The exact length keeps out neighbours such as app-old.log.
    if (!plain.starts_with(prefix) || !plain.ends_with(ext) ||
        plain.size() != prefix.size() + kStampLength + ext.size()) {
      continue;
    }
    auto t = parseStamp(std::string_view(plain).substr(prefix.size(), kStampLength));
    if (!t) continue;
    // A plain backup and its .gz share one entry and so count once towards maxBackups.
    Backup& b = byName[plain];
    b.time = *t;
    b.plain = dir / plain;
    (gz ? b.hasGz : b.hasPlain) = true;
  }

  std::vector<Backup> backups;
  for (auto& [name, b] : byName) backups.push_back(std::move(b));
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.time > b.time; });

  const auto cutoff = Clock::now() - std::chrono::days(options_.maxAgeDays);
  // Newest come first, so i is the number of newer backups: with maxBackups 3, entries 0 to 2 stay
  // and 3 onwards go.
  for (size_t i = 0; i < backups.size(); ++i) {
    const Backup& b = backups[i];
    bool tooMany = options_.maxBackups > 0 && i >= options_.maxBackups;
    bool tooOld = options_.maxAgeDays > 0 && b.time < cutoff;
    fs::path gzName = b.plain.string() + std::string(kGz);
    if (tooMany || tooOld) {
      if (b.hasPlain) fs::remove(b.plain, ec);
      if (b.hasGz) fs::remove(gzName, ec);
      continue;
    }
    // A plain backup beside a .gz means an interrupted compression: redo it.
    if (options_.compress && b.hasPlain) compressFile(b.plain, gzName);
  }
}

}  // namespace udpdrv
