/*
 * Runs short scripts over a point and compares two strings per row: the error text and the point's
 * contents afterwards. `RunCases` hands each row's script and zone to `Run`, which compiles the
 * script, freezes the clock, sets the local zone, runs once and dumps the point. With clock, zone
 * and point time fixed, the expected values are exact numbers. A script that does not compile
 * leaves the point string empty, while one that fails at run time still shows what the point held.
 * The last test calls the lookup tables directly, without a script.
 */
#include "src/ptinput/funcs/time_funcs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "src/ptinput/funcs/families.h"
#include "src/ptinput/funcs/funcs_test_util.h"
#include "src/testing/fake_clock.h"
#include "src/timeutil/layout.h"

namespace quorvane::ptinput::funcs {
namespace {

// The point every script runs over carries this time.
constexpr int64_t kPointTime = 1600000000123456789;
// The clock of the runs: 2024-05-20T12:05:00Z.
constexpr int64_t kNowSec = 1716206700;

// The tables are built on the first call and shared by later ones. The static pointer is not
// deleted, so they stay valid until the process ends, whatever order other statics are destroyed
// in.
const Tables& TimeTables() {
  static const Tables* const tables = testing::NewTablesWithTestFamily(
      {RegisterTimeParseFuncs(), RegisterTimeFormatFuncs()});
  return *tables;
}

// Compiles and runs `script` once over an empty point of kPointTime, with
// the clock at kNowSec and the local zone `local`.
testing::Outcome Run(std::string_view script, const char* local = "UTC",
                     int64_t now_sec = kNowSec) {
  testing::Outcome o;
  auto compiled = testing::Compile(script, TimeTables(), &o.err);
  // Returning here leaves `o.point` empty, which is why rows with a compile error expect an empty
  // string for the point.
  if (compiled == nullptr) return o;
  quorvane::testing::FakeClock clock{
      base::Clock::WallTime(std::chrono::seconds(now_sec))};
  // The clock and the source are locals declared ahead of the run, because the run reads the time
  // through these pointers and needs both alive until it returns.
  TimeSource source;
  source.clock = &clock;
  // The zone is dereferenced without a check, so `local` has to be a name the host's zone database
  // knows, such as Asia/Shanghai. An alias like +8 would not load here.
  source.local_zone = *timeutil::LoadZone(local);
  std::shared_ptr<point::Point> pt = testing::MakePoint({});
  // This differs from the clock on purpose of telling them apart: a result of 1600000000123456789
  // can only be the point's own time, and one near 1716206700 seconds came from the clock.
  pt->SetTime(point::SysTime(std::chrono::nanoseconds(kPointTime)));
  std::shared_ptr<PlInputPt> in = PtWrap(point::Category::kLogging, pt);
  const pelidra::engine::runtime::Opt opts[] = {WithTimeSource(&source)};
  // A run error is recorded without returning, so the dump below shows the point as the failing
  // script left it. For example, `put(t, 0)` followed by a `datetime` with an unknown zone yields
  // both the error and t=0.
  if (PlErrorPtr err = compiled->Run(in.get(), nullptr, opts)) {
    o.err = err->Error();
  }
  o.point = testing::Dump(*pt);
  return o;
}

// One script with its two expected strings. `local` comes last and has a default, so a row gives a
// fifth value only to leave UTC.
struct Case {
  const char* label;
  const char* script;
  const char* err;    // run or compile error, empty for none
  const char* point;  // the point afterwards
  const char* local = "UTC";
};

// Each row gets a new point and a new clock from `Run`, so rows share no data and may be added or
// reordered freely. The clock stays at kNowSec for them, since no other value is passed.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // The label tells which row failed, as the two checks below sit on the same lines for each
    // row. They are EXPECT checks, so the remaining rows still run after a failure.
    SCOPED_TRACE(c.label);
    testing::Outcome o = Run(c.script, c.local);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.point, c.point);
  }
}

