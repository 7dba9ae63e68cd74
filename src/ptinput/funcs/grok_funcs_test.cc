/*
 * Runs grok and add_pattern through whole scripts and compares the error text and a typed dump of
 * the record afterwards. Most cases are table rows fed to one helper, which gives the row's
 * message to the script as the record's input key and checks that nothing was logged. Tests that
 * need an integer key, an observer or a bare call node drive the engine themselves. The function
 * tables are built once and shared, and so is the run observer slot, so a test that installs an
 * observer has to empty the slot again before its own locals go away.
 */
#include "src/ptinput/funcs/grok_funcs.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "src/grok/pattern.h"
#include "src/pelidra/engine/runtime/task.h"
#include "src/ptinput/funcs/families.h"
#include "src/ptinput/funcs/funcs_test_util.h"
#include "src/ptinput/funcs/parse_funcs_test_util.h"

namespace quorvane::ptinput::funcs {
namespace {

// Built on the first call and kept behind a pointer that is not deleted, so later tests reuse the
// same tables and no destructor runs for them at exit.
const Tables& GrokTables() {
  static const Tables* const tables =
      testing::NewTablesWithTestFamily({RegisterGrokFuncs()});
  return *tables;
}

using KVs = std::vector<std::pair<std::string, point::Value>>;

// One row of a table test. Scripts run under the name t, so an expected error reads t:line:column:
// text. A row that expects an error leaves `point` empty, because the dump is not compared when
// the run reports one.
struct Case {
  const char* label;
  std::string script;
  std::string message;
  const char* err;    // expected error text; empty for none
  std::string point;  // expected TypedDump after the run
};

// Uses EXPECT checks throughout, so a failing row does not keep the rows after it from running;
// the trace label tells which row a failure belongs to.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::ParseOutcome o = testing::RunWithTables(
        GrokTables(), c.script, {{"message", point::Value(c.message)}});
    EXPECT_EQ(o.err, c.err);
    if (o.err.empty()) {
      EXPECT_EQ(o.point, c.point);
    }
    // A row must also leave the log empty. The streamed text is evaluated only when the check
    // fails, so logs[0] is not read from an empty list.
    EXPECT_TRUE(o.logs.empty()) << o.logs[0];
  }
}

// The dumps fix the field order as well as the values: the input key first, then captures in
// pattern order, then what the script puts later. They also separate two cases that look alike. A
// pattern that fails to match writes no field, while an optional group left out of a successful
// match writes its captures as the zero of their type, such as int(0), bool(false) or an empty
// str.
TEST(GrokTest, Runs) {
  RunCases({
      {"text captures", R"(put(r, grok(_, "%{WORD:w} %{INT:n}")))", "abc 12",
       "", "message=str(abc 12) w=str(abc) n=str(12) r=bool(true)"},
      {"typed capture", R"(put(r, grok(_, "%{WORD:w} %{INT:n:int}")))",
       "abc 12", "", "message=str(abc 12) w=str(abc) n=int(12) r=bool(true)"},
      {"every type",
       R"(grok(_, "%{NUMBER:f:float} %{WORD:b:bool} %{WORD:s:string} %{INT:i}"))",
       "1.5 true x 7", "",
       "message=str(1.5 true x 7) f=float(1.5) b=bool(true) s=str(x) "
       "i=str(7)"},
      {"no match writes nothing", R"(put(r, grok(_, "%{INT:n} %{INT:m}")))",
       "abc", "", "message=str(abc) r=bool(false)"},
      {"trimmed by default", R"(grok(_, "\\[%{DATA:a}\\]"))", "[  x y ]", "",
       "message=str([  x y ]) a=str(x y)"},
      {"kept as captured", R"(grok(_, "\\[%{DATA:a}\\]", false))", "[  x y ]",
       "", "message=str([  x y ]) a=str(  x y )"},
      {"unfilled optional capture, text",
       R"(grok(_, "%{WORD:w}(?: %{INT:n})?"))", "abc", "",
       "message=str(abc) w=str(abc) n=str()"},
      {"unfilled optional captures, typed",
       R"(grok(_, "%{WORD:w}(?: %{INT:i:int} %{NUMBER:f:float} )"
       R"(%{WORD:b:bool} %{WORD:s:str})?"))",
       "abc", "",
       "message=str(abc) w=str(abc) i=int(0) f=float(0) b=bool(false) s=str()"},
      {"a variable wins over the key",
       "message = 'var 1'\n"
       R"(grok(message, "%{WORD:w} %{INT:n}"))",
       "abc 2", "", "message=str(abc 2) w=str(var) n=str(1)"},
      {"missing input key", R"(put(r, grok(nokey, "%{WORD:w}")))", "abc", "",
       "message=str(abc) r=bool(false)"},
      {"attribute path and string literal keys",
       R"(put(a.b, "x 1")
grok(a.b, "%{WORD:w} %{INT:n}")
grok("message", "%{WORD:m}"))",
       "abc", "", "message=str(abc) a.b=str(x 1) w=str(x) n=str(1) m=str(abc)"},
      {"capture named _ writes message", R"(grok(_, "%{WORD:_}-%{INT:n}"))",
       "ab-3", "", "message=str(ab) n=str(3)"},
      {"leading zeros read as decimal", R"(grok(_, "%{INT:n:int}"))", "08", "",
       "message=str(08) n=int(8)"},
      {"integer out of range takes the nearest limit",
       R"(grok(_, "%{INT:n:int} %{INT:m:int}"))",
       "99999999999999999999 -99999999999999999999", "",
       "message=str(99999999999999999999 -99999999999999999999) "
       "n=int(9223372036854775807) m=int(-9223372036854775808)"},
  });
}

