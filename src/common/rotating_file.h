// Size-rotated log file with compressed, pruned backups.
//
// When a write would make the file larger than `maxBytes`, the file is
// renamed to <base>-<UTC YYYY-MM-DDThh-mm-ss.mmm><ext> (app.log becomes
// app-2026-12-15T10-11-12.123.log) and a new file is started under the
// configured name. A background thread then gzips backups (".gz" added,
// the plain backup removed) and removes backups beyond `maxBackups` (newest
// kept) and older than `maxAgeDays`, judged by the time in their names.
//
// Thread-safe: any thread may write. The file is opened on the first write
// and reopened on a later write after a failure, so a log directory that
// appears late is picked up. Owned by the logger's output for the life of
// the process; the destructor finishes pending background work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"

namespace udpdrv {

class RotatingFile {
 public:
  struct Options {
    std::filesystem::path path;
    int64_t maxBytes = 100 * 1024 * 1024;  // values <= 0 mean this default
    uint32_t maxBackups = 0;               // 0 keeps all
    int maxAgeDays = 0;                    // 0 keeps them regardless of age
    bool compress = true;
  };

  explicit RotatingFile(Options options);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes `data` whole; a write larger than the maximum goes alone into a
  // fresh file rather than being refused.
  Result<void> write(std::string_view data);

  // Blocks until the background thread has finished every compression and
  // pruning pass requested so far.
  void waitIdle();

  // Name of the backup for a rotation at `t`.
  static std::filesystem::path backupName(const std::filesystem::path& path,
                                          std::chrono::system_clock::time_point t);

 private:
  Result<void> openLocked();
  Result<void> rotateLocked();
  void requestMill();
  void millLoop();
  void mill();

  const Options options_;

  std::mutex mu_;  // guards file_ and size_; taken by writers
  std::FILE* file_ = nullptr;
  int64_t size_ = 0;
  std::chrono::system_clock::time_point lastRotation_{};

  // Background work: written under millMu_ by writers and the mill thread.
  std::mutex millMu_;
  std::condition_variable millCv_;
  uint64_t requested_ = 0;
  uint64_t done_ = 0;
  bool stopping_ = false;
  std::thread millThread_;
};

}  // namespace udpdrv
