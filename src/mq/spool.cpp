#include "mq/spool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

namespace udpdrv::mq {
namespace {

constexpr size_t kHeader = 8;  // u32 length, u32 CRC-32
// Numbers start high so that prepending has room below.
constexpr uint64_t kFirstNumber = 1ull << 40;
constexpr const char* kCursorFile = "cursor";
constexpr const char* kLockFile = "lock";
constexpr const char* kSuffix = ".seg";

uint32_t crcOf(std::string_view body) {
  return static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
}

void putU32(char* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>(v >> (8 * i));
}

uint32_t getU32(const char* at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(at[i])) << (8 * i);
  return v;
}

Error ioError(const char* op, const std::filesystem::path& path, int error = errno) {
  return errorf("spool: {} {}: {}", op, path.string(), std::strerror(error));
}

// Writes all of `data` at the end of `fd`; false with errno set otherwise.
// A short write is retried, so that the kernel reports why it stopped.
bool writeAll(Spool::Io& io, int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = io.write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool readAt(int fd, char* data, size_t size, uint64_t offset) {
  while (size > 0) {
    ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

Spool::Io& systemIo() {
  static Spool::Io io;
  return io;
}

}  // namespace

ssize_t Spool::Io::write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int Spool::Io::fdatasync(int fd) { return ::fdatasync(fd); }
int Spool::Io::ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }

Spool::Spool(Options options)
    : options_(std::move(options)), io_(options_.io ? options_.io.get() : &systemIo()) {}

Spool::~Spool() {
  // A spool that did not finish opening must not write a cursor from what
  // it half knows, nor touch a directory another process holds.
  if (opened_) (void)sync();
  closeHead();
  if (tailFd_ >= 0) ::close(tailFd_);
  if (lockFd_ >= 0) ::close(lockFd_);  // last: releases the directory
}

Result<std::unique_ptr<Spool>> Spool::open(Options options) {
  std::unique_ptr<Spool> spool(new Spool(std::move(options)));
  if (auto r = spool->load(); !r) return fail(r.error());
  spool->opened_ = true;
  return spool;
}

Result<void> Spool::lock() {
  const auto path = options_.dir / kLockFile;
  lockFd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd_ < 0) return fail(ioError("open", path));
  // flock, not fcntl locks: those are per process, so a second spool of
  // this process would not see the first one's.
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error != EWOULDBLOCK) return fail(ioError("lock", path, error));
    char text[32] = {};
    const ssize_t n = ::pread(lockFd_, text, sizeof text - 1, 0);
    std::string_view pid(text, n > 0 ? static_cast<size_t>(n) : 0);
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.remove_suffix(1);
    return fail(errorf("spool: {} is in use by process {}", options_.dir.string(),
                       pid.empty() ? std::string_view("unknown") : pid));
  }
  // Only for that message: the lock itself is the flock, which the kernel
  // releases however this process ends.
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(lockFd_, 0) != 0 || ::pwrite(lockFd_, pid.data(), pid.size(), 0) < 0) {
    return fail(ioError("write", path));
  }
  return {};
}

std::filesystem::path Spool::pathOf(uint64_t number) const {
  return options_.dir / fmt::format("{:016x}{}", number, kSuffix);
}

Result<void> Spool::load() {
  std::error_code ec;
  std::filesystem::create_directories(options_.dir, ec);
  if (ec) return fail(errorf("spool: create {}: {}", options_.dir.string(), ec.message()));
  if (auto r = lock(); !r) return r;

  for (const auto& entry : std::filesystem::directory_iterator(options_.dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() != 16 + std::strlen(kSuffix) || !name.ends_with(kSuffix)) continue;
    uint64_t number = 0;
    if (std::from_chars(name.data(), name.data() + 16, number, 16).ec != std::errc()) continue;
    segments_.push_back({number, entry.file_size(ec), 0});
  }
  if (ec) return fail(errorf("spool: read {}: {}", options_.dir.string(), ec.message()));
  std::sort(segments_.begin(), segments_.end(),
            [](const Segment& a, const Segment& b) { return a.number < b.number; });
  nextNumber_ = segments_.empty() ? kFirstNumber : segments_.back().number + 1;

  // Where the first segments' untaken records start.
  std::ifstream cursor(options_.dir / kCursorFile);
  uint64_t number = 0, offset = 0;
  while (cursor >> std::hex >> number >> std::dec >> offset) {
    for (auto& seg : segments_) {
      if (seg.number == number) seg.start = offset;
    }
  }
  for (auto& seg : segments_) {
    if (auto r = check(seg); !r) return r;
    found_.bytes += seg.size - seg.start;
  }
  std::erase_if(segments_, [&](const Segment& seg) {
    if (seg.start < seg.size) return false;
    std::filesystem::remove(pathOf(seg.number), ec);
    return true;
  });
  records_ = found_.records;
  bytes_ = found_.bytes;
  return {};
}