// Calls the engine directly because the table helper can pass only text. The integer 404 has to be
// matched as the text 404, and the :int capture then turns it back into an integer.
TEST(GrokTest, InputKinds) {
  testing::ParseOutcome o = testing::RunWithTables(
      GrokTables(), R"(put(r, grok(code, "%{INT:c:int}")))",
      {{"code", point::Value(int64_t{404})}});
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.point, "code=int(404) c=int(404) r=bool(true)");
}

TEST(GrokTest, HttpdErrorLogKeepsTheBranchThatMatched) {
  // Both branches of HTTPD_ERRORLOG capture timestamp and loglevel; a 2.0
  // line must keep the values of the branch that took part. The 2.4
  // branch's captures are written empty, its `message` too: it replaces the
  // input line, as every unfilled capture is written.
  RunCases({
      {"2.0 line", R"(grok(_, "%{HTTPD_ERRORLOG}"))",
       "[Mon Jan 02 03:04:05 2024] [error] [client 10.0.0.1] File does not "
       "exist: /favicon.ico",
       "",
       "message=str() timestamp=str(Mon Jan 02 03:04:05 2024) "
       "loglevel=str(error) clientip=str(10.0.0.1) errormsg=str(File does not "
       "exist: /favicon.ico) module=str() pid=str() tid=str() "
       "proxy_errorcode=str() proxy_errormessage=str() client=str() "
       "clientport=str() errorcode=str()"},
  });
}

