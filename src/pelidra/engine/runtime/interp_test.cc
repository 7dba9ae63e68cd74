/*
 * Runs small scripts through the interpreter and compares what they showed through out(), and
 * their error text, with exact expectations. Most tests pass a table of rows to one helper, which
 * gives each row an input of its own; those that need preset keys, a stop signal, linked scripts
 * or threads set these up themselves. Error texts include line and column, so moving a character
 * within a script can change the expected result. The last tests look at what a run leaves behind:
 * values written to the input, and lists and maps that hold themselves and must still be freed.
 */
#include "src/pelidra/engine/runtime/interp.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/pelidra/engine/runtime/runtime_test_util.h"
#include "src/pelidra/engine/runtime/script.h"

namespace quorvane::pelidra::engine::runtime {
namespace {

using testing::CountingSignal;
using testing::FakeInput;
using testing::Outcome;
using testing::RunText;

// A script named "t", what its out() calls showed, and its error text.
struct Case {
  const char* label;
  const char* script;
  // Each value appears as its kind with the text in brackets, separated by spaces. Values shown
  // before an error count too, so a row can have both `out` and `err`.
  const char* out;
  // Script name, line, column and message, or "" for a run without error. For an operator the
  // column is its own: in `x = 7 % 2.0` the "%" stands in column 7.
  const char* err;
};

// Every row gets a new input, so no key passes from one to the next. The checks are EXPECT, which
// lets the remaining rows run after a failure, and the label in the trace tells which row it was.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeInput input;
    const Outcome o = RunText(c.script, &input);
    EXPECT_EQ(o.out, c.out) << c.script;
    EXPECT_EQ(o.err, c.err) << c.script;
  }
}

TEST(InterpTest, Arithmetic) {
  // The wrapping row builds the most negative int as -9223372036854775807 - 1, because the digits
  // 9223372036854775808 do not fit an int and the literal becomes a float, as the row after it
  // shows. From there m / -1, -m and m * -1 give m again, and m - 1 wraps to the largest int.
  RunCases({
      {"int division truncates", "out(7 / 2, -7 / 2)", "int(3) int(-3)", ""},
      {"remainder keeps the left sign", "out(-7 % 2, 7 % -2)", "int(-1) int(1)",
       ""},
      {"float division", "out(7.0 / 2)", "float(3.5)", ""},
      {"float modulo", "x = 7 % 2.0", "",
       "t:1:7: float does not support modulo operations"},
      {"integer division by a zero variable", "z = 0\nout(1 / z)", "",
       "t:2:7: integer division by zero"},
      {"a literal zero divisor is a parse error", "x = 1 / 0", "",
       "t:1:10: division or modulo by zero"},
      {"integer modulo by zero", "z = 0\nout(1 % z)", "",
       "t:2:7: integer modulo by zero"},
      {"float division by zero", "z = 0\nout(1.0 / z)", "",
       "t:2:9: float division by zero"},
      {"float division by minus zero", "z = -0.0\nout(1 / z)", "",
       "t:2:7: float division by zero"},
      {"NaN divisor", "out(1.0 / nan)", "float(NaN)", ""},
      {"wrapping at the edges",
       "m = -9223372036854775807 - 1\n"
       "out(m / -1, -m, m % -1, 9223372036854775807 + 1, m - 1, m * -1)",
       "int(-9223372036854775808) int(-9223372036854775808) int(0) "
       "int(-9223372036854775808) int(9223372036854775807) "
       "int(-9223372036854775808)",
       ""},
      {"the most negative literal is a float", "out(-9223372036854775808)",
       "float(-9.223372036854776e+18)", ""},
      {"bools count as 0 and 1",
       "out(true + 1, 1 + 1.5, true + true, 'a' + 'b')",
       "int(2) float(2.5) int(2) str(ab)", ""},
      {"text plus int", "x = 'a' + 1", "",
       "t:1:9: unsupported operand type(s) for +: str and int"},
      {"text times int", "x = 'a' * 2", "",
       "t:1:9: unsupported operand type(s) for *: str and int"},
      {"nil on the left", "x = nil + 1", "",
       "t:1:9: unsupported lhs data type: nil"},
      {"nil on the right", "x = 1 + nil", "",
       "t:1:7: unsupported rhs data type: nil"},
      {"a list on the left", "x = [1] - 1", "",
       "t:1:9: unsupported lhs data type: list"},
  });
}

