// create_point() and sample() through compiled scripts.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "src/ptinput/funcs/families.h"
#include "src/ptinput/funcs/funcs_test_util.h"
#include "src/ptinput/funcs/parse_funcs_test_util.h"
#include "src/ptinput/funcs/point_funcs.h"
#include "src/testing/fake_clock.h"

namespace quorvane::ptinput::funcs {
namespace {

using testing::ParseOutcome;

// Built once and shared by all tests here. The scripts also call put() and set_tag(), which the
// point family itself does not provide.
const Tables& PointTables() {
  static const Tables* const tables = testing::NewTablesWithTestFamily(
      {RegisterPointFuncs(), RegisterKeyFuncs()});
  return *tables;
}

// The input point's time in the runs below.
constexpr int64_t kInputTime = 1'000'000;

// The script is named t, which is why the expected errors begin with "t:", and it runs over a
// point without key/values.
ParseOutcome RunOne(std::string_view script) {
  return testing::RunSetWithTables(PointTables(), {{"t", std::string(script)}},
                                   "t", {}, kInputTime);
}

// An empty err expects a run without error. subs holds the points made, in the form of
// ParseOutcome::subs.
struct CreateCase {
  const char* label;
  const char* script;
  std::string err;
  std::vector<std::string> subs;
};

// Goes through the argument rules of create_point(): what is kept, what is left out quietly, and
// what stops the script or fails to compile. The columns in the errors are those of the offending
// argument, so 1 in create_point(1, nil, nil) is reported at 14, just after the 13 characters of
// "create_point(".
TEST(CreatePointTest, Scripts) {
  // Cases without key/values expect a trailing space, because the dump after the colon is empty.
  // Expected entries such as status=str(info) are not set by the scripts; they appear on the new
  // points of some categories.
  const std::vector<CreateCase> cases = {
      {"name only", "create_point('m', nil, nil)", "",
       {"metric/m@1000000: "}},
      {"non-text tags and composite fields are left out",
       "create_point('p', {'a': 1, 'b': 'x'}, {'c': 1, 'd': [1], 'e': nil})",
       "",
       {"metric/p@1000000: c=int(1) #b=str(x)"}},
      {"fields keep bool, float, int and text where the category allows text",
       "create_point('p', nil, {'b': true, 'f': 1.5, 'i': 2, 's': 'x'}, "
       "category = 'L')",
       "",
       {"logging/p@1000000: b=bool(true) f=float(1.5) i=int(2) s=str(x) "
        "status=str(info)"}},
      {"a tag replaces the field of its name", 
       "create_point('p', {'k': 't'}, {'k': 1}, nil, 'L')", "",
       {"logging/p@1000000: #k=str(t) status=str(info)"}},
      {"ts -5 takes the input's time", "create_point('p', nil, nil, -5)", "",
       {"metric/p@1000000: "}},
      {"ts 0 takes the input's time", "create_point('p', nil, nil, 0)", "",
       {"metric/p@1000000: "}},
      {"ts nil takes the input's time", "create_point('p', nil, nil, nil)",
       "",
       {"metric/p@1000000: "}},
      {"ts 1 is one nanosecond after the epoch",
       "create_point('p', nil, nil, 1)", "", {"metric/p@1: "}},
      {"short and long category names",
       "create_point('a', nil, nil, 0, 'M')\n"
       "create_point('b', nil, nil, 0, 'metric')\n"
       "create_point('c', nil, nil, 0, 'CO')\n"
       "create_point('d', nil, nil, 0, 'dialtesting')\n"
       "create_point('e', nil, nil, 0, nil)",
       "",
       {"metric/a@1000000: ", "metric/b@1000000: ",
        "custom_object/c@1000000: name=str(default)",
        "dialtesting/d@1000000: status=str(info)",
        "metric/e@1000000: "}},
      {"categories outside the table create nothing",
       "create_point('p', nil, nil, 0, 'keyevent')\n"
       "create_point('p', nil, nil, 0, 'E')\n"
       "create_point('p', nil, nil, 0, 'Metric')",
       "", {}},
      {"an evaluation error in tags ends the call quietly",
       "create_point('p', 1 + 'a', nil)", "", {}},
      {"all arguments named",
       "create_point(name = 'n', tags = {'h': 'x'}, fields = {'f': 1}, "
       "category = 'L')",
       "",
       {"logging/n@1000000: f=int(1) #h=str(x) status=str(info)"}},
      {"a name of int 1 stops", "create_point(1, nil, nil)",
       "t:1:14: type of parameter expected to be string, got int64", {}},
      {"a nil name stops", "create_point(nil, nil, nil)",
       "t:1:14: type of parameter expected to be string, got nil", {}},
      {"a name that fails to evaluate stops", "create_point(1 + 'a', nil, nil)",
       "t:1:16: unsupported operand type(s) for +: int and str", {}},
      {"tags of a text stop", "create_point('p', 'x', nil)",
       "t:1:19: type of parameter expected to be map, got string", {}},
      {"fields of a list stop", "create_point('p', nil, [1])",
       "t:1:24: type of parameter expected to be map, got list", {}},
      {"ts of a text stops", "create_point('p', nil, nil, '1')",
       "t:1:29: type of parameter expected to be int64, got string", {}},
      {"category 3 stops", "create_point('p', nil, nil, 0, 3)",
       "t:1:32: type of parameter expected to be str, got int64", {}},
      {"after_use 1 fails to compile", "create_point('p', nil, nil, after_use = 1)",
       "t:1:41: param after_use expects StringLiteral, got IntLiteral", {}},
      {"positional after named fails to compile",
       "create_point(name = 'n', {}, {})",
       "t:1:1: positional arguments cannot follow keyword arguments", {}},
      {"too few arguments fail to compile", "create_point('n', nil)",
       "t:1:1: parameter fields is required", {}},
      {"an empty after_use is a name like any other",
       "create_point('p', nil, nil, after_use = '')",
       "t:1:41: script  not found", {}},
      {"after_use of itself is a cycle",
       "create_point('p', nil, nil, after_use = 't')",
       "t:1:41: circular dependency: t -> t\nt:1:41:", {}},
  };
  for (const CreateCase& c : cases) {
    SCOPED_TRACE(c.label);
    ParseOutcome o = RunOne(c.script);
    EXPECT_EQ(o.err, c.err);
    // Compared for failing cases as well, so an error must also leave no point behind.
    EXPECT_EQ(o.subs, c.subs);
  }
}

// The helper finds the new point as its input: f is already there from create_point(), and g and
// the tag h are added to it before it is attached.
TEST(CreatePointTest, AfterUseRunsTheNamedScriptOverTheNewPoint) {
  ParseOutcome o = testing::RunSetWithTables(
      PointTables(),
      {{"main", "create_point('p', nil, {'f': 1}, after_use = 'helper')"},
       {"helper", "put(g, 2)\nset_tag(h, 'x')"}},
      "main", {}, kInputTime);
  EXPECT_EQ(o.err, "");
  // One entry is expected, so the point is attached once, after the helper has finished with it.
  EXPECT_EQ(o.subs, std::vector<std::string>{
                        "metric/p@1000000: f=int(1) g=int(2) #h=str(x)"});
  // The record itself is untouched.
  EXPECT_EQ(o.point, "");
}

// Covers the path where the inner run fails: its error becomes the caller's error, and the new
// point is lost.
TEST(CreatePointTest, AFailingAfterUseStopsTheCallerWithItsChain) {
  ParseOutcome o = testing::RunSetWithTables(
      PointTables(),
      {{"main", "put(a, 1)\ncreate_point('p', nil, nil, 0, 'M', 'helper')\n"
                "put(b, 2)"},
       {"helper", "x = 1 + 'a'"}},
      "main", {}, kInputTime);
  EXPECT_EQ(o.err,
            "helper:1:7: unsupported operand type(s) for +: int and str\n"
            "main:2:1:");
  // The point is attached only after a successful inner run, so none is expected.
  EXPECT_TRUE(o.subs.empty());
  // put(a, 1) ran before the failure and its effect stays, while put(b, 2) was never reached.
  EXPECT_EQ(o.point, "a=int(1)");
}

// Calls ScriptCategory directly with names that CreatePointTest.Scripts does not pass through a
// script, along with texts that must give no category.
TEST(CreatePointTest, CategoryTable) {
  struct Case {
    const char* text;
    std::optional<point::Category> want;
  };
  // "m" differs from the accepted "M" only in case, and the empty text matches no row, so both
  // must give nullopt.
  const Case cases[] = {
      {"N", point::Category::kNetwork},    {"network", point::Category::kNetwork},
      {"O", point::Category::kObject},     {"object", point::Category::kObject},
      {"L", point::Category::kLogging},    {"logging", point::Category::kLogging},
      {"T", point::Category::kTracing},    {"tracing", point::Category::kTracing},
      {"R", point::Category::kRUM},        {"rum", point::Category::kRUM},
      {"S", point::Category::kSecurity},   {"security", point::Category::kSecurity},
      {"DT", point::Category::kDialTesting},
      {"profiling", std::nullopt},         {"P", std::nullopt},
      {"", std::nullopt},                  {"m", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScriptCategory(c.text), c.want) << c.text;
  }
}

// Puts sample() on a clock that the test sets, so each draw is known in advance. Counting the true
// answers over a full period of 100 microseconds then gives exact numbers instead of a statistical
// estimate.
class SampleTest : public ::testing::Test {
 protected:
  void SetUp() override { SetSampleClockForTesting(&clock_); }
  // Has to happen before the fixture is destroyed, because sample() keeps only a pointer to clock_
  // and later tests would follow it.
  void TearDown() override { SetSampleClockForTesting(nullptr); }

