/*
 * Tests calls to declared built-ins from the script text down to the point they leave behind.
 * Three small functions with bodies that echo their arguments are built into one set of tables,
 * and RunCases compiles and runs each script over them, comparing either the error text or the
 * final point. Other tests look at the call tree after compiling, run a check by hand on a tree
 * built in code, and feed parameter lists straight to ValidateParams. The last part repeats the
 * script runs for NormalizeFuncArgsDeprecated, with tables of its own, so the two ways of placing
 * arguments can be compared.
 */
#include "src/ptinput/funcs/wrap.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "src/pelidra/ast/ast.h"
#include "src/ptinput/funcs/funcs.h"
#include "src/ptinput/funcs/funcs_test_util.h"
#include "src/ptinput/funcs/keyref.h"

namespace quorvane::ptinput::funcs {
namespace {

using pelidra::ast::CallExpr;
using pelidra::ast::List;
using pelidra::ast::ListRef;
using pelidra::ast::MapRef;

// Strings come back as they are and bools as words. Other kinds give "?", so a value of an
// unexpected kind shows up as a mismatch in the point instead of an exception from std::get.
std::string Text(const Varb& v) {
  if (const auto* s = std::get_if<std::string>(&v.value)) return *s;
  if (const bool* b = std::get_if<bool>(&v.value)) return *b ? "true" : "false";
  return "?";
}

// Hands one string back through the task's return registers, which is where the put(r, ...) around
// a call gets it in the scripts below.
PlErrorPtr Return(Task& task, std::string s) {
  (void)task.Regs().ReturnAppend(Value(std::move(s)), DType::kStr);
  // A null error pointer means success, so a body can end with `return Return(...)`.
  return nullptr;
}

// Stand-ins with the shapes of real declarations: hash(text, method),
// get(name, raw = false) and join(sep, parts... = ['d']).
constexpr Param kHashParams[] = {{"text", {DType::kStr}},
                                 {"method", {DType::kStr}}};
// The arguments arrive in the order of kHashParams, not in written order: hash(method = 'md5',
// text = 'abc') still gives "abc/md5".
PlErrorPtr HashBody(Task& task, const CallExpr&, std::span<Varb> args) {
  return Return(task, Text(args[0]) + "/" + Text(args[1]));
}

// A default is a function that makes the value. The kind given beside the value has to agree with
// it, a rule that DeclarationRules tests with IntAsFloat.
Varb False() { return Varb{Value(false), DType::kBool}; }
// With raw left out, args[1] holds the result of False(), so the body never has to test for a
// missing argument: get('k') gives "k/false".
constexpr Param kGetParams[] = {{"name", {DType::kStr}},
                                {.name = "raw",
                                 .type = {DType::kBool},
                                 .default_val = False,
                                 .optional = true}};
PlErrorPtr GetBody(Task& task, const CallExpr&, std::span<Varb> args) {
  return Return(task, Text(args[0]) + "/" + Text(args[1]));
}

// Each call builds a new list. Lists are held by shared pointer, so a single stored default would
// be the same object in every script call that used it.
Varb DefaultParts() {
  return Varb{Value(std::make_shared<List>(List{Value(std::string("d"))})),
              DType::kList};
}
// For a variadic parameter the type names the kind of one element, while its default is a whole
// list of them.
constexpr Param kJoinParams[] = {{"sep", {DType::kStr}},
                                 {.name = "parts",
                                  .type = {DType::kStr},
                                  .default_val = DefaultParts,
                                  .variable_p = true}};
// All variadic values arrive as one list in args[1], whether written one by one, as a named list
// or left to the default. A named nil must arrive as an empty list too, since std::get would throw
// on any other kind; the loop then adds nothing and the result is "".
PlErrorPtr JoinBody(Task& task, const CallExpr&, std::span<Varb> args) {
  std::string out;
  for (const Value& v : *std::get<ListRef>(args[1].value)) {
    // The separator goes in only once there is text before it, so join('+', 'a', 'b') gives "a+b"
    // with none at the front.
    if (!out.empty()) out += Text(args[0]);
    out += std::get<std::string>(v);
  }
  return Return(task, out);
}

constexpr Function kDecls[] = {
    NewFunc<kGetParams, GetBody>("get", "", "", kCategoryString),
    NewFunc<kHashParams, HashBody>("hash", "", "", kCategoryString),
    NewFunc<kJoinParams, JoinBody>("join", "", "", kCategoryString),
};
// Stops the build when an entry is out of name order or repeated, so a new function has to be put
// in its sorted place.
static_assert(SortedUniqueNames(kDecls));

// Built on first use and then shared by the tests. The pointer is never deleted, so no destructor
// runs at exit. A test that needs different tables changes a copy.
const Tables& TestTables() {
  static const Tables* const tables =
      testing::NewTablesWithTestFamily({Family{.funcs = kDecls}});
  return *tables;
}

// One script with its outcome. Exactly one of the last two fields matters: a script that fails has
// its point ignored.
struct Case {
  const char* label;
  const char* script;
  const char* err;    // expected error text, empty for none
  const char* point;  // expected point after the run, when no error
};

// Errors from compiling and from running both end up in o.err, so one table format serves both.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::Outcome o = testing::RunOver(c.script, TestTables());
    EXPECT_EQ(o.err, c.err);
    // Tests the actual error, not the expected one: a script that should have failed but ran also
    // gets its point compared, which helps to see what it did.
    if (o.err.empty()) {
      EXPECT_EQ(o.point, c.point);
    }
  }
}