// "==" converts numbers at the top level but not inside lists: 1 == 1.0 is true and [1] == [1.0]
// is false. The two big integers differ by one and still compare equal, as both become the same
// double. Nil against void depends on the side, because the left kind chooses the rule.
TEST(InterpTest, ComparisonsAndLogic) {
  // fail() serves as a probe: if the right side ran, its error would show. `false && fail()` and
  // `true || fail()` end without one, while `nil && fail()` reports column 12, the place of the
  // call and not of the operator.
  RunCases({
      {"equality across kinds",
       "out(1 == 1.0, '1' == 1, [1] == [1], [1] == [1.0], nil == nil, "
       "nil != 0, true == 1)",
       "bool(true) bool(false) bool(true) bool(false) bool(true) bool(true) "
       "bool(true)",
       ""},
      {"nil against void and back", "out(nil == none(), none() == nil)",
       "bool(false) bool(true)", ""},
      {"maps and big integers",
       "out({'a': [1]} == {'a': [1]}, {'a': 1} == {'b': 1}, "
       "9007199254740993 == 9007199254740992, [1] == 1)",
       "bool(true) bool(false) bool(true) bool(false)", ""},
      {"NaN", "n = nan\nout(n == n, n != n, n < 1, n >= 1)",
       "bool(false) bool(true) bool(false) bool(false)", ""},
      {"ordering", "out(2 > true, 1 <= 1.5, -1 < false)",
       "bool(true) bool(true) bool(true)", ""},
      {"int against text", "x = 1 < 'a'", "", "t:1:7: not compareable"},
      {"text against text", "x = 'a' < 'b'", "", "t:1:9: not compareable"},
      {"short circuit", "out(false && fail(), true || fail())",
       "bool(false) bool(true)", ""},
      {"nil does not short-circuit", "x = nil && fail()", "", "t:1:12: failed"},
      {"nil and a bool", "x = nil && true", "", "t:1:9: not compareable"},
      {"numbers in logic", "x = 1 && true", "",
       "t:1:7: unsupported operand type(s) for &&: int and bool"},
      {"both bools", "out(true && false, false || true)",
       "bool(false) bool(true)", ""},
  });
}

// Membership does not convert numbers, so 1 is not in [1.0]. `-false in [0]` is true because the
// minus is applied first and makes false the int 0.
TEST(InterpTest, MembershipAndUnary) {
  // The signs row takes the minus of a variable holding 0.0 and expects float(-0), which a
  // subtraction from zero would lose. In the row for "!", NaN and 0.5 both answer false, as
  // neither equals zero.
  RunCases({
      {"in",
       "out('b' in 'abc', '' in 'abc', 1 in [1.0], 1 in [1], "
       "'k' in {'k': 1}, 'z' in {'k': 1}, -false in [0])",
       "bool(true) bool(true) bool(false) bool(true) bool(true) bool(false) "
       "bool(true)",
       ""},
      {"int in a map", "x = 1 in {'k': 1}", "",
       "t:1:7: unsupported lhs data type: int"},
      {"int in a text", "x = 1 in 'abc'", "",
       "t:1:7: unsupported lhs data type: int"},
      {"in an int", "x = 'a' in 5", "",
       "t:1:9: unsupported rhs data type: int"},
      {"not", "out(!0, !'', ![], !{}, !nil, !0.5, !nan, !1, !none(), !'a')",
       "bool(true) bool(true) bool(true) bool(true) bool(true) bool(false) "
       "bool(false) bool(false) bool(true) bool(false)",
       ""},
      {"signs", "a = 0.0\nb = 4\nout(-true, +true, -false, +1.5, -a, -b)",
       "int(-1) int(1) int(0) float(1.5) float(-0) int(-4)", ""},
      {"minus a text", "x = -'a'", "",
       "t:1:5: unsuppored operand type for unary op -: str"},
  });
}

