/*
 * Table-driven checks of where each shape reader stops and what it refuses. Readers that return an
 * end position share one signature, so a single loop runs them all through a function pointer and
 * compares the text left over. The digit-run readers instead move a position held by the test,
 * which is checked after each call. The last test covers the predicates that judge a whole text.
 * Most rows sit on a boundary, such as second 60 against 61.
 */
#include "src/grok/match/consumers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::grok::match {
namespace {

using Reader = std::optional<size_t> (*)(std::string_view, size_t);

struct EndCase {
  const char* name;
  Reader reader;
  std::string_view line;
  // What is left after the reader's end; none for a refusal.
  std::optional<std::string_view> rest;
};

TEST(ConsumersTest, EndsOfShapes) {
  // A refusal row often ends in a tail that a backtracking reader would leave unread: "10:00:05."
  // is refused whole, not read as "10:00:05" with "." left, and "+08" without minutes refuses the
  // whole timestamp.
  const EndCase cases[] = {
      {"time", ConsumeTimeOfDay, "7:05:09", ""},
      {"time", ConsumeTimeOfDay, "23:59:60,123", ""},
      {"time", ConsumeTimeOfDay, "24:00:00", std::nullopt},
      {"time", ConsumeTimeOfDay, "10:5:00", std::nullopt},
      {"time", ConsumeTimeOfDay, "10:00", std::nullopt},
      {"time", ConsumeTimeOfDay, "10:00:61", std::nullopt},
      {"time", ConsumeTimeOfDay, "10:00:05.", std::nullopt},
      {"time", ConsumeTimeOfDay, "10:00:5 ", std::nullopt},
      {"time", ConsumeTimeOfDay, "10:00:05.123x", "x"},
      {"pattern time", ConsumePatternTimeOfDay, "T10:00:00 x", " x"},
      {"pattern time", ConsumePatternTimeOfDay, "10:00:001", std::nullopt},
      {"iso", ConsumeTimestampISO8601, "2023-01-02T10:00:00Z", ""},
      {"iso", ConsumeTimestampISO8601, "2023-1-2 3:04", ""},
      {"iso", ConsumeTimestampISO8601, "2023-01-02T1000+0800", ""},
      {"iso", ConsumeTimestampISO8601, "23-01-02 10:00:00.5", ""},
      {"iso", ConsumeTimestampISO8601, "2023-01-02 10:00+08", std::nullopt},
      {"iso", ConsumeTimestampISO8601, "2023-01-02T10:00:0", std::nullopt},
      {"iso", ConsumeTimestampISO8601, "2023-13-02T10:00", std::nullopt},
      {"http", ConsumeHTTPDate, "10/May/2023:10:00:00 +0800", ""},
      {"http", ConsumeHTTPDate, "10/Oct/2023:10:00:00 +0800", ""},
      // The fixed-width form is tried first and stops after four digits.
      {"http", ConsumeHTTPDate, "10/Oct/2023:10:00:00 +080012", "12"},
      {"http", ConsumeHTTPDate, "10/October/2023:10:00:00 +080012", ""},
      {"http", ConsumeHTTPDate, "1/Jan/2023:7:05:09.5 +0800", ""},
      {"http", ConsumeHTTPDate, "10/October/23:10:00:00 -05", ""},
      {"http", ConsumeHTTPDate, "10/Okt/2023:10:00:00 +0200", std::nullopt},
      {"http", ConsumeHTTPDate, "10/jan/2023:10:00:00 +0200", std::nullopt},
      {"http", ConsumeHTTPDate, "10/JAN/2023:10:00:00 +0200", std::nullopt},
      {"http", ConsumeHTTPDate, "10/Jan/2023:10:00:00 +", std::nullopt},
      {"canonical http", ConsumeCanonicalHTTPDate, "1/Jan/2023:10:00:00 +02000",
       std::nullopt},
  };
  for (const EndCase& c : cases) {
    std::optional<size_t> end = c.reader(c.line, 0);
    SCOPED_TRACE(std::string(c.name) + " on '" + std::string(c.line) + "'");
    // The trace above names the row in a failure message. A mismatch here leaves the test at once,
    // so the rows after it do not run.
    ASSERT_EQ(end.has_value(), c.rest.has_value());
    if (end.has_value()) {
      // Comparing the leftover text pins the end exactly: "T10:00:00 x" ends at 9 and leaves " x".
      EXPECT_EQ(c.line.substr(*end), *c.rest);
    }
  }
}

TEST(ConsumersTest, DigitRuns) {
  size_t pos = 0;
  EXPECT_TRUE(ConsumeTwoDigitRange("7:", &pos, 0, 23, true));
  EXPECT_EQ(pos, 1u);
  pos = 0;
  EXPECT_TRUE(ConsumeTwoDigitRange("07", &pos, 1, 12, true));
  EXPECT_EQ(pos, 2u);
  pos = 0;
  // The position is reset once for these three calls, so the final check also shows that no
  // refusal moved it.
  EXPECT_FALSE(ConsumeTwoDigitRange("0", &pos, 1, 12, true));
  EXPECT_FALSE(ConsumeTwoDigitRange("13", &pos, 1, 12, true));
  EXPECT_FALSE(ConsumeTwoDigitRange("7:", &pos, 0, 23, false));
  EXPECT_EQ(pos, 0u);

  pos = 0;
  // Chunks are two digits wide: "20234" gives 20 and 23 and leaves "4", while "202" stops after 20
  // because a lone "2" is no chunk.
  EXPECT_TRUE(ConsumeOneOrTwoYearChunks("20234", &pos));
  EXPECT_EQ(pos, 4u);
  pos = 0;
  EXPECT_TRUE(ConsumeOneOrTwoYearChunks("202", &pos));
  EXPECT_EQ(pos, 2u);

  struct {
    std::string_view text;
    std::optional<size_t> end;
  } seconds[] = {{"60", 2},
                 {"61", std::nullopt},
                 {"5 ", std::nullopt},
                 {"05.", std::nullopt},
                 {"05.123", 6},
                 {"05:1x", 4}};
  for (const auto& c : seconds) {
    size_t p = 0;
    const bool ok = ConsumeSecondValue(c.text, &p);
    EXPECT_EQ(ok, c.end.has_value()) << c.text;
    // The position is compared only after an acceptance; this loop asserts nothing about it after
    // a refusal.
    if (ok) {
      EXPECT_EQ(p, *c.end) << c.text;
    }
  }
}

TEST(ConsumersTest, WholeTextTests) {
  for (std::string_view n : {"12", "-12", "+12.50", ".5", "0"}) {
    EXPECT_TRUE(IsApacheNumber(n)) << n;
  }
  // The sign goes with leading digits only, so "-.5" is refused although ".5" passes, and a dot
  // needs digits after it.
  for (std::string_view n : {"", "+", "12.", "-.5", "1e5", "1.2.3", " 1"}) {
    EXPECT_FALSE(IsApacheNumber(n)) << n;
  }
  EXPECT_TRUE(IsCanonicalMonthAbbrev("Sep"));
  for (std::string_view m : {"sep", "SEP", "Sept", "Se"}) {
    EXPECT_FALSE(IsCanonicalMonthAbbrev(m)) << m;
  }
  EXPECT_TRUE(IsMonthName("September"));
  EXPECT_FALSE(IsMonthName("Mai"));
  for (std::string_view w : {"error", "ERROR", "Error"}) {
    EXPECT_TRUE(MatchesLogLevelCase("error", w)) << w;
  }
  EXPECT_FALSE(MatchesLogLevelCase("error", "eRROR"));
  EXPECT_FALSE(MatchesLogLevelCase("error", "errors"));
  EXPECT_TRUE(MatchesLogLevelCase("warn", "WARN"));
  // The word must match in full; "Warning" passes IsLogLevelWord below because "warning" is a
  // table entry of its own.
  EXPECT_FALSE(MatchesLogLevelCase("warn", "Warning"));
  EXPECT_TRUE(IsLogLevelWord("Warning"));
  EXPECT_FALSE(IsLogLevelWord("iNFO"));
  EXPECT_FALSE(IsLogLevelWord("verbose"));
}

}  // namespace
}  // namespace quorvane::grok::match
