/*
 * Provides files and directories on top of POSIX calls, turning errno values into Error through
 * PathError. PosixEnv opens files and works on names and directories; each PosixFile it returns
 * owns one descriptor and reads and writes at explicit offsets, so no file position is shared
 * between calls. AtomicFile combines both to replace a file's whole content.
 */
#include "src/base/env.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace quorvane::base {

// Builds text such as "open /a: No such file or directory". Wrapping a sentinel lets callers test
// the kind of failure without reading the text; codes not listed, such as EACCES, carry none.
Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string text = fmt::format("{} {}: {}", op, path, std::strerror(errnum));
  switch (errnum) {
    case ENOENT:
      return Error::Wrap(std::move(text), ErrNotExist);
    case EMFILE:
    case ENFILE:
    case ENOSPC:
    case EDQUOT:
      return Error::Wrap(std::move(text), ErrResourceExhausted);
    default:
      return Error::New(std::move(text));
  }
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // "a" and "a/" joined with "b" both give "a/b"; an empty directory gives just "b".
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string DirName(std::string_view path) {
  // "a/b" gives "a", "/a" gives "/", and "a" gives ".".
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Fallback that issues one WriteAt per piece. An error midway leaves the earlier pieces written.
Error File::WriteV(int64_t offset, std::span<const std::string_view> pieces) {
  for (std::string_view piece : pieces) {
    QV_RETURN_IF_ERROR(WriteAt(offset, piece));
    offset += static_cast<int64_t>(piece.size());
  }
  return {};
}

namespace {

class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Error WriteAt(int64_t offset, std::string_view data) override {
    if (fd_ < 0) return PathError("write", path_, EBADF);
    // pwrite may accept only part of the data. If 4 of 10 bytes are written, the next round sends
    // the other 6 at offset + 4. Empty data succeeds without a call.
    while (!data.empty()) {
      ssize_t n = ::pwrite(fd_, data.data(), data.size(), offset);
      if (n < 0) {
        if (errno == EINTR) continue;
        return PathError("write", path_, errno);
      }
      // No progress on non-empty data would repeat forever, so it is reported as an I/O error.
      if (n == 0) return PathError("write", path_, EIO);
      data.remove_prefix(static_cast<size_t>(n));
      offset += n;
    }
    return {};
  }

  Error WriteV(int64_t offset,
               std::span<const std::string_view> pieces) override {
    if (fd_ < 0) return PathError("write", path_, EBADF);
    std::vector<iovec> iov;
    iov.reserve(pieces.size());
    for (std::string_view p : pieces) {
      // Empty pieces are dropped because a batch made only of them would write 0 bytes and be
      // taken for the error below.
      if (!p.empty()) {
        // iovec has no const form, but pwritev only reads from the buffer.
        iov.push_back({const_cast<char*>(p.data()), p.size()});
      }
    }
    // A short write leaves the rest of the pieces for the next call.
    size_t first = 0;
    while (first < iov.size()) {
      // The system rejects more than IOV_MAX entries per call; the remainder goes out in later
      // rounds.
      const int count =
          static_cast<int>(std::min<size_t>(iov.size() - first, IOV_MAX));
      ssize_t n = ::pwritev(fd_, iov.data() + first, count, offset);
      if (n < 0) {
        if (errno == EINTR) continue;
        return PathError("write", path_, errno);
      }
      if (n == 0) return PathError("write", path_, EIO);
      offset += n;
      auto left = static_cast<size_t>(n);
      // Skips the pieces written in full, then trims the one cut short. With pieces of 3 and 5
      // bytes and n = 4, the first is skipped and the second resumes at its byte 1 with 4 bytes to
      // go.
      while (first < iov.size() && left >= iov[first].iov_len) {
        left -= iov[first].iov_len;
        ++first;
      }
      if (left > 0) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
    return {};
  }

  Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) override {
    if (fd_ < 0) return PathError("read", path_, EBADF);
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd_, buf + done, n - done,
                          offset + static_cast<int64_t>(done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return PathError("read", path_, errno);
      }
      // End of file is not an error: the caller sees it as a count below n.
      if (r == 0) break;
      done += static_cast<size_t>(r);
    }
    return done;
  }

  Error Sync() override {
    if (fd_ < 0) return PathError("sync", path_, EBADF);
    if (::fsync(fd_) != 0) return PathError("sync", path_, errno);
    return {};
  }

  Error DataSync() override {
    if (fd_ < 0) return PathError("sync", path_, EBADF);
    // Unlike fsync, this may leave out metadata that is not needed to read the data back, such as
    // the modification time.
    if (::fdatasync(fd_) != 0) return PathError("sync", path_, errno);
    return {};
  }

  Error Truncate(int64_t size) override {
    if (fd_ < 0) return PathError("truncate", path_, EBADF);
    if (::ftruncate(fd_, size) != 0) return PathError("truncate", path_, errno);
    return {};
  }

  Result<int64_t> Size() override {
    if (fd_ < 0) return PathError("stat", path_, EBADF);
    struct stat st;
    if (::fstat(fd_, &st) != 0) return PathError("stat", path_, errno);
    return static_cast<int64_t>(st.st_size);
  }

  Error TryLock() override {
    if (fd_ < 0) return PathError("flock", path_, EBADF);
    // LOCK_NB makes a lock held elsewhere an immediate error instead of a wait. The lock belongs
    // to the open file description, so a second open of the same file conflicts even within one
    // process.
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      return PathError("flock", path_, errno);
    }
    return {};
  }

  Error Close() override {
    if (fd_ < 0) return PathError("close", path_, EBADF);
    int fd = fd_;
    // Cleared before closing so that the destructor cannot close the same number again, which may
    // by then belong to another file.
    fd_ = -1;
    // The descriptor is gone after close even when it reports an error, so
    // it is never retried.
    if (::close(fd) != 0) return PathError("close", path_, errno);
    return {};
  }

 private:
  // -1 after Close; each operation checks for this and reports EBADF.
  int fd_;
  std::string path_;
};