// In the first row the post statement runs after turns one and two, but the break in turn three
// skips it, hence n is 3 and p is 2. After continue it does run: the sum leaves out 2 and is 0 + 1
// + 3 + 4 = 8; without the post statement i would stay at 2 forever.
TEST(InterpTest, ControlFlow) {
  // The truth row tests none() a second time outside the list, because a list literal stores void
  // as nil and the loop would never see a void. In the row with the failing loop body, i = 0
  // divides by -1 and passes, and i = 1 divides by zero, so two values are shown before the error.
  RunCases({
      {"for without condition, break on the third turn",
       "n = 0\np = 0\nfor ;; p = p + 1 {\n n = n + 1\n if n == 3 { break "
       "}\n}\nout(n, p)",
       "int(3) int(2)", ""},
      {"continue still runs the post statement",
       "s = 0\nfor i = 0; i < 5; i += 1 {\n if i == 2 { continue }\n"
       " s = s + i\n}\nout(s)",
       "int(8)", ""},
      {"break leaves only the innermost loop",
       "for i = 0; i < 3; i = i + 1 {\n for j = 0; j < 3; j = j + 1 {\n"
       "  if j == 1 { break }\n  out(j)\n }\n out(i)\n}",
       "int(0) int(0) int(0) int(1) int(0) int(2)", ""},
      {"loop variables end with the loop",
       "for i = 0; i < 2; i = i + 1 { y = i }\nout(i, y)", "nil nil", ""},
      {"body variables end with the turn",
       "for i = 0; i < 2; i = i + 1 { out(v)\n v = 1 }", "nil nil", ""},
      {"if scopes", "x = 1\nif true { x = 2\n y = 3 }\nout(x, y)", "int(2) nil",
       ""},
      {"elif and else",
       "for v in [1, 2, 3] { if v == 1 { out('a') } elif v == 2 { out('b') "
       "} else { out('c') } }",
       "str(a) str(b) str(c)", ""},
      {"truth of conditions",
       "for c in [nil, none(), '', [], {}, nan, 0, 0.0, 1, 'x'] {\n"
       " if c { out(1) } else { out(0) }\n}\n"
       "if none() { out(1) } else { out(0) }",
       "int(0) int(0) int(0) int(0) int(0) int(1) int(0) int(0) int(1) "
       "int(1) int(0)",
       ""},
      {"exit in a loop in an if",
       "if true { for i = 0; i < 5; i = i + 1 { out(i)\n exit()\n out(9) } "
       "}\nout('after')",
       "int(0)", ""},
      {"the first error ends the run", "out(1)\nx = nil + 1\nout(2)", "int(1)",
       "t:2:9: unsupported lhs data type: nil"},
      {"an error in a loop body ends the run",
       "for i = 0; i < 3; i += 1 { out(i)\n x = i / (i - 1) }\nout(9)",
       "int(0) int(1)", "t:2:8: integer division by zero"},
      {"a built-in's error passes unchanged", "x = 1\nfail()", "",
       "t:2:1: failed"},
  });
}