// An offset inside the text beats the zone argument: 14:14:20 +0800 is 06:14:20 UTC, or 1614406460
// seconds, even with America/Chicago given. Text without an offset is read in the zone argument,
// or else in the local zone: 17:05:02 in Shanghai is 09:05:02 UTC, or 1615107902.
TEST(TimeFuncsTest, DefaultTime) {
  // A failed reading still writes: the key takes the point's time and pl_msg the reason. `t` is
  // listed first because it was on the point before pl_msg. A missing key is different and leaves
  // the point alone. The +08 row shows that an unknown zone fails even when the text carries its
  // own offset.
  RunCases({
      {"access log; the offset decides, not the zone",
       "put(t, '27/Feb/2021:14:14:20 +0800')\ndefault_time(t, "
       "'America/Chicago')",
       "", "t=1614406460000000000"},
      {"a redis date without year takes the current one",
       "put(t, '14 May 19:11:40.164')\ndefault_time(t)", "",
       "t=1715713900164000000"},
      {"postgresql's UTC is literal: the zone argument decides",
       "put(t, '2021-03-07 17:05:02.500 UTC')\ndefault_time(t, '+8')", "",
       "t=1615107902500000000"},
      {"+8 is Asia/Shanghai",
       "put(t, '2021-03-07 17:05:02')\ndefault_time(t, '+8')", "",
       "t=1615107902000000000"},
      {"the local zone without one",
       "put(t, '2021-03-07 17:05:02')\ndefault_time(t)", "",
       "t=1615107902000000000", "Asia/Shanghai"},
      {"+08 is not in the alias table",
       "put(t, '27/Feb/2021:14:14:20 +0800')\ndefault_time(t, '+08')", "",
       "t=1600000000123456789 "
       "pl_msg=time convert failed: fail to parse timezone +08"},
      {"an unknown zone", "put(t, '2021-03-07')\ndefault_time(t, 'Mars/Base')",
       "",
       "t=1600000000123456789 "
       "pl_msg=time convert failed: unknown time zone Mars/Base"},
      {"numeric dates read month first",
       "put(t, '03/04/2021')\ndefault_time(t)", "", "t=1614816000000000000"},
      {"and are refused rather than read day first",
       "put(t, '13/03/2021')\ndefault_time(t)", "",
       "t=1600000000123456789 pl_msg=time convert failed: cannot read date "
       "\"13/03/2021\": month out of range"},
      {"a layout reading at the epoch goes to the free-form reader",
       "put(t, '700101 00:00:00')\ndefault_time(t)", "",
       "t=1600000000123456789 pl_msg=time convert failed: cannot read date "
       "\"700101 00:00:00\": unrecognised date"},
      {"before the epoch, the free-form reading",
       "put(t, '01 Jan 1960 00:00:00.000')\ndefault_time(t)", "",
       "t=-315619200000000000"},
      {"an int of Unix seconds reads as its digits",
       "put(t, 1615107902)\ndefault_time(t)", "", "t=1615107902000000000"},
      {"a variable is read and the point key written",
       "t = '27/Feb/2021:14:14:20 +0800'\ndefault_time(t)", "",
       "t=1614406460000000000"},
      {"a missing key changes nothing", "default_time(nothing)", "", ""},
  });
}

// Failures here leave the old text in the key and add no pl_msg, unlike `default_time`. The layout
// fixes the order of the fields: under 02/01/2006, the text 07/03/2021 09:05 is 7 March,
// 1615107900 seconds in UTC, whereas `default_time` takes numeric dates month first.
TEST(TimeFuncsTest, DefaultTimeWithFmt) {
  RunCases({
      {"layout and zone",
       "put(t, '2021-03-07 17:05:02')\n"
       "default_time_with_fmt(t, '2006-01-02 15:04:05', 'Asia/Shanghai')",
       "", "t=1615107902000000000"},
      {"local zone",
       "put(t, '07/03/2021 09:05')\n"
       "default_time_with_fmt(t, '02/01/2006 15:04')",
       "", "t=1615107900000000000"},
      {"no alias table: +8 fails and nothing changes",
       "put(t, '2021-03-07 17:05:02')\n"
       "default_time_with_fmt(t, '2006-01-02 15:04:05', '+8')",
       "", "t=2021-03-07 17:05:02"},
      {"unreadable text changes nothing",
       "put(t, 'yesterday')\ndefault_time_with_fmt(t, '2006-01-02')", "",
       "t=yesterday"},
  });
}

