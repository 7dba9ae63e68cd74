/*
 * Runs short scripts through the append, delete, len, value_type, group_between and group_in
 * built-ins and compares the outcome with literal expectations. A shared case row gives a label,
 * the script, the point's starting fields, the expected error, the expected point and, where a row
 * has them, the expected messages. Script variables show up in a result only once `put` writes
 * them to the point. Fields are rendered as kind(content), so an int 200 and the text 200 never
 * compare equal. The CheckErrors tests cover calls refused for their shape, while the other tests
 * mix run results with a few such refusals.
 */
#include "src/ptinput/funcs/var_funcs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "src/ptinput/funcs/parse_funcs_test_util.h"

namespace quorvane::ptinput::funcs {
namespace {

using KVs = std::vector<std::pair<std::string, point::Value>>;
using Case = testing::ScriptCase;

// Every table passed here runs against the same function tables, so rows differ only in their
// data.
void RunCases(const std::vector<Case>& cases) {
  testing::RunScriptCases(testing::KeyVarTables(), cases);
}

// Builds the std::string explicitly, so the kind of the value does not rest on how a raw character
// pointer would convert.
point::Value Str(const char* s) { return point::Value(std::string(s)); }
// The int64_t parameter widens a plain literal such as 200 before the value is built, which keeps
// its kind int.
point::Value Int(int64_t i) { return point::Value(i); }

// append returns a new list and leaves its source alone: c and d both extend b = [1,2,3], and with
// shared storage one of them would show the other's last element. The list is also read before the
// element expression runs. In `append(a, a = [9])` the result is [1,[9]]; reading `a` afterwards
// would give [9,[9]].
TEST(AppendTest, NewListEachTime) {
  // A first value that is missing or is no list is not an error: the call yields nil, a message is
  // expected and the following `put` still runs. A failing element expression does stop the
  // script, so no `r` appears, and its error points at the operator: in `append(a, 1 + "a")` the
  // plus sign is column 13. A flat list reaches the point as a list, a nested one as text.
  RunCases({
      {"the variable is unchanged",
       "a = [1, 2]\nb = append(a, 3)\nput(ra, a)\nput(rb, b)",
       {},
       "",
       "ra=list([1,2]) rb=list([1,2,3])"},
      {"appends to one list are independent",
       "a = [1, 2]\nb = append(a, 3)\nc = append(b, 4)\nd = append(b, 5)\n"
       "put(c, c)\nput(d, d)",
       {},
       "",
       "c=list([1,2,3,4]) d=list([1,2,3,5])"},
      {"a list element",
       "a = []\na = append(a, [1])\nput(r, a)",
       {},
       "",
       "r=str([[1]])"},
      {"the element may reassign the variable",
       "a = [1]\nb = append(a, a = [9])\nput(rb, b)",
       {},
       "",
       "rb=str([1,[9]])"},
      {"not a list",
       "x = 5\nput(r, append(x, 1))",
       {},
       "",
       "r=nil",
       {"cannot append to a int"}},
      {"a point array arrives as text",
       "put(r, append(k, 1))",
       {{"k", point::Value(std::vector<int64_t>{1})}},
       "",
       "k=list([1]) r=nil",
       {"cannot append to a str"}},
      {"absent",
       "put(r, append(x, 1))",
       {},
       "",
       "r=nil",
       {"key `x` does not exist, ignored"}},
      {"failing element",
       "a = []\nappend(a, 1 + \"a\")\nput(r, 1)",
       {},
       "t:2:13: unsupported operand type(s) for +: int and str",
       ""},
      {"first not an identifier",
       "append(1, 2)",
       {},
       "t:1:8: the first param expects Identifier, got IntLiteral",
       ""},
      {"arity", "append(a)", {}, "t:1:1: func append expects 2 args", ""},
  });
}

// delete changes the map in place, through whatever path reaches it. With `m = {"a": n}`, deleting
// under m["a"] empties n too, because both names hold the same map. A path that leads nowhere
// leaves the data as it was and raises no error: index 5 of a one-element list, the text "0" used
// as a list index, or an index expression that itself fails.
TEST(DeleteTest, RemovesFromMaps) {
  // Negative indexes count from the end, so [-1] picks the second of two elements. Expected
  // results differ in kind by depth: a flat map is stored as a map, a map holding containers as
  // its text.
  RunCases({
      {"a map variable",
       "m = {\"k\": 1, \"j\": 2}\ndelete(m, \"k\")\nput(r, m)",
       {},
       "",
       R"(r=map({"j":2}))"},
      {"a missing key",
       "m = {\"j\": 2}\ndelete(m, \"k\")\nput(r, m)",
       {},
       "",
       R"(r=map({"j":2}))"},
      {"by name, in any order",
       "m = {\"k\": 1}\ndelete(key = \"k\", src = m)\nput(r, m)",
       {},
       "",
       "r=map({})"},
      {"a nested map",
       "m = {\"a\": {\"k\": 1, \"z\": 2}}\ndelete(m[\"a\"], \"k\")\nput(r, m)",
       {},
       "",
       R"(r=str({"a":{"z":2}}))"},
      {"the last element of a list",
       "m = {\"l\": [{\"k\": 1}, {\"k\": 2, \"y\": 3}]}\n"
       "delete(m[\"l\"][-1], \"k\")\nput(r, m)",
       {},
       "",
       R"(r=str({"l":[{"k":1},{"y":3}]}))"},
      {"visible through another holder",
       "n = {\"k\": 1}\nm = {\"a\": n}\ndelete(m[\"a\"], \"k\")\nput(r, n)",
       {},
       "",
       "r=map({})"},
      {"index beyond the list",
       "m = {\"l\": [{\"k\": 1}]}\ndelete(m[\"l\"][5], \"k\")\nput(r, m)",
       {},
       "",
       R"(r=str({"l":[{"k":1}]}))"},
      {"index of the wrong kind",
       "m = {\"l\": [{\"k\": 1}]}\ndelete(m[\"l\"][\"0\"], \"k\")\nput(r, m)",
       {},
       "",
       R"(r=str({"l":[{"k":1}]}))"},
      {"a failing index is no error",
       "m = {\"a\": {\"k\": 1}}\ndelete(m[1 + \"a\"], \"k\")\nput(r, m)",
       {},
       "",
       R"(r=str({"a":{"k":1}}))"},
      {"a list variable itself",
       "l = [1]\ndelete(l, \"k\")\nput(r, l)",
       {},
       "",
       "r=list([1])"},
      {"absent",
       "delete(m, \"k\")",
       {},
       "",
       "",
       {"key `m' not exist, ignored"}},
      {"absent under an index", "delete(m[\"a\"], \"k\")", {}, "", ""},
  });
}

TEST(DeleteTest, CheckErrors) {
  // The last three messages have the wording of NormalizeFuncArgsDeprecated, which compares the
  // number of arguments before it looks at names. Three arguments for two parameters therefore
  // give the count error.
  RunCases({
      {"key not a literal",
       "m = {}\ndelete(m, k)",
       {},
       "t:2:11: param key expect StringLiteral, got Identifier",
       ""},
      {"source not a name",
       "delete(1, \"k\")",
       {},
       "t:1:8: param key expect IndexExpr or Identifier, got IntLiteral",
       ""},
      {"unknown name",
       "delete(src = m, k = 'a')",
       {},
       "t:1:1: argument k does not exist",
       ""},
      {"missing key", "delete(m)", {}, "t:1:1: parameter key is required", ""},
      {"too many",
       "delete(m, 'a', 'b')",
       {},
       "t:1:1: the number of parameters does not match",
       ""},
  });
}

// Text is measured in bytes: the accented letter takes two in UTF-8, so five characters count 6.
// Containers count only their top level, so [1, [2, 3]] has 2 elements. nil and numbers give 0
// rather than an error. An array read from the point is seen as text, and "[1,2]" is 5 bytes long.
TEST(LenTest, Counts) {
  RunCases({
      {"bytes of a text", "put(r, len(\"h\u00e9llo\"))", {}, "", "r=int(6)"},
      {"elements of a list", "put(r, len([1, [2, 3]]))", {}, "", "r=int(2)"},
      {"keys of a map",
       "put(r, len({\"a\": 1, \"b\": [1, 2]}))",
       {},
       "",
       "r=int(2)"},
      {"nil", "put(r, len(nil))", {}, "", "r=int(0)"},
      {"a number", "put(r, len(5))", {}, "", "r=int(0)"},
      {"a point array as its text",
       "put(r, len(k))",
       {{"k", point::Value(std::vector<int64_t>{1, 2})}},
       "",
       "k=list([1,2]) r=int(5)"},
      {"failing argument",
       "put(r, len(1 + \"a\"))",
       {},
       "t:1:14: unsupported operand type(s) for +: int and str",
       ""},
      {"arity", "len(1, 2)", {}, "t:1:1: func len expected 1", ""},
  });
}

// value_type swallows a failing argument: `len(1 + "a")` stops the script in LenTest, but here it
// gives an empty text and the next `put` runs. Naming the argument sets no script variable, which
// is why `put(v, val)` stores nil.
TEST(ValueTypeTest, Names) {
  // The kind follows how the number is written: 1.0 is a float although its value is whole.
  RunCases({
      {"scalars and containers",
       "put(a, value_type(true))\nput(b, value_type(1))\n"
       "put(c, value_type(1.0))\nput(d, value_type(\"x\"))\n"
       "put(e, value_type([1]))\nput(f, value_type({\"k\": 1}))",
       {},
       "",
       "a=str(bool) b=str(int) c=str(float) d=str(str) e=str(list) "
       "f=str(map)"},
      {"nil and void are the empty text",
       "put(a, value_type(nil))\nput(b, value_type(x.y))",
       {},
       "",
       "a=str() b=str()"},
      {"a failing argument is the empty text and the script goes on",
       "put(r, value_type(len(1 + \"a\")))\nput(after, 1)",
       {},
       "",
       "r=str() after=int(1)"},
      {"by name, no variable set",
       "put(r, value_type(val = 1))\nput(v, val)",
       {},
       "",
       "r=str(int) v=nil"},
      {"required", "value_type()", {}, "t:1:1: parameter val is required", ""},
      {"unknown name",
       "value_type(v = 1)",
       {},
       "t:1:1: argument v does not exist",
       ""},
  });
}

// Both bounds belong to the range. On a hit the third argument replaces the key's value, or goes
// to new_key when one is given; on a miss the old value stays with its old kind.
TEST(GroupBetweenTest, WritesInsideTheRange) {
  // Only the starting value and the range vary here; the script is otherwise fixed and no row
  // expects an error, so the struct has no field for one.
  struct RangeCase {
    const char* label;
    point::Value code;
    const char* range;
    std::string point;
  };
  // Values are compared as numbers, whatever their kind. The text "abc" counts as 0, so it misses
  // [200, 299] but hits [0, 10]. NaN fails every ordered comparison and therefore stays outside
  // even the widest range in the table.
  const RangeCase cases[] = {
      {"low bound", Int(200), "[200, 299]", "code=str(ok)"},
      {"inside", Int(250), "[200, 299]", "code=str(ok)"},
      {"high bound", Int(299), "[200, 299]", "code=str(ok)"},
      {"a number as text", Str("250"), "[200, 299]", "code=str(ok)"},
      {"below", Int(199), "[200, 299]", "code=int(199)"},
      {"above", Int(300), "[200, 299]", "code=int(300)"},
      {"text that is no number counts as 0", Str("abc"), "[200, 299]",
       "code=str(abc)"},
      {"... and so lies in [0, 10]", Str("abc"), "[0, 10]", "code=str(ok)"},
      {"NaN is in no range", Str("NaN"), "[-1e308, 1e308]", "code=str(NaN)"},
      {"a true bool is 1", point::Value(true), "[1, 1]", "code=str(ok)"},
      {"negative bounds", Int(-5), "[-10, 0]", "code=str(ok)"},
      {"mixed bounds", point::Value(2.5), "[0, 2.5]", "code=str(ok)"},
  };
  for (const RangeCase& c : cases) {
    // The expectations below are shared by all rows, so a failure needs the label to tell which
    // row it came from.
    SCOPED_TRACE(c.label);
    // The range is spliced in as source text because it must be a list literal in the call; the
    // first row runs `group_between(code, [200, 299], "ok")`.
    testing::ParseOutcome o = testing::RunWithTables(
        testing::KeyVarTables(),
        std::string("group_between(code, ") + c.range + ", \"ok\")",
        {{"code", c.code}});
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.point, c.point);
  }
  // A script variable goes before a point field of the same name: `code = 5` lies in [0, 9]
  // although the point holds 50, and the result then replaces the field. The group value is looked
  // at only on a hit, so the identifier `other` ends the script for 200 but goes unnoticed for
  // 300, where `put(r, 1)` still runs.
  RunCases({
      {"new_key",
       "group_between(code, [200, 299], 1.5, result)",
       {{"code", Int(200)}},
       "",
       "code=int(200) result=float(1.5)"},
      {"a tag stays a tag",
       "group_between(code, [200, 299], true)",
       {{"#code", Str("200")}},
       "",
       "#code=str(true)"},
      {"a variable's value",
       "code = 5\ngroup_between(code, [0, 9], 1)",
       {{"code", Int(50)}},
       "",
       "code=int(1)"},
      {"absent",
       "group_between(code, [0, 9], 1)",
       {},
       "",
       "",
       {"key `code' not exist, ignored"}},
      {"a value that is no literal fails in range",
       "group_between(code, [200, 299], other)\nput(r, 1)",
       {{"code", Int(200)}},
       "t:1:1: unsupported group type",
       "code=int(200)",
       {"unknown group elements: Identifier"}},
      {"... and does nothing outside",
       "group_between(code, [200, 299], other)\nput(r, 1)",
       {{"code", Int(300)}},
       "",
       "code=int(300) r=int(1)"},
  });
}

// Ranges are checked for shape and order without needing a value for `code`. Equal bounds are
// allowed, as [1, 1] in the test above shows; only a start above the end is refused.
TEST(GroupBetweenTest, CheckErrors) {
  // Columns show what is blamed: the call's start for arity and bound order, column 21 for the
  // list as a whole, column 27 for its second element. Numbers also print differently by message,
  // 2.5 in the order error but 1.500000 where the list is echoed.
  RunCases({
      {"start above end",
       "group_between(code, [300, 200], 1)",
       {},
       "t:1:1: range value start 300 must le end 200",
       ""},
      {"shortest number forms",
       "group_between(code, [10, 2.5], 1)",
       {},
       "t:1:1: range value start 10 must le end 2.5",
       ""},
      {"three elements",
       "group_between(code, [1, 2, 3], 1)",
       {},
       "t:1:21: param between range value `[1 2 3]' is not expected",
       ""},
      {"not a list",
       "group_between(code, r, 1)",
       {},
       "t:1:21: param between range value `[]' is not expected",
       ""},
      {"an element that is no number",
       "group_between(code, [1.5, \"a\"], 1)",
       {},
       "t:1:27: range value `[1.500000 'a']' is not expected",
       ""},
      {"key",
       "group_between(1, [1, 2], 1)",
       {},
       "t:1:15: expect StringLiteral or Identifier or AttrExpr, got "
       "IntLiteral",
       ""},
      {"new_key",
       "group_between(a, [1, 2], 1, len(a))",
       {},
       "t:1:29: expect StringLiteral or Identifier or AttrExpr, got "
       "CallExpr",
       ""},
      {"arity",
       "group_between(a, [1, 2])",
       {},
       "t:1:1: func `group_between' expected 3 or 4 args",
       ""},
  });
}

// Matching needs equal kinds as well as equal values, unlike group_between: neither the text "200"
// nor the float 200.0 matches the int 200. A group value that is no literal is ignored here even
// on a match, where group_between fails.
TEST(GroupInTest, WritesOnEqualCandidate) {
  // Candidates may come from a variable, but only from a list; `allowed = 200` matches nothing
  // even for 200. One failing element discards the whole list, so [200, 1 + "a"] does not match
  // 200 either.
  RunCases({
      {"int matches int",
       "group_in(status, [200, 404], \"v\")",
       {{"status", Int(200)}},
       "",
       "status=str(v)"},
      {"text does not match int",
       "group_in(status, [200, 404], \"v\")",
       {{"status", Str("200")}},
       "",
       "status=str(200)"},
      {"float does not match int",
       "group_in(status, [200, 404], \"v\")",
       {{"status", point::Value(200.0)}},
       "",
       "status=float(200)"},
      {"a list variable",
       "allowed = [1, 200]\ngroup_in(status, allowed, 2)",
       {{"status", Int(200)}},
       "",
       "status=int(2)"},
      {"an absent variable matches nothing",
       "group_in(status, allowed, 2)",
       {{"status", Int(200)}},
       "",
       "status=int(200)"},
      {"a variable that is no list",
       "allowed = 200\n"
       "group_in(status, allowed, 2)",
       {{"status", Int(200)}},
       "",
       "status=int(200)"},
      {"a value that is no literal does nothing",
       "group_in(status, [200], some_var)",
       {{"status", Int(200)}},
       "",
       "status=int(200)"},
      {"new_key",
       "group_in(status, [200], \"ok\", res)",
       {{"status", Int(200)}},
       "",
       "status=int(200) res=str(ok)"},
      {"a failing element gives no candidates",
       "group_in(status, [200, 1 + \"a\"], \"ok\")",
       {{"status", Int(200)}},
       "",
       "status=int(200)"},
      {"lists compare element by element",
       "s = [1, \"a\"]\ngroup_in(s, [[1], [1, \"a\"]], true, r)",
       {},
       "",
       "r=bool(true)"},
      {"absent key", "group_in(status, [200], 1)", {}, "", ""},
      {"arity",
       "group_in(a, [1])",
       {},
       "t:1:1: func group_in expected 3 or 4 args",
       ""},
      {"new_key kind",
       "group_in(a, [1], 1, 2)",
       {},
       "t:1:21: param new-key expect AttrExpr, StringLiteral or Identifier, "
       "got IntLiteral",
       ""},
      {"key kind",
       "group_in([1], [1], 1)",
       {},
       "t:1:10: expect StringLiteral or Identifier or AttrExpr, got "
       "ListLiteral",
       ""},
  });
}

}  // namespace
}  // namespace quorvane::ptinput::funcs