// Text is walked by UTF-8 character: the first row has six bytes but five characters, as \xc3\xa9
// is one. Slices, in contrast, count bytes. A loop variable that existed before the loop keeps its
// last element, and a new one is gone afterwards.
TEST(InterpTest, ForIn) {
  // Maps and lists differ when the body changes them. The map's keys are settled before the first
  // turn, so the added ax and bx are not visited; they come as a, b although the literal has b
  // first. A list element is read when its turn comes, so the 9 written in the first turn is what
  // the third one shows.
  RunCases({
      {"characters, not bytes",
       "n = 0\nfor c in 'a\xc3\xa9 b!' { n += 1 }\nout(n)", "int(5)", ""},
      {"each character", "for c in 'a\xc3\xa9' { out(c) }",
       "str(a) str(\xc3\xa9)", ""},
      {"an existing variable keeps the last element",
       "x = 0\nfor x in [1, 2, 3] {}\nout(x)", "int(3)", ""},
      {"a new one ends with the loop", "for y in [1] {}\nout(y)", "nil", ""},
      {"over an int variable", "n = 5\nfor x in n {}", "",
       "t:2:10: unsupported type: int, not iter value"},
      {"over an int literal", "for x in 5 {}", "",
       "t:1:13: IntLiteral object is not iterable"},
      {"over nil", "for x in nil_name {}", "",
       "t:1:10: unsupported type: nil, not iter value"},
      {"map keys the body adds are not visited",
       "m = {'b': 2, 'a': 1}\nfor k in m { m[k + 'x'] = 1\n out(k) }\nout(m)",
       "str(a) str(b) map{a:int(1) ax:int(1) b:int(2) bx:int(1)}", ""},
      {"list elements are read on their turn",
       "l = [1, 2, 3]\nfor x in l { l[2] = 9\n out(x) }",
       "int(1) int(2) int(9)", ""},
      {"break and continue",
       "for x in [1, 2, 3, 4] { if x == 2 { continue }\n if x == 4 { break "
       "}\n out(x) }",
       "int(1) int(3)", ""},
  });
}

TEST(InterpTest, ForInOverLoneByte) {
  FakeInput input;
  // 0xff can't occur in valid UTF-8. The loop must give U+FFFD for it, which is the three bytes ef
  // bf bd in the expected text, and go on without an error.
  input.Set("s", std::string("\xff"), DType::kStr);
  const Outcome o = RunText("for c in s { out(c) }", &input);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, "str(\xef\xbf\xbd)");
}

TEST(InterpTest, ForInOverAnElementOfNoKind) {
  FakeInput input;
  // The second element is a Bytes value, for which the loop has no kind. The error comes on that
  // element's turn and not before the loop starts, so the first element has already been shown.
  input.Set("l",
            std::make_shared<ast::List>(
                ast::List{Value(int64_t{1}), Value(ast::Bytes{"b"})}),
            DType::kList);
  const Outcome o = RunText("for x in l { out(x) }", &input);
  EXPECT_EQ(o.err, "t:1:10: inner type error");
  EXPECT_EQ(o.out, "int(1)");
}

// A name that the run table lacks is no error and answers void. The row with seven results checks
// that one too many does no harm; just the first can be seen through out(). In the regs row the
// inner call has returned two values, yet none is left in the registers when the outer built-in
// counts them.
TEST(InterpTest, CallsAndRegisters) {
  RunCases({
      {"nothing returned is void", "out(none())", "void", ""},
      {"the first of several results", "out(ret(1, 2, 3))", "int(1)", ""},
      {"a seventh result is dropped", "out(ret(1, 2, 3, 4, 5, 6, 7))", "int(1)",
       ""},
      {"a nested call leaves the registers empty", "out(regs(ret(1, 2)))",
       "int(0)", ""},
      {"a name missing from the run table", "out(nofunc(1))", "void", ""},
      {"an assignment as a value", "out(x = 3)\nout(x)", "int(3) int(3)", ""},
  });
}

TEST(InterpTest, Names) {
  FakeInput input;
  input.Set("k", int64_t{1}, DType::kInt);
  // The script reads this key through the name `_` and, after assigning to `_`, sees the new value
  // under `message`: both names stand for the same variable.
  input.Set("message", std::string("from the record"), DType::kStr);
  input.Set("x", int64_t{4}, DType::kInt);
  // A name with no variable yet is read from the input. `x += 1` therefore takes 4 from the record
  // and stores 5 in a variable, which hides the key from then on.
  const Outcome o = RunText(
      "out(_)\n_ = 'm'\nout(message)\nout(k)\nk = 2\nout(k)\nx += 1\nout(x)",
      &input);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, "str(from the record) str(m) int(1) int(2) int(5)");
  // Assignment writes variables only.
  EXPECT_EQ(std::get<int64_t>(input.keys["k"].first), 1);
  EXPECT_EQ(std::get<int64_t>(input.keys["x"].first), 4);
}

