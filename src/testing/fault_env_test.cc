/*
 * Runs FaultEnv against real files in a fresh temporary directory. Each test opens files through
 * env_, arms a fault, makes calls and then checks the results, the counters and what reached the
 * disk. The handles are opened before the fault is armed, so the tests also show that files
 * already open see faults set later.
 */
#include "src/testing/fault_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace quorvane::testing {
namespace {

class FaultEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable string, which then holds the real
    // directory name.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "qvfault-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<base::File> Open(const std::string& name) {
    auto f = env_.OpenFile(
        dir_ + "/" + name,
        base::kOpenRead | base::kOpenWrite | base::kOpenCreate, 0600);
    // ASSERT_ macros work only in functions returning void, so this helper uses EXPECT_ and
    // returns null itself.
    EXPECT_TRUE(f.ok()) << f.error().message();
    return f.ok() ? std::move(f).value() : nullptr;
  }

  std::string dir_;
  FaultEnv env_;
};

TEST_F(FaultEnvTest, SkipFiresOnceAndCounts) {
  auto f = Open("a");
  // With skip 1 the write at 0 passes, the write at 3 fails, and the retry passes because the
  // fault is used up.
  env_.FailNext(FaultOp::kWrite, /*skip=*/1);
  EXPECT_TRUE(f->WriteAt(0, "one").ok());
  base::Error err = f->WriteAt(3, "two");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "write " + dir_ + "/a: injected fault");
  EXPECT_TRUE(f->WriteAt(3, "two").ok());
  // The failed write counts as a call too: three calls, one fault fired.
  EXPECT_EQ(env_.Calls(FaultOp::kWrite), 3);
  EXPECT_EQ(env_.Fired(), 1);
  EXPECT_EQ(*f->Size(), 6);
}

TEST_F(FaultEnvTest, StickyFaultsKeepFailingUntilCleared) {
  auto f = Open("a");
  env_.FailAlways(FaultOp::kSync);
  EXPECT_FALSE(f->Sync().ok());
  EXPECT_FALSE(f->Sync().ok());
  env_.Clear();
  EXPECT_TRUE(f->Sync().ok());
}

TEST_F(FaultEnvTest, PathFilterAndCutShort) {
  auto a = Open("a.wal");
  auto b = Open("b.key");
  // The write to b.key comes first and must neither fail nor use up the fault meant for ".wal".
  env_.CutNext(FaultOp::kWrite, 0, ".wal");
  EXPECT_TRUE(b->WriteAt(0, "abcdef").ok());
  EXPECT_FALSE(a->WriteAt(0, "abcdef").ok());
  EXPECT_EQ(*a->Size(), 3);  // half of the bytes reached the file
  char buf[8];
  env_.CutNext(FaultOp::kRead);
  // Unlike a cut write, a cut read succeeds and returns a short count, here 3 of 6.
  auto got = b->ReadAt(0, buf, 6);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 3u);
  EXPECT_EQ(*b->ReadAt(0, buf, 6), 6u);
}

TEST_F(FaultEnvTest, GatheringWritesAndDataSyncsCountAsWritesAndSyncs) {
  auto f = Open("a.wal");
  const std::string_view pieces[] = {"abc", "", "defgh"};
  // The pieces hold 3 + 0 + 5 = 8 bytes, so the cut leaves 4: "abc" and the "d" of the last piece.
  env_.CutNext(FaultOp::kWrite);
  EXPECT_FALSE(f->WriteV(0, pieces).ok());
  EXPECT_EQ(*f->Size(), 4);  // half of all the bytes, across pieces
  char buf[8];
  ASSERT_EQ(*f->ReadAt(0, buf, 8), 4u);
  EXPECT_EQ(std::string_view(buf, 4), "abcd");
  EXPECT_TRUE(f->WriteV(0, pieces).ok());
  EXPECT_EQ(*f->Size(), 8);
  env_.FailNext(FaultOp::kSync);
  EXPECT_FALSE(f->DataSync().ok());
  EXPECT_TRUE(f->DataSync().ok());
  // A WriteV counts once, however many pieces it has.
  EXPECT_EQ(env_.Calls(FaultOp::kWrite), 2);
  EXPECT_EQ(env_.Calls(FaultOp::kSync), 2);
}

TEST_F(FaultEnvTest, DirectoryCallsFail) {
  env_.FailNext(FaultOp::kList);
  EXPECT_FALSE(env_.ListDir(dir_).ok());
  EXPECT_TRUE(env_.ListDir(dir_).ok());
  env_.FailNext(FaultOp::kSyncDir);
  EXPECT_FALSE(env_.SyncDir(dir_).ok());
  EXPECT_TRUE(env_.SyncDir(dir_).ok());
  env_.FailNext(FaultOp::kOpen);
  EXPECT_FALSE(
      env_.OpenFile(dir_ + "/x", base::kOpenWrite | base::kOpenCreate, 0600)
          .ok());
  // The injected failure must come before the real open, or kOpenCreate would have left a file
  // behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/x"));
}

}  // namespace
}  // namespace quorvane::testing
