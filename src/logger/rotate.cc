/*
 * Keeps a log file within a size limit by renaming it to a time-stamped backup and starting a new
 * one, while a separate thread removes surplus backups. Write opens the file on first use, rotates
 * when the next line would not fit, and then writes, all under mu_. Opening and rotating raise a
 * request counter under cleanup_mu_, which the thread compares with the count it has served. The
 * stamp that BackupName puts into a name is what CleanupOnce parses to order and age backups, so
 * Stamp and ParseStamp must change together.
 */
#include "src/logger/rotate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "src/base/env.h"

namespace quorvane::logger {

namespace {

struct PathParts {
  std::string dir;     // "." when the path has none
  std::string prefix;  // the file name without its extension
  std::string ext;     // from the last dot of the file name, or empty
};

// "logs/app.log" gives "logs", "app" and ".log"; "app.tar.gz" gives ".", "app.tar" and ".gz". The
// dot stays with the extension, so prefix plus ext is again the file name.
PathParts Split(std::string_view path) {
  PathParts p;
  p.dir = base::DirName(path);
  const size_t slash = path.rfind('/');
  std::string_view name =
      slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) {
    p.prefix = std::string(name);
  } else {
    p.prefix = std::string(name.substr(0, dot));
    p.ext = std::string(name.substr(dot));
  }
  return p;
}

// "2024-03-05T06-07-09.120" in UTC.
std::string Stamp(base::Clock::WallTime t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto milli =
      std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  const time_t tt = std::chrono::system_clock::to_time_t(secs);
  tm utc{};
  // UTC does not repeat an hour when clocks go back, and ParseStamp can reverse it with timegm
  // whatever the local zone.
  gmtime_r(&tt, &utc);
  char buf[96];  // room for any int in every field, so the text is never cut
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d-%02d-%02d.%03d",
                utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                utc.tm_min, utc.tm_sec, static_cast<int>(milli));
  return buf;
}

// Accepts plain digits, with no sign or space, and sets *out only on success. Callers ask for at
// most four digits, so the int can't overflow.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// The time of a stamp made by `Stamp`; false for any other text.
bool ParseStamp(std::string_view s, base::Clock::WallTime* t) {
  // The length is tested first, since the tests after it index up to position 19.
  if (s.size() != 23 || s[4] != '-' || s[7] != '-' || s[10] != 'T' ||
      s[13] != '-' || s[16] != '-' || s[19] != '.') {
    return false;
  }
  int y, mo, d, h, mi, sec, ms;
  if (!Digits(s, 0, 4, &y) || !Digits(s, 5, 2, &mo) || !Digits(s, 8, 2, &d) ||
      !Digits(s, 11, 2, &h) || !Digits(s, 14, 2, &mi) ||
      !Digits(s, 17, 2, &sec) || !Digits(s, 20, 3, &ms)) {
    return false;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59) {
    return false;
  }
  tm utc{};
  utc.tm_year = y - 1900;
  utc.tm_mon = mo - 1;
  utc.tm_mday = d;
  utc.tm_hour = h;
  utc.tm_min = mi;
  utc.tm_sec = sec;
  const time_t secs = timegm(&utc);
  *t = base::Clock::WallTime(std::chrono::seconds(secs) +
                             std::chrono::milliseconds(ms));
  return true;
}

}  // namespace

RotatingFile::RotatingFile(std::string path, const base::Clock& clock,
                           Limits limits)
    : path_(std::move(path)), clock_(clock), limits_(limits) {
  // Started in the body, when the members are built, because the loop uses the mutex and the
  // counters at once.
  cleaner_ = std::thread([this] { CleanupLoop(); });
}

RotatingFile::~RotatingFile() {
  {
    base::MutexLock lock(&cleanup_mu_);
    // Set under the lock, so the thread can't miss it between testing the flag and going to sleep.
    stopping_ = true;
  }
  cleanup_cv_.SignalAll();
  // Joined with cleanup_mu_ released, as the thread needs that lock to leave its loop. A running
  // pass is finished; requests not yet begun are dropped.
  cleaner_.join();
  base::MutexLock lock(&mu_);
  CloseFile();
}

