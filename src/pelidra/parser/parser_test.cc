/*
 * Tests the parser mostly by comparing strings: Parse runs a script through ParsePipeline and
 * prints the statements in a prefix form, or the error with its position, and RunCases checks that
 * against tables of expected text. The printed form spells out grouping, so a change in precedence
 * shows up as a different string. The remaining tests read node positions directly, drive a Parser
 * by hand to provoke internal faults, format error records, go past the tree depth limit and parse
 * on several threads at once.
 */
#include "src/pelidra/parser/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "src/pelidra/parser/parser_impl.h"

namespace quorvane::pelidra::parser {
namespace {

using ast::NodePtr;
using ast::NodeType;

// Declared ahead because Dump and the two list helpers below call each other.
std::string Dump(const NodePtr& n);

std::string DumpList(const std::vector<NodePtr>& nodes) {
  std::string out;
  for (const NodePtr& n : nodes) {
    if (!out.empty()) out += " ";
    out += Dump(n);
  }
  return out;
}

// An empty block prints as "{}", just like an empty map; its place in the surrounding form tells
// them apart.
std::string DumpBlock(const ast::BlockStmt& b) {
  return "{" + DumpList(b.stmts) + "}";
}

// A form that shows grouping, which the source-like printer does not.
std::string Dump(const NodePtr& n) {
  // Absent parts stay visible as "_", so `for ;; {}` prints three of them and an omitted slice
  // bound cannot be mistaken for its neighbour.
  if (n == nullptr) return "_";
  switch (n->type()) {
    case NodeType::kIdentifier:
      return n->Identifier().name;
    case NodeType::kIntLiteral:
      // The "i" and "f" prefixes show which literal type the parser chose: 010 gives i8, while 08
      // gives f8.000000.
      return "i" + n->String();
    case NodeType::kFloatLiteral:
      return "f" + n->String();
    case NodeType::kStringLiteral:
    case NodeType::kBoolLiteral:
    case NodeType::kNilLiteral:
      return n->String();
    case NodeType::kListLiteral:
      return "[" + DumpList(n->ListLiteral().list) + "]";
    case NodeType::kMapLiteral: {
      std::string out = "{";
      for (const auto& [k, v] : n->MapLiteral().key_vale_list) {
        // The opening brace is already in `out`, so a size above 1 means that a pair has been
        // written and a space is due.
        if (out.size() > 1) out += " ";
        out += Dump(k) + ":" + Dump(v);
      }
      return out + "}";
    }
    case NodeType::kInExpr:
      return "(in " + Dump(n->InExpr().lhs) + " " + Dump(n->InExpr().rhs) + ")";
    case NodeType::kParenExpr:
      // Parentheses stay in the tree as nodes of their own, so they count towards depth and hide a
      // literal from checks that look at the operand's type.
      return "(paren " + Dump(n->ParenExpr().param) + ")";
    case NodeType::kAttrExpr:
      return "(. " + Dump(n->AttrExpr().obj) + " " + Dump(n->AttrExpr().attr) +
             ")";
    case NodeType::kIndexExpr: {
      const auto& r = n->IndexExpr();
      // One node holds a whole chain of indexes: `a[1][2]` prints (idx a i1 i2). The object is
      // shown by name, or as "_" for the form `.[0]`.
      return "(idx " + (r.obj ? r.obj->name : std::string("_")) + " " +
             DumpList(r.index) + ")";
    }
    case NodeType::kUnaryExpr:
      return "(" + n->UnaryExpr().op + " " + Dump(n->UnaryExpr().rhs) + ")";
    case NodeType::kArithmeticExpr:
      return "(" + n->ArithmeticExpr().op + " " +
             Dump(n->ArithmeticExpr().lhs) + " " +
             Dump(n->ArithmeticExpr().rhs) + ")";
    case NodeType::kConditionalExpr:
      return "(" + n->ConditionalExpr().op + " " +
             Dump(n->ConditionalExpr().lhs) + " " +
             Dump(n->ConditionalExpr().rhs) + ")";
    case NodeType::kAssignmentExpr: {
      const auto& r = n->AssignmentExpr();
      return "(" + r.op + " (" + DumpList(r.lhs) + ") (" + DumpList(r.rhs) +
             "))";
    }
    case NodeType::kCallExpr: {
      const auto& r = n->CallExpr();
      return "(call " + r.name + (r.param.empty() ? "" : " ") +
             DumpList(r.param) + ")";
    }
    case NodeType::kSliceExpr: {
      const auto& r = n->SliceExpr();
      // The "::" mark records that a second colon was written even when no step follows, which is
      // how `s[1::]` differs from `s[1:]`.
      return "(slice " + Dump(r.obj) + " " + Dump(r.start) + " " + Dump(r.end) +
             " " + Dump(r.step) + (r.colon2 ? " ::" : "") + ")";
    }
    case NodeType::kIfelseStmt: {
      const auto& r = n->IfelseStmt();
      std::string out = "(if";
      for (const auto& e : r.if_list) {
        out += " " + Dump(e.condition) + " " + DumpBlock(e.block);
      }
      // Tests for presence, not content, so `else {}` prints " else {}" and differs from having no
      // else at all.
      if (r.else_block) out += " else " + DumpBlock(*r.else_block);
      return out + ")";
    }
    case NodeType::kForStmt: {
      const auto& r = n->ForStmt();
      return "(for " + Dump(r.init) + " " + Dump(r.cond) + " " + Dump(r.loop) +
             " " + DumpBlock(r.body) + ")";
    }
    case NodeType::kForInStmt: {
      const auto& r = n->ForInStmt();
      return "(forin " + Dump(r.varb) + " " + Dump(r.iter) + " " +
             DumpBlock(r.body) + ")";
    }
    case NodeType::kBreakStmt:
      return "break";
    case NodeType::kContinueStmt:
      return "continue";
    default:
      // The question mark makes a node type without a case above fail its comparison visibly.
      return "?" + n->String();
  }
}

// The statements in the form above, one per line; or the error text.
std::string Parse(const std::string& text) {
  // The script is named "s", which is why expected errors begin with "error: s:" and then line and
  // column. An empty string from this function means success without statements.
  ParseResult r = ParsePipeline("s", text);
  if (!r.ok()) return "error: " + r.ErrorText();
  std::string out;
  for (const NodePtr& n : r.stmts) {
    if (!out.empty()) out += "\n";
    out += Dump(n);
  }
  return out;
}

struct Case {
  const char* label;
  // An owned string, since the depth tests build their scripts at run time.
  std::string script;
  std::string want;
};

// Uses EXPECT so that one failing case does not hide the next. The script is cut to 200 characters
// in the message because the depth cases run past 100,000.
void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Parse(c.script), c.want) << "script: " << c.script.substr(0, 200);
  }
}

