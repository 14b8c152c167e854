// A durable first-in, first-out queue of byte records on disk: where
// messages wait for the broker when memory is not enough, and across
// restarts of the process.
//
// On disk, in one directory the spool owns:
// - segment files "<16 hex digits>.seg", read in the order of their
//   numbers, each a run of records [u32 body length][u32 CRC-32 of the
//   body][body], little endian; a segment is deleted once all its records
//   are taken;
// - "cursor": for the first segments, where their untaken records start
//   (lines "<segment> <offset>"), replaced whole by rename.
//
// A failed or short write is cut back off its segment at once and the
// append refused, so the file holds whole records only; should the cut
// fail too, the next append starts a new segment.
//
// Durability: a record is in the file (write(2)) before `append` returns,
// so a process that is killed loses nothing appended; `fdatasync` follows
// within `sync` (at once when it is 0), which bounds what a crash of the
// machine can lose. Taking is at least once: records taken after the cursor
// was last saved are taken again after a kill.
//
// Opening checks every record it will hand out: the first one that is torn
// (a kill in the middle of a write) or fails its checksum ends its segment.
// The rest of that segment is cut off and counted, never a failure.
//
// One spool per directory at a time, across processes: `open` locks the
// file "lock" there with flock(2) (it holds the holder's process id) for
// the spool's lifetime, and fails while another spool holds it.
//
// Threading: none of its own; the owner serialises every call.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace udpdrv::mq {

class Spool {
 public:
  using Clock = std::chrono::steady_clock;

  // The calls through which the spool changes its files. Each does what
  // the system call of the same name does, and fails as it does (-1, errno
  // set); the default is the system call. Tests replace one to make the
  // disk fail (ENOSPC, a short write, EIO) without root.
  struct Io {
    virtual ~Io() = default;
    virtual ssize_t write(int fd, const void* data, size_t size);
    virtual int fdatasync(int fd);  // of a segment, the cursor, a prepended file
    virtual int ftruncate(int fd, off_t length);
  };

  struct Options {
    std::filesystem::path dir;  // created when missing
    uint64_t maxBytes = 1ull << 30;
    std::chrono::milliseconds sync{100};
    uint64_t segmentBytes = 8ull << 20;  // a new segment beyond this
    std::shared_ptr<Io> io = nullptr;    // null: the system calls
  };
  // What opening found.
  struct Found {
    uint64_t records = 0;   // whole records waiting
    uint64_t bytes = 0;     // their size on disk
    uint64_t cuts = 0;      // segment tails cut off at a torn or corrupt record
    uint64_t cutBytes = 0;  // what those tails held
  };

  // Opens (or creates) the spool in `options.dir`, locks it and checks
  // what it holds. Errors: a directory that cannot be created, read or
  // locked, a file that cannot be opened, with the path; "spool: <dir> is
  // in use by process <pid>" while another spool holds it (also one of
  // this process).
  static Result<std::unique_ptr<Spool>> open(Options options);
  ~Spool();  // syncs, then releases the lock
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  const Found& found() const { return found_; }

  // Adds a record after every other. Refused with "spool full (<max>
  // bytes)" when it would not fit; a write error names the file and
  // leaves the spool as it was.
  Result<void> append(std::string_view record);
  // Adds records before every other, in the given order (what memory held
  // at shutdown, older than all the spool holds). Synced before returning.
  Result<void> prepend(std::span<const std::string> records);

  bool empty() const { return records_ == 0; }
  uint64_t records() const { return records_; }
  uint64_t bytes() const { return bytes_; }

  // The oldest record; the spool must not be empty. An error when it
  // cannot be read (the file vanished): the caller may `pop` past it.
  Result<std::string> front();
  // Drops the oldest record.
  void pop();

  // fdatasync the segment written last and save the cursor, now.
  Result<void> sync();
  // The same when `sync` has passed since the last one (or at once with
  // a zero `sync`) and something changed.
  void syncIfDue();

 private:
  struct Segment {
    uint64_t number;
    uint64_t size;   // bytes of whole records
    uint64_t start;  // first untaken record
  };

  explicit Spool(Options options);
  Result<void> load();
  Result<void> lock();
  // Checks the records of `seg` from its start, cuts a bad tail.
  Result<void> check(Segment& seg);
  std::filesystem::path pathOf(uint64_t number) const;
  Result<void> openTail(uint64_t number);
  Result<void> saveCursor();
  Result<void> openHead();  // for reading segments_.front()
  void closeHead();

  const Options options_;
  Io* const io_;
  std::vector<Segment> segments_;  // by number; the last one is appended to
  int tailFd_ = -1;                // of segments_.back(), when open
  int headFd_ = -1;                // of segments_.front(), when reading
  int lockFd_ = -1;
  uint64_t headNumber_ = 0;  // which segment headFd_ reads
  uint64_t nextNumber_ = 0;  // of the next segment appended to; never reused
  uint64_t records_ = 0;
  uint64_t bytes_ = 0;
  Found found_;
  bool dirtyData_ = false;    // appended since the last fdatasync
  bool dirtyCursor_ = false;  // taken since the cursor was saved
  bool tailTorn_ = false;     // the tail ends in torn bytes: append to a new segment
  bool opened_ = false;       // load finished: the lock is ours and the state whole
  Clock::time_point lastSync_ = Clock::now();
};

}  // namespace udpdrv::mq
