// The built-ins that need the host's stores (cache, aggregation buckets,
// IP database, window pool) and use(), through compiled scripts.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "src/base/mutex.h"
#include "src/ptinput/funcs/families.h"
#include "src/ptinput/funcs/funcs_test_util.h"
#include "src/ptinput/funcs/parse_funcs_test_util.h"

namespace quorvane::ptinput::funcs {
namespace {

using testing::ParseOutcome;

// Built on first use and deliberately never freed, so that the returned reference stays valid for
// every test and no destructor runs at exit.
const Tables& HostTables() {
  static const Tables* const tables = testing::NewTablesWithTestFamily(
      {RegisterHostFuncs(), RegisterPointFuncs()});
  return *tables;
}

point::Value Str(std::string s) { return point::Value(std::move(s)); }

// Runs one script as a set of its own under the name "t", which is why the expected errors below
// start with "t:line:column". `prepare` attaches stores to the input before the run; left empty,
// it stands for a host that supplies none.
ParseOutcome RunHost(std::string_view script,
                 std::vector<std::pair<std::string, point::Value>> kvs = {},
                 const std::function<void(PlInputPt&)>& prepare = {}) {
  return testing::RunSetWithTables(HostTables(), {{"t", std::string(script)}},
                                   "t", std::move(kvs), 0, prepare);
}

// A non-empty `err` means the script must fail with exactly that text, and `point` is then not
// looked at.
struct Case {
  const char* label;
  const char* script;
  std::string err;
  std::string point;
};

// The same `prepare` serves each case in turn, so a store it attaches keeps its contents from one
// case to the next.
void RunCases(const std::vector<Case>& cases,
              const std::function<void(PlInputPt&)>& prepare) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ParseOutcome o = RunHost(c.script, {}, prepare);
    EXPECT_EQ(o.err, c.err);
    if (c.err.empty()) {
      EXPECT_EQ(o.point, c.point);
    }
  }
}

// All cases share one cache, so those that expect nil read keys that no earlier case has stored
// ('z', 'never'). Columns in the errors count from 1 and point at the offending argument: in
// cache_set('a', 'x', nil) the nil starts at column 21.
TEST(CacheFuncsTest, Scripts) {
  auto cache = std::make_shared<plcache::Cache>();
  auto with_cache = [cache](PlInputPt& in) { in.SetCache(cache); };
  RunCases(
      {
          {"a str comes back", "cache_set('a', 'x')\nput(r, cache_get('a'))",
           "", "r=str(x)"},
          {"an int comes back as its text",
           "cache_set('i', 12)\nput(r, cache_get('i'))", "", "r=str(12)"},
          {"a list comes back as its JSON text",
           "cache_set('l', [1, 'b'])\nput(r, cache_get('l'))", "",
           "r=str([1,\"b\"])"},
          {"named arguments", "cache_set(value = 'v', key = 'n', exp = 5)\n"
                              "put(r, cache_get('n'))",
           "", "r=str(v)"},
          {"exp 0 stores nothing",
           "cache_set('z', 'x', 0)\nput(r, cache_get('z'))", "", "r=nil"},
          {"a key never set", "put(r, cache_get('never'))", "", "r=nil"},
          {"exp nil stops", "cache_set('a', 'x', nil)",
           "t:1:21: param data type expect int or nil", ""},
          {"a key that is not a str stops", "cache_get(1)",
           "t:1:11: param data type expect string", ""},
          {"cache_set's key too", "cache_set(1, 'x')",
           "t:1:11: param data type expect string", ""},
          {"cache_get takes one argument", "cache_get('a', 'b')",
           "t:1:1: func cache_get expects 1 arg", ""},
      },
      with_cache);
  // Without a cache.
  EXPECT_EQ(RunHost("cache_set('a', 'x')\nput(r, cache_get('a'))").point, "r=nil");
}

// Tells a registered window from a silent no-op by the pool's window count, since both leave the
// error empty. The first case also shows that a hit leaves the window counted.
TEST(WindowFuncsTest, RegistersOnlyWithTextStreamValues) {
  struct WCase {
    const char* label;
    const char* script;
    std::string err;
    size_t windows;
  };
  const std::vector<WCase> cases = {
      {"default stream tags", "point_window(1, 1)\nwindow_hit()", "", 1},
      {"named stream tags", "point_window(1, 1, ['service'])", "", 1},
      {"a list of a str and an int does nothing",
       "point_window(1, 1, ['host', 1])", "", 0},
      {"a stream tag that is not there does nothing",
       "point_window(1, 1, ['nothere'])", "", 0},
      {"window_hit before point_window does nothing", "window_hit()", "", 0},
      {"before of a str stops", "point_window('3', 1)",
       "t:1:14: param data type expect int", 0},
      {"stream_tags of a str stops", "point_window(1, 1, 'host')",
       "t:1:20: param data type expect array", 0},
  };
  for (const WCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh pool for each case makes the count start at zero; a shared one would carry over
    // windows from earlier cases.
    auto pool = std::make_shared<ptwindow::WindowPool>();
    ParseOutcome o = RunHost(
        c.script,
        {{"filepath", Str("/var/log/a")}, {"host", Str("h")},
         {"service", Str("s")}},
        [pool](PlInputPt& in) { in.SetPtWinPool(pool); });
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(pool->windows(), c.windows);
  }
}