// A text needs at least one statement or separator. "\n" passes, but "" fails, and so does "# c"
// without a newline: Lex drops the comment and the grammar sees nothing but the end of input, at
// column 4.
TEST(ParserTest, StatementsAndSeparators) {
  // A newline or semicolon after the closing brace of an if finishes the statement, so an else
  // behind it is an unexpected token. Braces at the start of a statement open a map rather than a
  // block, hence the complaint about "=" in `{ a = 1 }`.
  RunCases({
      {"empty text", "", "error: s:1:1: unexpected: end of input"},
      {"only newlines", "\n\n", ""},
      {"semicolons and newlines", "\n;\n;;\n", ""},
      {"leading semicolon", ";x = 1", "(= (x) (i1))"},
      {"only a comment", "# c", "error: s:1:4: unexpected: end of input"},
      {"comment and newline", "# c\n", ""},
      {"no final newline", "x = 1", "(= (x) (i1))"},
      {"statements on lines", "a = 1\n\nb = 2;c = 3\n",
       "(= (a) (i1))\n(= (b) (i2))\n(= (c) (i3))"},
      {"last statement in a block needs no separator", "if a { b }",
       "(if a {b})"},
      {"block opened with newlines then semicolons", "if a {\n;\n b\n}",
       "(if a {b})"},
      {"if elif else", "if a {} elif b { c } else { d; e }",
       "(if a {} b {c} else {d e})"},
      {"newline before else", "if a {}\nelse {}",
       "error: s:2:1: unexpected: <else>"},
      {"semicolon before else", "if a {}; else {}",
       "error: s:1:10: unexpected: <else>"},
      {"two statements on one line", "a = 1 b = 2",
       R"(error: s:1:7: unexpected: id "b")"},
      {"brace then a statement", "if a {} b = 1",
       R"(error: s:1:9: unexpected: id "b")"},
      {"a brace at statement start opens a map", "{ a = 1 }",
       "error: s:1:5: unexpected: <op:'='>"},
      {"empty braces at statement start are a map", "{}", "{}"},
      {"reserved word", "while x {}", R"(error: s:1:1: unexpected: "while")"},
      {"reserved word as a value", "x = int",
       R"(error: s:1:5: unexpected: "int")"},
      {"reserved words in any case", "x = MAP",
       R"(error: s:1:5: unexpected: "MAP")"},
      {"break and continue", "for ;; { break; continue }",
       "(for _ _ _ {break continue})"},
  });
}

