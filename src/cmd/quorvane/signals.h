#pragma once

// SIGINT and SIGTERM as the process's one stop request.
//
// The signals are blocked in every thread (BlockStopSignals, first thing in
// main, so every thread inherits the mask) and read by one thread that
// StopSignals owns: the first signal calls the stop function, later ones
// are absorbed while the shutdown runs. Remove ends that: it joins the
// thread and unblocks the signals in the calling thread, so that the next
// one ends the process at once.
//
//   BlockStopSignals();  // in main, before any thread starts
//   QV_ASSIGN_OR_RETURN(auto signals, StopSignals::Start(cancel));
//   ...
//   signals->Remove();
//
// Thread-safety: Start and Remove from the owning thread; the stop function
// runs on the signal thread.

#include <functional>
#include <memory>
#include <thread>

#include "src/base/result.h"

namespace quorvane::cmd::quorvane {

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it
// starts afterwards. REQUIRES: no other thread runs yet.
void BlockStopSignals();

class StopSignals {
 public:
  // Starts the signal thread. REQUIRES: BlockStopSignals ran in this
  // thread before any other thread started.
  static base::Result<std::unique_ptr<StopSignals>> Start(
      std::function<void()> stop);
  // Removes the handling when not done before.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Joins the signal thread and unblocks the signals in the calling thread.
  // Later calls do nothing.
  void Remove();

 private:
  StopSignals(int signal_fd, int wake_fd, std::function<void()> stop);
  void Loop();

  const int signal_fd_;
  const int wake_fd_;  // an eventfd that ends Loop
  const std::function<void()> stop_;
  std::thread thread_;  // joined by Remove
  bool removed_ = false;
};

}  // namespace quorvane::cmd::quorvane
