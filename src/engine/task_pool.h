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
#include <type_traits>
#include <utility>
#include <vector>

#include "src/base/channel.h"
#include "src/base/mutex.h"

namespace quorvane::engine {

class TaskPool {
 public:
  // Threads start as tasks are handed over, only while no started thread is
  // free for the task, up to `threads`; at most `threads` * 4 tasks wait for
  // a thread.
  explicit TaskPool(int threads)
      : max_threads_(threads < 1 ? 1 : threads),
        tasks_(static_cast<size_t>(max_threads_) * 4) {}
  ~TaskPool() {
    tasks_.Close();
    // Joined without the lock, which a thread takes after each task.
    std::vector<std::thread> threads;
    {
      base::MutexLock l(&mu_);
      threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
  }
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `task`, waiting while the queue is full; the future is ready once
  // the task has run.
  template <typename F>
  std::future<void> Run(F&& task) QV_EXCLUDES(mu_) {
    auto fn = std::make_shared<std::decay_t<F>>(std::forward<F>(task));
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> result = done->get_future();
    {
      base::MutexLock l(&mu_);
      // A window of sends handed over one at a time would otherwise start a
      // thread for each until the pool is full, most of them idle for good.
      if (--free_ < 0 && static_cast<int>(threads_.size()) < max_threads_) {
        ++free_;
        threads_.emplace_back([this] {
          while (std::optional<std::function<void()>> next = tasks_.Pop()) {
            (*next)();
          }
        });
      }
    }
    tasks_.Push([this, fn, done] {
      (*fn)();
      {
        // Free again before its caller sees the task done, so a caller
        // handing over one task at a time keeps to one thread.
        base::MutexLock l(&mu_);
        ++free_;
      }
      done->set_value();
    });
    return result;
  }

  // Threads started so far.
  int Threads() const QV_EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    return static_cast<int>(threads_.size());
  }

 private:
  const int max_threads_;
  base::BoundedQueue<std::function<void()>> tasks_;
  mutable base::Mutex mu_;
  std::vector<std::thread> threads_ QV_GUARDED_BY(mu_);
  // Started threads not running a task, less the tasks queued for them;
  // negative while tasks wait.
  int free_ QV_GUARDED_BY(mu_) = 0;
};

}  // namespace quorvane::engine