// Reading and writing treat a missing map key differently. A read answers nil and ignores the
// indexes after it, as in m['x'][0], whereas a write through the missing m['a'] is an error. A
// scalar that is reached before the last index is an error in both.
TEST(InterpTest, ListsMapsAndIndexes) {
  // A compound assignment to a missing map key reads nil first, and the arithmetic then refuses
  // nil on its left. Assigning a list copies the reference, so a write through `a` is seen through
  // `b`. Void is refused as a map value but becomes nil in a list.
  RunCases({
      {"negative index", "a = [1, 2, 3]\nout(a[-1])", "int(3)", ""},
      {"index past the end", "a = [1, 2, 3]\nout(a[3])", "",
       "t:2:7: list index out of range"},
      {"missing map key, then more indexes", "m = {'a': 1}\nout(m['x'][0])",
       "nil", ""},
      {"a scalar before the last index", "m = {'a': 1}\nout(m['a'][0])", "",
       "t:2:12: not found"},
      {"list index of the wrong kind", "a = [1]\nout(a['x'])", "",
       "t:2:7: key type is not int"},
      {"map index of the wrong kind", "m = {}\nout(m[1])", "",
       "t:2:7: key type is not string"},
      {"an unindexable name", "x = 1\nout(x[0])", "",
       "t:2:5: unindexable type: int"},
      {"an unknown name", "out(y[0])", "", "t:1:5: key not found"},
      {"nested reads", "m = {'a': [1, {'b': 'c'}]}\nout(m['a'][1]['b'])",
       "str(c)", ""},
      {"lists are shared", "a = [1, 2]\nb = a\na[1] = 5\nout(b)",
       "list[int(1) int(5)]", ""},
      {"a list never grows", "a = [1, 2]\na[2] = 5", "",
       "t:2:3: list index out of range"},
      {"a new map key", "m = {}\nm['k'] = 1\nout(m)", "map{k:int(1)}", ""},
      {"through a missing key", "m = {}\nm['a']['b'] = 1", "",
       "t:2:3: key not found"},
      {"into a scalar", "a = [1]\na[0][0] = 2", "",
       "t:2:6: obj not map or list"},
      {"write to an unknown name", "y[0] = 1", "", "t:1:1: key not found"},
      {"compound on an element", "a = [1, 2]\na[0] += 10\nout(a)",
       "list[int(11) int(2)]", ""},
      {"compound on a missing map key", "m = {}\nm['k'] += 1", "",
       "t:2:8: unsupported lhs data type: nil"},
      {"void in a map literal", "m = {'a': none()}", "",
       "t:1:11: unsupported value data type: void"},
      {"void in a list literal", "out([none()])", "list[nil]", ""},
      {"a map key that is not text", "k = 1\nm = {k: 1}", "",
       "t:2:6: unsupported key data type: int"},
      {"later keys replace earlier ones", "out({'a': 1, 'a': 2})",
       "map{a:int(2)}", ""},
      {"literals are new every time",
       "for i = 0; i < 2; i += 1 { l = [0]\n l[0] = i\n out(l) }",
       "list[int(0)] list[int(1)]", ""},
  });
}

