#include "src/engine/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "src/base/mutex.h"

namespace quorvane::engine {
namespace {

TEST(TaskPoolTest, RunsEveryTaskOnAtMostItsThreads) {
  base::Mutex mu;
  base::CondVar cv;
  int running = 0;
  int most = 0;
  bool open = false;
  std::atomic<int> done{0};
  std::vector<std::future<void>> futures;
  {
    TaskPool pool(3);
    for (int i = 0; i < 15; ++i) {  // three run, twelve fill the queue
      futures.push_back(pool.Run([&] {
        base::MutexLock l(&mu);
        ++running;
        most = std::max(most, running);
        cv.SignalAll();
        cv.Wait(&mu, [&]() QV_REQUIRES(mu) { return open; });
        --running;
        ++done;
      }));
    }
    {
      base::MutexLock l(&mu);
      // Three tasks start and wait; the others queue behind them.
      ASSERT_TRUE(cv.WaitFor(&mu, std::chrono::minutes(1),
                             [&]() QV_REQUIRES(mu) { return running == 3; }));
      open = true;
      cv.SignalAll();
    }
    futures.front().wait();
  }  // the destructor runs what is queued and joins
  EXPECT_EQ(done.load(), 15);
  EXPECT_EQ(most, 3);
  for (std::future<void>& f : futures) {
    EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  }
}

TEST(TaskPoolTest, StartsAThreadOnlyWhenNoneIsFree) {
  TaskPool pool(8);
  // One at a time: the thread that ran a task is free for the next.
  for (int i = 0; i < 20; ++i) pool.Run([] {}).wait();
  EXPECT_EQ(pool.Threads(), 1);

  // Three held at once need three; once they are done, three more need no
  // new thread, and nothing ever needs more than the pool's eight.
  for (int round = 0; round < 2; ++round) {
    base::Mutex mu;
    base::CondVar cv;
    int running = 0;
    bool open = false;
    std::vector<std::future<void>> futures;
    for (int i = 0; i < 3; ++i) {
      futures.push_back(pool.Run([&] {
        base::MutexLock l(&mu);
        ++running;
        cv.SignalAll();
        cv.Wait(&mu, [&]() QV_REQUIRES(mu) { return open; });
      }));
    }
    {
      base::MutexLock l(&mu);
      ASSERT_TRUE(cv.WaitFor(&mu, std::chrono::minutes(1),
                             [&]() QV_REQUIRES(mu) { return running == 3; }));
      open = true;
      cv.SignalAll();
    }
    for (std::future<void>& f : futures) f.wait();
    EXPECT_EQ(pool.Threads(), 3);
  }
  std::vector<std::future<void>> many;
  for (int i = 0; i < 30; ++i) many.push_back(pool.Run([] {}));
  for (std::future<void>& f : many) f.wait();
  EXPECT_LE(pool.Threads(), 8);
}

}  // namespace
}  // namespace quorvane::engine