  // How many of the 100 microsecond residues answer true.
  int TrueResidues(const char* p) {
    // The argument is pasted in as source text, so a test can pass a literal or an expression such
    // as 0.1 * 2.
    const std::string script = std::string("put(r, sample(") + p + "))";
    int n = 0;
    // The draw is taken modulo 100, so these steps meet each residue once and more would only
    // repeat them. The base is a whole second, which makes r itself the residue, and the extra 999
    // ns disappear in the division by 1000.
    for (int r = 0; r < 100; ++r) {
      // A whole second plus r microseconds and some nanoseconds that must
      // not count.
      clock_.SetWall(base::Clock::WallTime(std::chrono::nanoseconds(
          1'700'000'000'000'000'000 + int64_t{r} * 1000 + 999)));
      ParseOutcome o = RunOne(script);
      EXPECT_EQ(o.err, "") << p;
      // Matches the full dump, so neither a false answer nor a missing value is counted.
      if (o.point == "r=bool(true)") ++n;
    }
    return n;
  }

  quorvane::testing::FakeClock clock_;
};

// Truncating p * 100 gives the threshold t, and residues 0 to t answer true: 0.5 gives 50 and so
// 51 residues. For p = 1 the threshold is 100, above the largest residue 99, so the count is 100
// and not 101.
TEST_F(SampleTest, AnswersTrueForThresholdPlusOneResidues) {
  EXPECT_EQ(TrueResidues("0.29"), 29);  // 0.29 * 100 truncates to 28
  EXPECT_EQ(TrueResidues("0.5"), 51);
  EXPECT_EQ(TrueResidues("1"), 100);
  EXPECT_EQ(TrueResidues("0"), 1);
  // Takes the arithmetic branch of sample(), where the cases above use literals; 0.2 gives the
  // threshold 20 and 21 true residues.
  EXPECT_EQ(TrueResidues("0.1 * 2"), 21);
}

// The range is tested when the call runs, so these scripts compile and finish without an error.
// The only signs are one log line and a missing value.
TEST_F(SampleTest, OutOfRangeLogsAnErrorAndGivesNoValue) {
  // The values lie on both sides of the range, and 1 + 1 gets there through an integer result of
  // the arithmetic branch.
  for (const char* p : {"1.5", "0 - 0.1", "1 + 1", "-1"}) {
    SCOPED_TRACE(p);
    ParseOutcome o = RunOne(std::string("put(r, sample(") + p + "))");
    EXPECT_EQ(o.err, "");
    // ASSERT ends the test here, since the next lines read logs[0] and would go out of bounds on
    // an empty list.
    ASSERT_EQ(o.logs.size(), 1u);
    // The tabs on both sides tie the match to the level field, so the word inside the message
    // would not satisfy it.
    EXPECT_NE(o.logs[0].find("\tERROR\t"), std::string::npos) << o.logs[0];
    EXPECT_EQ(testing::LogMessages(o.logs),
              std::vector<std::string>{
                  "sampling probability should be in the range [0, 1]"});
    // put() of a call without value writes a key without value.
    EXPECT_NE(o.point, "r=bool(true)");
    // Together with the check above this rules out both answers, without fixing how put() shows a
    // key that got no value.
    EXPECT_NE(o.point, "r=bool(false)");
  }
}

// The first four scripts are refused by the check half before anything runs. The last two are
// arithmetic expressions, which pass the check and fail only on evaluation: 'a' + 'b' gives text,
// reported at the argument in column 8, and 1 + 'b' fails at its operator in column 10.
TEST_F(SampleTest, RefusedArguments) {
  const std::pair<const char*, const char*> cases[] = {
      {"sample('a')",
       "t:1:8: expect NumberLiteral or ArithmeticExpr, got StringLiteral"},
      {"sample(x)", "t:1:8: expect NumberLiteral or ArithmeticExpr, got Identifier"},
      {"sample()", "t:1:1: func sample expects 1 arg"},
      {"sample(0.1, 0.2)", "t:1:1: func sample expects 1 arg"},
      {"sample('a' + 'b')",
       "t:1:8: data type of the result of arithmetic expression is neither "
       "float nor int"},
      {"sample(1 + 'b')",
       "t:1:10: unsupported operand type(s) for +: int and str"},
  };
  for (const auto& [script, err] : cases) {
    // The script is printed on a mismatch, as the cases carry no label of their own.
    EXPECT_EQ(RunOne(script).err, err) << script;
  }
}

}  // namespace
}  // namespace quorvane::ptinput::funcs