// Parts left out come from the frozen clock, 2024-05-20 12:05, except the second, which is 0. So
// MM='4' with dd='31' means 31 April 2024 at 12:05, which carries to 1 May, 1714565100. With
// zone='+8', hh='20' is 20:05 in Shanghai, which is the clock's own instant again.
TEST(TimeFuncsTest, ParseDate) {
  // In the carrying row, 1500 ms, -1 us and 2 ns add up to 1499999002 ns on top of 12:05:01,
  // ending at 12:05:02.499999002. In the wrapping row the three products are -1000000, -1000 and
  // 2^63-1 modulo 2^64, and adding the year 2000's 946684800000000000 wraps once more to the
  // negative result. Range errors point at the argument's value and come before the write, so the
  // point stays empty.
  RunCases({
      {"every part",
       "parse_date(key='t', yy='2021', MM='03', dd='7', hh='9', mm='5', "
       "ss='2', ms='500', zone='Asia/Shanghai')",
       "", "t=1615079102500000000"},
      {"by position",
       "parse_date('t', '21', 'Mar', '07', '09', '05', '02', '', '', '', "
       "'UTC')",
       "", "t=1615107902000000000"},
      {"defaults from the clock, second 0, UTC", "parse_date(key='t')", "",
       "t=1716206700000000000"},
      {"an int is not a part: the current year", "parse_date(key='t', yy=2020)",
       "", "t=1716206700000000000"},
      {"two-digit years take the current century",
       "parse_date(key='t', yy='0', MM='1', dd='1', hh='0', mm='0')", "",
       "t=946684800000000000"},
      {"31 April is 1 May", "parse_date(key='t', MM='4', dd='31')", "",
       "t=1714565100000000000"},
      {"SEP, September and may",
       "parse_date(key='a', MM='SEP')\nparse_date(key='b', MM='September')\n"
       "parse_date(key='c', MM='may')",
       "", "a=1726833900000000000 b=1726833900000000000 c=1716206700000000000"},
      {"fractions carry and go back",
       "parse_date(key='t', ss='1', ms='1500', us='-1', ns='2')", "",
       "t=1716206702499999002"},
      {"+8 through the alias table", "parse_date(key='t', hh='20', zone='+8')",
       "", "t=1716206700000000000"},
      {"CST through the alias table",
       "parse_date(key='t', hh='20', zone='CST')", "", "t=1716206700000000000"},
      {"the month's text in hexadecimal", "parse_date(key='t', MM='13')",
       "t:1:24: month should between [1,12], got 3133,", ""},
      {"Sept is no month", "parse_date(key='t', MM='Sept')",
       "t:1:24: unknown month Sept", ""},
      {"a negative year", "parse_date(key='t', yy='-1')",
       "t:1:24: year should larger than 0", ""},
      {"hour 24", "parse_date(key='t', hh='24')",
       "t:1:24: hour should between [0,24], got 24", ""},
      {"day 0", "parse_date(key='t', dd='0')",
       "t:1:24: month day should between [1,31], got 0", ""},
      {"minute 60", "parse_date(key='t', mm='60')",
       "t:1:24: minute should between [0,59], got 60", ""},
      {"second 60", "parse_date(key='t', ss='60')",
       "t:1:24: second should between [0,59], got 60", ""},
      {"an unknown zone", "parse_date(key='t', zone='+08')",
       "t:1:26: unknown timezone +08", ""},
      {"parts after a failing one are not evaluated",
       "parse_date(key='t', MM='13', dd=t())",
       "t:1:24: month should between [1,12], got 3133,", ""},
      {"no key: nothing to do", "parse_date(yy='2021')", "", ""},
      {"fractions wrap instead of overflowing",
       "parse_date(key='t', yy='2000', MM='1', dd='1', hh='0', mm='0', "
       "ms='9223372036854775807', us='9223372036854775807', "
       "ns='9223372036854775807')",
       "", "t=-8276687236855776809"},
      {"the normaliser's errors at compile time", "parse_date(k='t')",
       "t:1:1: argument k does not exist", ""},
  });
}