std::string RotatingFile::BackupName(std::string_view path,
                                     base::Clock::WallTime t) {
  // "logs/app.log" becomes "logs/app-2024-03-05T06-07-09.120.log", in the same directory and with
  // the same extension.
  PathParts p = Split(path);
  return base::JoinPath(p.dir, p.prefix + "-" + Stamp(t) + p.ext);
}

void RotatingFile::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  // -1 means no open file and makes the next Write open one.
  fd_ = -1;
}

base::Error RotatingFile::Write(std::string_view line) {
  base::MutexLock lock(&mu_);
  const auto len = static_cast<int64_t>(line.size());
  // Such a line would not fit even into an empty file, so it is refused before anything is opened
  // or rotated.
  if (len > limits_.max_size) {
    return base::Error::New("write length " + std::to_string(len) +
                            " exceeds maximum file size " +
                            std::to_string(limits_.max_size));
  }
  if (fd_ < 0) {
    if (base::Error err = OpenExistingOrNew(len); !err.ok()) return err;
  }
  // A line that fills the file exactly still fits: with a limit of 100 and 90 bytes written, 10
  // more stay and 11 rotate.
  if (size_ + len > limits_.max_size) {
    if (base::Error err = Rotate(); !err.ok()) return err;
  }
  std::string_view rest = line;
  // write() may take part of the line, so the rest is offered again, and size_ counts what was
  // really written.
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathError("write", path_, errno);
    }
    size_ += n;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return base::Error();
}

base::Error RotatingFile::OpenExistingOrNew(int64_t write_len) {
  // Asked for on opening too, so backups left by earlier runs are trimmed without waiting for a
  // rotation.
  RequestCleanup();
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return base::Error::New("error getting log file info: " +
                            base::PathError("stat", path_, errno).message());
  }
  if (st.st_size + write_len >= limits_.max_size) return Rotate();
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // A file that cannot be reopened is set aside for a new one.
  if (fd < 0) return OpenNew();
  fd_ = fd;
  size_ = st.st_size;
  return base::Error();
}

base::Error RotatingFile::Rotate() {
  // An open descriptor would follow the renamed file. If OpenNew then fails, fd_ stays -1 and the
  // next Write starts over.
  CloseFile();
  if (base::Error err = OpenNew(); !err.ok()) return err;
  // Requested after the rename, so that the pass counts the new backup.
  RequestCleanup();
  return base::Error();
}

base::Error RotatingFile::OpenNew() {
  const PathParts parts = Split(path_);
  if (base::Error err = base::Env::Default()->MkdirAll(parts.dir, 0755);
      !err.ok()) {
    return base::Error::New("can't make directories for new logfile: " +
                            err.message());
  }
  mode_t mode = 0600;
  struct stat st {};
  const bool existed = ::stat(path_.c_str(), &st) == 0;
  if (existed) {
    // Keeps the permission bits and drops the file type, so the new file is opened with the old
    // one's mode.
    mode = st.st_mode & 07777;
    const std::string backup = BackupName(path_, clock_.WallNow());
    if (::rename(path_.c_str(), backup.c_str()) != 0) {
      return base::Error::New(
          "can't rename log file: " +
          base::PathError("rename", path_, errno).message());
    }
  }
  int fd =
      ::open(path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    return base::Error::New("can't open new logfile: " +
                            base::PathError("open", path_, errno).message());
  }
  // st is filled in only when the old file existed; its owner and group are then carried over.
  if (existed && ::fchown(fd, st.st_uid, st.st_gid) != 0) {
    // errno is saved before close(), which may overwrite it.
    base::Error err = base::PathError("chown", path_, errno);
    ::close(fd);
    return err;
  }
  fd_ = fd;
  size_ = 0;
  return base::Error();
}