Result<void> Spool::check(Segment& seg) {
  const auto path = pathOf(seg.number);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(ioError("open", path));
  const uint64_t onDisk = seg.size;
  if (seg.start > onDisk) seg.start = onDisk;
  uint64_t at = seg.start;
  std::string body;
  for (;;) {
    char header[kHeader];
    if (at + kHeader > onDisk || !readAt(fd, header, kHeader, at)) break;
    const uint32_t length = getU32(header);
    if (at + kHeader + length > onDisk) break;
    body.resize(length);
    if (!readAt(fd, body.data(), length, at + kHeader) || crcOf(body) != getU32(header + 4)) {
      break;
    }
    at += kHeader + length;
    ++found_.records;
  }
  ::close(fd);
  if (at < onDisk) {
    // A torn or corrupt record: nothing after it in this segment can be
    // trusted to start where it seems to.
    found_.cutBytes += onDisk - at;
    ++found_.cuts;
    if (::truncate(path.c_str(), static_cast<off_t>(at)) != 0) return fail(ioError("cut", path));
  }
  seg.size = at;
  return {};
}

Result<void> Spool::openTail(uint64_t number) {
  const auto path = pathOf(number);
  tailFd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (tailFd_ < 0) return fail(ioError("open", path));
  return {};
}

Result<void> Spool::append(std::string_view record) {
  const uint64_t size = kHeader + record.size();
  uint64_t disk = 0;
  for (const auto& seg : segments_) disk += seg.size;
  if (disk + size > options_.maxBytes) {
    return fail(errorf("spool full ({} bytes)", options_.maxBytes));
  }
  if (segments_.empty() || tailTorn_ || segments_.back().size + size > options_.segmentBytes) {
    if (tailFd_ >= 0) {
      if (dirtyData_) io_->fdatasync(tailFd_);
      ::close(tailFd_);
      tailFd_ = -1;
    }
    segments_.push_back({nextNumber_++, 0, 0});
    tailTorn_ = false;
  }
  if (tailFd_ < 0) {
    if (auto r = openTail(segments_.back().number); !r) return r;
  }
  std::string buf(kHeader, '\0');
  putU32(buf.data(), static_cast<uint32_t>(record.size()));
  putU32(buf.data() + 4, crcOf(record));
  buf.append(record);
  if (!writeAll(*io_, tailFd_, buf.data(), buf.size())) {
    const int error = errno;
    const auto path = pathOf(segments_.back().number);
    // Whatever part reached the file goes at once: a record appended after
    // it would sit behind torn bytes, and opening cuts everything from
    // there.
    if (io_->ftruncate(tailFd_, static_cast<off_t>(segments_.back().size)) != 0) {
      const int cutError = errno;
      tailTorn_ = true;
      return fail(
          errorf("spool: write {}: {} (cutting it back failed: {}; later records go to a new "
                 "segment)",
                 path.string(), std::strerror(error), std::strerror(cutError)));
    }
    return fail(ioError("write", path, error));
  }
  segments_.back().size += size;
  ++records_;
  bytes_ += size;
  dirtyData_ = true;
  syncIfDue();
  return {};
}