// No buckets are attached here, so the errors come from the arguments alone, and the valid call
// with `on_count = 10` passes without doing anything. That call differs from the first case only
// in `on_count`, which shows that one positive trigger is enough.
TEST(AggFuncsTest, CompileChecks) {
  const std::pair<const char*, const char*> cases[] = {
      {"agg_create('b', on_interval = '0s')",
       "t:1:12: param `on_interval` and `on_count` cannot be less than or "
       "equal to 0 at the same time"},
      {"agg_create('b', on_interval = '0s', on_count = 10)", ""},
      {"agg_create('b', on_interval = '1 minute')",
       "t:1:31: parse on_interval: time: unknown unit \" minute\" in duration "
       "\"1 minute\""},
      {"agg_create(b)", "t:1:12: param `bucket` expect StringLiteral, got "
                        "Identifier"},
      {"agg_create('b', on_count = '1')",
       "t:1:28: param `on_count` expect IntegerLiteral, got StringLiteral"},
      {"agg_create('b', keep_value = 1)",
       "t:1:30: param `keep_value` expect BoolLiteral, got IntLiteral"},
      {"agg_metric('b', 'f', 'sum', 'host', 'v')",
       "t:1:29: param `agg_by` expect ListLiteral, got StringLiteral"},
      {"agg_metric('b', 'f', 'sum', ['host', 1], 'v')",
       "t:1:29: agg_by elem expect StringLiteral, got IntLiteral"},
      {"agg_metric('b', 'f', 'sum', [], 'v')",
       "t:1:29: size of param `agg_by` is 0"},
      {"agg_metric('b', 'f', 'sum', ['host'], v)",
       "t:1:39: param `agg_field` expect StringLiteral, got Identifier"},
  };
  // Streaming the script into the failure message names the case, as there is no label to trace.
  for (const auto& [script, err] : cases) {
    EXPECT_EQ(RunHost(script).err, err) << script;
  }
}

TEST(AggFuncsTest, MetricsReachTheBucketOnlyWithTextByKeys) {
  // Both this and `uploaded` are declared before the buckets, whose callback refers to them, so
  // they are destroyed after the test's own handle on the buckets.
  base::Mutex mu;
  std::vector<point::Point> uploaded;
  auto buckets = std::make_shared<plmap::AggBuckets>(
      [&](point::Category, const std::string&,
          std::vector<point::Point> pts) {
        // The lock lets the callback append from whatever thread the buckets emit on.
        base::MutexLock lock(&mu);
        for (auto& p : pts) uploaded.push_back(std::move(p));
        return base::Error();
      },
      plmap::GlobalTags{});
  auto with_buckets = [buckets](PlInputPt& in) { in.SetAggBuckets(buckets); };
  const std::string create =
      "agg_create('b', on_interval = '0s', on_count = 1, "
      "const_tags = {'k': 'c', 'n': 1})\n";
  // The by-key holds an int: nothing is added.
  ParseOutcome o = RunHost(create + "agg_metric('b', 'f', 'sum', ['host'], 'v')",
                       {{"host", point::Value(int64_t{1})},
                        {"v", point::Value(int64_t{2})}},
                       with_buckets);
  EXPECT_EQ(o.err, "");
  {
    // The block releases the lock before the next script runs; an emission during that run would
    // otherwise wait for it in the callback.
    base::MutexLock lock(&mu);
    EXPECT_TRUE(uploaded.empty());
  }
  // A category that is not a str stops.
  o = RunHost(create + "agg_metric('b', 'f', 'sum', ['host'], 'v', 3)",
          {{"host", Str("h")}}, with_buckets);
  EXPECT_EQ(o.err, "t:2:44: type of parameter expected to be str, got int64");
  o = RunHost(create + "agg_metric('b', 'f', 'sum', ['host'], 'v')",
          {{"host", Str("h")}, {"v", point::Value(int64_t{2})}}, with_buckets);
  EXPECT_EQ(o.err, "");
  base::MutexLock lock(&mu);
  // Of the three runs only the last adds a value, so exactly one point is due. Its tags are the
  // grouping key host and the constant k; n is missing because its value is an int, and the int 2
  // has become float(2).
  ASSERT_EQ(uploaded.size(), 1u);
  EXPECT_EQ(testing::TypedDump(uploaded[0]),
            "#host=str(h) #k=str(c) f=float(2)");
}