// The precision sets the scale to nanoseconds, and an unrecognised one leaves the number as
// nanoseconds: 1615107902500 under 'MS' is about 1615.1 seconds, or 00:26:55. The scaling wraps as
// well: 2^63-1 seconds times 1e9 is -1e9 modulo 2^64, which prints as -1 second.
TEST(TimeFuncsTest, DateTime) {
  // Layout names match by exact case, so 'rfc3339' is taken as a strftime format without
  // directives and comes out unchanged. The bad zone rows fail at run time, after `put`, and keep
  // t=0; the rows with a wrong argument kind fail at compile time and have no point at all.
  RunCases({
      {"milliseconds to RFC3339Nano in UTC",
       "put(t, 1615107902500)\ndatetime(t, 'ms', 'RFC3339Nano', 'UTC')", "",
       "t=2021-03-07T09:05:02.5Z"},
      {"MS is not a precision: nanoseconds",
       "put(t, 1615107902500)\ndatetime(t, 'MS', 'RFC3339Nano', 'UTC')", "",
       "t=1970-01-01T00:26:55.1079025Z"},
      {"strftime in the local zone",
       "put(t, 1615107902)\ndatetime(t, 's', '%Y-%m-%d %H:%M:%S')", "",
       "t=2021-03-07 17:05:02", "Asia/Shanghai"},
      {"strftime in a named zone",
       "put(t, 1615107902)\n"
       "datetime(key=t, precision='s', fmt='%Y-%m-%d %H:%M:%S %Z', "
       "tz='Asia/Shanghai')",
       "", "t=2021-03-07 17:05:02 CST"},
      {"text of Unix seconds",
       "put(t, '1615107902')\ndatetime(t, 's', 'RFC3339')", "",
       "t=2021-03-07T09:05:02Z"},
      {"text with zeros after a point",
       "put(t, '1615107902.000')\ndatetime(t, 's', 'RFC3339')", "",
       "t=2021-03-07T09:05:02Z"},
      {"text that is no integer is 0",
       "put(t, '1615107902.5')\ndatetime(t, 's', 'RFC3339')", "",
       "t=1970-01-01T00:00:00Z"},
      {"a float is cut", "put(t, 1615107902.9)\ndatetime(t, 's', 'Kitchen')",
       "", "t=9:05AM"},
      {"rfc3339 is a strftime format", "put(t, 0)\ndatetime(t, 's', 'rfc3339')",
       "", "t=rfc3339"},
      {"scaling wraps", "put(t, 9223372036854775807)\ndatetime(t, 's', '%s')",
       "", "t=-1"},
      {"a missing key changes nothing", "datetime(t, 's', 'RFC3339')", "", ""},
      {"an unknown zone stops the script",
       "put(t, 0)\ndatetime(t, 's', 'RFC3339', 'Mars/Base')",
       "t:2:29: unknown time zone Mars/Base", "t=0"},
      {"the alias table is not consulted",
       "put(t, 0)\ndatetime(t, 's', 'RFC3339', '+8')",
       "t:2:29: unknown time zone +8", "t=0"},
      {"precision must be a literal", "datetime(t, s, 'RFC3339')",
       "t:1:13: param `precision` expect StringLiteral, got Identifier", ""},
      {"tz must be a literal", "datetime(t, 's', 'RFC3339', tz=1)",
       "t:1:32: param `tz` expect StringLiteral, got IntLiteral", ""},
      {"the key must be a key reference", "datetime(1, 's', 'RFC3339')",
       "t:1:10: expect StringLiteral or Identifier or AttrExpr, got "
       "IntLiteral",
       ""},
  });
}

