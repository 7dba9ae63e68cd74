#include "src/base/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "src/base/channel.h"

namespace quorvane::base {
namespace {

TEST(MutexTest, CondVarWaitsForItsPredicate) {
  Mutex mu;
  CondVar cv;
  int value = 0;
  std::thread setter([&] {
    MutexLock l(&mu);
    value = 1;
    cv.SignalAll();
  });
  {
    MutexLock l(&mu);
    cv.Wait(&mu, [&] { return value == 1; });
    EXPECT_EQ(value, 1);
    EXPECT_FALSE(cv.WaitFor(&mu, std::chrono::milliseconds(1),
                            [&] { return value == 2; }));
  }
  setter.join();
}

TEST(BoundedQueueTest, PushWaitsForRoomAndCloseDrains) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.Push(1));
  std::atomic<bool> second_in{false};
  std::thread pusher([&] { second_in = q.Push(2); });
  EXPECT_EQ(q.Pop(), 1);
  pusher.join();
  EXPECT_TRUE(second_in);
  q.Close();
  EXPECT_FALSE(q.Push(3));
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), std::nullopt);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

// Once a writer waits, new readers queue behind it, so readers that keep
// overlapping cannot starve the writer.
TEST(WakeSignalTest, SignalsCoalesceAndWaitTakesThem) {
  WakeSignal wake;
  EXPECT_FALSE(wake.TryReceive());
  wake.Notify();
  wake.Notify();  // coalesces with the pending one
  wake.Wait();    // takes it at once
  EXPECT_FALSE(wake.TryReceive());

  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    wake.Wait();
    woke = true;
  });
  EXPECT_FALSE(wake.ReceiveFor(std::chrono::milliseconds(1)));
  wake.Notify();
  waiter.join();
  EXPECT_TRUE(woke);
}

TEST(WriterPreferringMutexTest, WaitingWriterHoldsBackNewReaders) {
  WriterPreferringMutex mu;
  mu.lock_shared();
  std::atomic<bool> writer_in{false};
  std::thread writer([&] {
    mu.lock();
    writer_in = true;
    mu.unlock();
  });
  // Readers still get in until the writer is waiting; then they do not.
  // (A second shared hold by this thread: legal for this lock, beyond
  // what the static analysis models.)
  auto reader_gets_in = [&]() QV_NO_THREAD_SAFETY_ANALYSIS {
    if (!mu.try_lock_shared()) return false;
    mu.unlock_shared();
    return true;
  };
  while (reader_gets_in()) std::this_thread::yield();
  EXPECT_FALSE(writer_in);
  std::atomic<bool> reader_in{false};
  std::thread reader([&] {
    mu.lock_shared();
    reader_in = true;
    mu.unlock_shared();
  });
  mu.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_TRUE(writer_in);
  EXPECT_TRUE(reader_in);
}

TEST(WriterPreferringMutexTest, WriterGetsInUnderAStreamOfReaders) {
  WriterPreferringMutex mu;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        ReaderLock l(&mu);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  // The writer runs on its own thread so that a starved writer fails the
  // test after a deadline instead of hanging it.
  std::promise<void> writer_done;
  std::thread writer([&] {
    for (int i = 0; i < 20; ++i) {
      WriterLock l(&mu);
    }
    writer_done.set_value();
  });
  std::future_status status =
      writer_done.get_future().wait_for(std::chrono::seconds(30));
  stop = true;
  for (auto& t : readers) t.join();
  writer.join();
  EXPECT_EQ(status, std::future_status::ready)
      << "the writer starved behind a stream of readers";
}

}  // namespace
}  // namespace quorvane::base
