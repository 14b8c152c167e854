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
#include <optional>

#include <fmt/format.h>

namespace udpdrv::mq {
namespace {

constexpr size_t kHeader = 8;  // u32 length, u32 CRC-32
// Numbers start high so that prepending has room below.
constexpr uint64_t kFirstNumber = 1ull << 40;
constexpr const char* kCursorFile = "cursor";
constexpr const char* kCursorTemp = "cursor.new";
constexpr const char* kLockFile = "lock";
constexpr const char* kSuffix = ".seg";
constexpr std::string_view kNextKey = "next ";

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

// `record` framed for a segment into `out`.
void frame(std::string_view record, std::string& out) {
  out.resize(kHeader);
  putU32(out.data(), static_cast<uint32_t>(record.size()));
  putU32(out.data() + 4, crcOf(record));
  out.append(record);
}

// Writes all of `data` at the end of `fd`; false with errno set otherwise.
// A short write is retried, so that the kernel reports why it stopped.
bool writeAll(Spool::Io& io, int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = io.write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// 0 when all of `data` was read; otherwise errno, or EIO for an early end
// of file (the file is shorter than the spool believed).
int readAll(int fd, char* data, size_t size, uint64_t offset) {
  while (size > 0) {
    ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return 0;
}

Spool::Io& systemIo() {
  static Spool::Io io;
  return io;
}

}  // namespace

ssize_t Spool::Io::write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int Spool::Io::fdatasync(int fd) { return ::fdatasync(fd); }
int Spool::Io::fsync(int fd) { return ::fsync(fd); }
int Spool::Io::ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }

Spool::Spool(Options options)
    : options_(std::move(options)), io_(options_.io ? options_.io.get() : &systemIo()) {}

Spool::~Spool() {
  // A spool that did not finish opening must not write a cursor from what
  // it half knows, nor touch a directory another process holds.
  if (opened_) (void)sync();
  for (const Unsynced& u : unsynced_) ::close(u.fd);
  closeReaders(headReader_.number);
  closeReaders(aheadReader_.number);
  if (tailFd_ >= 0) ::close(tailFd_);
  if (dirFd_ >= 0) ::close(dirFd_);
  if (lockFd_ >= 0) ::close(lockFd_);  // last: releases the directory
}

Result<std::unique_ptr<Spool>> Spool::open(Options options) {
  std::unique_ptr<Spool> spool(new Spool(std::move(options)));
  if (auto r = spool->load(); !r) return fail(r.error());
  spool->opened_ = true;
  return spool;
}

std::filesystem::path Spool::pathOf(uint64_t number) const {
  return options_.dir / fmt::format("{:016x}{}", number, kSuffix);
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

Result<void> Spool::load() {
  std::error_code ec;
  std::filesystem::create_directories(options_.dir, ec);
  if (ec) return fail(errorf("spool: create {}: {}", options_.dir.string(), ec.message()));
  dirFd_ = ::open(options_.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd_ < 0) return fail(ioError("open", options_.dir));
  if (auto r = lock(); !r) return r;

  std::vector<Segment> onDisk;
  for (const auto& entry : std::filesystem::directory_iterator(options_.dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() != 16 + std::strlen(kSuffix) || !name.ends_with(kSuffix)) continue;
    uint64_t number = 0;
    if (std::from_chars(name.data(), name.data() + 16, number, 16).ec != std::errc()) continue;
    onDisk.push_back({.number = number, .size = entry.file_size(ec)});
  }
  if (ec) return fail(errorf("spool: read {}: {}", options_.dir.string(), ec.message()));
  std::sort(onDisk.begin(), onDisk.end(),
            [](const Segment& a, const Segment& b) { return a.number < b.number; });
  nextNumber_ = std::max(kFirstNumber, onDisk.empty() ? 0 : onDisk.back().number + 1);

  // Where the head is, and the number after every segment ever made. A
  // cursor written before "next" existed has no such line: the segments
  // present and those its lines name decide then.
  std::ifstream cursor(options_.dir / kCursorFile);
  for (std::string line; std::getline(cursor, line);) {
    uint64_t number = 0, offset = 0;
    const char* end = line.data() + line.size();
    if (line.starts_with(kNextKey)) {
      const char* at = line.data() + kNextKey.size();
      if (std::from_chars(at, end, number, 16).ec == std::errc()) {
        nextNumber_ = std::max(nextNumber_, number);
      }
      continue;
    }
    auto [at, err] = std::from_chars(line.data(), end, number, 16);
    if (err != std::errc() || at == end || *at != ' ') continue;
    if (std::from_chars(at + 1, end, offset).ec != std::errc()) continue;
    // A line may name a segment deleted since: its number is used up too.
    nextNumber_ = std::max(nextNumber_, number + 1);
    for (auto& seg : onDisk) {
      if (seg.number == number) seg.start = offset;
    }
  }
  if (!onDisk.empty()) {
    // The names of segments a killed process created, and its last cursor
    // rename, may not be durable yet; deletes below must not overtake them.
    if (auto r = syncDir(); !r) deferred_ = r.error();
  }
  for (auto& seg : onDisk) {
    if (auto r = check(seg); !r) return r;
    if (seg.records == 0) {
      // Wholly taken: deleted by the first sync, once a cursor it saves
      // says so.
      retired_.push_back({seg.number, seg.size});
      dirtyCursor_ = true;
      continue;
    }
    found_.records += seg.records;
    found_.bytes += seg.size - seg.start;
    segments_.push_back(seg);
  }
  records_ = unread_ = found_.records;
  bytes_ = found_.bytes;
  rewind();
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
    if (at + kHeader > onDisk || readAll(fd, header, kHeader, at) != 0) break;
    const uint64_t length = getU32(header);
    if (length > kMaxRecord || length > onDisk - at - kHeader) break;
    body.resize(length);
    if (readAll(fd, body.data(), length, at + kHeader) != 0 || crcOf(body) != getU32(header + 4)) {
      break;
    }
    at += kHeader + length;
    ++seg.records;
  }
  if (at < onDisk) {
    // A torn or corrupt record: nothing after it in this segment can be
    // trusted to start where it seems to.
    found_.cutBytes += onDisk - at;
    ++found_.cuts;
    if (::truncate(path.c_str(), static_cast<off_t>(at)) != 0) {
      ::close(fd);
      return fail(ioError("cut", path));
    }
  }
  seg.size = at;
  // A process that was killed leaves what it wrote since its last sync in
  // the page cache only; the records are handed out as durable from now on.
  if (io_->fdatasync(fd) != 0) {
    if (!deferred_) deferred_ = ioError("sync", path);
    seg.sealed = true;
  }
  ::close(fd);
  return {};
}

Result<void> Spool::openTail() {
  Segment& seg = segments_.back();
  const auto path = pathOf(seg.number);
  tailFd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (tailFd_ < 0) return fail(ioError("open", path));
  // Its name must be durable before its records can be.
  if (seg.size == 0) dirtyDir_ = true;
  return {};
}

Result<void> Spool::append(std::string_view record) {
  if (record.size() > kMaxRecord) {
    return fail(errorf("spool: a record of {} bytes is larger than {}", record.size(), kMaxRecord));
  }
  const uint64_t size = kHeader + record.size();
  uint64_t disk = 0;
  for (const auto& seg : segments_) disk += seg.size;
  if (disk + size > options_.maxBytes) {
    return fail(errorf("spool full ({} bytes)", options_.maxBytes));
  }
  if (segments_.empty() || segments_.back().sealed ||
      (segments_.back().size > 0 && segments_.back().size + size > options_.segmentBytes)) {
    if (!segments_.empty()) seal(segments_.back());
    // A sealed segment may have no record at all (its first append failed
    // and could not be cut back): the head must be one with records.
    retireEmptyHead();
    segments_.push_back({.number = nextNumber_++});
    if (segments_.size() == 1) rewind();
  }
  if (tailFd_ < 0) {
    if (auto r = openTail(); !r) return r;
  }
  Segment& seg = segments_.back();
  frame(record, scratch_);
  if (!writeAll(*io_, tailFd_, scratch_)) {
    const int error = errno;
    const auto path = pathOf(seg.number);
    // Whatever part reached the file goes at once: a record appended after
    // it would sit behind torn bytes, and opening cuts everything from
    // there.
    if (io_->ftruncate(tailFd_, static_cast<off_t>(seg.size)) != 0) {
      const int cutError = errno;
      seal(seg);
      return fail(
          errorf("spool: write {}: {} (cutting it back failed: {}; later records go to a new "
                 "segment)",
                 path.string(), std::strerror(error), std::strerror(cutError)));
    }
    return fail(ioError("write", path, error));
  }
  lastAppended_ = {seg.number, seg.size, record.size()};
  seg.size += size;
  ++seg.records;
  ++records_;
  ++unread_;
  bytes_ += size;
  dirtyData_ = true;
  syncIfDue();
  return {};
}

Result<void> Spool::prepend(std::span<const std::string> records) {
  if (records.empty()) return {};
  for (const std::string& record : records) {
    if (record.size() > kMaxRecord) {
      return fail(
          errorf("spool: a record of {} bytes is larger than {}", record.size(), kMaxRecord));
    }
  }
  // Below every segment still known, so below anything the cursor on disk
  // can name once it is saved again.
  uint64_t lowest = UINT64_MAX;
  if (!segments_.empty()) lowest = segments_.front().number;
  for (const Retired& r : retired_) lowest = std::min(lowest, r.number);
  const uint64_t number = lowest == UINT64_MAX ? nextNumber_++ : lowest - 1;
  // The cursor may still name a segment of that number taken and deleted
  // earlier: it must not apply to the new one, even after a kill.
  if (auto r = saveCursor(); !r) return r;

  const auto path = pathOf(number);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(ioError("open", path));
  // A failed prepend leaves no file behind: its records would come back,
  // in front, at the next open, while the caller believes them refused.
  auto abandon = [&](Error e) {
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
    (void)syncDir();
    return fail(std::move(e));
  };
  uint64_t size = 0;
  std::string buf;
  for (const std::string& record : records) {
    frame(record, buf);
    if (!writeAll(*io_, fd, buf)) return abandon(ioError("write", path));
    size += buf.size();
  }
  if (io_->fdatasync(fd) != 0) return abandon(ioError("sync", path));
  ::close(fd);
  fd = -1;
  if (auto r = syncDir(); !r) return abandon(r.error());

  // Never appended to: the tail stays the newest segment.
  segments_.push_front({.number = number, .size = size, .records = records.size(), .sealed = true});
  records_ += records.size();
  bytes_ += size;
  lastRead_ = lastAppended_ = badHead_ = {};
  rewind();
  return {};
}

void Spool::seal(Segment& seg) {
  seg.sealed = true;
  if (&seg != &segments_.back() || tailFd_ < 0) return;
  if (dirtyData_) {
    unsynced_.push_back({seg.number, tailFd_});
  } else {
    ::close(tailFd_);
  }
  tailFd_ = -1;
  dirtyData_ = false;
}

void Spool::retireEmptyHead() {
  while (!segments_.empty() && segments_.front().records == 0) {
    const Segment& seg = segments_.front();
    if (segments_.size() == 1 && tailFd_ >= 0) {
      // Nothing in it is wanted any more: neither its data nor its sync.
      ::close(tailFd_);
      tailFd_ = -1;
      dirtyData_ = false;
    }
    std::erase_if(unsynced_, [&](const Unsynced& u) {
      if (u.number != seg.number) return false;
      ::close(u.fd);
      return true;
    });
    closeReaders(seg.number);
    for (Known* k : {&lastRead_, &lastAppended_, &badHead_}) {
      if (k->number == seg.number) *k = {};
    }
    retired_.push_back({seg.number, seg.size});
    segments_.pop_front();
    dirtyCursor_ = true;
    if (read_.index > 0) {
      --read_.index;
    } else {
      read_ = {0, segments_.empty() ? 0 : segments_.front().start, 0};
    }
  }
}

Result<int> Spool::reader(Reader& r, uint64_t number) {
  if (r.fd >= 0 && r.number == number) return r.fd;
  if (r.fd >= 0) ::close(r.fd);
  r.number = number;
  r.fd = ::open(pathOf(number).c_str(), O_RDONLY | O_CLOEXEC);
  if (r.fd < 0) return fail(ioError("open", pathOf(number)));
  return r.fd;
}

void Spool::closeReaders(uint64_t number) {
  for (Reader* r : {&headReader_, &aheadReader_}) {
    if (r->fd >= 0 && r->number == number) {
      ::close(r->fd);
      r->fd = -1;
    }
  }
}

Result<uint64_t> Spool::readHeader(Reader& r, const Segment& seg, uint64_t offset, char* header) {
  // Paths only for errors: this runs for every record handed out.
  if (seg.size - offset < kHeader) {
    return fail(errorf("spool: bad record at {} offset {}: {} bytes left for its header",
                       pathOf(seg.number).string(), offset, seg.size - offset));
  }
  auto fd = reader(r, seg.number);
  if (!fd) return fail(fd.error());
  if (int error = readAll(*fd, header, kHeader, offset); error != 0) {
    return fail(ioError("read", pathOf(seg.number), error));
  }
  const uint64_t length = getU32(header);
  // Checked before anything is allocated for it: a corrupt length could
  // ask for gigabytes.
  const uint64_t left = seg.size - offset - kHeader;
  if (length > left || length > kMaxRecord) {
    return fail(errorf("spool: bad record at {} offset {}: length {}, {} bytes left",
                       pathOf(seg.number).string(), offset, length, left));
  }
  return length;
}

Result<uint64_t> Spool::lengthAt(Reader& r, const Segment& seg, uint64_t offset) {
  for (const Known* k : {&lastAppended_, &lastRead_}) {
    if (k->number == seg.number && k->offset == offset) return k->length;
  }
  char header[kHeader];
  return readHeader(r, seg, offset, header);
}

Result<std::string> Spool::readAt(Reader& r, const Segment& seg, uint64_t offset) {
  char header[kHeader];
  auto length = readHeader(r, seg, offset, header);
  if (!length) return fail(length.error());
  std::string body(*length, '\0');
  if (int error = readAll(r.fd, body.data(), body.size(), offset + kHeader); error != 0) {
    return fail(ioError("read", pathOf(seg.number), error));
  }
  if (crcOf(body) != getU32(header + 4)) {
    return fail(errorf("spool: bad record at {} offset {}: checksum mismatch",
                       pathOf(seg.number).string(), offset));
  }
  return body;
}

Result<std::string> Spool::front() {
  if (records_ == 0) return fail(Error("spool: empty"));
  const Segment& seg = segments_.front();
  auto body = readAt(headReader_, seg, seg.start);
  if (!body) {
    badHead_ = {seg.number, seg.start, 0};
    return fail(body.error());
  }
  lastRead_ = {seg.number, seg.start, body->size()};
  badHead_ = {};
  return body;
}

void Spool::pop() {
  if (records_ == 0) return;
  Segment& seg = segments_.front();
  const bool headUnread = unread_ == records_;
  Result<uint64_t> length = fail(Error());
  if (badHead_.number != seg.number || badHead_.offset != seg.start) {
    length = lengthAt(headReader_, seg, seg.start);
  }
  if (!length) {
    dropRest(0, seg.start, 0);
  } else {
    const uint64_t size = kHeader + *length;
    seg.start += size;
    --seg.records;
    --records_;
    bytes_ -= size;
    if (headUnread) {
      --unread_;
      read_ = {0, seg.start, 0};
    } else if (read_.index == 0) {
      --read_.before;
    }
    dirtyCursor_ = true;
    retireEmptyHead();
  }
  syncIfDue();
}

bool Spool::settleRead() {
  // Past segments whose every record was handed out.
  while (read_.index < segments_.size() && read_.before == segments_[read_.index].records) {
    if (++read_.index == segments_.size()) break;
    read_.offset = segments_[read_.index].start;
    read_.before = 0;
  }
  return read_.index < segments_.size();
}

Result<std::string> Spool::next() {
  if (unread_ == 0 || !settleRead()) return fail(Error("spool: nothing unread"));
  const Segment& seg = segments_[read_.index];
  auto body = readAt(aheadReader_, seg, read_.offset);
  if (!body) {
    dropRest(read_.index, read_.offset, read_.before);
    return fail(body.error());
  }
  lastRead_ = {seg.number, read_.offset, body->size()};
  read_.offset += kHeader + body->size();
  ++read_.before;
  --unread_;
  return body;
}

void Spool::skip() {
  if (unread_ == 0 || !settleRead()) return;
  const Segment& seg = segments_[read_.index];
  auto length = lengthAt(aheadReader_, seg, read_.offset);
  if (!length) {
    dropRest(read_.index, read_.offset, read_.before);
    return;
  }
  read_.offset += kHeader + *length;
  ++read_.before;
  --unread_;
}

void Spool::rewind() {
  read_ = {0, segments_.empty() ? 0 : segments_.front().start, 0};
  unread_ = records_;
}

void Spool::dropRest(size_t index, uint64_t offset, uint64_t kept) {
  Segment& seg = segments_[index];
  const uint64_t dropped = seg.records - kept;
  const uint64_t droppedBytes = seg.size - offset;
  // Of the dropped records, those before the read position were handed
  // out already and are no longer unread.
  uint64_t unreadDropped = dropped;
  if (read_.index > index) {
    unreadDropped = 0;
  } else if (read_.index == index && read_.offset > offset) {
    unreadDropped = dropped - (read_.before - kept);
    read_.offset = offset;
    read_.before = kept;
  }
  unread_ -= unreadDropped;
  records_ -= dropped;
  bytes_ -= droppedBytes;
  seg.records = kept;
  seg.size = offset;
  ++skipped_.cuts;
  skipped_.records += dropped;
  skipped_.bytes += droppedBytes;
  badHead_ = {};
  // The bad bytes stay in the file, which takes no more records: opening
  // cuts them again (or, if reading failed only for a while, finds the
  // records whole once more).
  seal(seg);
  retireEmptyHead();
}

bool Spool::pending() const {
  return dirtyData_ || dirtyDir_ || dirtyCursor_ || !unsynced_.empty() || !retired_.empty();
}

Result<void> Spool::syncDir() {
  if (io_->fsync(dirFd_) != 0) return fail(ioError("sync", options_.dir));
  return {};
}

Result<void> Spool::saveCursor() {
  std::string text;
  for (const auto& seg : segments_) {
    if (seg.start > 0) text += fmt::format("{:016x} {}\n", seg.number, seg.start);
  }
  // Until its file is gone for good, a retired segment is named as taken
  // whole; otherwise a kill before the delete would hand it out again.
  for (const auto& r : retired_) text += fmt::format("{:016x} {}\n", r.number, r.size);
  // Persisted so that no later process reuses a number: a cursor line
  // left over for a deleted segment would apply to its namesake.
  text += fmt::format("{}{:016x}\n", kNextKey, nextNumber_);

  const auto path = options_.dir / kCursorFile;
  const auto temp = options_.dir / kCursorTemp;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(ioError("open", temp));
  std::optional<Error> error;
  if (!writeAll(*io_, fd, text)) {
    error = ioError("write", temp);
  } else if (io_->fdatasync(fd) != 0) {
    error = ioError("sync", temp);
  }
  ::close(fd);
  if (!error && ::rename(temp.c_str(), path.c_str()) != 0) error = ioError("rename", path);
  if (error) {
    ::unlink(temp.c_str());
    return fail(*error);
  }
  if (auto r = syncDir(); !r) return r;
  dirtyCursor_ = false;
  for (auto& r : retired_) r.inCursor = true;
  return {};
}

Result<void> Spool::unlinkRetired() {
  std::vector<uint64_t> gone;
  std::optional<Error> error;
  for (const Retired& r : retired_) {
    if (!r.inCursor) continue;
    if (::unlink(pathOf(r.number).c_str()) != 0 && errno != ENOENT) {
      if (!error) error = ioError("delete", pathOf(r.number));
      continue;
    }
    gone.push_back(r.number);
  }
  if (!gone.empty()) {
    // Until the deletes are durable the cursor keeps naming these: a crash
    // could bring a file back.
    if (auto r = syncDir(); !r) return r;
    std::erase_if(retired_, [&](const Retired& r) {
      return std::find(gone.begin(), gone.end(), r.number) != gone.end();
    });
  }
  if (error) return fail(*error);
  return {};
}

Result<void> Spool::sync() {
  lastSync_ = Clock::now();
  std::optional<Error> failure = std::exchange(deferred_, std::nullopt);
  auto note = [&](Error e) {
    if (!failure) failure = std::move(e);
  };
  if (pending()) {
    for (const Unsynced& u : unsynced_) {
      if (io_->fdatasync(u.fd) != 0) note(ioError("sync", pathOf(u.number)));
      ::close(u.fd);
    }
    unsynced_.clear();
    if (dirtyData_) {
      dirtyData_ = false;
      if (io_->fdatasync(tailFd_) != 0) {
        note(ioError("sync", pathOf(segments_.back().number)));
        // After a failed fdatasync the kernel may have marked the pages it
        // could not write clean, and a second fdatasync would report
        // success over the loss: nothing more goes into this file.
        segments_.back().sealed = true;
        ::close(tailFd_);
        tailFd_ = -1;
      }
    }
    if (dirtyDir_) {
      if (auto r = syncDir(); r) {
        dirtyDir_ = false;
      } else {
        note(r.error());
      }
    }
    if (dirtyCursor_) {
      if (auto r = saveCursor(); !r) note(r.error());
    }
    if (auto r = unlinkRetired(); !r) note(r.error());
  }
  if (failure) return fail(std::move(*failure));
  return {};
}

void Spool::syncIfDue() {
  if (!pending()) return;
  if (options_.sync.count() > 0 && Clock::now() - lastSync_ < options_.sync) return;
  if (auto r = sync(); !r) deferred_ = r.error();
}

}  // namespace udpdrv::mq