// A compound assignment to a variable that does not exist does nothing and reports nothing: x is
// still nil afterwards. This differs from a missing map key, where the same operator is an error.
TEST(InterpTest, Assignment) {
  // The chain of operators goes 7 - 2 = 5, 5 * 3 = 15, 15 / 4 = 3 by truncation and 3 % 3 = 0. The
  // message for `s -= 'b'` has to name "-=" and not the "-" that does the work. For an attribute
  // path the value is evaluated, since fail() shows its error, but nothing is stored.
  RunCases({
      {"several targets", "a, b = 1, 2", "",
       "t:1:6: it does not support assigning values to multiple variables "
       "at the same time"},
      {"compound on nothing", "x += 1\nout(x)", "nil", ""},
      {"compound operators",
       "x = 7\nx -= 2\nx *= 3\nx /= 4\nx %= 3\nout(x)\ns = 'a'\ns += 'b'\n"
       "out(s)",
       "int(0) str(ab)", ""},
      {"compound messages name their operator", "s = 'a'\ns -= 'b'", "",
       "t:2:3: unsupported operand type(s) for -=: str and str"},
      {"compound division by zero", "x = 5\nx /= 0", "",
       "t:2:3: integer division by zero"},
      {"an attribute path evaluates the value", "a.b = fail()", "",
       "t:1:7: failed"},
      {"an attribute path assigns nothing", "a.b = 1\nout(a, a.b)", "nil void",
       ""},
  });
}

// A negative bound counts from the end, so an explicit end of -1 is not the same as no end. In
// 'abcdef', s[3:-1:-1] would go down from 3 to 5 and is empty, while s[-1::-1] runs through the
// first character. s[5:1:-2] takes the indexes 5 and 3, giving fd, and stops before 1.
TEST(InterpTest, Slices) {
  // The huge rows start near the ends of the int range, where adding the step to the index would
  // overflow; each must stop after one character, except s[m:9223372036854775807], whose bounds
  // shrink to the whole text. The bytes row cuts the first byte, c3, from a two-byte character and
  // gets it back as the character U+00C3, encoded as c3 83. Wrong step kinds are reported before
  // wrong starts and ends: column 17 is the place of k.
  RunCases({
      {"texts",
       "s = 'abcdef'\nout(s[1:3], s[::-1], s[-2:], s[4:1], s[5:1:-2], "
       "s[:], s[-1::-1])",
       "str(bc) str(fedcba) str(ef) str() str(fd) str(abcdef) str(fedcba)", ""},
      {"an explicit end of -1", "s = 'abcdef'\nout(s[3:-1], s[3:-1:-1])",
       "str(de) str()", ""},
      {"lists",
       "l = [0, 1, 2, 3, 4, 5]\nout(l[1:3], l[::-1], l[-2:], l[4:1], "
       "l[5:1:-2])",
       "list[int(1) int(2)] list[int(5) int(4) int(3) int(2) int(1) int(0)] "
       "list[int(4) int(5)] list[] list[int(5) int(3)]",
       ""},
      {"zero step", "s = 'abcdef'\nout(s[::0])", "",
       "t:2:9: step must be non-zero"},
      {"nil bounds count as absent", "s = 'abc'\nout(s[nil:nil:nil])",
       "str(abc)", ""},
      {"an unknown name as step", "s = 'abc'\nout(s[::x])", "str(abc)", ""},
      {"a bool start", "s = 'abc'\nout(s[true:])", "",
       "t:2:7: start type must be integer"},
      {"a map end", "s = 'abc'\nout(s[:{}])", "",
       "t:2:8: end type must be integer"},
      {"the step is tested first", "s = 'abc'\nk = 'k'\nout(s[true:true:k])",
       "", "t:3:17: step type must be integer"},
      {"an int object", "n = 1\nout(n[1:])", "", "t:2:5: invalid obj type"},
      {"bytes as characters", "s = '\xc3\xa9'\nout(s[0:1])", "str(\xc3\x83)",
       ""},
      {"huge steps and bounds",
       "s = 'abc'\nm = -9223372036854775807 - 1\n"
       "out(s[0::9223372036854775807], s[2::m], s[m:9223372036854775807], "
       "s[9223372036854775807:m:m], s[1::m + 1], s[2::9223372036854775807])",
       "str(a) str(c) str(abc) str(c) str(b) str(c)", ""},
  });
}

