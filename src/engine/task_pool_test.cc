#include "src/engine/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace quorvane::engine
