#pragma once

// The file environment: every file and directory operation on a data
// directory goes through `Env`, so that tests can
// fail or cut short any single call (see src/testing/fault_env.h).
//
// Errors carry the operation, the path and the system's text, for example
//   open /data/master.key: No such file or directory
// and a missing file or directory is recognisable with Is(err, ErrNotExist).
//
// Thread-safety: `Env` implementations are safe for concurrent use. A `File`
// may be used by several threads at once for positional reads; writes,
// truncation and closing need external serialisation (the owner's lock).

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/base/result.h"

namespace quorvane::base {

// Identity of "no such file or directory" failures.
inline constexpr ErrorSentinel ErrNotExist{"file does not exist"};
// Identity of failures for want of a resource that can come back: file
// descriptors (EMFILE, ENFILE) or space (ENOSPC, EDQUOT). The same call may
// succeed later; nothing about the file itself is wrong.
inline constexpr ErrorSentinel ErrResourceExhausted{"resource exhausted"};

// One open file. The destructor closes it when `Close` was not called.
class File {
 public:
  virtual ~File() = default;

  // Writes all of `data` at `offset`. A write that stops early is an error
  // (the bytes before the stop may be on the file).
  virtual Error WriteAt(int64_t offset, std::string_view data) = 0;
  // Writes the pieces back to back from `offset`, as one positioned
  // gathering write where the system has one; otherwise as WriteAt. A write
  // that stops early is an error, as for WriteAt.
  virtual Error WriteV(int64_t offset,
                       std::span<const std::string_view> pieces);
  // Reads up to `n` bytes at `offset` into `buf`; fewer only at end of file.
  virtual Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) = 0;
  // Makes the file's content and its metadata durable (fsync).
  virtual Error Sync() = 0;
  // Makes the content durable with only the metadata needed to read it back,
  // such as a grown size (fdatasync). Sync unless overridden.
  virtual Error DataSync() { return Sync(); }
  virtual Error Truncate(int64_t size) = 0;
  virtual Result<int64_t> Size() = 0;
  // Takes an exclusive, non-blocking advisory lock on the whole file. The
  // lock belongs to this open file: another open of the same path, in this
  // process or another, cannot take it until this one is closed.
  virtual Error TryLock() = 0;
  // Closes the file; later calls fail. Releases a lock taken by `TryLock`.
  virtual Error Close() = 0;
};

// Flags of `Env::OpenFile`.
enum OpenFlag : unsigned {
  kOpenRead = 1u << 0,
  kOpenWrite = 1u << 1,
  kOpenCreate = 1u << 2,     // create when absent
  kOpenExclusive = 1u << 3,  // with kOpenCreate: fail when present
  kOpenTruncate = 1u << 4,
};

class Env {
 public:
  virtual ~Env() = default;

  // The real POSIX environment; lives for the whole process.
  static Env* Default();

  virtual Result<std::unique_ptr<File>> OpenFile(const std::string& path,
                                                 unsigned flags,
                                                 unsigned mode) = 0;
  // The whole content of a file.
  virtual Result<std::string> ReadFile(const std::string& path) = 0;
  // Creates `path` and missing parents with `mode`; an existing directory is
  // not an error.
  virtual Error MkdirAll(const std::string& path, unsigned mode) = 0;
  // Opens the directory read-only, fsyncs it and closes it.
  virtual Error SyncDir(const std::string& path) = 0;
  virtual Error Rename(const std::string& from, const std::string& to) = 0;
  virtual Error Remove(const std::string& path) = 0;
  // Names in the directory, without "." and "..", in no particular order.
  virtual Result<std::vector<std::string>> ListDir(const std::string& path) = 0;
  // Whether a file or directory of that name exists (an error other than
  // absence is returned).
  virtual Result<bool> Exists(const std::string& path) = 0;
};

// "<op> <path>: <system text>" for errno `errnum`, identifiable as
// ErrNotExist when errnum is ENOENT and as ErrResourceExhausted when it is
// EMFILE, ENFILE, ENOSPC or EDQUOT.
Error PathError(std::string_view op, std::string_view path, int errnum);

// Durably replaces `path` by `data`: written to "<path>.tmp", fsynced,
// renamed over `path`, then the directory is fsynced. A crash leaves
// either the old or the new content, never a mix.
Error AtomicFile(Env* env, const std::string& path, std::string_view data);

// `dir` + "/" + `name`.
std::string JoinPath(std::string_view dir, std::string_view name);
// The directory part of `path` ("." when there is none).
std::string DirName(std::string_view path);

}  // namespace quorvane::base