void RotatingFile::RequestCleanup() {
  {
    // Write gets here holding mu_, so the lock order is mu_, then cleanup_mu_. The cleanup thread
    // does not take mu_.
    base::MutexLock lock(&cleanup_mu_);
    ++cleanup_requested_;
  }
  cleanup_cv_.SignalAll();
}

void RotatingFile::WaitCleanup() {
  base::MutexLock lock(&cleanup_mu_);
  // Fixed on entry, so requests made later don't prolong the wait.
  const uint64_t target = cleanup_requested_;
  while (cleanup_done_ < target && !stopping_) cleanup_cv_.Wait(&cleanup_mu_);
}

void RotatingFile::CleanupLoop() {
  cleanup_mu_.Lock();
  while (true) {
    while (cleanup_done_ == cleanup_requested_ && !stopping_) {
      cleanup_cv_.Wait(&cleanup_mu_);
    }
    if (stopping_) break;
    // Requests made while a pass runs are served by that pass or the next.
    const uint64_t target = cleanup_requested_;
    // Released during the pass, so that a logging thread making a request is not held up by
    // directory work.
    cleanup_mu_.Unlock();
    CleanupOnce();
    cleanup_mu_.Lock();
    // Set to the count seen before the pass: with 3 requests then and a fourth during it, 3 is
    // less than 4 and another pass runs.
    cleanup_done_ = target;
    cleanup_cv_.SignalAll();
  }
  cleanup_mu_.Unlock();
}

void RotatingFile::CleanupOnce() {
  const PathParts parts = Split(path_);
  base::Result<std::vector<std::string>> names =
      base::Env::Default()->ListDir(parts.dir);
  // A directory that can't be listed ends this pass; a later request tries again.
  if (!names.ok()) return;
  struct Backup {
    std::string name;
    base::Clock::WallTime time;
  };
  std::vector<Backup> backups;
  const std::string head = parts.prefix + "-";
  for (const std::string& name : *names) {
    // The length test comes first because it keeps the positions below in range. At least one
    // character must lie between head and extension, so "app-.log" is skipped.
    if (name.size() <= head.size() + parts.ext.size() ||
        name.compare(0, head.size(), head) != 0 ||
        name.compare(name.size() - parts.ext.size(), parts.ext.size(),
                     parts.ext) != 0) {
      continue;
    }
    Backup b{name, {}};
    std::string_view stamp(name);
    stamp =
        stamp.substr(head.size(), name.size() - head.size() - parts.ext.size());
    // Leaves alone files that merely look similar, such as "app-old.log".
    if (!ParseStamp(stamp, &b.time)) continue;
    struct stat st {};
    const std::string full = base::JoinPath(parts.dir, name);
    if (::stat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    backups.push_back(std::move(b));
  }
  // Newest first, so the entries from index keep onwards are the oldest.
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.time > b.time; });
  std::vector<std::string> remove;
  size_t keep = backups.size();
  // Zero means no limit on the number. With 5 backups and a limit of 3, indexes 3 and 4 are
  // removed.
  if (limits_.max_backups > 0 &&
      backups.size() > static_cast<size_t>(limits_.max_backups)) {
    keep = static_cast<size_t>(limits_.max_backups);
    for (size_t i = keep; i < backups.size(); ++i) {
      remove.push_back(backups[i].name);
    }
  }
  if (limits_.max_age.count() > 0) {
    // Age is taken from the stamp in the name, not from the file's modification time.
    const base::Clock::WallTime cutoff = clock_.WallNow() - limits_.max_age;
    // Stops at keep, as the backups beyond it are already listed and would otherwise be named
    // twice.
    for (size_t i = 0; i < keep; ++i) {
      if (backups[i].time < cutoff) remove.push_back(backups[i].name);
    }
  }
  for (const std::string& name : remove) {
    (void)base::Env::Default()->Remove(base::JoinPath(parts.dir, name));
  }
}

}  // namespace quorvane::logger
