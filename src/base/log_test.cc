/*
 * Drives Logger and LogThrottle with a fake clock, so that exact text and exact intervals can be
 * compared without sleeping. The LogTest cases share a fixture whose sink appends finished lines
 * to a vector; each test logs first, then checks how many lines arrived before indexing them. The
 * throttle tests build their own clock and move it by hand between calls to Admit.
 */
#include "src/base/log.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "src/base/clock.h"
#include "src/testing/fake_clock.h"

namespace quorvane::base {
namespace {

class LogTest : public ::testing::Test {
 protected:
  // 2024-01-02T03:04:05.678Z
  testing::FakeClock clock_{
      Clock::WallTime(std::chrono::milliseconds(1704164645678))};
  // Declared before log_, as clock_ is, because the logger's sink writes here and it holds a
  // pointer to the clock: both must be built before it and destroyed after it.
  std::vector<std::string> lines_;
  Logger log_{LogLevel::kInfo,
              [this](std::string_view line) { lines_.emplace_back(line); },
              &clock_};
};

TEST_F(LogTest, LineLayoutAndValueQuoting) {
  const Error err = Error::New("dial tcp: connection refused");
  struct Case {
    const char* label;
    // Deferred so that the call runs inside the loop below, under its own trace label and after
    // lines_ is cleared.
    std::function<void()> log;
    const char* want;  // After "time=... level=".
  };
  const Case cases[] = {
      {"plain", [&] { log_.Info("started"); }, "INFO msg=started"},
      {"message with spaces",
       [&] {
         log_.Warn("send failed", {{"error", err}});
       },
       R"(WARN msg="send failed" error="dial tcp: connection refused")"},
      {"typed values",
       [&] {
         // The value for u is the largest uint64_t, which would print as -1 if it passed through a
         // signed type. An empty Error prints as a bare <nil>.
         log_.Error("x", {{"n", -3},
                          {"u", uint64_t{18446744073709551615u}},
                          {"f", 1e21},
                          {"g", 0.5},
                          {"ok", true},
                          {"nil", Error()}});
       },
       "ERROR msg=x n=-3 u=18446744073709551615 f=1e+21 g=0.5 ok=true "
       "nil=<nil>"},
      {"strings needing quotes",
       [&] {
         // The inputs hold the real characters, while the raw string holds their escapes as text:
         // the single byte 0xff must come out as the four characters \xff. Keys follow the quoting
         // rule too, so "k y" is quoted though its value v is not.
         log_.Info("q", {{"empty", ""},
                         {"eq", "a=b"},
                         {"quote", "say \"hi\""},
                         {"nl", "a\nb"},
                         {"bad", "\xff"},
                         {"nbsp", "a\u00a0b"},
                         {"k y", "v"}});
       },
       R"(INFO msg=q empty="" eq="a=b" quote="say \"hi\"" nl="a\nb" bad="\xff" )"
       R"(nbsp="a\u00a0b" "k y"=v)"},
      {"strings left alone",
       [&] {
         // The path holds one backslash, which alone calls for neither quotes nor doubling.
         // Printable non-ASCII text also passes through unchanged.
         log_.Info("q", {{"path", "C:\\dir"},
                         {"zh", "记录不存在"},
                         {"url", "http://x/?a"}});
       },
       R"(INFO msg=q path=C:\dir zh=记录不存在 url=http://x/?a)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    lines_.clear();
    c.log();
    // Stops the test here if nothing was logged, since the next check indexes lines_[0].
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0], std::string("time=2024-01-02T03:04:05.678Z level=") +
                             c.want + "\n");
  }
}

TEST_F(LogTest, LevelsAreCheckedBeforeFormatting) {
  int evaluated = 0;
  auto expensive = [&] {
    ++evaluated;
    return std::string("dump");
  };
  // The root starts at kInfo, so the macro must skip its arguments altogether: expensive() would
  // raise the counter if the attributes were built before the level check.
  QV_LOG(log_, kDebug, "state", {{"dump", expensive()}});
  log_.Debug("hidden");
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(lines_.empty());

  Logger child = log_.Named("pl-funcs");
  child.SetLevel(LogLevel::kDebug);  // Shared with the root.
  QV_LOG(log_, kDebug, "state", {{"dump", expensive()}});
  QV_LOG(child, kDebug, "no attrs");
  // Only the call made after the level was lowered ran expensive(); the one before it left the
  // counter at 0.
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(log_.level(), LogLevel::kDebug);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[1],
            "time=2024-01-02T03:04:05.678Z level=DEBUG msg=\"no attrs\" "
            "logger=pl-funcs\n");
}

TEST_F(LogTest, NamedAndWithChildren) {
  // Nested names are joined with a dot, and attributes bound by With come before those of the
  // call, hence flow before points.
  Logger dest = log_.Named("destination").Named("http").With({{"flow", "f1"}});
  dest.Info("sent", {{"points", 10}});
  // Deriving dest must leave the root as it was: this line carries neither a logger name nor flow.
  log_.Info("root");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0],
            "time=2024-01-02T03:04:05.678Z level=INFO msg=sent "
            "logger=destination.http flow=f1 points=10\n");
  EXPECT_EQ(lines_[1], "time=2024-01-02T03:04:05.678Z level=INFO msg=root\n");
  EXPECT_EQ(LogLevelName(LogLevel::kWarn), "WARN");
  EXPECT_TRUE(DefaultLogger().Enabled(LogLevel::kInfo));
  EXPECT_FALSE(DefaultLogger().Enabled(LogLevel::kDebug));
}

TEST(LogThrottleTest, OnePerIntervalPerKeyWithTheCountHeldBack) {
  testing::FakeClock clock;
  LogThrottle throttle(std::chrono::seconds(10), &clock);
  // Admit returns nullopt for a record to hold back, otherwise the number held back for that key
  // since its last admitted one, so 0 on first use.
  EXPECT_EQ(throttle.Admit("a"), 0u);
  EXPECT_EQ(throttle.Admit("b"), 0u) << "keys are counted apart";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(throttle.Admit("a"), std::nullopt);
  clock.Advance(std::chrono::seconds(9));
  EXPECT_EQ(throttle.Admit("a"), std::nullopt);
  clock.Advance(std::chrono::seconds(1));
  // Exactly ten seconds after the first admission the key opens again. The count is the 5 from the
  // loop plus the 1 refused at nine seconds.
  EXPECT_EQ(throttle.Admit("a"), 6u);
  EXPECT_EQ(throttle.Admit("a"), std::nullopt);
  clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(throttle.Admit("a"), 1u);
  // Key b was never refused, so its count is still 0 after twenty seconds.
  EXPECT_EQ(throttle.Admit("b"), 0u);
}

TEST(LogThrottleTest, ForgettingKeysOnlyLetsRecordsThroughEarly) {
  testing::FakeClock clock;
  LogThrottle throttle(std::chrono::seconds(10), &clock, /*max_keys=*/2);
  EXPECT_EQ(throttle.Admit("a"), 0u);
  EXPECT_EQ(throttle.Admit("b"), 0u);
  EXPECT_EQ(throttle.Admit("c"), 0u);  // the table starts over
  // The clock has not moved, so a would still be held back had the third key not emptied the
  // two-key table. The next call is refused because a is now recorded again.
  EXPECT_EQ(throttle.Admit("a"), 0u);
  EXPECT_EQ(throttle.Admit("a"), std::nullopt);
}

}  // namespace
}  // namespace quorvane::base