// The expected strings fix the precedence. Going by these cases, || is looser than both && and
// `in`, `in` is looser than the comparisons, and the comparisons share one level and group to the
// left. Addition, multiplication and the prefix operators bind tighter in that order, and
// attributes and indexes tighter still.
TEST(ParserTest, Expressions) {
  // An index belongs to the name right before it: `a.b[1]` is the attribute (idx b i1) of a,
  // whereas `a[0].b` is the attribute b of (idx a i0). A named argument is an ordinary assignment
  // node inside the call, and nil and null both give the nil literal.
  RunCases({
      {"or below in", "x = a || b in c", "(= (x) ((|| a (in b c))))"},
      {"in below comparison", "x = a in b == c", "(= (x) ((in a (== b c))))"},
      {"comparisons one level, left first", "x = a < b == c",
       "(= (x) ((== (< a b) c)))"},
      {"and above or", "x = a || b && c", "(= (x) ((|| a (&& b c))))"},
      {"arithmetic", "x = a + b * c - d % e / f",
       "(= (x) ((- (+ a (* b c)) (/ (% d e) f))))"},
      {"prefix above multiplication", "x = -a * b", "(= (x) ((* (- a) b)))"},
      {"not above comparison", "x = !a == b", "(= (x) ((== (! a) b)))"},
      {"prefix nests", "x = - - a", "(= (x) ((- (- a))))"},
      {"prefix below attributes", "x = -a.b", "(= (x) ((- (. a b))))"},
      {"not below indexing", "x = !a[1]", "(= (x) ((! (idx a i1))))"},
      {"attribute chain", "x = a.b.c", "(= (x) ((. (. a b) c)))"},
      {"attribute of an index", "x = a.b[1]", "(= (x) ((. a (idx b i1))))"},
      {"index then attribute", "x = a[0].b", "(= (x) ((. (idx a i0) b)))"},
      {"chained index is one node", "x = a[1][2]", "(= (x) ((idx a i1 i2)))"},
      {"object-less index", "x = .[0]", "(= (x) ((idx _ i0)))"},
      {"calls and named arguments", "f(x, n = 1)", "(call f x (= (n) (i1)))"},
      {"call without arguments, trailing comma", "f()\ng(a,)",
       "(call f)\n(call g a)"},
      {"slices", "x = s[1:]\ny = s[::2]\nz = s[1::]\nw = s[a:b:c]",
       "(= (x) ((slice s i1 _ _)))\n(= (y) ((slice s _ _ i2 ::)))\n"
       "(= (z) ((slice s i1 _ _ ::)))\n(= (w) ((slice s a b c ::)))"},
      {"sliceable call and slice", "x = f()[1:]\ny = a[1:][2:]",
       "(= (x) ((slice (call f) i1 _ _)))\n"
       "(= (y) ((slice (slice a i1 _ _) i2 _ _)))"},
      {"literals slice", "x = 'abc'[1:]\ny = [1, 2][:1]",
       "(= (x) ((slice 'abc' i1 _ _)))\n(= (y) ((slice [i1 i2] _ i1 _)))"},
      {"bool bound passes", "x = s[:true]", "(= (x) ((slice s _ true _)))"},
      {"lists and maps", "x = [1, 'a', [], {}]\ny = {'a': 1, b: [1, 2],}",
       "(= (x) ([i1 'a' [] {}]))\n(= (y) ({'a':i1 b:[i1 i2]}))"},
      {"parentheses", "x = (a + b) * c", "(= (x) ((* (paren (+ a b)) c)))"},
      {"multiple targets", "a, b = 1, 2", "(= (a b) (i1 i2))"},
      {"compound assignment", "a += 1\nb %= 2", "(+= (a) (i1))\n(%= (b) (i2))"},
      {"for-in", "for k in m { x = k }", "(forin k m {(= (x) (k))})"},
      {"for-in over a comparison", "for k in m == x {}",
       "(forin k (== m x) {})"},
      {"for-in over a string", "for c in 'abc' {}", "(forin c 'abc' {})"},
      {"for clauses", "for i = 0; i < 3; i += 1 { }\nfor ; ; {}",
       "(for (= (i) (i0)) (< i i3) (+= (i) (i1)) {})\n(for _ _ _ {})"},
      {"back-quoted name", "`a b` = 1", "(= (a b) (i1))"},
      {"nil and null", "x = [nil, null, true, FALSE]",
       "(= (x) ([nil nil true false]))"},
      {"multi-line string", "x = '''a\n\"b'''", "(= (x) ('a\n\"b'))"},
      {"string escapes", R"(x = "a\tb\u00e9\x41")", "(= (x) ('a\tb\u00e9A'))"},
  });
}

