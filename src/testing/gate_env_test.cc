#include "src/testing/gate_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "src/testing/temp_dir.h"

namespace quorvane::testing {
namespace {

TEST(GateEnvTest, HoldsTheArmedCallUntilOpened) {
  TempDir tmp;
  GateEnv env;
  auto file = env.OpenFile(
      tmp.Join("a.wal"), base::kOpenRead | base::kOpenWrite | base::kOpenCreate,
      0600);
  ASSERT_TRUE(file.ok());
  // The second sync of a ".wal" file waits; other calls pass.
  env.Close(FaultOp::kSync, ".wal", /*skip=*/1);
  ASSERT_TRUE((*file)->Sync().ok());
  std::atomic<bool> synced{false};
  std::thread t([&] {
    EXPECT_TRUE((*file)->DataSync().ok());
    synced = true;
  });
  env.WaitForArrival();
  EXPECT_TRUE(env.held());
  ASSERT_TRUE((*file)->WriteAt(0, "x").ok());
  EXPECT_FALSE(synced);
  env.Open();
  t.join();
  EXPECT_TRUE(synced);
  EXPECT_FALSE(env.held());
  // Disarmed once passed.
  EXPECT_TRUE((*file)->Sync().ok());
}

}  // namespace
}  // namespace quorvane::testing