// Comparing a list that holds itself would go down forever, so the depth limit has to end it. `a
// in a` meets the same problem because the one element of `a` is `a`.
TEST(InterpTest, SelfContainingList) {
  // The last row holds comparisons that never descend: a list against an int differs at once, each
  // index in a[0][0][0] takes just one step, and `'m' in m` looks up a key without comparing
  // values.
  RunCases({
      {"equality", "a = [0]\na[0] = a\nout(a == a)", "",
       "t:3:7: list or map nested too deeply to compare"},
      {"membership", "a = [0]\na[0] = a\nout(a in a)", "",
       "t:3:7: list or map nested too deeply to compare"},
      {"what ends without nesting",
       "a = [0]\na[0] = a\nm = {}\nm['m'] = m\nout(1 in a, a == 1, a[0][0][0] "
       "== 0, 'm' in m)",
       "bool(false) bool(false) bool(false) bool(true)", ""},
  });
}

TEST(InterpTest, SignalStopsAnEndlessLoop) {
  FakeInput input;
  CountingSignal signal(5);
  const Outcome o = RunText("for ;; { out(1) }\nout(2)", &input, &signal);
  // Being stopped by the signal is not an error.
  EXPECT_EQ(o.err, "");
  // Polled after the statement and after the turn: the third turn's
  // statement sees the fifth poll.
  EXPECT_EQ(o.out, "int(1) int(1) int(1)");
  // The count stays at 5, so nothing polls again once the signal has answered true, and out(2) is
  // not reached.
  EXPECT_EQ(signal.polls(), 5);
}

TEST(InterpTest, SignalIsPolledOncePerStatement) {
  FakeInput input;
  CountingSignal signal;
  const Outcome o = RunText("a = 1\nb = 2\nif a { c = 3 }", &input, &signal);
  EXPECT_EQ(o.err, "");
  // Three top-level statements and the one in the if body.
  EXPECT_EQ(signal.polls(), 4);
}

TEST(InterpTest, Use) {
  std::string err;
  auto main = testing::Compile("main", "use('b')\nout('main')", &err);
  auto b = testing::Compile("b", "out('b1')\nexit()\nout('b2')", &err);
  auto bad = testing::Compile("bad", "x = 1\ny = x + 'a'", &err);
  // The two spaces before use() put the call in column 3, which is the position the outer script
  // adds to the error.
  auto calls_bad =
      testing::Compile("calls_bad", "out(1)\n  use('bad')\nout(2)", &err);
  // `v` is read before it is set. The caller's 1 must not show here, and the 2 set here must not
  // show in the caller, so the expected values are nil and then 1.
  auto vars = testing::Compile("vars", "out(v)\nv = 2", &err);
  auto calls_vars =
      testing::Compile("calls_vars", "v = 1\nuse('vars')\nout(v)", &err);
  ASSERT_EQ(err, "");
  // Linking comes after all scripts are compiled and before the first run, since use() finds its
  // target by these names. Raw pointers are passed, so the compiled scripts must stay alive
  // through the loop below.
  testing::Link({{"main", main.get()},
                 {"b", b.get()},
                 {"bad", bad.get()},
                 {"calls_bad", calls_bad.get()},
                 {"vars", vars.get()},
                 {"calls_vars", calls_vars.get()}});
  struct RunCase {
    const char* label;
    const Script* script;
    int fire_at;  // the signal's poll that answers true; 0 never
    std::vector<std::string> out;
    // The called script's position and message come first; the caller then adds a line with its
    // own position and no message.
    const char* err;
  } cases[] = {
      {"an exit ends only the called script",
       main.get(),
       0,
       {"str(b1)", "str(main)"},
       ""},
      {"an error has the called and the calling position",
       calls_bad.get(),
       0,
       {"int(1)"},
       "bad:2:7: unsupported operand type(s) for +: int and str\n"
       "calls_bad:2:3:"},
      {"variables are not shared", calls_vars.get(), 0, {"nil", "int(1)"}, ""},
      // The first poll follows out('b1') in b; after exit() nothing polls
      // until use() returns, and that second poll ends main.
      {"the signal stops both", main.get(), 2, {"str(b1)"}, ""},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.label);
    FakeInput input;
    CountingSignal signal(c.fire_at);
    // `Run` answers null when the script ended without an error, which includes an exit and a stop
    // by the signal.
    PlErrorPtr e = c.script->Run(&input, &signal);
    EXPECT_EQ(e == nullptr ? "" : e->Error(), c.err);
    EXPECT_EQ(input.out, c.out);
  }
}