// Errors that the check finds before anything runs. The position is line and column of the
// argument at fault, or of the call when no single argument is to blame: in hash('abc', 5) the 5
// stands at column 13. A variadic function takes any number of positional values, but once one
// argument is named, the count may not exceed the declared parameters, so join(',', 'a', sep =
// ',') is refused with three for two. A named variadic must be a written list or nil; a variable
// is refused even if it holds a list.
TEST(WrapTest, CompileErrors) {
  RunCases({
      {"missing required", "hash('abc')",
       "t:1:1: missing required parameter `method`", ""},
      {"too many", "hash('abc', 'md5', 'x')", "t:1:1: too many parameters", ""},
      {"too many with a named one", "join(',', 'a', sep = ',')",
       "t:1:1: too many parameters", ""},
      {"positional after named", "hash(text = 'abc', 'md5')",
       "t:1:20: positional parameter should not follow keyword parameter", ""},
      {"unknown name", "hash(txt = 'abc', method = 'md5')",
       "t:1:6: unknown named parameter", ""},
      {"literal of a wrong kind", "hash('abc', 5)",
       "t:1:13: unexpected data type", ""},
      {"variadic element", "join(',', 'a', 1)", "t:1:11: unexpected data type",
       ""},
      {"named variadic not a list", "join(sep = ',', parts = 'a')",
       "t:1:17: unexpected data type, for named variable parameter only "
       "list and nil are supported",
       ""},
      {"named variadic element", "join(sep = ',', parts = ['a', 1])",
       "t:1:17: unexpected data type", ""},
      {"named variadic not a literal", "x = ['a']\njoin(sep = ',', parts = x)",
       "t:2:17: unexpected data type, for named variable parameter only "
       "list and nil are supported",
       ""},
  });
}

// Named arguments also set script variables of the same name, which the put(m, method) line reads
// back. The m() and t() calls leave a trace in `order`: "tm" shows that the value for text is
// worked out first because text is declared first, although method is written first. In get('a',
// name = 'b') both arguments fill the same slot and the named one wins.
TEST(WrapTest, Runs) {
  RunCases({
      {"positional", "put(r, hash('abc', 'md5'))", "", "r=abc/md5"},
      {"named in any order, variables set",
       "put(r, hash(method = 'md5', text = 'abc'))\n"
       "put(m, method)\nput(x, text)",
       "", "r=abc/md5 m=md5 x=abc"},
      {"arguments run in parameter order",
       "put(r, hash(method = m(), text = t()))", "", "order=tm r=t/m"},
      {"named replaces positional", "put(r, get('a', name = 'b'))", "",
       "r=b/false"},
      {"default", "put(r, get('k'))", "", "r=k/false"},
      {"variadic default", "put(r, join(','))", "", "r=d"},
      {"variadic positional", "put(r, join('+', 'a', 'b'))", "", "r=a+b"},
      {"variadic named list", "put(r, join(sep = '+', parts = ['a', 'b']))", "",
       "r=a+b"},
      {"variadic named nil", "put(r, join(sep = '+', parts = nil))", "", "r="},
  });
}

// Kinds that the check lets through and the run refuses. The kind of a variable is known only once
// it has a value, and a named literal such as text = 5 also waits until then. An error raised
// inside an argument keeps its own position, here column 8 for the plus sign.
TEST(WrapTest, RunErrors) {
  RunCases({
      {"named argument of a wrong kind", "hash(text = 5, method = 'md5')",
       "t:1:6: parameter text: type not match", ""},
      {"variable of a wrong kind", "x = 5\nhash(x, 'md5')",
       "t:2:6: parameter text: type not match", ""},
      {"variadic element of a wrong kind", "x = 1\njoin(',', 'a', x)",
       "t:2:16: parameter parts element: type not match", ""},
      {"argument error passes unchanged", "hash(1 + 'a', 'md5')",
       "t:1:8: unsupported operand type(s) for +: int and str", ""},
  });
}

