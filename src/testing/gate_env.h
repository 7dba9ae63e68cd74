#pragma once

// A file environment for tests that passes every call to a real `Env` and
// can stop one chosen call at a gate until the test opens it, to catch a
// component in the middle of an operation:
//
//   testing::GateEnv env;
//   env.Close(testing::FaultOp::kSync, ".wal");
//   std::thread t([&] { store->Enqueue(...); });  // stops at its fsync
//   env.WaitForArrival();
//   ... look at the store while the fsync waits ...
//   env.Open();
//
// Thread-safety: safe for concurrent use.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/base/env.h"
#include "src/testing/fault_env.h"

namespace quorvane::testing {

class GateEnv final : public base::Env {
 public:
  // `base` must outlive this environment.
  explicit GateEnv(base::Env* base = base::Env::Default());

  // Arms the gate: the call of `op` on a path containing `path_contains`
  // after `skip` such calls waits at the gate before it reaches the real
  // environment. Calls that do not match pass.
  void Close(FaultOp op, std::string path_contains = {}, int skip = 0);
  // Blocks until the armed call waits at the gate.
  void WaitForArrival();
  // Lets the waiting call through (and disarms the gate).
  void Open();
  // Whether a call waits at the gate now.
  bool held() const;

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

  // Waits at the gate when this call is the armed one. Used by the files
  // this environment opens.
  void Pass(FaultOp op, const std::string& path);

 private:
  base::Env* base_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  FaultOp op_ = FaultOp::kWrite;
  std::string path_contains_;
  int skip_ = 0;
  bool held_ = false;
  bool open_ = false;
};

}  // namespace quorvane::testing