// The minute and second are kept and the hour is chosen near the clock. 1615086600 is ten minutes
// past an hour, so it becomes 11:10:00, while 1615086360 is six minutes past and may stay ahead of
// the clock at 12:06:00. -3500 seconds is 1 minute 40 past its hour and lands on 12:01:40.
TEST(TimeFuncsTest, AdjustTimezone) {
  RunCases({
      // now 12:05:00; 12:10:00 is more than the 2-minute lead ahead.
      {"an hour back", "put(t, 1615086600000000000)\nadjust_timezone(t)", "",
       "t=1716203400000000000"},
      {"within the lead", "put(t, 1615086360000000000)\nadjust_timezone(t)", "",
       "t=1716206760000000000"},
      {"an hour on, for a time before the epoch",
       "put(t, -3500000000000)\nadjust_timezone(t)", "",
       "t=1716206500000000000"},
      {"not an int", "put(t, 1.5)\nadjust_timezone(t)",
       "t:2:17: param value expect int64, got `float64`", "t=1.5"},
      {"a missing key changes nothing", "adjust_timezone(t)", "", ""},
      {"one argument only", "adjust_timezone(t, 5)",
       "t:1:1: func `adjust_timezone' expected 1 arg", ""},
  });
}

// Here an upper-case 'NS' is accepted, while `datetime` and `timestamp` do not recognise 'MS'. A
// missing key is also stricter than elsewhere: `duration_precision` stops the script, where
// `adjust_timezone` and `datetime` change nothing. `parse_duration` keeps the value when it cannot
// read it, as with '1d'.
TEST(TimeFuncsTest, DurationPrecisionAndParseDuration) {
  RunCases({
      {"ms to s truncates", "put(t, 1999)\nduration_precision(t, 'ms', 's')",
       "", "t=1"},
      {"negative truncates toward zero",
       "put(t, -1999)\nduration_precision(t, 'ms', 's')", "", "t=-1"},
      {"s to ns", "put(t, 3)\nduration_precision(t, 's', 'NS')", "",
       "t=3000000000"},
      {"ns to ns", "put(t, 7)\nduration_precision(t, 'ns', 'ns')", "", "t=7"},
      {"wraps", "put(t, 9223372036854775807)\nduration_precision(t, 's', 'ns')",
       "", "t=-1000000000"},
      {"unknown precision changes nothing",
       "put(t, 5)\nduration_precision(t, 'min', 's')", "", "t=5"},
      {"a float stops the script",
       "put(t, 1.5)\nduration_precision(t, 'ms', 's')",
       "t:2:20: param value type expect int", "t=1.5"},
      {"a missing key stops the script", "duration_precision(t, 'ms', 's')",
       "t:1:20: key not found", ""},
      {"three arguments", "duration_precision(t, 'ms')",
       "t:1:1: func `duration_precision' expected 3 args", ""},
      {"1h30m", "put(t, '1h30m')\nparse_duration(t)", "", "t=5400000000000"},
      {"1d stays", "put(t, '1d')\nparse_duration(t)", "", "t=1d"},
      {"not a text stays", "put(t, 5)\nparse_duration(t)", "", "t=5"},
      {"one argument", "parse_duration()",
       "t:1:1: func parse_duration expects 1 arg", ""},
  });
}