// After compiling, param_normalized has one slot per declared parameter, in declared order, so sep
// comes first although it is written second. A named argument is kept in its slot as the whole
// assignment, name included.
TEST(WrapTest, NormalisedSlotsFollowParameters) {
  std::string err;
  auto script =
      testing::Compile("join(parts = ['x'], sep = '-')", TestTables(), &err);
  // An ASSERT, because the next line dereferences the script.
  ASSERT_NE(script, nullptr) << err;
  const CallExpr& call = script->ast[0]->CallExpr();
  ASSERT_EQ(call.param_normalized.size(), 2u);
  EXPECT_EQ(call.param_normalized[0]->String(), "[sep] = ['-']");
  EXPECT_EQ(call.param_normalized[1]->String(), "[parts] = [['x']]");
  // The written order stays for whoever prints the call.
  EXPECT_EQ(call.param[0]->String(), "[parts] = [['x']]");
}

// A function needs an entry in both the run and the check table, and each gap has its own message.
// Both tables are copies, so erasing a name leaves the shared ones whole for other tests.
TEST(WrapTest, HostTablesWithoutAName) {
  Tables without_run = TestTables();
  without_run.run.erase("hash");
  Tables without_check = TestTables();
  without_check.check.erase("hash");
  std::string err;
  EXPECT_EQ(testing::Compile("x = 1\nhash('a', 'b')", without_run, &err),
            nullptr);
  EXPECT_EQ(err, "t:2:1: unsupported func: `hash`");
  EXPECT_EQ(testing::Compile("hash('a', 'b')", without_check, &err), nullptr);
  EXPECT_EQ(err, "t:1:1: not found check for func: `hash`");
}

// Scripts cannot write another target in a call, but a tree built by
// other means can hold one.
TEST(WrapTest, NamedTargetMustBeIdentifier) {
  std::string err;
  auto script = testing::Compile("x = 1", TestTables(), &err);
  ASSERT_NE(script, nullptr) << err;
  pelidra::ast::AssignmentExpr assign;
  assign.op = "=";
  // The last two numbers of a position are line and column; 1 and 6 here are what the expected
  // "t:1:6" is made of.
  assign.lhs.push_back(pelidra::ast::WrapStringLiteral({"text", {5, 1, 6}}));
  assign.rhs.push_back(pelidra::ast::WrapStringLiteral({"abc", {12, 1, 13}}));
  CallExpr call;
  call.name = "hash";
  call.name_pos = {0, 1, 1};
  call.param.push_back(pelidra::ast::WrapAssignmentStmt(std::move(assign)));
  auto task = pelidra::engine::runtime::GetContext();
  const Tables& t = TestTables();
  // The check is called without the usual compile step, so the task has to be given its tables and
  // the script name "t" first.
  task->InitCtxForCheck(&t.run, &t.check, "t");
  PlErrorPtr e = t.check.at("hash")(*task, call);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error(), "t:1:6: named parameter must be an identifier");
}

Varb Nil() { return Varb{Value(), DType::kNil}; }
Varb Str() { return Varb{Value(std::string("s")), DType::kStr}; }
// Claims float but holds an int64, so that the reported kind and the stored value disagree.
Varb IntAsFloat() { return Varb{Value(int64_t{1}), DType::kFloat}; }
Varb Int() { return Varb{Value(int64_t{1}), DType::kInt}; }
Varb NotAList() { return Varb{Value(std::string("a")), DType::kStr}; }
// A list, as a variadic default must be, but with an element of a kind that the str parameter does
// not allow.
Varb ListOfInt() {
  return Varb{Value(std::make_shared<List>(List{Value(int64_t{1})})),
              DType::kList};
}

