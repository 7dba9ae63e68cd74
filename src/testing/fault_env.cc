/*
 * Passes file operations to a base environment unless an armed fault makes them fail or do half
 * their work. Check is the single point of decision: under mu_ it counts the call, looks for a
 * matching fault and returns an action with an errno, and the operation then calls the base or
 * builds the error. Opened files are wrapped in FaultFile, which asks the same Check, so counts
 * and faults are shared by the environment and all its files. The lock is not held while the base
 * works.
 */
#include "src/testing/fault_env.h"

#include <fmt/format.h>

#include <vector>

namespace quorvane::testing {
namespace {

// The names go into error texts, and some follow the system call instead of the enumerator, such
// as "stat" for kExists and "flock" for kLock. With no default case, a compiler can warn about an
// enumerator left out; "?" covers values outside the enum.
const char* OpName(FaultOp op) {
  switch (op) {
    case FaultOp::kOpen:
      return "open";
    case FaultOp::kReadFile:
      return "readfile";
    case FaultOp::kMkdir:
      return "mkdir";
    case FaultOp::kSyncDir:
      return "syncdir";
    case FaultOp::kRename:
      return "rename";
    case FaultOp::kRemove:
      return "remove";
    case FaultOp::kList:
      return "list";
    case FaultOp::kExists:
      return "stat";
    case FaultOp::kWrite:
      return "write";
    case FaultOp::kRead:
      return "read";
    case FaultOp::kSync:
      return "sync";
    case FaultOp::kTruncate:
      return "truncate";
    case FaultOp::kSize:
      return "size";
    case FaultOp::kLock:
      return "flock";
    case FaultOp::kClose:
      return "close";
  }
  return "?";
}

// Owns the real file but only points to the environment, which must outlive it. The path is the
// one given to OpenFile, so faults go on matching that name after a rename.
class FaultFile final : public base::File {
 public:
  FaultFile(FaultEnv* env, std::unique_ptr<base::File> base, std::string path)
      : env_(env), base_(std::move(base)), path_(std::move(path)) {}

  base::Error WriteAt(int64_t offset, std::string_view data) override {
    int errnum = 0;
    switch (env_->Check(FaultOp::kWrite, path_, &errnum)) {
      case FaultEnv::Action::kPass:
        return base_->WriteAt(offset, data);
      case FaultEnv::Action::kCutShort:
        // Half is rounded down: of 5 bytes 2 are stored, of 1 byte none. If this real write fails,
        // its own error is returned in place of the injected one.
        QV_RETURN_IF_ERROR(
            base_->WriteAt(offset, data.substr(0, data.size() / 2)));
        [[fallthrough]];
      case FaultEnv::Action::kFail:
        break;
    }
    return FaultEnv::InjectedError(FaultOp::kWrite, path_, errnum);
  }

  base::Error WriteV(int64_t offset,
                     std::span<const std::string_view> pieces) override {
    int errnum = 0;
    switch (env_->Check(FaultOp::kWrite, path_, &errnum)) {
      case FaultEnv::Action::kPass:
        return base_->WriteV(offset, pieces);
      case FaultEnv::Action::kCutShort: {
        size_t total = 0;
        for (std::string_view p : pieces) total += p.size();
        std::vector<std::string_view> half;
        // Takes pieces until half the total is used up. Pieces of 3, 4 and 3 bytes give left = 5:
        // the first goes in whole, the second is cut to 2 bytes, and the third ends the loop.
        // substr clamps to the piece's length, so left cannot drop below zero.
        for (size_t left = total / 2; std::string_view p : pieces) {
          if (left == 0) break;
          half.push_back(p.substr(0, left));
          left -= half.back().size();
        }
        QV_RETURN_IF_ERROR(base_->WriteV(offset, half));
        [[fallthrough]];
      }
      case FaultEnv::Action::kFail:
        break;
    }
    return FaultEnv::InjectedError(FaultOp::kWrite, path_, errnum);
  }

  base::Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) override {
    int errnum = 0;
    switch (env_->Check(FaultOp::kRead, path_, &errnum)) {
      case FaultEnv::Action::kPass:
        return base_->ReadAt(offset, buf, n);
      case FaultEnv::Action::kCutShort: {
        // The base reads the full amount, so buf may hold more bytes than the halved count
        // reports. A read of 7 bytes returns 3.
        QV_ASSIGN_OR_RETURN(size_t got, base_->ReadAt(offset, buf, n));
        return got / 2;
      }
      case FaultEnv::Action::kFail:
        break;
    }
    return FaultEnv::InjectedError(FaultOp::kRead, path_, errnum);
  }