Result<void> Spool::prepend(std::span<const std::string> records) {
  if (records.empty()) return {};
  const uint64_t number = segments_.empty() ? nextNumber_++ : segments_.front().number - 1;
  // The cursor may still name a segment of that number taken earlier: it
  // must not apply to the new one, even after a kill.
  if (auto r = saveCursor(); !r) return r;
  const auto path = pathOf(number);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(ioError("open", path));
  uint64_t size = 0;
  for (const std::string& record : records) {
    std::string buf(kHeader, '\0');
    putU32(buf.data(), static_cast<uint32_t>(record.size()));
    putU32(buf.data() + 4, crcOf(record));
    buf.append(record);
    if (!writeAll(*io_, fd, buf.data(), buf.size())) {
      ::close(fd);
      return fail(ioError("write", path));
    }
    size += buf.size();
  }
  io_->fdatasync(fd);
  ::close(fd);
  segments_.insert(segments_.begin(), Segment{number, size, 0});
  records_ += records.size();
  bytes_ += size;
  dirtyCursor_ = true;
  return saveCursor();
}

void Spool::closeHead() {
  if (headFd_ >= 0) ::close(headFd_);
  headFd_ = -1;
}

Result<void> Spool::openHead() {
  const Segment& seg = segments_.front();
  if (headFd_ >= 0 && headNumber_ == seg.number) return {};
  closeHead();
  headFd_ = ::open(pathOf(seg.number).c_str(), O_RDONLY | O_CLOEXEC);
  if (headFd_ < 0) return fail(ioError("open", pathOf(seg.number)));
  headNumber_ = seg.number;
  return {};
}

Result<std::string> Spool::front() {
  Segment& seg = segments_.front();
  if (auto r = openHead(); !r) return fail(r.error());
  char header[kHeader];
  if (!readAt(headFd_, header, kHeader, seg.start)) {
    return fail(ioError("read", pathOf(seg.number)));
  }
  std::string body(getU32(header), '\0');
  if (!readAt(headFd_, body.data(), body.size(), seg.start + kHeader)) {
    return fail(ioError("read", pathOf(seg.number)));
  }
  return body;
}

void Spool::pop() {
  if (segments_.empty()) return;
  Segment& seg = segments_.front();
  char header[kHeader];
  uint64_t length = seg.size - seg.start - kHeader;  // an unreadable record: the rest
  if (openHead() && readAt(headFd_, header, kHeader, seg.start)) {
    length = std::min<uint64_t>(getU32(header), length);
  }
  seg.start += kHeader + length;
  --records_;
  bytes_ -= kHeader + length;
  dirtyCursor_ = true;
  if (seg.start >= seg.size && (segments_.size() > 1 || records_ == 0)) {
    if (headNumber_ == seg.number) closeHead();
    if (segments_.size() == 1 && tailFd_ >= 0) {
      ::close(tailFd_);
      tailFd_ = -1;
      dirtyData_ = false;
    }
    std::error_code ec;
    std::filesystem::remove(pathOf(seg.number), ec);
    segments_.erase(segments_.begin());
  }
  syncIfDue();
}

Result<void> Spool::saveCursor() {
  std::string text;
  for (const auto& seg : segments_) {
    if (seg.start > 0) text += fmt::format("{:016x} {}\n", seg.number, seg.start);
  }
  const auto path = options_.dir / kCursorFile;
  const auto temp = options_.dir / (std::string(kCursorFile) + ".new");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(ioError("open", temp));
  const bool ok = writeAll(*io_, fd, text.data(), text.size()) && io_->fdatasync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) return fail(ioError("write", path));
  dirtyCursor_ = false;
  return {};
}

Result<void> Spool::sync() {
  lastSync_ = Clock::now();
  if (dirtyData_ && tailFd_ >= 0 && io_->fdatasync(tailFd_) != 0) {
    return fail(ioError("sync", pathOf(segments_.back().number)));
  }
  dirtyData_ = false;
  if (dirtyCursor_) return saveCursor();
  return {};
}

void Spool::syncIfDue() {
  if (!dirtyData_ && !dirtyCursor_) return;
  if (options_.sync.count() > 0 && Clock::now() - lastSync_ < options_.sync) return;
  (void)sync();
}

}  // namespace udpdrv::mq