// The rows show that definitions take effect while the script is checked, in script order. That is
// why a grok inside an `if false` block still finds the pattern added there, and why a pattern
// that refers to a later one is an error even if no grok uses it. Scope follows blocks: inner
// blocks see a pattern, code after the block does not.
TEST(GrokTest, AddPattern) {
  RunCases({
      {"defined before use",
       R"(add_pattern("pair", "%{WORD:k}=%{INT:v}")
grok(_, "%{pair}"))",
       "a=1", "", "message=str(a=1) k=str(a) v=str(1)"},
      {"referencing an added pattern", R"(add_pattern("B", "%{INT:v}")
add_pattern("A", "%{WORD:k}=%{B}")
grok(_, "%{A}"))",
       "a=1", "", "message=str(a=1) k=str(a) v=str(1)"},
      {"referenced before it exists", R"(add_pattern("A", "%{WORD:k}=%{B}")
add_pattern("B", "%{INT:v}"))",
       "", "t:1:1: no pattern foud for %{B}", ""},
      {"types only from the referenced pattern make the run typed",
       R"(add_pattern("num", "%{NUMBER:n:float}")
grok(_, "%{WORD:w} %{num}"))",
       "x 2.5", "", "message=str(x 2.5) w=str(x) n=float(2.5)"},
      {"the later of two definitions", R"(add_pattern("p", "%{WORD:w}")
add_pattern("p", "%{INT:i}")
grok(_, "%{p}"))",
       "12", "", "message=str(12) i=str(12)"},
      {"shadows a default pattern", R"(add_pattern("INT", "[a-z]+")
grok(_, "%{INT:i}"))",
       "abc", "", "message=str(abc) i=str(abc)"},
      {"defined in a block that does not run",
       R"(if false {
  add_pattern("p", "%{WORD:w}")
  grok(_, "%{p}")
}
put(r, 1))",
       "x", "", "message=str(x) r=int(1)"},
      {"not seen after its block", R"(if true {
  add_pattern("p", "%{WORD:w}")
}
grok(_, "%{p}"))",
       "x", "t:4:1: no pattern foud for %{p}", ""},
      {"seen in nested blocks", R"(add_pattern("p", "%{WORD:w}")
if true {
  if true {
    grok(_, "%{p}")
  }
})",
       "x", "", "message=str(x) w=str(x)"},
      {"its value is void", R"(put(r, add_pattern("p", "x")))", "", "",
       "message=str() r=nil"},
  });
}

// Columns count from one and include indentation. In the trim_space rows the pattern literal fills
// columns 9 to 19, so the third argument starts at 22. The row with both a bad key and a bad flag
// expects the flag's error, which fixes the order of the checks. Errors about a pattern's content
// are placed at the call, not at the pattern argument. The first row expects no error and shows
// that a plain false is accepted.
TEST(GrokTest, CheckErrors) {
  RunCases({
      {"false as a plain third argument", R"(grok(_, "%{WORD:w}", false))", "x",
       "", "message=str(x) w=str(x)"},
      {"trim_space named", R"(grok(_, "%{WORD:w}", trim_space = false))", "",
       "t:1:22: param key expect BoolLiteral, got `AssignmentExpr'", ""},
      {"trim_space a number, checked before the key",
       R"(grok(1, "%{WORD:w}", 1))", "",
       "t:1:22: param key expect BoolLiteral, got `IntLiteral'", ""},
      {"one argument", "grok(_)", "", "t:1:1: func grok expected 2 or 3 args",
       ""},
      {"four arguments", R"(grok(_, "x", true, true))", "",
       "t:1:1: func grok expected 2 or 3 args", ""},
      {"input names no key", R"(grok(1, "x"))", "",
       "t:1:6: expect StringLiteral or Identifier or AttrExpr, got "
       "IntLiteral",
       ""},
      {"pattern in a variable", "p = 'x'\ngrok(_, p)", "",
       "t:2:9: expect StringLiteral, got Identifier", ""},
      {"unknown pattern", R"(x = 1
  grok(_, "%{NOPE:n}"))",
       "", "t:2:3: no pattern foud for %{NOPE}", ""},
      {"unknown type", R"(grok(_, "%{INT:n:long}"))", "",
       "t:1:1: pattern: `%{INT:n:long}`: invalid varb data type: `long`", ""},
      {"expression that does not compile", R"(grok(_, "(x"))", "",
       "t:1:1: missing ): (?:x", ""},
      {"add_pattern arity", R"(add_pattern("a"))", "",
       "t:1:1: func add_pattern expected 2 args", ""},
      {"add_pattern name an identifier, at the call", R"(add_pattern(a, "x"))",
       "", "t:1:1: expect StringLiteral, got Identifier", ""},
      {"add_pattern pattern not a literal", R"(add_pattern("a", 1))", "",
       "t:1:18: expect StringLiteral, got IntLiteral", ""},
      {"add_pattern pattern that does not expand",
       R"(add_pattern("a", "%{NOPE}"))", "",
       "t:1:1: no pattern foud for %{NOPE}", ""},
  });
}

