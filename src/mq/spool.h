// A durable first-in, first-out queue of byte records on disk: where
// messages wait for the broker when memory is not enough, and across
// restarts of the process.
//
// Two positions. The head is the oldest record not popped: `front` reads
// it, `pop` drops it once the record is done with. The read position runs
// from the head towards the newest record: `next` hands out the record
// after it and moves it on, so a sender can have records in flight while
// the head waits for the broker to acknowledge them; `rewind` moves it back
// to the head, and what was handed out but never popped is handed out
// again. Only the head is persisted; the read position lives in memory and
// starts at the head when the spool is opened.
//
// On disk, in one directory the spool owns:
// - segment files "<16 hex digits>.seg", read in the order of their
//   numbers, each a run of records [u32 body length][u32 CRC-32 of the
//   body][body], little endian; no number is ever used twice;
// - "cursor": where the head is, lines "<segment> <offset>" for segments
//   partly or wholly popped, then "next <segment>", the number the next
//   new segment gets (a cursor without it, from an earlier version, still
//   loads); replaced whole by rename;
// - "lock": locked with flock(2) while the spool is open, holding the
//   holder's process id.
//
// Durability. `append` has written the record (write(2)) before it
// returns, so a process that is killed loses nothing appended. `sync` makes
// records and pops survive a crash of the machine: it fdatasyncs what was
// written since the last one, fsyncs the directory where a file was
// created, then saves the cursor (fdatasync, rename, directory fsync).
// `syncIfDue` runs it at most once per `Options::sync` (after every change
// when that is zero), so the owner decides when the cost is paid. A
// segment whose records are all popped is deleted by the `sync` that made a
// cursor past it durable, never earlier. Popping is therefore at least
// once: records popped after the last successful `sync` come back after a
// kill or a crash. Opening syncs the segments and the directory it finds,
// which a killed process may have left in the page cache only.
//
// Faults. A failed or short write is cut back off its segment at once and
// the append refused, so the file holds whole records only; should the cut
// fail too, that segment takes no further records and the next append
// starts a new one. A failed fdatasync is returned by `sync`, and since the
// kernel may have discarded the pages it could not write, the spool no
// longer counts on anything written to that file: the segment takes no
// further records. Its records stay readable (from the page cache) and
// counted, but may not survive a crash of the machine. Every record is
// checked (its length against what is left of its segment and against
// `kMaxRecord`, before anything is allocated; its CRC) whenever it is read.
// Opening cuts a segment at its first bad record (a kill in the middle of a
// write, a flipped byte) and counts it in `found`; after opening, a bad
// record is never returned as data: the call fails, and the rest of its
// segment, which cannot be trusted to start where it seems to, is dropped
// and counted in `skipped`.
//
// Threading: none of its own; the owner serialises every call. One Spool
// per directory at a time, across processes: `open` fails while another
// holds the lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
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
    virtual int fsync(int fd);      // of the directory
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
  // What was dropped after opening because a record failed its checks
  // (and with it the rest of its segment). The owner logs and counts it.
  struct Skipped {
    uint64_t cuts = 0;     // segment tails dropped
    uint64_t records = 0;  // records they held
    uint64_t bytes = 0;
  };

  // The largest record `append` and `prepend` take; a length beyond it in
  // a file marks a bad record.
  static constexpr uint64_t kMaxRecord = 64ull << 20;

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
  const Skipped& skipped() const { return skipped_; }

  // Adds a record after every other, unread. Refused with "spool full
  // (<max> bytes)" when it would not fit, or when larger than kMaxRecord;
  // a write error names the file and leaves the spool as it was.
  Result<void> append(std::string_view record);
  // Adds records before every other, in the given order (what memory held
  // at shutdown, older than all the spool holds), and rewinds. Synced
  // before returning; on an error the spool is left as it was.
  Result<void> prepend(std::span<const std::string> records);

  bool empty() const { return records_ == 0; }
  uint64_t records() const { return records_; }
  uint64_t bytes() const { return bytes_; }
  // Records after the read position: those `next` has not handed out.
  uint64_t unread() const { return unread_; }

  // The head record; the spool must not be empty. An error when it cannot
  // be read or fails its checks: `pop` then drops it with the rest of its
  // segment.
  Result<std::string> front();
  // Drops the head record. When it was still unread, the read position
  // moves past it too.
  void pop();

  // The oldest unread record, and the read position moves past it;
  // `unread()` must be > 0. On an error (a bad record) the read position
  // has moved past the rest of that segment, which is dropped.
  Result<std::string> next();
  // Moves the read position past the oldest unread record without reading
  // it, for a caller that has it in memory (it just appended it);
  // `unread()` must be > 0. A length that fails its bounds drops the rest
  // of the segment, as in `next`.
  void skip();
  // Moves the read position back to the head: every record not popped is
  // unread again.
  void rewind();

  // Makes everything so far durable, now (see Durability). Cheap when
  // nothing changed. Errors name the file or directory; after a failed
  // fdatasync of a segment later appends go to a new segment. A later
  // call retries what can be retried (the cursor, the directory).
  Result<void> sync();
  // `sync` when `Options::sync` has passed since the last one (or at once
  // with a zero `sync`) and something changed. An error it meets is
  // returned by the next `sync`.
  void syncIfDue();

 private:
  struct Segment {
    uint64_t number;
    uint64_t start = 0;    // the first record not popped
    uint64_t size = 0;     // end of the records the spool trusts
    uint64_t records = 0;  // in [start, size)
    bool sealed = false;   // takes no more appends
  };
  // A segment whose records are all popped, deleted once a durable cursor
  // says so.
  struct Retired {
    uint64_t number;
    uint64_t size;
    bool inCursor = false;  // a durable cursor names it as taken
  };
  // A segment closed for appends whose data awaits its fdatasync.
  struct Unsynced {
    uint64_t number;
    int fd;
  };
  // A read-only descriptor of one segment.
  struct Reader {
    uint64_t number = 0;
    int fd = -1;
  };
  // Where `next` reads: segments_[index], at `offset`, after `before`
  // records of that segment that were handed out but not popped.
  struct ReadPosition {
    size_t index = 0;
    uint64_t offset = 0;
    uint64_t before = 0;
  };
  // A record whose length is known without reading its header again.
  struct Known {
    uint64_t number = 0;
    uint64_t offset = UINT64_MAX;
    uint64_t length = 0;
  };

  explicit Spool(Options options);
  Result<void> load();
  Result<void> lock();
  // Checks the records of `seg` from its start, cuts a bad tail.
  Result<void> check(Segment& seg);
  std::filesystem::path pathOf(uint64_t number) const;
  Result<void> openTail();
  Result<void> saveCursor();
  Result<void> syncDir();
  // Deletes retired segments that a durable cursor names.
  Result<void> unlinkRetired();
  bool pending() const;

  Result<int> reader(Reader& r, uint64_t number);
  void closeReaders(uint64_t number);
  // Reads the header of the record at `offset` of `seg` into `header` and
  // returns its length, checked against the bounds.
  Result<uint64_t> readHeader(Reader& r, const Segment& seg, uint64_t offset, char* header);
  // The same length, without reading when it is known.
  Result<uint64_t> lengthAt(Reader& r, const Segment& seg, uint64_t offset);
  Result<std::string> readAt(Reader& r, const Segment& seg, uint64_t offset);
  // Moves the read position to the next unread record; false when there
  // is none.
  bool settleRead();
  // Drops what follows `offset` in segments_[index], keeping the `kept`
  // records between its start and `offset`.
  void dropRest(size_t index, uint64_t offset, uint64_t kept);
  // Closes the segment appended to for good; its data still gets synced.
  void seal(Segment& seg);
  // Retires the front segments that hold no record any more.
  void retireEmptyHead();

  const Options options_;
  Io* const io_;
  std::deque<Segment> segments_;  // by number; the last one is appended to
  std::vector<Retired> retired_;
  std::vector<Unsynced> unsynced_;
  int tailFd_ = -1;  // of segments_.back(), when open
  int dirFd_ = -1;
  int lockFd_ = -1;
  Reader headReader_, aheadReader_;  // for the head and the read position
  ReadPosition read_;
  Known lastRead_;           // set by front and next, for pop
  Known lastAppended_;       // for skip
  Known badHead_;            // front found the head bad; pop drops the segment's rest
  uint64_t nextNumber_ = 0;  // of the next segment appended to; never reused
  uint64_t records_ = 0;
  uint64_t unread_ = 0;
  uint64_t bytes_ = 0;
  Found found_;
  Skipped skipped_;
  bool dirtyData_ = false;         // appended to the tail since its last fdatasync
  bool dirtyDir_ = false;          // a segment file created since the directory's last fsync
  bool dirtyCursor_ = false;       // popped since the cursor was saved
  bool opened_ = false;            // load finished: the lock is ours and the state whole
  std::optional<Error> deferred_;  // met by syncIfDue, returned by the next sync
  std::string scratch_;            // the record being appended, header first
  Clock::time_point lastSync_ = Clock::now();
};

}  // namespace udpdrv::mq