  base::Error Sync() override {
    int errnum = 0;
    // A sync has no half-done form, so a cut fails it like any other fault. The real sync is not
    // reached, and the same holds for the other operations that only test for kPass, except Close.
    if (env_->Check(FaultOp::kSync, path_, &errnum) !=
        FaultEnv::Action::kPass) {
      return FaultEnv::InjectedError(FaultOp::kSync, path_, errnum);
    }
    return base_->Sync();
  }
  base::Error DataSync() override {
    // Counted as kSync together with Sync, so a skip counts both kinds of call.
    int errnum = 0;
    if (env_->Check(FaultOp::kSync, path_, &errnum) !=
        FaultEnv::Action::kPass) {
      return FaultEnv::InjectedError(FaultOp::kSync, path_, errnum);
    }
    return base_->DataSync();
  }
  base::Error Truncate(int64_t size) override {
    int errnum = 0;
    if (env_->Check(FaultOp::kTruncate, path_, &errnum) !=
        FaultEnv::Action::kPass) {
      return FaultEnv::InjectedError(FaultOp::kTruncate, path_, errnum);
    }
    return base_->Truncate(size);
  }
  base::Result<int64_t> Size() override {
    int errnum = 0;
    if (env_->Check(FaultOp::kSize, path_, &errnum) !=
        FaultEnv::Action::kPass) {
      return FaultEnv::InjectedError(FaultOp::kSize, path_, errnum);
    }
    return base_->Size();
  }
  base::Error TryLock() override {
    int errnum = 0;
    if (env_->Check(FaultOp::kLock, path_, &errnum) !=
        FaultEnv::Action::kPass) {
      return FaultEnv::InjectedError(FaultOp::kLock, path_, errnum);
    }
    return base_->TryLock();
  }
  base::Error Close() override {
    // The real file is closed either way, as a failed close(2) also
    // releases the descriptor.
    base::Error err = base_->Close();
    int errnum = 0;
    if (env_->Check(FaultOp::kClose, path_, &errnum) !=
        FaultEnv::Action::kPass) {
      return FaultEnv::InjectedError(FaultOp::kClose, path_, errnum);
    }
    // Reached only when no fault fired; an injected error hides whatever the real close returned.
    return err;
  }

 private:
  FaultEnv* env_;
  std::unique_ptr<base::File> base_;
  std::string path_;
};

}  // namespace

FaultEnv::FaultEnv(base::Env* base) : base_(base) {}

void FaultEnv::Inject(Fault fault) {
  base::MutexLock lock(&mu_);
  // Appended at the end, so faults armed earlier are tried first.
  armed_.push_back(Armed{std::move(fault)});
}

// The errno stays 0, so the error reads "injected fault"; a fault with a given errno has to go
// through Inject.
void FaultEnv::FailNext(FaultOp op, int skip, std::string path_contains) {
  Fault f;
  f.op = op;
  f.skip = skip;
  f.path_contains = std::move(path_contains);
  Inject(std::move(f));
}

void FaultEnv::CutNext(FaultOp op, int skip, std::string path_contains) {
  Fault f;
  f.op = op;
  f.skip = skip;
  f.cut_short = true;
  f.path_contains = std::move(path_contains);
  Inject(std::move(f));
}

// The skip is used up once: with skip 2, matching calls 1 and 2 pass and all from the third on
// fail until Clear.
void FaultEnv::FailAlways(FaultOp op, int skip, std::string path_contains) {
  Fault f;
  f.op = op;
  f.skip = skip;
  f.sticky = true;
  f.path_contains = std::move(path_contains);
  Inject(std::move(f));
}

// The counts behind Calls and Fired are kept.
void FaultEnv::Clear() {
  base::MutexLock lock(&mu_);
  armed_.clear();
}

int FaultEnv::Calls(FaultOp op) const {
  base::MutexLock lock(&mu_);
  return calls_[static_cast<int>(op)];
}

int FaultEnv::Fired() const {
  base::MutexLock lock(&mu_);
  return fired_;
}