// A numeral that does not work as an integer is tried as a float. 08 is not valid octal and
// becomes 8.0, and 9223372036854775808, one above the largest 64-bit signed value, becomes a float
// as well.
TEST(ParserTest, Numbers) {
  // Signs are folded into a number literal after it has been read. `- - 5` therefore ends as the
  // integer 5, but -9223372036854775808 stays a float, because its digits had already become one
  // before the minus was applied. `!5` and `-a` are not folded.
  RunCases({
      {"decimal", "x = 10", "(= (x) (i10))"},
      {"octal", "x = 010", "(= (x) (i8))"},
      {"not octal reads as float", "x = 08\ny = 09",
       "(= (x) (f8.000000))\n(= (y) (f9.000000))"},
      {"hex", "x = 0x1F", "(= (x) (i31))"},
      {"exponent is float", "x = 1e3", "(= (x) (f1000.000000))"},
      {"too large for int", "x = 9223372036854775808",
       "(= (x) (f9223372036854775808.000000))"},
      {"negative literal folds", "x = -5", "(= (x) (i-5))"},
      {"minus of the int limit is a float", "x = -9223372036854775808",
       "(= (x) (f-9223372036854775808.000000))"},
      {"plus folds", "x = +inf", "(= (x) (f+Inf))"},
      {"double minus folds", "x = - - 5", "(= (x) (i5))"},
      {"minus a name stays unary", "x = -a", "(= (x) ((- a)))"},
      {"not on a literal stays unary", "x = !5", "(= (x) ((! i5)))"},
      {"nan", "x = NaN", "(= (x) (fNaN))"},
      {"out of range", "x = 1e999",
       "error: s:1:5: error parsing number: strconv.ParseFloat: parsing "
       "\"1e999\": value out of range"},
      {"bare hex prefix", "x = 0x",
       "error: s:1:5: error parsing number: strconv.ParseFloat: parsing "
       "\"0x\": invalid syntax"},
      {"hex fraction", "x = 0x1.8",
       "error: s:1:5: error parsing number: strconv.ParseFloat: parsing "
       "\"0x1.8\": invalid syntax"},
      {"a number after a dot", "x = a.1",
       R"(error: s:1:7: unexpected: number "1")"},
  });
}