// Parameter lists are built at run time here, so a faulty one gives an error to compare. The
// braces hold name, kinds, default, optional and variadic, in that order.
TEST(WrapTest, DeclarationRules) {
  const KindSet str = {DType::kStr};
  struct Decl {
    const char* label;
    std::vector<Param> params;
    const char* err;
  };
  // Nil is accepted as a variadic default in "valid", yet refused for an optional parameter whose
  // kinds do not include it. In "variadic not last" b would be refused for that reason too, so the
  // error naming a shows that the earlier parameter is reported.
  const Decl decls[] = {
      {"valid",
       {{"a", str}, {"b", str, Str, true}, {"c", str, Nil, false, true}},
       ""},
      {"duplicate", {{"a", str}, {"a", str}}, "duplicate parameter name: a"},
      {"variadic not last",
       {{"a", str, Nil, false, true}, {"b", str, Nil, true}},
       "parameter a: variable parameter should be the last one"},
      {"variadic without default",
       {{"a", str, nullptr, false, true}},
       "parameter a: variable parameter should have default value"},
      {"variadic default not a list",
       {{"a", str, NotAList, false, true}},
       "parameter a: default value type not match"},
      {"variadic default element",
       {{"a", str, ListOfInt, false, true}},
       "parameter a: default value data type not match"},
      {"optional without default",
       {{"a", str, nullptr, true}},
       "parameter a: optional parameter should have default value"},
      {"default reports another kind",
       {{"a", {DType::kFloat}, IntAsFloat, true}},
       "parameter a: value type not match"},
      {"default of an undeclared kind",
       {{"a", str, Int, true}},
       "parameter a: default value data type not match"},
      {"nil default of an undeclared kind",
       {{"a", str, Nil, true}},
       "parameter a: default value data type not match"},
      {"required after optional",
       {{"a", str, Str, true}, {"b", str}},
       "parameter b: required parameter should not follow optional "
       "parameter"},
  };
  for (const Decl& d : decls) {
    SCOPED_TRACE(d.label);
    EXPECT_EQ(ValidateParams(d.params).message(), d.err);
  }
}

// Untyped check halves that normalise their arguments by name, with the
// names and counts of real built-ins; the run writes the slots as text.
template <const auto& kNames, int kRequired>
PlErrorPtr OldCheck(Task& task, CallExpr& call) {
  // The names and the count are template arguments, so each pair gives a plain function that fits
  // the check field.
  return NormalizeFuncArgsDeprecated(task, call, kNames, kRequired);
}
// Prints the slots in name order, with "-" for one that no argument filled, and stores the text as
// the field `slots`. Two arguments to json give "slots=a,'x.y',-,-,-".
PlErrorPtr ShowSlots(Task& task, const CallExpr& call) {
  std::string s;
  for (const auto& slot : call.param_normalized) {
    if (!s.empty()) s += ",";
    s += slot == nullptr ? "-" : slot->String();
  }
  AddKey2PtWithVal(task.InData(), "slots", Value(s), DType::kStr,
                   KeyKind::kField);
  return nullptr;
}
constexpr std::string_view kDeleteNames[] = {"src", "key"};
constexpr std::string_view kJsonNames[] = {
    "input", "json_path", "newkey", "trim_space", "delete_after_extract"};
constexpr std::string_view kParseIntNames[] = {"val", "base"};
constexpr std::string_view kTimestampNames[] = {"precision"};
// Used with a count of -1 below, under which val is still required: value_type() fails.
constexpr std::string_view kValueTypeNames[] = {"val"};
constexpr Function kOld[] = {
    {.name = "delete", .call = ShowSlots, .check = OldCheck<kDeleteNames, 2>},
    {.name = "json", .call = ShowSlots, .check = OldCheck<kJsonNames, 2>},
    {.name = "parse_int",
     .call = ShowSlots,
     .check = OldCheck<kParseIntNames, 2>},
    {.name = "timestamp",
     .call = ShowSlots,
     .check = OldCheck<kTimestampNames, 0>},
    {.name = "value_type",
     .call = ShowSlots,
     .check = OldCheck<kValueTypeNames, -1>},
};

// Differs from the wrapped functions in two ways seen here: the errors carry the position of the
// call, never of the argument, and a named argument sets no variable, so put(v, input) finds
// nothing and leaves v without a value.
TEST(WrapTest, OlderNormaliser) {
  // TestFamily is added because the last case also calls put.
  const Family families[] = {Family{.funcs = kOld}, testing::TestFamily()};
  base::Result<Tables> tables = BuildTables(families);
  ASSERT_TRUE(tables.ok()) << tables.error().message();
  const Case cases[] = {
      {"required missing", "value_type()", "t:1:1: parameter val is required",
       ""},
      {"none required", "timestamp()", "", "slots=-"},
      {"too many", "parse_int(a, 10, 3)",
       "t:1:1: the number of parameters does not match", ""},
      {"positional after named", "json(input = a, json_path = b, 'x')",
       "t:1:1: positional arguments cannot follow keyword arguments", ""},
      {"unknown name", "delete(src = m, k = 'a')",
       "t:1:1: argument k does not exist", ""},
      {"slots by name", "json(a, json_path = 'x.y')", "",
       "slots=a,'x.y',-,-,-"},
      {"a named argument sets no variable",
       "json(input = a, json_path = 'p')\nput(v, input)", "",
       "slots=a,'p',-,-,- v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::Outcome o = testing::RunOver(c.script, *tables);
    EXPECT_EQ(o.err, c.err);
    if (o.err.empty()) {
      EXPECT_EQ(o.point, c.point);
    }
  }
}

}  // namespace
}  // namespace quorvane::ptinput::funcs
