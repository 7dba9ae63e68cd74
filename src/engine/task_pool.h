#pragma once

// `TaskPool`: up to a fixed number of threads running handed-over tasks in
// the order they were handed over. The engine transforms the batches of a
// pass on one and sends the bodies of a lane's window on another. Callers
// wait only for the tasks they handed over and tasks never wait for other
// tasks, so a pool cannot deadlock on itself.
//
// Thread-safety: `Run` may be called from any thread. The pool owns its
// threads: the destructor runs what is still queued, then joins them.

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "src/base/channel.h"
#include "src/base/mutex.h"

namespace quorvane::engine {

class TaskPool {
 public:
  // Threads start as tasks are handed over, one per task until there are
  // `threads`; at most `threads` * 4 tasks wait for a thread.
  explicit TaskPool(int threads)
      : max_threads_(threads < 1 ? 1 : threads),
        tasks_(static_cast<size_t>(max_threads_) * 4) {}
  ~TaskPool() {
    tasks_.Close();
    base::MutexLock l(&mu_);
    for (std::thread& t : threads_) t.join();
  }
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `task`, waiting while the queue is full; the future is ready once
  // the task has run.
  template <typename F>
  std::future<void> Run(F&& task) QV_EXCLUDES(mu_) {
    auto t =
        std::make_shared<std::packaged_task<void()>>(std::forward<F>(task));
    std::future<void> done = t->get_future();
    {
      base::MutexLock l(&mu_);
      if (static_cast<int>(threads_.size()) < max_threads_) {
        threads_.emplace_back([this] {
          while (std::optional<std::function<void()>> next = tasks_.Pop()) {
            (*next)();
          }
        });
      }
    }
    tasks_.Push([t] { (*t)(); });
    return done;
  }

 private:
  const int max_threads_;
  base::BoundedQueue<std::function<void()>> tasks_;
  base::Mutex mu_;
  std::vector<std::thread> threads_ QV_GUARDED_BY(mu_);
};

}  // namespace quorvane::engine
