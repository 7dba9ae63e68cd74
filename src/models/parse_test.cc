/*
 * Feeds short text buffers to ParsePointsWithPrecision and checks the points that come back and
 * the wording of the errors. Single-line cases are rows of LineCase that CheckLine parses one at a
 * time with the same default time. The tests after them pass several lines at once, to pin how
 * lines are split, how error positions are counted and what memory the points refer to. Tests in
 * one process share the switch for unsigned values: once a test has turned it on, it stays on for
 * those that follow. The last test checks the range limits of SafeCalcTime directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "src/base/strconv.h"
#include "src/models/points.h"

namespace quorvane::models {
namespace {

// 2026-12-17T12:34:56.789123456Z
constexpr int64_t kDefaultNanos = 1797510896789123456;

// One input line with either its expected point or its expected error. When error is set,
// CheckLine returns before it looks at key, fields, ts and nanos, so failing rows leave those
// blank.
struct LineCase {
  const char* label;
  std::string line;
  const char* precision;
  // Expected on success.
  std::string key;
  std::string fields;
  // Timestamp text as written in the line, before precision is applied; empty when the line has
  // none, and nanos then holds the default time.
  std::string ts;
  int64_t nanos;
  // Expected failure text of the line; empty when it parses.
  std::string error;
};

// Parses one row and compares the outcome. The ASSERT macros return from this helper only, so the
// calling loop still goes on to its next row after a failure.
void CheckLine(const LineCase& c) {
  SCOPED_TRACE(c.label);
  ParsedPoints r = ParsePointsWithPrecision(
      c.line, Time::FromUnixNano(kDefaultNanos), c.precision);
  if (!c.error.empty()) {
    ASSERT_TRUE(r.points.empty());
    ASSERT_FALSE(r.error.ok());
    // The text is anchored on both sides: "): " closes the position before it and the summary
    // follows it. A longer or shorter message therefore does not match, and neither does a line
    // that was counted as two.
    std::string want =
        "): " + c.error + "\nwith 0 point parse ok, 1 points failed";
    EXPECT_NE(r.error.message().find(want), std::string::npos)
        << r.error.message();
    return;
  }
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  ASSERT_EQ(r.points.size(), 1u);
  const Point& p = r.points[0];
  EXPECT_EQ(p.Key(), c.key);
  EXPECT_EQ(p.FieldsText(), c.fields);
  EXPECT_EQ(p.TimestampText(), c.ts);
  EXPECT_EQ(p.UnixNano(), c.nanos);
}

// Covers the part before the first space: tags come out sorted by key, escapes stay in the key
// text, and a duplicate is found even when the two tags are not neighbours in the input.
TEST(ParseTest, KeysAndTags) {
  // The two length rows sit one past the limit. "m,t=" plus 65532 bytes is 65536. In the second,
  // the key is 4 + 65526 = 65530 bytes, and the two-byte field name plus 4 more brings it to
  // 65536, the same sum NewPoint uses. An extra '=' is accepted at the start of a tag value but
  // refused inside it.
  LineCase cases[] = {
      {"sorted tags with timestamp", "cpu,host=a,region=b value=1 1000", "n",
       "cpu,host=a,region=b", "value=1", "1000", 1000, ""},
      {"tags sorted", "cpu,region=b,host=a value=1", "n", "cpu,host=a,region=b",
       "value=1", "", kDefaultNanos, ""},
      {"three tags sorted", "cpu,z=1,a=2,m=3 v=1", "n", "cpu,a=2,m=3,z=1",
       "v=1", "", kDefaultNanos, ""},
      {"tag value starting with =", "cpu,t==x v=1", "n", "cpu,t==x", "v=1", "",
       kDefaultNanos, ""},
      {"escaped space in measurement", "c\\ pu,t=a\\ b v=1", "n",
       "c\\ pu,t=a\\ b", "v=1", "", kDefaultNanos, ""},
      {"leading whitespace", " \t cpu v=1", "n", "cpu", "v=1", "",
       kDefaultNanos, ""},
      {"duplicate tags", "cpu,host=a,host=b value=1", "n", "", "", "", 0,
       "duplicate tags"},
      {"duplicate after sorting", "cpu,host=b,zone=c,host=a value=1", "n", "",
       "", "", 0, "duplicate tags"},
      {"leading comma", ",cpu v=1", "n", "", "", "", 0, "missing measurement"},
      {"measurement only", "cpu", "n", "", "", "", 0, "missing fields"},
      {"line ends in tag value", "cpu,t=a", "n", "", "", "", 0,
       "missing fields"},
      {"empty tag key", "cpu,=a v=1", "n", "", "", "", 0, "missing tag key"},
      {"tag without =", "cpu,t v=1", "n", "", "", "", 0, "missing tag value"},
      {"empty tag value", "cpu,t=,u=1 v=1", "n", "", "", "", 0,
       "missing tag value"},
      {"= inside tag value", "cpu,t=a=b v=1", "n", "", "", "", 0,
       "invalid tag format"},
      {"key too long", "m,t=" + std::string(65532, 'x') + " v=1", "n", "", "",
       "", 0, "max key length exceeded: 65536 > 65535"},
      {"key plus field too long", "m,t=" + std::string(65526, 'x') + " vv=1",
       "n", "", "", "", 0, "max key length exceeded: 65536 > 65535"},
  };
  for (const auto& c : cases) CheckLine(c);
}

// Covers field values of each kind, with the error each malformed form gives.
TEST(ParseTest, FieldValues) {
  // Without the switch the "1u" rows would fail as invalid numbers.
  EnableUintSupport();
  // The overflow rows use 2^63 and 2^64, one past the largest signed and unsigned values. Eighteen
  // nines still fit, because the int64 maximum has 19 digits. An array takes its kind from the
  // first element: "[1i,23]" is an integer array whose second element is at fault, while "[NaN,1]"
  // has no kind at all. A newline inside quotes belongs to the value and does not end the line.
  LineCase cases[] = {
      {"unsigned", "cpu v=1u", "n", "cpu", "v=1u", "", kDefaultNanos, ""},
      {"negative unsigned", "cpu v=-1u", "n", "", "", "", 0, "invalid number"},
      {"integer overflow", "cpu v=9223372036854775808i", "n", "", "", "", 0,
       "unable to parse integer 9223372036854775808: strconv.ParseInt: "
       "parsing \"9223372036854775808\": value out of range"},
      {"18 digits unchecked", "cpu v=999999999999999999i", "n", "cpu",
       "v=999999999999999999i", "", kDefaultNanos, ""},
      {"unsigned overflow", "cpu v=18446744073709551616u", "n", "", "", "", 0,
       "unable to parse unsigned 18446744073709551616: strconv.ParseUint: "
       "parsing \"18446744073709551616\": value out of range"},
      {"decimal integer", "cpu v=1.5i", "n", "", "", "", 0, "invalid number"},
      {"exponent integer", "cpu v=1e3i", "n", "", "", "", 0, "invalid number"},
      {"float out of range", "cpu v=1e400", "n", "", "", "", 0,
       "invalid float"},
      {"NaN", "cpu v=NaN", "n", "", "", "", 0, "invalid number"},
      {"plus sign", "cpu v=+1", "n", "", "", "", 0, "invalid boolean"},
      {"lone minus", "cpu v=-", "n", "", "", "", 0, "invalid number"},
      {"tru", "cpu v=tru", "n", "", "", "", 0, "invalid boolean"},
      {"truE", "cpu v=truE", "n", "", "", "", 0, "invalid boolean"},
      {"T", "cpu v=T", "n", "cpu", "v=T", "", kDefaultNanos, ""},
      {"escaped quote in string", R"(cpu v="a\"b",w=1)", "n", "cpu",
       R"(v="a\"b",w=1)", "", kDefaultNanos, ""},
      {"newline in string", "cpu v=\"a\nb\" 5", "n", "cpu", "v=\"a\nb\"", "5",
       5, ""},
      {"tail char", R"(cpu v="a"x)", "n", "", "", "", 0,
       "invalid string, got tail char `x'"},
      {"two closing quotes", R"(cpu v="a"" )", "n", "", "", "", 0,
       "unbalanced quotes"},
      {"unclosed string", R"(cpu v="a)", "n", "", "", "", 0,
       "unbalanced quotes"},
      {"binary", R"(cpu v="AQ=="b)", "n", "cpu", R"(v="AQ=="b)", "",
       kDefaultNanos, ""},
      {"bytes after binary", R"(cpu v="AQ=="bx,w=1)", "n", "", "", "", 0,
       "invalid binary, got tail char `x'"},
      {"integer array", "cpu v=[1i,2i]", "n", "cpu", "v=[1i,2i]", "",
       kDefaultNanos, ""},
      {"array element without suffix", "cpu v=[1i,23]", "n", "", "", "", 0,
       R"(unable to parse integer array value "[1i,23]": element "23" lacks the "i" suffix)"},
      {"array of no kind", "cpu v=[NaN,1]", "n", "", "", "", 0,
       R"(invalid array value "[NaN,1]")"},
      {"string array with comma in first element", R"(cpu v=["a,b","c"])", "n",
       "cpu", R"(v=["a,b","c"])", "", kDefaultNanos, ""},
      {"empty array", "cpu v=[]", "n", "cpu", "v=[]", "", kDefaultNanos, ""},
      {"open array", "cpu v=[1i", "n", "", "", "", 0,
       "missing closing bracket"},
      {"bytes after array", "cpu v=[1i]x", "n", "", "", "", 0,
       "invalid array, got tail char `x'"},
      {"missing field key", "cpu v=1,=2", "n", "", "", "", 0,
       "missing field key"},
      {"key-less field after tab", "cpu \t=2", "n", "", "", "", 0,
       "missing field key"},
      {"missing field value", "cpu v=", "n", "", "", "", 0,
       "missing field value"},
      {"field without =", "cpu v=1,w", "n", "", "", "", 0,
       "invalid field format"},
      {"field key starting with tab", "cpu a=1,\tb=2", "n", "", "", "", 0,
       "invalid field format"},
      {"escaped backslash before =", R"(cpu a\\=1i,b=2i)", "n", "", "", "", 0,
       "invalid field format"},
      {"scan and walk split differently", R"(cpu v="x",c,h="A="b,w=")", "n", "",
       "", "", 0, "invalid field format"},
      {"carriage return after value", "cpu v=1\r", "n", "", "", "", 0,
       "invalid number"},
      {"escaped backslash before = in one field", R"(cpu a\\=1i)", "n", "", "",
       "", 0, "invalid field format"},
      {"escaped backslash before = in quoted run", "cpu ?\\\\=\"q\\\tis=\"",
       "n", "", "", "", 0, "invalid field format"},
  };
  for (const auto& c : cases) CheckLine(c);
}

TEST(ParseTest, UnsignedNeedsSwitch) {
  // The refusal can be checked only while the switch is still off. If an earlier test in this
  // process turned it on, this half is skipped.
  if (!UintSupportEnabled()) {
    CheckLine(
        {"before switch", "cpu v=1u", "n", "", "", "", 0, "invalid number"});
  }
  EnableUintSupport();
  CheckLine(
      {"after switch", "cpu v=1u", "n", "cpu", "v=1u", "", kDefaultNanos, ""});
}

// Covers the timestamp at the end of a line, its scaling by precision, and the default time used
// when it is absent.
TEST(ParseTest, Timestamps) {
  // The accepted range ends one short of the int64 maximum, so 9223372036854775807 parses as a
  // number and is then refused, whereas ...808 already fails to parse. 2562048 hours is
  // 9223372800000000000 ns, just past the limit. A default time is cut to the precision as well:
  // for "s", 1797510896789123456 becomes 1797510896000000000.
  LineCase cases[] = {
      {"carriage return after timestamp", "cpu v=1 123\r", "n", "", "", "", 0,
       "bad timestamp"},
      {"lone minus", "cpu v=1 -", "n", "", "", "", 0,
       "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {"letters", "cpu v=1 12a", "n", "", "", "", 0, "bad timestamp"},
      {"trailing garbage", "cpu v=1 123 x", "n", "", "", "", 0,
       "point is invalid"},
      {"trailing spaces", "cpu v=1 123   ", "n", "cpu", "v=1", "123", 123, ""},
      {"int64 max", "cpu v=1 9223372036854775807", "n", "", "", "", 0,
       "time outside range -9223372036854775806 - 9223372036854775806"},
      {"beyond int64", "cpu v=1 9223372036854775808", "n", "", "", "", 0,
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of "
       "range"},
      {"lower limit", "cpu v=1 -9223372036854775806", "n", "cpu", "v=1",
       "-9223372036854775806", -9223372036854775806, ""},
      {"seconds", "cpu v=1 1", "s", "cpu", "v=1", "1", 1000000000, ""},
      {"hours overflow", "cpu v=1 2562048", "h", "", "", "", 0,
       "time outside range -9223372036854775806 - 9223372036854775806"},
      {"default truncated to seconds", "cpu v=1", "s", "cpu", "v=1", "",
       1797510896000000000, ""},
      {"default truncated to ms", "cpu v=1", "ms", "cpu", "v=1", "",
       1797510896789000000, ""},
      {"unknown precision is ns", "cpu v=1 5", "d", "cpu", "v=1", "5", 5, ""},
  };
  for (const auto& c : cases) CheckLine(c);
}

// A bad line does not stop the buffer: the points around it are kept, and the error is set
// alongside them.
TEST(ParseTest, BufferWithFailedLine) {
  ParsedPoints r = ParsePointsWithPrecision("cpu v=1\nbad\ncpu v=2",
                                            Time::FromUnixNano(1), "n");
  ASSERT_EQ(r.points.size(), 2u);
  EXPECT_EQ(r.points[0].FieldsText(), "v=1");
  EXPECT_EQ(r.points[1].FieldsText(), "v=2");
  // Positions are one-based: "cpu v=1" and its newline take offsets 0 to 7, so 'bad' starts at
  // offset 8 and is reported as 9.
  EXPECT_EQ(r.error.message(),
            "unable to parse 'bad'(pos: 9): missing fields\n"
            "with 2 point parse ok, 1 points failed");
}

TEST(ParseTest, PositionsCountFromPreviousDataLine) {
  ParsedPoints r = ParsePointsWithPrecision("  x\ncpu v=1\n  bad\n",
                                            Time::FromUnixNano(1), "n");
  ASSERT_EQ(r.points.size(), 1u);
  // The quoted text drops the leading spaces but the position still counts from before them. 'x'
  // is reported at 1, not 3, and the third line starts at offset 12, giving 13 although 'bad'
  // itself begins at offset 14.
  EXPECT_EQ(r.error.message(),
            "unable to parse 'x'(pos: 1): missing fields\n"
            "unable to parse 'bad'(pos: 13): missing fields\n"
            "with 1 point parse ok, 2 points failed");
}

// No input is a success with no points, not an error.
TEST(ParseTest, EmptyBuffer) {
  ParsedPoints r = ParsePointsWithPrecision({}, Time::FromUnixNano(1), "n");
  EXPECT_TRUE(r.points.empty());
  EXPECT_TRUE(r.error.ok());
}

// Comment lines, indented ones included, and blank lines count neither as parsed nor as failed, so
// the error stays ok.
TEST(ParseTest, CommentsAndBlankLines) {
  ParsedPoints r = ParsePointsWithPrecision("# a\n\n   \n\t# b \"x\n",
                                            Time::FromUnixNano(1), "n");
  EXPECT_TRUE(r.points.empty());
  EXPECT_TRUE(r.error.ok());
}

// A comment ends at its newline: an unmatched quote or two brackets in it
// must not swallow or split the data lines after it.
TEST(ParseTest, CommentsDoNotSwallowData) {
  ParsedPoints r = ParsePointsWithPrecision(
      "# note x=\"unmatched\ncpu v=1\n# [[ two\ncpu v=2\n",
      Time::FromUnixNano(1), "n");
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  ASSERT_EQ(r.points.size(), 2u);
  EXPECT_EQ(r.points[1].FieldsText(), "v=2");
}

// Leading whitespace does not open the fields section: a quoted newline
// in a measurement-like text must not join two lines.
TEST(ParseTest, LeadingWhitespaceIsNotTheFieldsSpace) {
  // The space after the backslash is escaped, so it does not open the fields section either. The
  // quote then has no special meaning, and the newline ends the line.
  ParsedPoints r = ParsePointsWithPrecision(" \tm\\ x=\"q\ncpu v=1\n",
                                            Time::FromUnixNano(1), "n");
  ASSERT_EQ(r.points.size(), 1u) << r.error.message();
  EXPECT_EQ(r.points[0].Key(), "cpu");
  EXPECT_EQ(r.error.message(),
            "unable to parse 'm\\ x=\"q'(pos: 1): missing fields\n"
            "with 1 point parse ok, 1 points failed");
}

// Two opening brackets in a row make the splitter cut the line there, so a single input line is
// counted as two failures.
TEST(ParseTest, NestedArraySplitsLine) {
  ParsedPoints r =
      ParsePointsWithPrecision("cpu v=[[1i]]", Time::FromUnixNano(1), "n");
  EXPECT_TRUE(r.points.empty());
  EXPECT_NE(r.error.message().find("with 0 point parse ok, 2 points failed"),
            std::string::npos)
      << r.error.message();
}

// A line that line splitting cuts at a bracket is never taken as good, even
// when the fields scan reads the cut piece as complete.
TEST(ParseTest, LineCutAtBracketFails) {
  // Both pieces must fail. Keeping the first one would yield a point holding only part of the
  // fields that were sent.
  ParsedPoints r = ParsePointsWithPrecision(
      "m f=1,g=[\"a\"\"[\",\"c\"],F],,h=\"AQ==\"b] 17=\"b] 123\n",
      Time::FromUnixNano(1), "n");
  EXPECT_TRUE(r.points.empty());
  EXPECT_NE(r.error.message().find("with 0 point parse ok, 2 points failed"),
            std::string::npos)
      << r.error.message();
}

// Only '\n' ends a line. The '\r' stays at the end of the timestamp and makes it invalid, while
// the next line parses as usual.
TEST(ParseTest, CarriageReturnStaysInLine) {
  ParsedPoints r = ParsePointsWithPrecision("cpu v=1 5\r\ncpu v=2 6",
                                            Time::FromUnixNano(1), "n");
  ASSERT_EQ(r.points.size(), 1u);
  EXPECT_EQ(r.error.message(),
            "unable to parse 'cpu v=1 5\r'(pos: 1): bad timestamp\n"
            "with 1 point parse ok, 1 points failed");
}

// Pins which parts of a point are views, and so the rule that the buffer must outlive the points
// parsed from it.
TEST(ParseTest, PointsReferToTheBuffer) {
  std::string buf = "cpu,b=1,a=2 v=1i 7\nmem v=2i";
  ParsedPoints r = ParsePointsWithPrecision(buf, Time::FromUnixNano(1), "n");
  ASSERT_EQ(r.points.size(), 2u);
  // True when the whole view lies within buf, which shows that it was not copied.
  auto inside = [&](std::string_view v) {
    return v.data() >= buf.data() &&
           v.data() + v.size() <= buf.data() + buf.size();
  };
  // The first key was rebuilt with its tags sorted; everything else is a view.
  EXPECT_FALSE(inside(r.points[0].Key()));
  EXPECT_EQ(r.points[0].Key(), "cpu,a=2,b=1");
  EXPECT_TRUE(inside(r.points[0].FieldsText()));
  EXPECT_TRUE(inside(r.points[0].TimestampText()));
  EXPECT_TRUE(inside(r.points[1].Key()));
}

// Memory reserved up front must not follow the number of newlines: 8 MiB of them hold no points,
// and the vector may have room for at most 4096.
TEST(ParseTest, NewlinePayloadReservesLittle) {
  std::string buf(8 << 20, '\n');
  ParsedPoints r = ParsePointsWithPrecision(buf, Time::FromUnixNano(1), "n");
  EXPECT_TRUE(r.points.empty());
  EXPECT_LE(r.points.capacity(), 4096u);
}

// Checks scaling to nanoseconds at the edges of the range, where the multiplication itself could
// overflow.
TEST(ParseTest, TimeCalc) {
  auto t = SafeCalcTime(5, "s");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->UnixNano(), 5000000000);
  EXPECT_TRUE(
      SafeCalcTime(9223372036854775806, "s").error().Is(ErrTimeOutOfRange));
  // The same number that overflows as seconds is the largest one accepted as nanoseconds; one more
  // is refused on the next line.
  EXPECT_TRUE(SafeCalcTime(9223372036854775806, "ns").ok());
  EXPECT_TRUE(SafeCalcTime(INT64_MAX, "ns").error().Is(ErrTimeOutOfRange));
  EXPECT_TRUE(SafeCalcTime(INT64_MIN, "u").error().Is(ErrTimeOutOfRange));
  EXPECT_TRUE(SafeCalcTime(kMinNanoTime, "u").error().Is(ErrTimeOutOfRange));
  EXPECT_TRUE(SafeCalcTime(1, "h").ok());
  // 2562047 hours is 9223369200000000000 ns and fits on the negative side too; one hour more does
  // not.
  EXPECT_TRUE(SafeCalcTime(-2562047, "h").ok());
  EXPECT_TRUE(SafeCalcTime(-2562048, "h").error().Is(ErrTimeOutOfRange));
}

}  // namespace
}  // namespace quorvane::models