// Knows a single address and fails for others with "no record", which gives the test both a hit
// and a look-up error without a real database.
class FakeIPdb final : public ipdb::IPdb {
 public:
  base::Result<ipdb::IPdbRecord> Geo(std::string_view ip) override {
    if (ip != "1.2.3.4") return base::Error::New("no record");
    ipdb::IPdbRecord r;
    r.city = "c";
    r.region = "r";
    r.country = "CN";
    r.isp = "i";
    return r;
  }
  // Ignores the check data and delegates, so both look-up methods give the same record.
  base::Result<ipdb::IPdbRecord> GeoWithChecker(std::string_view ip,
                                                ipdb::CheckData) override {
    return Geo(ip);
  }
  void Init(std::string_view,
            const std::map<std::string, std::string, std::less<>>&) override {}
  std::string SearchIsp(std::string_view) override { return ""; }
};

// Neither a missing key nor a failed look-up stops the script: each leaves a log message and the
// record unchanged. On success the fields carry the prefix, and `region` "r" appears as
// ip_province.
TEST(GeoIPTest, WritesFourFieldsOrLogs) {
  auto db = std::make_shared<FakeIPdb>();
  auto with_db = [db](PlInputPt& in) { in.SetIPDB(db); };
  ParseOutcome o = RunHost("geoip(ip, 'ip_')", {{"ip", Str("1.2.3.4")}}, with_db);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.point,
            "ip=str(1.2.3.4) ip_city=str(c) ip_province=str(r) "
            "ip_country=str(CN) ip_isp=str(i)");
  o = RunHost("geoip(ip)", {}, with_db);
  EXPECT_EQ(testing::LogMessages(o.logs),
            std::vector<std::string>{"key `ip' not exist, ignored"});
  o = RunHost("geoip(ip)", {{"ip", Str("5.6.7.8")}}, with_db);
  EXPECT_EQ(testing::LogMessages(o.logs),
            std::vector<std::string>{"GeoIPHandle: no record, ignored"});
  EXPECT_EQ(o.point, "ip=str(5.6.7.8)");
  // Without a database nothing is written.
  EXPECT_EQ(RunHost("geoip(ip)", {{"ip", Str("1.2.3.4")}}).point,
            "ip=str(1.2.3.4)");
  // The prefix is checked too: the literal 1 stands at column 11, which is where the error points.
  EXPECT_EQ(RunHost("geoip(ip, 1)").err,
            "t:1:11: expect StringLiteral or Identifier or AttrExpr, got "
            "IntLiteral");
}

// Both scripts write to one record: helper adds a, control returns to main, and main adds b. The
// helper's x is a variable and does not show up in the record.
TEST(UseTest, RunsTheLinkedScriptAndChainsItsError) {
  ParseOutcome o = testing::RunSetWithTables(
      HostTables(), {{"main", "use('helper')\nput(b, 1)"},
                     {"helper", "put(a, 1)\nx = 2"}},
      "main", {}, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.point, "a=int(1) b=int(1)");

  o = testing::RunSetWithTables(
      HostTables(), {{"main", "put(a, 1)\n  use('helper')\nput(b, 1)"},
                     {"helper", "x = 1 + 'a'"}},
      "main", {}, 0);
  // The innermost position comes first: column 7 is the + in the helper, and main:2:3 is the
  // indented call that led there.
  EXPECT_EQ(o.err,
            "helper:1:7: unsupported operand type(s) for +: int and str\n"
            "main:2:3:");
  // What main wrote before the failing call stays in the record, while the `put` after it is not
  // reached.
  EXPECT_EQ(o.point, "a=int(1)");

  EXPECT_EQ(RunHost("use(1)").err,
            "t:1:5: param key expects StringLiteral, got IntLiteral");
  EXPECT_EQ(RunHost("use('a', 'b')").err, "t:1:1: func use expects 1 args");
  // A name outside the script set is an error at the call, unlike a missing store, which is passed
  // over.
  EXPECT_EQ(RunHost("use('nowhere')").err, "t:1:1: script nowhere not found");
}

}  // namespace
}  // namespace quorvane::ptinput::funcs
