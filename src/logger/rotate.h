#pragma once

// A log file that rotates by size: before a write that would take the file
// past its limit, the file is renamed to a backup stamped with the current
// UTC time (app.log -> app-2024-03-05T06-07-09.120.log) and a new empty
// file takes its place, with the old file's mode and owner. After opening
// or rotating, a background pass removes backups beyond the newest
// `max_backups` and backups older than `max_age`.
//
// Thread-safety: writes are serialised under one lock that also covers the
// size checks and rotation. The cleanup runs on the writer's own thread,
// which the destructor stops and joins.

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "src/base/clock.h"
#include "src/base/error.h"
#include "src/base/mutex.h"
#include "src/logger/logger.h"

namespace quorvane::logger {

class RotatingFile final : public Sink {
 public:
  struct Limits {
    int64_t max_size = int64_t{32} * 1024 * 1024;
    int max_backups = 5;
    base::Clock::Duration max_age = std::chrono::hours(24 * 30);
  };

  // REQUIRES: `clock` outlives the writer.
  RotatingFile(std::string path, const base::Clock& clock)
      : RotatingFile(std::move(path), clock, Limits{}) {}
  RotatingFile(std::string path, const base::Clock& clock, Limits limits);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Errors: "write length <n> exceeds maximum file size <max>" (nothing
  // written), "can't make directories for new logfile: ...", "can't rename
  // log file: ...", "can't open new logfile: ...", "error getting log file
  // info: ...".
  base::Error Write(std::string_view line) override QV_EXCLUDES(mu_);

  // Waits until every cleanup pass requested so far has run.
  void WaitCleanup() QV_EXCLUDES(cleanup_mu_);

  // The backup name of `path` at `t` (UTC).
  static std::string BackupName(std::string_view path, base::Clock::WallTime t);

 private:
  base::Error OpenExistingOrNew(int64_t write_len) QV_REQUIRES(mu_);
  base::Error OpenNew() QV_REQUIRES(mu_);
  base::Error Rotate() QV_REQUIRES(mu_);
  void CloseFile() QV_REQUIRES(mu_);
  void RequestCleanup() QV_EXCLUDES(cleanup_mu_);
  void CleanupLoop() QV_EXCLUDES(cleanup_mu_);
  void CleanupOnce();

  const std::string path_;
  const base::Clock& clock_;
  const Limits limits_;

  base::Mutex mu_;
  int fd_ QV_GUARDED_BY(mu_) = -1;
  int64_t size_ QV_GUARDED_BY(mu_) = 0;

  base::Mutex cleanup_mu_;
  base::CondVar cleanup_cv_;
  uint64_t cleanup_requested_ QV_GUARDED_BY(cleanup_mu_) = 0;
  uint64_t cleanup_done_ QV_GUARDED_BY(cleanup_mu_) = 0;
  bool stopping_ QV_GUARDED_BY(cleanup_mu_) = false;
  // Last: started when everything above exists; joined by the destructor.
  std::thread cleaner_;
};

}  // namespace quorvane::logger