// An upper-case unit or an argument that is not text gives nanoseconds rather than an error, so
// caps and other equal ns. Only a failure while evaluating the argument itself stops the script.
TEST(TimeFuncsTest, Timestamp) {
  RunCases({
      {"units",
       "put(s, timestamp('s'))\nput(ms, timestamp('ms'))\n"
       "put(us, timestamp(precision='us'))\nput(ns, timestamp())\n"
       "put(caps, timestamp('MS'))\nput(other, timestamp(5))",
       "",
       "s=1716206700 ms=1716206700000 us=1716206700000000 "
       "ns=1716206700000000000 caps=1716206700000000000 "
       "other=1716206700000000000"},
      {"an argument's error stops the script", "timestamp(1 + 'a')",
       "t:1:13: unsupported operand type(s) for +: int and str", ""},
  });
}

// These calls are refused at compile time, so no row has a point. A wrong count is reported at the
// call, column 1, and a wrong argument at that argument's own column.
TEST(TimeFuncsTest, CheckErrors) {
  RunCases({
      {"default_time without arguments", "default_time()",
       "t:1:1: func default_time Expect at least one arg", ""},
      {"default_time zone not a literal", "default_time(t, 8)",
       "t:1:17: param key expect StringLiteral, got IntLiteral", ""},
      {"default_time key", "default_time(1)",
       "t:1:14: expect StringLiteral or Identifier or AttrExpr, got "
       "IntLiteral",
       ""},
      {"default_time_with_fmt arity", "default_time_with_fmt(t)",
       "t:1:1: func default_time_with_fmt expected more than 2 args", ""},
      {"default_time_with_fmt key", "default_time_with_fmt('t', 'x')",
       "t:1:23: param key expect AttrExpr or Identifier, got StringLiteral",
       ""},
      {"default_time_with_fmt zone", "default_time_with_fmt(t, 'x', z)",
       "t:1:31: param key expect StringLiteral, got Identifier", ""},
  });
}

TEST(TimeFuncsTest, Tables) {
  EXPECT_EQ(ZoneAlias("+8"), "Asia/Shanghai");
  EXPECT_EQ(ZoneAlias("+0"), "Europe/London");
  EXPECT_EQ(ZoneAlias("-8"), "America/Los_Angeles");
  // Near misses of a valid alias have to stay out of the table, because texts match exactly and
  // are not normalised first.
  for (const char* text : {"+08", "+8:00", "UTC+8", "8"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ZoneAlias(text).has_value());
  }
  // Every zone of the table is in the host's database.
  for (const char* text :
       {"-11",   "-10",   "-9:30",  "-9",    "-8",  "-7",    "-6",    "-5",
        "-4",    "-3:30", "-3",     "-2",    "-1",  "+0",    "+1",    "+2",
        "+3",    "+3:30", "+4",     "+4:30", "+5",  "+5:30", "+5:45", "+6",
        "+6:30", "+7",    "+8",     "+8:45", "+9",  "+9:30", "+10",   "+10:30",
        "+11",   "+12",   "+12:45", "+13",   "+14", "CST",   "UTC"}) {
    SCOPED_TRACE(text);
    // ASSERT leaves the test when an alias is missing, so the next line does not dereference an
    // empty optional.
    ASSERT_TRUE(ZoneAlias(text).has_value());
    EXPECT_TRUE(timeutil::LoadZone(*ZoneAlias(text)).ok());
  }
  EXPECT_EQ(MonthByName("may"), 5);
  EXPECT_EQ(MonthByName("september"), 9);
  EXPECT_FALSE(MonthByName("sept").has_value());
  EXPECT_EQ(LayoutByName("RFC3339"), timeutil::kLayoutRFC3339);
  EXPECT_FALSE(LayoutByName("rfc3339").has_value());
  // "+0" is London, which keeps summer time: the alias means a zone.
  TimeSource utc;
  // The local zone is UTC so that the result below can only come from the alias: 12:00 on 1 July
  // in London is 11:00 UTC, or 1625137200 seconds. Reading it at a fixed +00:00 would give 3600
  // seconds more.
  utc.local_zone = timeutil::Zone::UTC();
  EXPECT_EQ(*TimestampHandle("2021-07-01 12:00:00", "+0", utc),
            1625137200000000000);
}

}  // namespace
}  // namespace quorvane::ptinput::funcs
