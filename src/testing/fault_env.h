#pragma once

// A file environment for tests that passes every call to a real `Env` and
// can fail, or cut short, chosen calls: the n-th write, every fsync after
// the third, the rename of one path, and so on.
//
//   testing::FaultEnv env;
//   env.FailNext(testing::FaultOp::kSync, /*skip=*/2);
//   // the third fsync from now fails, later ones succeed again
//
// Thread-safety: safe for concurrent use.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "src/base/env.h"
#include "src/base/mutex.h"

namespace quorvane::testing {

enum class FaultOp {
  kOpen,      // Env::OpenFile
  kReadFile,  // Env::ReadFile
  kMkdir,     // Env::MkdirAll
  kSyncDir,   // Env::SyncDir
  kRename,    // Env::Rename
  kRemove,    // Env::Remove
  kList,      // Env::ListDir
  kExists,    // Env::Exists
  kWrite,     // File::WriteAt, File::WriteV
  kRead,      // File::ReadAt
  kSync,      // File::Sync, File::DataSync
  kTruncate,  // File::Truncate
  kSize,      // File::Size
  kLock,      // File::TryLock
  kClose,     // File::Close
};
inline constexpr int kFaultOpCount = static_cast<int>(FaultOp::kClose) + 1;

struct Fault {
  FaultOp op = FaultOp::kWrite;
  // Matching calls let through before the fault fires.
  int skip = 0;
  // Keep failing every later matching call too (a disk that is gone).
  bool sticky = false;
  // Cut the call short instead of failing it outright: a write stores the
  // first half of its bytes (of all its pieces together) and then fails, a read
  // returns the first half of what it would have read and no error, ReadFile
  // returns half the content. Other calls simply fail.
  bool cut_short = false;
  // Only calls whose path contains this text match (empty: every call).
  std::string path_contains;
  // The errno the failure reports, as the system would word it (EMFILE,
  // ENOSPC, ...); 0 reports "injected fault", an error no errno explains.
  int errnum = 0;
};

class FaultEnv final : public base::Env {
 public:
  // `base` must outlive this environment.
  explicit FaultEnv(base::Env* base = base::Env::Default());

  // Arms a fault; several may be armed at once, the first matching one fires.
  void Inject(Fault fault);
  // Shorthands: fail once, cut short once, or fail from now on, after
  // letting `skip` matching calls through.
  void FailNext(FaultOp op, int skip = 0, std::string path_contains = {});
  void CutNext(FaultOp op, int skip = 0, std::string path_contains = {});
  void FailAlways(FaultOp op, int skip = 0, std::string path_contains = {});
  // Disarms every fault.
  void Clear();
  // Calls of `op` seen so far (failed ones included).
  int Calls(FaultOp op) const;
  // Faults that fired so far.
  int Fired() const;

  base::Result<std::unique_ptr<base::File>> OpenFile(const std::string& path,
                                                     unsigned flags,
                                                     unsigned mode) override;
  base::Result<std::string> ReadFile(const std::string& path) override;
  base::Error MkdirAll(const std::string& path, unsigned mode) override;
  base::Error SyncDir(const std::string& path) override;
  base::Error Rename(const std::string& from, const std::string& to) override;
  base::Error Remove(const std::string& path) override;
  base::Result<std::vector<std::string>> ListDir(
      const std::string& path) override;
  base::Result<bool> Exists(const std::string& path) override;

  // What the next call of `op` on `path` must do; counts the call. Used by
  // the files this environment opens.
  // A failing call reports the fault's errno through `*errnum` (when given).
  enum class Action { kPass, kFail, kCutShort };
  Action Check(FaultOp op, const std::string& path, int* errnum = nullptr);
  static base::Error InjectedError(FaultOp op, const std::string& path,
                                   int errnum = 0);

 private:
  struct Armed {
    Fault fault;
    int seen = 0;
    bool done = false;
  };

  base::Env* base_;
  mutable base::Mutex mu_;
  std::vector<Armed> armed_ QV_GUARDED_BY(mu_);
  int calls_[kFaultOpCount] QV_GUARDED_BY(mu_) = {};
  int fired_ QV_GUARDED_BY(mu_) = 0;
};

}  // namespace quorvane::testing