// Builds the call node by hand and skips the check step, so the node carries no compiled
// expression. The run must then return an error instead of matching, and still leave false as its
// one result.
TEST(GrokTest, RunWithoutCompiledExpression) {
  pelidra::engine::runtime::TaskPtr task =
      pelidra::engine::runtime::GetContext();
  // Static, so the address handed to InitCtx stays valid for as long as the task may hold it.
  static const pelidra::engine::runtime::FuncCallMap kNone;
  task->InitCtx(nullptr, &kNone, {}, nullptr, "t");
  pelidra::ast::CallExpr call;
  call.name = "grok";
  call.name_pos = {.pos = 0, .ln = 1, .col = 1};
  PlErrorPtr err = Grok(*task, call);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "t:1:1: no grok obj");
  // Asserted before register 0 is read, since the checks below make sense only if the failed call
  // left exactly one value behind.
  ASSERT_EQ(task->Regs().Count(), 1u);
  base::Result<Varb> r0 = task->Regs().Get(0);
  ASSERT_TRUE(r0.ok());
  EXPECT_EQ(r0->dtype, DType::kBool);
  EXPECT_EQ(std::get<bool>(r0->value), false);
}

TEST(GrokTest, RunObserver) {
  std::vector<GrokRunInfo> seen;
  // The observer writes to `seen` by reference, so it must be out of the slot before this function
  // returns.
  SetGrokRunObserver(
      [&seen](const GrokRunInfo& info) { seen.push_back(info); });
  testing::ParseOutcome o = testing::RunWithTables(
      GrokTables(), "x = 1\n  grok(_, \"%{WORD:w}\")\ngrok(_, \"%{INT:n}\")",
      {{"message", point::Value(std::string("abc"))}});
  // Emptied before the first ASSERT, which returns from the test on failure and would otherwise
  // leave an observer that points at a destroyed vector.
  SetGrokRunObserver(nullptr);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.point, "message=str(abc) w=str(abc)");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].script_name, "t");
  EXPECT_EQ(seen[0].line, 2);
  EXPECT_EQ(seen[0].column, 3);
  // The hash is that of the pattern text as the script wrote it, with its %{...} references not
  // expanded.
  EXPECT_EQ(seen[0].pattern_hash, grok::HashPattern("%{WORD:w}"));
  // A flat word pattern ends on the fast road.
  EXPECT_EQ(seen[0].path, "fast_path");
  EXPECT_EQ(seen[0].fallback_reason, "none");
  EXPECT_GE(seen[0].cost.count(), 0);
  // A line that does not match is reported too.
  EXPECT_EQ(seen[1].line, 3);
  EXPECT_EQ(seen[1].pattern_hash, grok::HashPattern("%{INT:n}"));

  // Removed: no more reports.
  (void)testing::RunWithTables(GrokTables(), "grok(_, \"%{WORD:w}\")",
                               {{"message", point::Value(std::string("a"))}});
  // Still the two reports from the first script: the grok that ran after the slot was emptied
  // added none.
  EXPECT_EQ(seen.size(), 2u);
}

// An exception from the observer must not reach the script: the captures are still written, r is
// still true, and the failure shows up only in the log.
TEST(GrokTest, FailingObserverIsLoggedAndTheRunGoesOn) {
  SetGrokRunObserver(
      [](const GrokRunInfo&) { throw std::runtime_error("boom"); });
  testing::ParseOutcome o =
      testing::RunWithTables(GrokTables(), "put(r, grok(_, \"%{WORD:w}\"))",
                             {{"message", point::Value(std::string("abc"))}});
  SetGrokRunObserver(nullptr);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.point, "message=str(abc) w=str(abc) r=bool(true)");
  // One grok run reports once, so the failing observer leaves one log entry.
  ASSERT_EQ(o.logs.size(), 1u);
  EXPECT_NE(o.logs[0].find("ERROR"), std::string::npos) << o.logs[0];
  // The newline is part of the searched text, so the exception's message must end its line.
  EXPECT_NE(o.logs[0].find("grok run observer panic: boom\n"),
            std::string::npos)
      << o.logs[0];
}

}  // namespace
}  // namespace quorvane::ptinput::funcs
