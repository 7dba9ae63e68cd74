/*
 * Exercises RotatingFile on real files in a temporary directory, under a fake clock that fixes the
 * stamps in backup names. The fixture supplies the directory, the clock and the log path; a test
 * prepares files, writes through a RotatingFile and then checks names, sizes, contents or error
 * texts. Cleanup runs on another thread, so the tests that list the directory call WaitCleanup
 * first.
 */
#include "src/logger/rotate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "src/testing/fake_clock.h"
#include "src/testing/temp_dir.h"

namespace quorvane::logger {
namespace {

// Must equal the default Limits::max_size, because the tests build their writers without passing
// limits.
constexpr int64_t kLimit = 33554432;  // 32 MiB

// 2024-03-05T06:07:09.120Z.
base::Clock::WallTime March5() {
  return base::Clock::WallTime(std::chrono::seconds(1709618829) +
                               std::chrono::milliseconds(120));
}

// Directory iteration has no fixed order, so the names are sorted before they are compared. '-'
// sorts before '.', which puts the backups ahead of app.log in the expected lists.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A file of `size` bytes that takes no room on disk.
void Sparse(const std::string& path, int64_t size) {
  testing::WriteAll(path, "");
  // Growing an empty file with truncate leaves a hole that reads as zeros. A failed ASSERT returns
  // from this helper only, not from the test that called it.
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

class RotateTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  testing::FakeClock clock_{March5()};
  // Built from dir_, so it has to be declared after it.
  std::string path_ = dir_.Join("app.log");
};

TEST_F(RotateTest, BackupNames) {
  EXPECT_EQ(RotatingFile::BackupName("/var/log/app.log", March5()),
            "/var/log/app-2024-03-05T06-07-09.120.log");
  EXPECT_EQ(RotatingFile::BackupName("logs/app", March5()),
            "logs/app-2024-03-05T06-07-09.120");
  // Only the last dot starts the extension, and a path without a directory gets "./" in front.
  EXPECT_EQ(RotatingFile::BackupName("a.b.txt", March5()),
            "./a.b-2024-03-05T06-07-09.120.txt");
}

TEST_F(RotateTest, AWriteAboveTheLimitIsRefused) {
  RotatingFile f(path_, clock_);
  EXPECT_EQ(f.Write(std::string(kLimit + 1, 'x')).message(),
            "write length 33554433 exceeds maximum file size 33554432");
  // The length is checked before the file is opened, so a refused line does not even create an
  // empty log.
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(RotateTest, AFileNearlyFullRotatesBeforeTheFirstRecord) {
  Sparse(path_, kLimit - 4);
  ::chmod(path_.c_str(), 0640);
  RotatingFile f(path_, clock_);
  // The file holds 33554428 bytes and the line adds 5, which makes 33554433, one past the limit.
  ASSERT_TRUE(f.Write("line\n").ok());
  f.WaitCleanup();
  EXPECT_EQ(
      Names(dir_.path()),
      (std::vector<std::string>{"app-2024-03-05T06-07-09.120.log", "app.log"}));
  EXPECT_EQ(
      std::filesystem::file_size(dir_.Join("app-2024-03-05T06-07-09.120.log")),
      static_cast<uintmax_t>(kLimit - 4));
  EXPECT_EQ(testing::ReadAll(path_), "line\n");
  EXPECT_EQ(testing::Mode(path_), 0640u);
}

TEST_F(RotateTest, AppendsUpToTheLimitThenRotates) {
  testing::WriteAll(path_, "old\n");
  RotatingFile f(path_, clock_);
  ASSERT_TRUE(f.Write("a\n").ok());
  EXPECT_EQ(testing::ReadAll(path_), "old\na\n");
  // Exactly at the limit is still this file's; one byte more is not.
  const std::string fill(kLimit - 6 - 1, 'x');
  // "old\n" and "a\n" take 6 bytes; the fill of kLimit - 7 and its newline add kLimit - 6, which
  // lands exactly on the limit.
  ASSERT_TRUE(f.Write(fill + "\n").ok());
  EXPECT_EQ(std::filesystem::file_size(path_), static_cast<uintmax_t>(kLimit));
  clock_.Advance(std::chrono::milliseconds(5));
  ASSERT_TRUE(f.Write("b\n").ok());
  EXPECT_EQ(testing::ReadAll(path_), "b\n");
  EXPECT_TRUE(
      std::filesystem::exists(dir_.Join("app-2024-03-05T06-07-09.125.log")));
}

TEST_F(RotateTest, KeepsFiveBackupsOfAtMostThirtyDays) {
  // Older backups, and names the cleanup must leave alone.
  for (const char* name :
       {"app-2024-03-05T06-07-01.000.log", "app-2024-03-05T06-07-02.000.log",
        "app-2024-03-05T06-07-03.000.log", "app-2024-03-05T06-07-04.000.log",
        "app-2024-03-05T06-07-05.000.log", "app-notastamp.log",
        "other-2024-03-05T06-07-01.000.log"}) {
    testing::WriteAll(dir_.Join(name), "x");
  }
  // The file is already full, so the write below rotates it and makes a sixth backup; the oldest,
  // stamped 06-07-01.000, then has to go.
  Sparse(path_, kLimit);
  {
    RotatingFile f(path_, clock_);
    ASSERT_TRUE(f.Write("x\n").ok());
    f.WaitCleanup();
  }
  EXPECT_EQ(
      Names(dir_.path()),
      (std::vector<std::string>{
          "app-2024-03-05T06-07-02.000.log", "app-2024-03-05T06-07-03.000.log",
          "app-2024-03-05T06-07-04.000.log", "app-2024-03-05T06-07-05.000.log",
          "app-2024-03-05T06-07-09.120.log", "app-notastamp.log", "app.log",
          "other-2024-03-05T06-07-01.000.log"}));

  // Thirty days and a second later, opening the file removes every backup.
  clock_.Advance(std::chrono::hours(24 * 30) + std::chrono::seconds(1));
  {
    RotatingFile f(path_, clock_);
    // Two bytes fit easily, so nothing rotates and no fresh backup appears. The newest backup is
    // now one second past the thirty days.
    ASSERT_TRUE(f.Write("y\n").ok());
    f.WaitCleanup();
  }
  EXPECT_EQ(Names(dir_.path()),
            (std::vector<std::string>{"app-notastamp.log", "app.log",
                                      "other-2024-03-05T06-07-01.000.log"}));
  EXPECT_EQ(testing::ReadAll(path_), "x\ny\n");
}

TEST_F(RotateTest, ErrorsOfTheWriter) {
  // The file's directory is a file: no new log file can be made.
  testing::WriteAll(dir_.Join("plain"), "");
  RotatingFile f(dir_.Join("plain/app.log"), clock_);
  base::Error err = f.Write("x\n");
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(err.message().rfind("error getting log file info: ", 0), 0u)
      << err.message();
}

}  // namespace
}  // namespace quorvane::logger
