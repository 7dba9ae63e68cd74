/*
 * Checks the logger from the log call to the bytes that reach a target: captured lines, a file,
 * the null device, and TCP and UDP sockets on the loopback address. The fixture's registry runs on
 * a fake clock set to March5() and on Capture sinks in place of standard output and standard
 * error, which makes whole lines predictable. Tests that compare times also pin the time zone with
 * ZoneGuard. A root logger can't be replaced, so tests that need several roots build a Registry
 * for each.
 */
#include "src/logger/logger.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "src/base/mutex.h"
#include "src/logger/sinks.h"
#include "src/testing/fake_clock.h"
#include "src/testing/temp_dir.h"

namespace quorvane::logger {
namespace {

using std::chrono::milliseconds;

// Collects the lines written to it.
class Capture : public Sink {
 public:
  base::Error Write(std::string_view line) override {
    base::MutexLock lock(&mu_);
    lines_.emplace_back(line);
    return base::Error();
  }
  // Returns a copy made under the lock. A reference into the result, as in lines()[0], lasts only
  // until the end of the statement.
  std::vector<std::string> lines() {
    base::MutexLock lock(&mu_);
    return lines_;
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> lines_ QV_GUARDED_BY(mu_);
};

// Pins the process's time zone for one test.
class ZoneGuard {
 public:
  // Changes TZ for the whole process; tzset is needed because localtime_r need not read the
  // variable again by itself.
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Runs also when a failed ASSERT returns early from the test, so the zone does not leak into the
  // next one.
  ~ZoneGuard() {
    if (old_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", old_.c_str(), 1);
    }
    ::tzset();
  }