// There is no rollback: the key set on the first line stays although the second line fails, and
// the third line is not reached.
TEST(InterpTest, WritesThroughABuiltinStayAfterAnError) {
  FakeInput input;
  const Outcome o =
      RunText("set_key(a, 1)\nx = nil - 1\nset_key(b, 2)", &input);
  EXPECT_EQ(o.err, "t:2:9: unsupported lhs data type: nil");
  EXPECT_EQ(input.keys.count("a"), 1u);
  EXPECT_EQ(input.keys.count("b"), 0u);
}

TEST(InterpTest, ConcurrentRunsShareOneTree) {
  std::string err;
  auto script =
      testing::Compile("c",
                       "s = 0\nfor i = 0; i < 50; i += 1 { l = [i, {'k': i}]\n"
                       " s += l[1]['k'] }\nset_key(sum, s)",
                       &err);
  ASSERT_EQ(err, "");
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes just its own element, so no lock is
  // needed. The counts are read after all joins.
  std::vector<int> good(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&script, &good, t] {
      for (int i = 0; i < 100; ++i) {
        FakeInput input;
        if (script->Run(&input, nullptr) == nullptr &&
            std::get<int64_t>(input.keys["sum"].first) == 1225) {
          ++good[t];
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(good, (std::vector<int>{100, 100, 100, 100}));
}

// Reference counts alone never free a list that holds itself, so the end of a run has to break
// such cycles. The nests of 100000 levels test something else: freeing them level by level through
// nested destructor calls could use up the stack, and a crash would be the failure.
TEST(RunEndTest, CyclesAndDeepNestsOfARunAreFreed) {
  // Hides the outer `Case`, as these rows have no expected output.
  struct Case {
    const char* label;
    const char* script;
  } cases[] = {
      {"a list that holds itself", "a = [0]\na[0] = a\nwatch(a)"},
      {"a map that holds itself", "m = {}\nm['m'] = m\nwatch(m)"},
      {"a two-step cycle", "a = [0]\nb = {'a': a}\na[0] = b\nwatch(a, b)"},
      {"cycles made in a loop",
       "for i = 0; i < 100; i += 1 { a = [0]\n a[0] = a\n watch(a) }"},
      {"a deep nest", "a = []\nfor i = 0; i < 100000; i += 1 { a = [a] }"},
      {"a deep nest made by element writes",
       "a = [0]\nfor i = 0; i < 100000; i += 1 { b = [0]\n b[0] = a\n a = b "
       "}\nwatch(a)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeInput input;
    const Outcome o = RunText(c.script, &input);
    EXPECT_EQ(o.err, "");
    // watch() leaves weak references in the input, which do not keep a value alive. They have
    // expired once the last owner is gone, even though `input` itself still exists.
    for (const auto& w : input.watched_lists) EXPECT_TRUE(w.expired());
    for (const auto& w : input.watched_maps) EXPECT_TRUE(w.expired());
  }
}

// These nests are finite and contain no cycle, so it is depth alone that makes the comparison
// fail. Two separate nests are built, so that the two sides are not one and the same list.
TEST(RunEndTest, ComparingADeepNestIsAnError) {
  FakeInput input;
  const Outcome o = RunText(
      "a = []\nb = []\nfor i = 0; i < 5000; i += 1 { a = [a]\n b = [b] "
      "}\nout(a == b)",
      &input);
  EXPECT_EQ(o.err, "t:5:7: list or map nested too deeply to compare");
}

}  // namespace
}  // namespace quorvane::pelidra::engine::runtime
