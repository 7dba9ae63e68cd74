/*
 * Checks error joining, the mapping from errno to identity, the path helpers, atomic replacement
 * and gathered writes. File tests work in a temporary directory. The replacement test first writes
 * through the default environment, then passes a FaultEnv to the same function to make one chosen
 * step fail, and reads the target back after each attempt.
 */
#include "src/base/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/testing/fault_env.h"
#include "src/testing/temp_dir.h"

namespace quorvane::base {
namespace {

using ::testing::HasSubstr;
using testing::Mode;
using testing::ReadAll;
using testing::TempDir;

TEST(EnvTest, JoinErrorsKeepsTheFirstIdentity) {
  constexpr ErrorSentinel kFirst{"first"};
  EXPECT_TRUE(JoinErrors({}).ok());
  EXPECT_TRUE(JoinErrors({Error(), Error()}).ok());
  // The empty error adds neither text nor a newline, so the joined text equals the sentinel's own
  // and the sentinel comes back unwrapped.
  Error one = JoinErrors({Error(), kFirst});
  EXPECT_EQ(one.message(), "first");
  EXPECT_TRUE(one.Is(kFirst));
  Error two = JoinErrors({kFirst, Error::New("second")});
  EXPECT_EQ(two.message(), "first\nsecond");
  EXPECT_TRUE(two.Is(kFirst));
}

TEST(EnvTest, PathErrorNamesTheOperationAndKnowsAbsence) {
  Error err = PathError("open", "/x/y", ENOENT);
  EXPECT_EQ(err.message(), "open /x/y: No such file or directory");
  EXPECT_TRUE(err.Is(ErrNotExist));
  EXPECT_FALSE(PathError("open", "/x/y", EACCES).Is(ErrNotExist));
  // Descriptors and space come back; a permission or an I/O error does not.
  for (int errnum : {EMFILE, ENFILE, ENOSPC, EDQUOT}) {
    EXPECT_TRUE(PathError("open", "/x/y", errnum).Is(ErrResourceExhausted))
        << errnum;
  }
  for (int errnum : {EACCES, EIO, ENOENT}) {
    EXPECT_FALSE(PathError("open", "/x/y", errnum).Is(ErrResourceExhausted))
        << errnum;
  }
  EXPECT_EQ(PathError("open", "/x/y", EMFILE).message(),
            "open /x/y: Too many open files");
  EXPECT_EQ(JoinPath("a", "b"), "a/b");
  EXPECT_EQ(JoinPath("a/", "b"), "a/b");
  EXPECT_EQ(DirName("a/b"), "a");
  EXPECT_EQ(DirName("b"), ".");
}

TEST(EnvTest, AtomicFileReplacesWholeOrNothing) {
  TempDir tmp;
  const std::string path = tmp.Join("target");
  ASSERT_TRUE(AtomicFile(Env::Default(), path, "old").ok());
  testing::FaultEnv env;
  for (auto op : {testing::FaultOp::kWrite, testing::FaultOp::kSync,
                  testing::FaultOp::kClose, testing::FaultOp::kRename}) {
    env.Clear();
    // A write is cut short rather than refused, which covers the case where part of the new
    // content has already been written.
    if (op == testing::FaultOp::kWrite) {
      env.CutNext(op);
    } else {
      env.FailNext(op);
    }
    Error err = AtomicFile(&env, path, "new content");
    EXPECT_FALSE(err.ok());
    EXPECT_THAT(err.message(), HasSubstr("injected fault"));
    EXPECT_EQ(ReadAll(path), "old");
  }
  env.Clear();
  ASSERT_TRUE(AtomicFile(&env, path, "new").ok());
  EXPECT_EQ(ReadAll(path), "new");
  EXPECT_EQ(Mode(path), 0600u);
  // The failed rounds end no later than the rename, so the one directory sync counted belongs to
  // the successful replacement.
  EXPECT_EQ(env.Calls(testing::FaultOp::kSyncDir), 1);
}

TEST(EnvTest, WriteVPutsThePiecesBackToBack) {
  TempDir tmp;
  auto file = Env::Default()->OpenFile(
      tmp.Join("f"), kOpenRead | kOpenWrite | kOpenCreate, 0600);
  ASSERT_TRUE(file.ok());
  // Empty pieces are skipped; more pieces than one call takes are written
  // in several calls.
  std::vector<std::string> owned;
  // Linux takes at most 1024 pieces per gathering call, so 3000 need several. With piece 5
  // emptied, 2999 digits follow the 4 bytes of "head", 3003 bytes in all.
  for (int i = 0; i < 3000; ++i) owned.push_back(std::to_string(i % 10));
  owned[5].clear();
  // The views point into `owned`, so they are built only after its last change.
  std::vector<std::string_view> pieces(owned.begin(), owned.end());
  ASSERT_TRUE((*file)->WriteAt(0, "head").ok());
  ASSERT_TRUE((*file)->WriteV(4, pieces).ok());
  ASSERT_TRUE((*file)->DataSync().ok());
  std::string want = "head";
  for (const std::string& p : owned) want += p;
  EXPECT_EQ(ReadAll(tmp.Join("f")), want);
  ASSERT_TRUE((*file)->Close().ok());
  EXPECT_FALSE((*file)->WriteV(0, pieces).ok());
  EXPECT_FALSE((*file)->DataSync().ok());
}

}  // namespace
}  // namespace quorvane::base
