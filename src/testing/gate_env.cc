/*
 * Sends every environment and file call through Pass before forwarding it to the real one, and
 * blocks the one armed call there. Files are wrapped on opening, so calls on their handles meet
 * the same gate. The gate's state is guarded by mu_, and cv_ carries both signals: a call has
 * arrived, and the gate is open. A test calls Close, starts the work on another thread, then calls
 * WaitForArrival and Open.
 */
#include "src/testing/gate_env.h"

namespace quorvane::testing {
namespace {

// Keeps the path it was opened with for the gate's filter, and a plain pointer to the environment,
// which must therefore outlive the file.
class GateFile final : public base::File {
 public:
  GateFile(GateEnv* env, std::unique_ptr<base::File> base, std::string path)
      : env_(env), base_(std::move(base)), path_(std::move(path)) {}

  base::Error WriteAt(int64_t offset, std::string_view data) override {
    env_->Pass(FaultOp::kWrite, path_);
    return base_->WriteAt(offset, data);
  }
  base::Error WriteV(int64_t offset,
                     std::span<const std::string_view> pieces) override {
    env_->Pass(FaultOp::kWrite, path_);
    return base_->WriteV(offset, pieces);
  }
  base::Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) override {
    env_->Pass(FaultOp::kRead, path_);
    return base_->ReadAt(offset, buf, n);
  }
  base::Error Sync() override {
    env_->Pass(FaultOp::kSync, path_);
    return base_->Sync();
  }
  base::Error DataSync() override {
    // Shares kSync with Sync, so a gate on kSync stops whichever of the two a component uses, and
    // skip counts both.
    env_->Pass(FaultOp::kSync, path_);
    return base_->DataSync();
  }
  base::Error Truncate(int64_t size) override {
    env_->Pass(FaultOp::kTruncate, path_);
    return base_->Truncate(size);
  }
  base::Result<int64_t> Size() override {
    env_->Pass(FaultOp::kSize, path_);
    return base_->Size();
  }
  base::Error TryLock() override {
    env_->Pass(FaultOp::kLock, path_);
    return base_->TryLock();
  }
  base::Error Close() override {
    env_->Pass(FaultOp::kClose, path_);
    return base_->Close();
  }

 private:
  GateEnv* env_;
  std::unique_ptr<base::File> base_;
  std::string path_;
};

}  // namespace

GateEnv::GateEnv(base::Env* base) : base_(base) {}

// Replaces any earlier arming. An empty path_contains matches every path, and skip counts matching
// calls only: with skip 1 the first match passes and the second waits.
void GateEnv::Close(FaultOp op, std::string path_contains, int skip) {
  std::lock_guard lock(mu_);
  armed_ = true;
  op_ = op;
  path_contains_ = std::move(path_contains);
  skip_ = skip;
  held_ = false;
  // An open_ left true by an earlier round would let the next armed call run straight through.
  open_ = false;
}

// Returns at once if the call is already waiting. There is no time limit, so a matching call must
// be on its way.
void GateEnv::WaitForArrival() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return held_; });
}

void GateEnv::Open() {
  std::lock_guard lock(mu_);
  armed_ = false;
  open_ = true;
  // Both kinds of waiter share cv_, so all are woken and each checks its own condition.
  cv_.notify_all();
}

bool GateEnv::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

void GateEnv::Pass(FaultOp op, const std::string& path) {
  std::unique_lock lock(mu_);
  if (!armed_ || op != op_ ||
      (!path_contains_.empty() &&
       path.find(path_contains_) == std::string::npos)) {
    return;
  }
  if (skip_ > 0) {
    --skip_;
    return;
  }
  // Disarmed before the wait, so only one call is held and later matching calls pass. The wait
  // releases mu_, which lets other threads use the environment meanwhile.
  armed_ = false;
  held_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return open_; });
  // Cleared by the released thread itself, so held() can stay true briefly after Open; join that
  // thread before expecting false.
  held_ = false;
}

base::Result<std::unique_ptr<base::File>> GateEnv::OpenFile(
    const std::string& path, unsigned flags, unsigned mode) {
  Pass(FaultOp::kOpen, path);
  QV_ASSIGN_OR_RETURN(auto file, base_->OpenFile(path, flags, mode));
  return std::unique_ptr<base::File>(
      std::make_unique<GateFile>(this, std::move(file), path));
}

base::Result<std::string> GateEnv::ReadFile(const std::string& path) {
  Pass(FaultOp::kReadFile, path);
  return base_->ReadFile(path);
}

base::Error GateEnv::MkdirAll(const std::string& path, unsigned mode) {
  Pass(FaultOp::kMkdir, path);
  return base_->MkdirAll(path, mode);
}

base::Error GateEnv::SyncDir(const std::string& path) {
  Pass(FaultOp::kSyncDir, path);
  return base_->SyncDir(path);
}

base::Error GateEnv::Rename(const std::string& from, const std::string& to) {
  // The filter sees only the source path, so a filter that fits just the new name does not stop
  // the rename.
  Pass(FaultOp::kRename, from);
  return base_->Rename(from, to);
}

base::Error GateEnv::Remove(const std::string& path) {
  Pass(FaultOp::kRemove, path);
  return base_->Remove(path);
}

base::Result<std::vector<std::string>> GateEnv::ListDir(
    const std::string& path) {
  Pass(FaultOp::kList, path);
  return base_->ListDir(path);
}

base::Result<bool> GateEnv::Exists(const std::string& path) {
  Pass(FaultOp::kExists, path);
  return base_->Exists(path);
}

}  // namespace quorvane::testing