// The first fault to fire ends the search, so faults armed after it do not see that call. With two
// one-time sync faults of skip 0 and skip 1, call 1 fires the first, call 2 only uses up the
// second one's skip, and call 3 fires it.
FaultEnv::Action FaultEnv::Check(FaultOp op, const std::string& path,
                                 int* errnum) {
  base::MutexLock lock(&mu_);
  ++calls_[static_cast<int>(op)];
  for (Armed& a : armed_) {
    if (a.done || a.fault.op != op) continue;
    if (!a.fault.path_contains.empty() &&
        path.find(a.fault.path_contains) == std::string::npos) {
      continue;
    }
    // Compares the matching calls seen before this one: with skip 2, seen is 0 and 1 for the calls
    // let through and 2 for the one that fires.
    if (a.seen++ < a.fault.skip) continue;
    // A spent fault stays in the list, passed over, until Clear.
    if (!a.fault.sticky) a.done = true;
    ++fired_;
    if (errnum != nullptr) *errnum = a.fault.errnum;
    return a.fault.cut_short ? Action::kCutShort : Action::kFail;
  }
  // *errnum is left untouched here, so callers set it to 0 first.
  return Action::kPass;
}

base::Error FaultEnv::InjectedError(FaultOp op, const std::string& path,
                                    int errnum) {
  // With an errno the error is built from operation, path and number; without one it reads like
  // "sync /a/b: injected fault".
  if (errnum != 0) return base::PathError(OpName(op), path, errnum);
  return base::Error::New(
      fmt::format("{} {}: injected fault", OpName(op), path));
}

base::Result<std::unique_ptr<base::File>> FaultEnv::OpenFile(
    const std::string& path, unsigned flags, unsigned mode) {
  int errnum = 0;
  // Checked before the base is called, so a failed open neither creates nor truncates a file.
  if (Check(FaultOp::kOpen, path, &errnum) != Action::kPass) {
    return InjectedError(FaultOp::kOpen, path, errnum);
  }
  QV_ASSIGN_OR_RETURN(auto file, base_->OpenFile(path, flags, mode));
  return std::unique_ptr<base::File>(
      std::make_unique<FaultFile>(this, std::move(file), path));
}

base::Result<std::string> FaultEnv::ReadFile(const std::string& path) {
  int errnum = 0;
  switch (Check(FaultOp::kReadFile, path, &errnum)) {
    case Action::kPass:
      return base_->ReadFile(path);
    case Action::kCutShort: {
      QV_ASSIGN_OR_RETURN(std::string data, base_->ReadFile(path));
      // Rounded down and returned as a success, so 7 bytes come back as 3 and the caller gets no
      // error.
      data.resize(data.size() / 2);
      return data;
    }
    case Action::kFail:
      break;
  }
  return InjectedError(FaultOp::kReadFile, path, errnum);
}

base::Error FaultEnv::MkdirAll(const std::string& path, unsigned mode) {
  int errnum = 0;
  if (Check(FaultOp::kMkdir, path, &errnum) != Action::kPass) {
    return InjectedError(FaultOp::kMkdir, path, errnum);
  }
  return base_->MkdirAll(path, mode);
}

base::Error FaultEnv::SyncDir(const std::string& path) {
  int errnum = 0;
  if (Check(FaultOp::kSyncDir, path, &errnum) != Action::kPass) {
    return InjectedError(FaultOp::kSyncDir, path, errnum);
  }
  return base_->SyncDir(path);
}

base::Error FaultEnv::Rename(const std::string& from, const std::string& to) {
  int errnum = 0;
  // Only the source path is matched and reported; a fault whose text occurs just in the target
  // does not fire.
  if (Check(FaultOp::kRename, from, &errnum) != Action::kPass) {
    return InjectedError(FaultOp::kRename, from, errnum);
  }
  return base_->Rename(from, to);
}

base::Error FaultEnv::Remove(const std::string& path) {
  int errnum = 0;
  if (Check(FaultOp::kRemove, path, &errnum) != Action::kPass) {
    return InjectedError(FaultOp::kRemove, path, errnum);
  }
  return base_->Remove(path);
}

base::Result<std::vector<std::string>> FaultEnv::ListDir(
    const std::string& path) {
  int errnum = 0;
  // A cut fails the whole listing; no partial list is returned.
  if (Check(FaultOp::kList, path, &errnum) != Action::kPass) {
    return InjectedError(FaultOp::kList, path, errnum);
  }
  return base_->ListDir(path);
}

base::Result<bool> FaultEnv::Exists(const std::string& path) {
  int errnum = 0;
  // The fault is an error, not false, so callers can tell a failed lookup from an absent path.
  if (Check(FaultOp::kExists, path, &errnum) != Action::kPass) {
    return InjectedError(FaultOp::kExists, path, errnum);
  }
  return base_->Exists(path);
}

}  // namespace quorvane::testing