// Newlines are tokens, and the grammar accepts them where an expression clearly goes on: after a
// binary operator, a comma or an opening bracket. After a complete expression a newline ends the
// statement, so "x = a\n+ b" is two statements, the second being a unary plus.
TEST(ParserTest, Newlines) {
  // The error position shows how far the parser got. Before a comma in a map the newline itself is
  // accepted, as it could precede the closing brace, and the comma at 2:1 is blamed; between a key
  // and its colon the newline is blamed. In "x = a\n.b" the dot starts a new statement, as in
  // `.[0]`, so the error falls on b.
  RunCases({
      {"after a binary operator", "x = a +\nb", "(= (x) ((+ a b)))"},
      {"before a prefix operator a new statement", "x = a\n+ b",
       "(= (x) (a))\n(+ b)"},
      {"after = and commas", "a,\nb =\n1,\n2", "(= (a b) (i1 i2))"},
      {"in calls", "f(\na,\nb\n)", "(call f a b)"},
      {"before a comma in a call", "f(a\n, b)",
       R"(error: s:2:1: unexpected: ",")"},
      {"in maps", "x = {\n'a':\n1,\n'b': 2\n}", "(= (x) ({'a':i1 'b':i2}))"},
      {"between a map value and its comma", "x = {'a': 1\n, 'b': 2}",
       R"(error: s:2:1: unexpected: ",")"},
      {"between a map key and its colon", "x = {'a'\n: 1}",
       R"(error: s:1:9: unexpected: end of line "\n")"},
      {"in lists", "x = [\n1\n,\n2\n]", "(= (x) ([i1 i2]))"},
      {"after a slice colon", "x = a[1:\n2]", "(= (x) ((slice a i1 i2 _)))"},
      {"before a slice colon", "x = a[1\n:2]",
       R"(error: s:2:1: unexpected: ":")"},
      {"before a slice bracket", "x = a[1:2\n]",
       R"(error: s:1:10: unexpected: end of line "\n")"},
      {"in an index", "x = a[\n1\n]", "(= (x) ((idx a i1)))"},
      {"in parentheses", "x = (\na\n)", "(= (x) ((paren a)))"},
      {"after in", "x = a in\nb", "(= (x) ((in a b)))"},
      {"after a prefix operator", "x = -\na",
       R"(error: s:1:6: unexpected: end of line "\n")"},
      {"around a dot", "x = a\n.b", R"(error: s:2:2: unexpected: id "b")"},
      {"between a header and its brace", "if a\n{}",
       R"(error: s:1:5: unexpected: end of line "\n")"},
  });
}