 private:
  std::string old_;
};

// 2024-03-05T06:07:09.120Z.
base::Clock::WallTime March5() {
  // 1709596800 is midnight UTC of that day; the remaining 22029 seconds are 6 hours, 7 minutes and
  // 9 seconds.
  return base::Clock::WallTime(std::chrono::seconds(1709618829) +
                               milliseconds(120));
}

class LoggerTest : public ::testing::Test {
 protected:
  // The clock and the sinks are declared before the registry because it is built from them and
  // must be destroyed before them.
  testing::FakeClock clock_{March5()};
  std::shared_ptr<Capture> out_ = std::make_shared<Capture>();
  std::shared_ptr<Capture> err_ = std::make_shared<Capture>();
  Registry registry_{Registry::Options{&clock_, out_, err_}};
  testing::TempDir dir_;
};

TEST_F(LoggerTest, LineElementsSeparatedByTabs) {
  // Eight hours ahead of UTC, so 06:07:09 is written as 14:07:09.
  ZoneGuard zone("CST-8");
  std::shared_ptr<const Logger> l = registry_.Slogger("pl-funcs", 1);
  // The number of the Debugf line just below; the Error call must follow directly after it, as its
  // line is expected to be one higher.
  const int line = __LINE__ + 1;
  l->Debugf("key {} not found in {}", "status", 3);
  l->Error("plain text {}");
  ASSERT_EQ(out_->lines().size(), 2u);
  EXPECT_EQ(out_->lines()[0],
            "2024-03-05T14:07:09.120+0800\tDEBUG\tpl-funcs\tlogger/"
            "logger_test.cc:" +
                std::to_string(line) + "\tkey status not found in 3\n");
  // Error takes its text as it is, not as a template, so the braces come through unfilled.
  EXPECT_EQ(out_->lines()[1],
            "2024-03-05T14:07:09.120+0800\tERROR\tpl-funcs\tlogger/"
            "logger_test.cc:" +
                std::to_string(line + 1) + "\tplain text {}\n");
}

TEST_F(LoggerTest, TimeZones) {
  struct Case {
    const char* tz;
    const char* want;
  };
  // In a POSIX TZ string the number is what must be added to local time to reach UTC, so its sign
  // is the reverse of the printed offset. "IST-5:30" turns 06:07 into 11:37 with +0530, and "EST5"
  // turns it into 01:07 with -0500.
  const Case cases[] = {{"UTC0", "2024-03-05T06:07:09.120Z"},
                        {"CST-8", "2024-03-05T14:07:09.120+0800"},
                        {"IST-5:30", "2024-03-05T11:37:09.120+0530"},
                        {"EST5", "2024-03-05T01:07:09.120-0500"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ZoneGuard zone(c.tz);
    EXPECT_EQ(FormatTime(March5()), c.want);
  }
}

TEST_F(LoggerTest, Levels) {
  // The mixed capitals show that letter case is ignored; the last two rows, an empty text and an
  // unknown word, fall back to debug.
  const struct {
    const char* text;
    Level level;
  } cases[] = {{"debug", Level::kDebug},   {"INFO", Level::kInfo},
               {"Warn", Level::kWarn},     {"error", Level::kError},
               {"dpanic", Level::kDPanic}, {"panic", Level::kPanic},
               {"FATAL", Level::kFatal},   {"", Level::kDebug},
               {"verbose", Level::kDebug}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseLevel(c.text), c.level);
  }
}

TEST_F(LoggerTest, FileRootAtWarnDropsDebugAndInfo) {
  // Neither "a" nor "a/b" is made by the test, so Init has to create both.
  const std::string path = dir_.Join("a/b/app.log");
  ASSERT_TRUE(registry_.Init({path, "WARN"}).ok());
  // Created, empty, before the first record.
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(testing::ReadAll(path), "");
  std::shared_ptr<const Logger> l = registry_.Slogger("pl-funcs", 1);
  EXPECT_FALSE(l->Enabled(Level::kInfo));
  l->Debug("dropped");
  l->Logf(Level::kInfo, "dropped {}", 1);
  l->Errorf("kept {}", 2);
  // Can be read while the logger is still in use, because RotatingFile hands each line to write()
  // without a buffer of its own.
  const std::string text = testing::ReadAll(path);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_NE(text.find("\tERROR\tpl-funcs\t"), std::string::npos) << text;
  EXPECT_NE(text.find("\tkept 2\n"), std::string::npos) << text;
  EXPECT_TRUE(out_->lines().empty());
}

TEST_F(LoggerTest, NoPathOrEmptyPathMeansStandardOutputAtDebug) {
  // The level "error" has no effect here: Init returns before reading it, which is why the debug
  // record below is shown. No root is set, so one registry serves both rounds.
  for (const Settings& s :
       {Settings{std::nullopt, "error"}, Settings{std::string(), "error"}}) {
    ASSERT_TRUE(registry_.Init(s).ok());
    EXPECT_FALSE(registry_.HasRoot());
  }
  registry_.Slogger("pl-funcs", 1)->Debug("shown");
  ASSERT_EQ(out_->lines().size(), 1u);
  EXPECT_NE(out_->lines()[0].find("\tDEBUG\tpl-funcs\t"), std::string::npos);
}

TEST_F(LoggerTest, NullDeviceDiscards) {
  for (const char* path : {"nul", "/dev/null"}) {
    SCOPED_TRACE(path);
    Registry registry(Registry::Options{&clock_, out_, err_});
    ASSERT_TRUE(registry.Init({path, std::nullopt}).ok());
    EXPECT_TRUE(registry.HasRoot());
    registry.Slogger("pl-funcs", 1)->Error("gone");
  }
  EXPECT_FALSE(std::filesystem::exists("nul"));
  EXPECT_TRUE(out_->lines().empty());
  EXPECT_TRUE(err_->lines().empty());
}

TEST_F(LoggerTest, BadPathsFailStartUp) {
  // The path is rejected as a URL before a file is created.
  base::Error err = registry_.Init({"a%zz.log", std::nullopt});
  EXPECT_NE(err.message().find("invalid URL escape \"%zz\""), std::string::npos)
      << err.message();
  // A regular file stands where a directory is needed, so MkdirAll fails whatever the user's
  // rights.
  testing::WriteAll(dir_.Join("file"), "x");
  const std::string under_file = dir_.Join("file/sub/app.log");
  err = registry_.Init({under_file, std::nullopt});
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(err.message().rfind("MkdirAll(" + under_file + "): ", 0), 0u)
      << err.message();
  EXPECT_FALSE(registry_.HasRoot());
}

TEST_F(LoggerTest, RootIsSetOnce) {
  const std::string first = dir_.Join("first.log");
  ASSERT_TRUE(registry_.Init({first, std::nullopt}).ok());
  // The second call reports success but changes nothing; its file is not even created.
  ASSERT_TRUE(registry_.Init({dir_.Join("second.log"), std::nullopt}).ok());
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("second.log")));
  registry_.Slogger("x", 1)->Debug("here");
  EXPECT_NE(testing::ReadAll(first).find("here"), std::string::npos);
}

TEST_F(LoggerTest, NamedLoggersAreCachedOnlyUnderARoot) {
  // Without a root both calls build a new logger, and both are alive during the comparison, so
  // their addresses differ.
  EXPECT_NE(registry_.Slogger("pl-funcs", 1), registry_.Slogger("pl-funcs", 1));
  ASSERT_TRUE(registry_.Init({dir_.Join("app.log"), std::nullopt}).ok());
  std::shared_ptr<const Logger> a = registry_.Slogger("pl-funcs", 1);
  EXPECT_EQ(a, registry_.Slogger("pl-funcs", 1));
  // The skip value is part of the cache key, so another value gives another object although the
  // name is the same.
  EXPECT_NE(a, registry_.Slogger("pl-funcs", 2));
  EXPECT_NE(a, registry_.Slogger("pl-map", 1));
  EXPECT_EQ(a->name(), "pl-funcs");
}

// A listening (stream) or bound (datagram) loopback socket on `*port`, or
// on an ephemeral port written to `*port` when it is 0.
int Listen(int type, int* port) {
  int fd = ::socket(AF_INET, type, 0);
  // Lets a test bind again to a port it has just closed.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(*port));
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Once a stream socket listens, the kernel completes connections by itself, so a test can write
  // first and call accept later on the same thread.
  if (type == SOCK_STREAM) {
    EXPECT_EQ(::listen(fd, 1), 0);
  }
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// Loops because a stream may deliver a line in pieces. It blocks until a newline arrives, and on a
// closed connection or an error returns what it has so far.
std::string ReadLine(int fd) {
  std::string got;
  char buf[256];
  while (got.empty() || got.back() != '\n') {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST_F(LoggerTest, TcpAndUdpEndpoints) {
  // "TCP" in capitals checks that the scheme is matched in any letter case.
  for (const char* scheme : {"TCP", "udp"}) {
    SCOPED_TRACE(scheme);
    const bool tcp = scheme[0] == 'T';
    int port = 0;
    int server = Listen(tcp ? SOCK_STREAM : SOCK_DGRAM, &port);
    Registry registry(Registry::Options{&clock_, out_, err_});
    ASSERT_TRUE(
        registry
            .Init({std::string(scheme) + "://127.0.0.1:" + std::to_string(port),
                   "info"})
            .ok());
    std::shared_ptr<const Logger> l = registry.Slogger("pl-funcs", 1);
    // Were this record sent, it would arrive first and ReadLine would return it instead of the
    // error line.
    l->Debug("below the level");
    l->Errorf("one {}", "line");
    // UDP has no connection to accept, so the bound socket itself is read.
    int conn = tcp ? ::accept(server, nullptr, nullptr) : server;
    const std::string got = ReadLine(conn);
    EXPECT_NE(got.find("\tERROR\tpl-funcs\t"), std::string::npos) << got;
    // The tab, the eight characters of "one line" and the newline make 10.
    EXPECT_EQ(got.substr(got.size() - 10), "\tone line\n");
    if (tcp) ::close(conn);
    ::close(server);
  }
  EXPECT_TRUE(err_->lines().empty());
}

TEST_F(LoggerTest, FailedWritesAreReportedOnStandardError) {
  int port = 0;
  int server = Listen(SOCK_STREAM, &port);
  ::close(server);  // nothing listens there now
  // Init succeeds although nobody listens; the failure shows with the first record.
  ASSERT_TRUE(
      registry_.Init({"tcp://127.0.0.1:" + std::to_string(port), std::nullopt})
          .ok());
  ZoneGuard zone("UTC0");
  registry_.Slogger("pl-funcs", 1)->Error("lost");
  ASSERT_EQ(err_->lines().size(), 1u);
  EXPECT_EQ(err_->lines()[0].rfind("2024-03-05T06:07:09.120Z write error: dial "
                                   "tcp 127.0.0.1:",
                                   0),
            0u)
      << err_->lines()[0];
}

TEST_F(LoggerTest, AnEndpointThatFailedIsDialledAgainOnlyLater) {
  int port = 0;
  ::close(Listen(SOCK_STREAM, &port));
  RemoteEndpoint endpoint("tcp", "127.0.0.1:" + std::to_string(port), clock_);
  const std::string refused = endpoint.Write("a\n").message();
  EXPECT_NE(refused.find("refused"), std::string::npos) << refused;
  // Someone listens now, but the endpoint waits before it dials again.
  int server = Listen(SOCK_STREAM, &port);
  // The server is up by now, yet the earlier error comes back word for word, which shows that no
  // new dial was made.
  EXPECT_EQ(endpoint.Write("b\n").message(), refused);
  // Moves the fake clock, so the test does not really wait.
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(endpoint.Write("c\n").ok());
  int conn = ::accept(server, nullptr, nullptr);
  // Only "c" arrives: the lines whose writes failed are not sent again.
  EXPECT_EQ(ReadLine(conn), "c\n");
  ::close(conn);
  ::close(server);
}

}  // namespace
}  // namespace quorvane::logger