class PosixEnv final : public Env {
 public:
  Result<std::unique_ptr<File>> OpenFile(const std::string& path,
                                         unsigned flags,
                                         unsigned mode) override {
    // Keeps the descriptor from leaking into programs started by exec.
    int oflags = O_CLOEXEC;
    bool read = flags & kOpenRead, write = flags & kOpenWrite;
    // With neither flag set, the file opens read-only.
    oflags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    if (flags & kOpenCreate) oflags |= O_CREAT;
    if (flags & kOpenExclusive) oflags |= O_EXCL;
    if (flags & kOpenTruncate) oflags |= O_TRUNC;
    int fd;
    do {
      fd = ::open(path.c_str(), oflags, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return PathError("open", path, errno);
    return std::unique_ptr<File>(std::make_unique<PosixFile>(fd, path));
  }

  Result<std::string> ReadFile(const std::string& path) override {
    QV_ASSIGN_OR_RETURN(auto file, OpenFile(path, kOpenRead, 0));
    QV_ASSIGN_OR_RETURN(int64_t size, file->Size());
    std::string out(static_cast<size_t>(size), '\0');
    QV_ASSIGN_OR_RETURN(size_t n, file->ReadAt(0, out.data(), out.size()));
    // Trims the buffer if the file shrank after its size was read.
    out.resize(n);
    // A file that grew since the stat is read to its end.
    char buf[4096];
    for (;;) {
      QV_ASSIGN_OR_RETURN(
          size_t more,
          file->ReadAt(static_cast<int64_t>(out.size()), buf, sizeof buf));
      if (more == 0) break;
      out.append(buf, more);
    }
    (void)file->Close();
    return out;
  }

  Error MkdirAll(const std::string& path, unsigned mode) override {
    if (path.empty()) return PathError("mkdir", path, ENOENT);
    struct stat st;
    // An existing directory is success, while anything else at that path gives ENOTDIR.
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return PathError("mkdir", path, ENOTDIR);
    }
    std::string parent = DirName(path);
    // Parents are made first: "a/b/c" creates "a", then "a/b", then itself. The recursion stops at
    // an existing directory, "." or "/".
    if (parent != path && parent != "." && parent != "/") {
      QV_RETURN_IF_ERROR(MkdirAll(parent, mode));
    }
    // EEXIST is accepted because another process may create the directory after the stat above.
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 &&
        errno != EEXIST) {
      return PathError("mkdir", path, errno);
    }
    return {};
  }

  Error SyncDir(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return PathError("open", path, errno);
    Error err;
    // The error is built before close, which could overwrite errno.
    if (::fsync(fd) != 0) err = PathError("sync", path, errno);
    ::close(fd);
    return err;
  }

  Error Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return PathError("rename", from + " " + to, errno);
    }
    return {};
  }

  Error Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return PathError("remove", path, errno);
    return {};
  }

  Result<std::vector<std::string>> ListDir(const std::string& path) override {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return PathError("open", path, errno);
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure, so errno must be zero before each call
    // to tell them apart.
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      errno = 0;
    }
    // Saved before closedir, which may change errno.
    int err = errno;
    ::closedir(d);
    if (err != 0) return PathError("readdir", path, err);
    return names;
  }

  Result<bool> Exists(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return true;
    // Only ENOENT means absent. Other failures, such as a path component that is not a directory,
    // are returned as errors because they leave the answer open.
    if (errno == ENOENT) return false;
    return PathError("stat", path, errno);
  }
};

}  // namespace

Env* Env::Default() {
  // Never deleted, so it stays usable while static objects are being destroyed.
  static PosixEnv* env = new PosixEnv();
  return env;
}

Error AtomicFile(Env* env, const std::string& path, std::string_view data) {
  // Placed beside the target because rename cannot cross file systems.
  std::string tmp = path + ".tmp";
  {
    QV_ASSIGN_OR_RETURN(
        auto file,
        env->OpenFile(tmp, kOpenWrite | kOpenCreate | kOpenTruncate, 0600));
    Error write_err = file->WriteAt(0, data);
    Error sync_err;
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on incomplete content.
    if (write_err.ok()) sync_err = file->Sync();
    Error close_err = file->Close();
    // Any of the three failures returns before the rename, so the old file stays as it was.
    QV_RETURN_IF_ERROR(JoinErrors({write_err, sync_err, close_err}));
  }
  QV_RETURN_IF_ERROR(env->Rename(tmp, path));
  // Makes the rename itself survive a crash. If this step fails, the new content may already be in
  // place although an error is returned.
  return env->SyncDir(DirName(path));
}

}  // namespace quorvane::base