// The reported token is where the parser ran out of alternatives, which can be later than the
// actual mistake. A call can be sliced but not indexed, so `f()[0]` is read as the start of a
// slice and fails at "]", where a colon had to come.
TEST(ParserTest, SyntaxErrors) {
  // Two rows pin down which error wins. In both scripts the earlier one is reported, whether it
  // comes from the grammar, from a node constructor or from the lexer. `for (k in m) {}` fails at
  // "{" because the parentheses turn the `in` into a plain first clause, which needs a semicolon
  // after it.
  RunCases({
      {"chained assignment", "a = b = c", "error: s:1:7: unexpected: <op:'='>"},
      {"several targets with a compound operator", "a, b += 1",
       "error: s:1:6: unexpected: <op:'+='>"},
      {"assignment as a condition", "if a = 1 {}",
       "error: s:1:6: unexpected: <op:'='>"},
      {"assignment in parentheses", "f((a = 1))",
       "error: s:1:6: unexpected: <op:'='>"},
      {"call of a call", "f()()", R"(error: s:1:4: unexpected: "(")"},
      {"call of an attribute", "a.f()", R"(error: s:1:4: unexpected: "(")"},
      {"call of parentheses", "(f)()", R"(error: s:1:4: unexpected: "(")"},
      {"index of a call", "f()[0]", R"(error: s:1:6: unexpected: "]")"},
      {"slice of a call", "x = f()[0:1]", "(= (x) ((slice (call f) i0 i1 _)))"},
      {"index of a list", "x = [1, 2][0]", R"(error: s:1:13: unexpected: "]")"},
      {"index of a slice", "x = a[1:2][0]",
       R"(error: s:1:13: unexpected: "]")"},
      {"slice of an index", "x = a[1][2:3]",
       R"(error: s:1:11: unexpected: ":")"},
      {"for-in in parentheses", "for (k in m) {}",
       R"(error: s:1:14: unexpected: "{")"},
      {"for-in with two names", "for k, v in m {}",
       R"(error: s:1:15: unexpected: "{")"},
      {"for-in over an or", "for k in m || x {}",
       R"(error: s:1:17: unexpected: "{")"},
      {"unclosed call at the end", "f(a",
       "error: s:1:4: unclosed left parenthesis"},
      {"incomplete at the end",
       "x =", "error: s:1:4: unexpected: end of input"},
      {"lexer error", "x = \"\\q\"",
       "error: s:1:5: unknown escape sequence U+0071 'q'"},
      {"syntax error before a lexer error",
       "x = = 1\na\nb\nc\nd\ne\nf\ng\ns = 'open",
       "error: s:1:5: unexpected: <op:'='>"},
      {"constructor error before a syntax error", "x = 5 / 0\ny = = 2",
       "error: s:1:10: division or modulo by zero"},
  });
}

// These scripts fit the grammar and are refused while nodes are being built. Most errors sit at
// the last token read: `x = 5 / 0` at column 10, the end of input, but `for 1 in a {}` at column
// 13, its own closing brace, since nothing further has to be read to finish the loop.
TEST(ParserTest, ConstructorErrors) {
  // Unquoting errors are the exception and point at the literal itself, column 5 here. The zero
  // check looks at the literal after sign folding, so `5 / -0` is refused, while `5 / (0)` passes
  // because its divisor is a parenthesis node.
  RunCases({
      {"division by zero at the end of input", "x = 5 / 0",
       "error: s:1:10: division or modulo by zero"},
      {"modulo by float zero", "x = 5 % 0.0\n",
       "error: s:1:12: division or modulo by zero"},
      {"division by negative zero", "x = 5 / -0",
       "error: s:1:11: division or modulo by zero"},
      {"parenthesised zero passes", "x = 5 / (0)",
       "(= (x) ((/ i5 (paren i0))))"},
      {"multiplication by zero passes", "x = a * 0", "(= (x) ((* a i0)))"},
      {"for-in variable", "for 1 in a {}",
       "error: s:1:13: IntLiteral object is not identifier"},
      {"for-in over a float", "for k in 3.5 {\n}",
       "error: s:2:1: FloatLiteral object is not iterable"},
      {"for-in over nil", "for k in nil {}",
       "error: s:1:15: NilLiteral object is not iterable"},
      {"slice start", "x = s[1.5:]",
       "error: s:1:11: invalid slice start type FloatLiteral"},
      {"slice end", "x = s[:'a']",
       "error: s:1:11: invalid slice end type StringLiteral"},
      {"slice step", "x = s[::[1]]",
       "error: s:1:12: invalid slice step type ListLiteral"},
      {"unquoting", R"(x = "\X41")",
       R"(error: s:1:5: error unquoting string "\"\\X41\"": invalid syntax)"},
      {"unquoting a name", "`n` = 1\nx = \"\\`\"",
       R"(error: s:2:5: error unquoting string "\"\\`\"": invalid syntax)"},
      {"unquoting a multi-line string", "x = \"\"\"a'''",
       "error: s:1:5: error unquoting multiline string "
       "\"\\\"\\\"\\\"a'''\": invalid syntax"},
  });
}

// A LnColPos lists the byte offset from 0, then line and column from 1. The five lines of the
// script start at offsets 0, 7, 15, 26 and 37.
TEST(ParserTest, Positions) {
  ParseResult r = ParsePipeline(
      "s", "x = -5\ny = a.b\nfor ; ; {}\nz = a[1:2]\nw = 'x'[0:1]\n");
  ASSERT_TRUE(r.ok()) << r.ErrorText();
  // Stops the test on a mismatch, as the statements are indexed directly below.
  ASSERT_EQ(r.stmts.size(), 5u);
  const auto& minus = r.stmts[0]->AssignmentExpr().rhs[0];
  ASSERT_EQ(minus->type(), NodeType::kIntLiteral);
  // Offset 4 is the minus sign: a folded literal starts at its sign, not at its digits.
  EXPECT_EQ(minus->IntegerLiteral().start, (token::LnColPos{4, 1, 5}));
  // An attribute expression starts at the token read after it.
  const auto& attr = r.stmts[1]->AssignmentExpr().rhs[0];
  EXPECT_EQ(attr->AttrExpr().start, (token::LnColPos{14, 2, 8}));
  EXPECT_EQ(r.stmts[2]->ForStmt().for_pos, (token::LnColPos{15, 3, 1}));
  EXPECT_EQ(ast::NodeStartPos(r.stmts[3]->AssignmentExpr().rhs[0]),
            (token::LnColPos{31, 4, 6}));
  EXPECT_EQ(r.stmts[3]->AssignmentExpr().op_pos, (token::LnColPos{28, 4, 3}));
  const ParseResult calls = ParsePipeline("s", "Add_Key(a, 1)");
  ASSERT_TRUE(calls.ok());
  const NodePtr& call = calls.stmts.at(0);
  // The node keeps the name as written; lower-casing happens when it is printed.
  EXPECT_EQ(call->CallExpr().name, "Add_Key");
  EXPECT_EQ(call->String(), "add_key(a, 1)");
  EXPECT_EQ(call->CallExpr().lparen, (token::LnColPos{7, 1, 8}));
  EXPECT_EQ(call->CallExpr().rparen, (token::LnColPos{12, 1, 13}));
  const ParseResult indexes = ParsePipeline("s", "a[1][2]");
  ASSERT_TRUE(indexes.ok());
  const NodePtr& index = indexes.stmts.at(0);
  // Each index of a chain keeps its own pair of brackets, in source order. The second "]" of
  // `a[1][2]` is at offset 6, column 7.
  EXPECT_EQ(index->IndexExpr().lbracket.size(), 2u);
  EXPECT_EQ(index->IndexExpr().rbracket[1], (token::LnColPos{6, 1, 7}));
}

TEST(ParserTest, ErrorsAreScriptErrorsWithOnePosition) {
  ParseResult r = ParsePipeline("my.p", "a = 1\nb = = 2\n");
  ASSERT_NE(r.error, nullptr);
  EXPECT_TRUE(r.fault.ok());
  // The valid first line is not returned either: after an error the caller gets no statements.
  EXPECT_TRUE(r.stmts.empty());
  ASSERT_EQ(r.error->pos_chain().size(), 1u);
  EXPECT_EQ(r.error->pos_chain()[0], (errchain::Position{"my.p", 2, 5, 10}));
  EXPECT_EQ(r.error->Error(), "my.p:2:5: unexpected: <op:'='>");
}

// Injection happens between Reset and Run, because Reset would clear it. Code 0 is accepted and
// then collides with the start symbol that Run injects; 12345 is refused at once, and its fault is
// still set when Run begins.
TEST(ParserTest, MisusedInjectionIsAnInternalFault) {
  struct Case {
    const char* label;
    int code;
    const char* fault;
  };
  const Case cases[] = {
      // Run injects the start symbol itself, after the end marker here.
      {"a second injection", 0,
       "cannot inject multiple Items into the token stream"},
      {"not a start symbol", 12345,
       "cannot inject symbol that isn't start symbol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Parser p;
    p.Reset("x = 1");
    p.InjectItem(c.code);
    EXPECT_FALSE(p.Run());
    EXPECT_EQ(p.fault(), c.fault);
    // Lex ends the stream as soon as a fault is set, so no token of "x = 1" ever reaches the
    // grammar.
    EXPECT_TRUE(p.TakeResult().empty());
    // The object serves the next parse normally.
    p.Reset("x = 1");
    // Shows that Reset clears the fault and any injection still pending, which reuse from the pool
    // depends on.
    EXPECT_TRUE(p.Run());
    EXPECT_EQ(p.TakeResult().size(), 1u);
  }
}

TEST(ParseErrorTest, TextForms) {
  const std::string query = "a\nbc";
  const ParseErrors errs = {
      {{3, 4}, "first", query},
      {{9, 10}, "beyond", query},
  };
  EXPECT_EQ(errs[0].String(), "2:2 parse error: first");
  EXPECT_EQ(errs[1].String(), "invalid position parse error: beyond");
  EXPECT_EQ(String(errs),
            "2:2 parse error: first\ninvalid position parse error: beyond");
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * n);
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

// The limit is on tree levels, and the column tells at which node it was exceeded. Scripts that
// never close their brackets fail in the lexer instead, at the end of input: 4 + 100,000 + 1 =
// column 100005.
TEST(ParserTest, DeepInputFailsWithoutExhaustingTheStack) {
  // One literal and 99,999 additions make 100,000 terms. 1001 of them end at column 5 + 2 * 1000 =
  // 2005, so the next "+" is at 2006.
  const std::string sum = "x = 1" + Repeat("+1", 99'999);
  // An empty list is one level, so the 1001st "]" is one too many, at column 4 + 2000 + 1001 =
  // 3005. Nested ifs use up the limit twice as fast: the error comes at the 502nd of 600 closing
  // braces, column 3600 + 502 = 4102. Minus signs vanish into the literal and add no depth.
  RunCases({
      // The sum is left-deep: the parser's stack stays shallow and the tree
      // grows one level per term; the sum of 1001 terms is refused, at the
      // "+" read after its last term.
      {"long sum", sum,
       "error: s:1:2006: syntax tree too deep: more than 1000 levels"},
      {"deep prefix operators", "x = " + Repeat("!", 100'000) + "a",
       "error: s:1:100006: syntax tree too deep: more than 1000 levels"},
      {"deep minus signs fold into the literal",
       "x = " + Repeat("-", 100'000) + "1", "(= (x) (i1))"},
      {"open parentheses", "x = " + Repeat("(", 100'000),
       "error: s:1:100005: unclosed left parenthesis"},
      {"closed parentheses",
       "x = " + Repeat("(", 100'000) + "a" + Repeat(")", 100'000),
       // Refused at the 1000th ")", which completes the 1001st level.
       "error: s:1:101005: syntax tree too deep: more than 1000 levels"},
      {"open brackets", "x = " + Repeat("[", 100'000),
       "error: s:1:100005: unclosed left bracket"},
      {"nested lists", "x = " + Repeat("[", 2000) + Repeat("]", 2000),
       "error: s:1:3005: syntax tree too deep: more than 1000 levels"},
      {"nested ifs", Repeat("if a {", 600) + Repeat("}", 600),
       "error: s:1:4102: syntax tree too deep: more than 1000 levels"},
  });
  // Just within the limit: parses, prints and is released.
  ParseResult r = ParsePipeline("s", "x = 1" + Repeat("+1", 998));
  ASSERT_TRUE(r.ok()) << r.ErrorText();
  // The first literal is one level, the 998 additions add 998 more and the assignment is the
  // 1000th, the deepest tree allowed.
  EXPECT_EQ(r.stmts[0]->depth(), 1000u);
  // Printing walks the whole depth too. Each further term adds the four characters of " + 1".
  EXPECT_EQ(r.stmts[0]->String().size(),
            std::string("[x] = [1]").size() + 998 * 4);
}

// Each thread alternates a valid script with a broken one, so pooled parsers move between threads
// and between outcomes. Errors, statements or injections left over from an earlier parse would
// show up as a mismatch.
TEST(ParserTest, ParsesOnManyThreads) {
  const std::string script =
      "a = 1\nif a > 0 { b = [a, 'x'] } else { c = f(a, n = 2) }\n";
  const std::string want = Parse(script);
  std::vector<std::thread> threads;
  // One counter per thread, sized before the threads start: no two threads write the same element
  // and the vector never reallocates under them.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (Parse(script) != want) ++mismatches[t];
        if (Parse("x = = 1") != "error: s:1:5: unexpected: <op:'='>") {
          ++mismatches[t];
        }
      }
    });
  }
  // The counters may be read only after the joins, which make the threads' writes visible here.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace quorvane::pelidra::parser
