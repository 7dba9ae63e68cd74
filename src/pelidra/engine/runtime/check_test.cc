#include "src/pelidra/engine/runtime/check.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "src/grok/grok.h"
#include "src/pelidra/engine/runtime/script.h"
#include "src/pelidra/parser/parser.h"
#include "src/testing/pelidra/builtins.h"

namespace quorvane::pelidra::engine::runtime {
namespace {

namespace doubles = ::quorvane::testing::pelidra;

// A script named "t" parsed from `text`, with the stand-in built-ins as its
// run table.
std::unique_ptr<Script> Parse(std::string_view text) {
  parser::ParseResult parsed = parser::ParsePipeline("t", text);
  // A fatal assertion needs a function returning void, so a parse failure is recorded here and the
  // script is still returned. A test that then fails on its error text may owe that to its input.
  EXPECT_TRUE(parsed.ok()) << parsed.ErrorText();
  auto script = std::make_unique<Script>();
  script->name = "t";
  script->content = std::string(text);
  script->func_call = doubles::Funcs();
  script->ast = std::move(parsed.stmts);
  return script;
}

// Gives the whole error chain as one text, with further positions on lines of their own, or an
// empty text for success.
std::string CheckText(Script& script, const FuncCheckMap& checks) {
  PlErrorPtr err = script.Check(checks);
  return err == nullptr ? "" : err->Error();
}

// The names of the scripts the recorded use() calls name.
std::vector<std::string> UsedNames(const Script& script) {
  // Order and duplicates are kept as recorded. Reading the first argument as a string literal
  // relies on the check half of use(), which refuses other arguments before the pass can succeed.
  std::vector<std::string> names;
  for (const ast::CallExpr* call : script.call_ref) {
    names.push_back(call->param.at(0)->StringLiteral().val);
  }
  return names;
}

TEST(CheckTest, Rules) {
  struct Case {
    const char* label;
    const char* script;
    const char* err;  // empty: the script passes
  };
  // Expected texts start with script name, line and column, both counted from 1. In `x = {"a": 1,
  // 1: 2}` the second key stands at column 14, and that is the position reported, not the start of
  // the literal. Chained errors list the innermost position first. Cases with two bad parts, such
  // as `f() in g()`, pin down the order of the walk.
  const Case cases[] = {
      {"a script without statements", "# nothing\n", ""},
      {"unknown function", "x = 1\nfoo(x)", "t:2:1: unsupported func: `foo`"},
      {"a check half alone does not make a function", "only_check()",
       "t:1:1: unsupported func: `only_check`"},
      {"names are matched with their letter case", "Exit()",
       "t:1:1: unsupported func: `Exit`"},
      {"a function without check half", "nocheck()",
       "t:1:1: not found check for func: `nocheck`"},
      {"an argument's error gets the call's position", "set_key(a,\n  foo())",
       "t:2:3: unsupported func: `foo`\nt:1:1:"},
      {"nested arguments add one position per call",
       "set_key(a, set_key(b, foo()))",
       "t:1:23: unsupported func: `foo`\nt:1:12:\nt:1:1:"},
      {"a named argument's value is checked", "set_key(a, v = foo())",
       "t:1:16: unsupported func: `foo`\nt:1:1:"},
      {"a list element's error gets the bracket's position", "x = [1, foo()]",
       "t:1:9: unsupported func: `foo`\nt:1:5:"},
      {"break at the top level", "x = 1\nbreak", "t:2:1: break not in loop"},
      {"continue at the top level", "continue", "t:1:1: continue not in loop"},
      {"break in an if outside any loop", "if true { break }",
       "t:1:11: break not in loop"},
      {"continue in an else outside any loop", "if x { } else { continue }",
       "t:1:17: continue not in loop"},
      {"break in an if in a for-in loop", "for x in [1] { if x { break } }",
       ""},
      {"continue in a for loop", "for ;; { continue }", ""},
      {"break after a loop", "for x in [1] { }\nbreak",
       "t:2:1: break not in loop"},
      {"an int map key", "x = {\"a\": 1, 1: 2}",
       "t:1:14: map key expect string"},
      {"a float map key", "x = {1.5: 2}", "t:1:6: map key expect string"},
      {"a bool map key", "x = {true: 2}", "t:1:6: map key expect string"},
      {"a nil map key", "x = {nil: 2}", "t:1:6: map key expect string"},
      {"a list map key", "x = {[1]: 2}", "t:1:6: map key expect string"},
      {"a map map key", "x = {{}: 2}", "t:1:6: map key expect string"},
      {"names and calls as map keys", "x = {a: 1, exit(): 2}", ""},
      {"a map value is checked", "x = {\"a\": foo()}",
       "t:1:11: unsupported func: `foo`"},
      {"membership checks its right side first", "f() in g()",
       "t:1:8: unsupported func: `g`"},
      {"arithmetic checks its left side first", "f() + g()",
       "t:1:1: unsupported func: `f`"},
      {"a slice step alone", "a[::h()]", "t:1:5: unsupported func: `h`"},
      {"a slice start", "a[h():]", "t:1:3: unsupported func: `h`"},
      {"an index", "a[1][h()]", "t:1:6: unsupported func: `h`"},
      {"a unary operand", "x = !h()", "t:1:6: unsupported func: `h`"},
      {"a parenthesised expression", "x = (h())",
       "t:1:6: unsupported func: `h`"},
      {"a condition", "if x == h() { }", "t:1:9: unsupported func: `h`"},
      {"an elif body", "if x { } elif y { h() }",
       "t:1:19: unsupported func: `h`"},
      {"a for post statement", "for i = 0; i < 1; i = h() { }",
       "t:1:23: unsupported func: `h`"},
      {"a for-in iterated value", "for x in h() { }",
       "t:1:10: unsupported func: `h`"},
      {"an assignment target", "a[h()] = 1", "t:1:3: unsupported func: `h`"},
      {"a check half's own error", "use(\"a\", \"b\")",
       "t:1:1: func use expects 1 args"},
      {"a check half positions its error itself", "use(a)",
       "t:1:5: param key expects StringLiteral, got Identifier"},
      {"the first error wins", "foo()\nbreak",
       "t:1:1: unsupported func: `foo`"},
  };
  FuncCheckMap checks = doubles::Checks();
  // This name goes into the check table only. The case using it must still fail as unsupported,
  // which shows that the run table alone decides whether a function exists.
  checks.emplace(
      "only_check",
      +[](Task&, ast::CallExpr&) -> PlErrorPtr { return nullptr; });
  // The label is attached to a failure by the trace, since all cases share one assertion.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<Script> script = Parse(c.script);
    EXPECT_EQ(CheckText(*script, checks), c.err) << c.script;
  }
}

TEST(CheckTest, ForInVariableMustBeAName) {
  // The parser refuses such loops; the pass refuses them on its own too.
  std::unique_ptr<Script> script = Parse("x = 1\nfor k in [1] { }");
  // The loop is the second statement, hence index 1. Its variable is swapped in the tree after
  // parsing, because a text of this form would never get past the parser. The literal takes over
  // the old position, yet the error is expected at 2:1, where the `for` stands.
  ast::ForInStmt& loop = script->ast.at(1)->ForInStmt();
  loop.varb = ast::WrapStringLiteral({"k", loop.varb->StartPos()});
  EXPECT_EQ(CheckText(*script, doubles::Checks()),
            "t:2:1: varb node type expect identifier, but StringLiteral");
}

TEST(CheckTest, GrokPatternsFollowBlockScopes) {
  struct Case {
    const char* label;
    const char* script;
    const char* err;
  };
  // A lookup that fails shows that the scope has ended: the grok() call after the block then
  // reports its pattern as missing at its own position. The shadowing case can only show that both
  // calls compile, as INT exists either way; which definition each one got is settled by the next
  // test.
  const Case cases[] = {
      {"added at the top level, found in a nested block",
       "add_pattern(\"mine\", \"[a-z]+\")\n"
       "for x in [1] { if x { grok(_, \"%{mine:m}\") } }",
       ""},
      {"added in a branch, found later in it",
       "if true {\n"
       "  add_pattern(\"mine\", \"[a-z]+\")\n"
       "  grok(_, \"%{mine:m}\")\n"
       "}",
       ""},
      {"added in a branch, gone after the if statement",
       "if true {\n"
       "  add_pattern(\"mine\", \"[a-z]+\")\n"
       "}\n"
       "grok(_, \"%{mine:m}\")",
       "t:4:1: no pattern foud for %{mine}"},
      {"added in a condition, found in a later branch",
       "if add_pattern(\"mine\", \"[a-z]+\") { } elif x {\n"
       "  grok(_, \"%{mine:m}\")\n"
       "}",
       ""},
      {"added in a loop body, gone in the next statement",
       "for ;; { add_pattern(\"mine\", \"[a-z]+\")\nbreak }\n"
       "grok(_, \"%{mine:m}\")",
       "t:3:1: no pattern foud for %{mine}"},
      {"a block's pattern shadows a default one and ends with it",
       "if true {\n"
       "  add_pattern(\"INT\", \"[a-z]+\")\n"
       "  grok(_, \"^%{INT:v}$\")\n"
       "}\n"
       "grok(_, \"^%{INT:v}$\")",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<Script> script = Parse(c.script);
    EXPECT_EQ(CheckText(*script, doubles::Checks()), c.err);
  }
}

TEST(CheckTest, ShadowedPatternIsCompiledIntoTheCallNode) {
  std::unique_ptr<Script> script = Parse(
      "if true {\n"
      "  add_pattern(\"INT\", \"[a-z]+\")\n"
      "  grok(_, \"^%{INT:v}$\")\n"
      "}\n"
      "grok(_, \"^%{INT:v}$\")");
  ASSERT_EQ(CheckText(*script, doubles::Checks()), "");
  // The inner call is the second statement of the first branch, after add_pattern(); the outer one
  // is the second statement of the script.
  const auto& inner =
      script->ast.at(0)->IfelseStmt().if_list.at(0).block.stmts.at(1);
  const auto& outer = script->ast.at(1);
  // Fatal, because the lines below dereference both compiled patterns.
  ASSERT_NE(inner->CallExpr().grok, nullptr);
  ASSERT_NE(outer->CallExpr().grok, nullptr);
  // The two calls have the same text but different definitions of INT. Letters match only the
  // inner one, and digits match the outer one, so the default definition was back once the branch
  // had ended.
  EXPECT_TRUE(inner->CallExpr().grok->Run("abc", false).ok());
  EXPECT_FALSE(outer->CallExpr().grok->Run("abc", false).ok());
  EXPECT_TRUE(outer->CallExpr().grok->Run("123", false).ok());
}

TEST(CheckTest, CallReferences) {
  std::unique_ptr<Script> script = Parse(
      "use(\"a\")\nif x { use(\"b\") } else { for ;; { use(\"c\") } }\n"
      "use(\"a\")");
  EXPECT_EQ(CheckText(*script, doubles::Checks()), "");
  // References come in source order through both branches and the loop body, whether or not a run
  // would reach them, and the repeated "a" is kept twice.
  EXPECT_EQ(UsedNames(*script), (std::vector<std::string>{"a", "b", "c", "a"}));

  std::unique_ptr<Script> empty = Parse("\n");
  EXPECT_EQ(CheckText(*empty, doubles::Checks()), "");
  EXPECT_TRUE(empty->call_ref.empty());
}

TEST(CheckTest, FailedPassKeepsCallReferences) {
  std::unique_ptr<Script> script = Parse("use(\"b\")\nbreak");
  ast::CallExpr marker;
  // A reference put in by hand stands for the result of an earlier pass. The script records
  // use("b") before the break fails, so the test would notice a pass that stored its references
  // too early.
  script->call_ref = {&marker};
  EXPECT_EQ(CheckText(*script, doubles::Checks()), "t:2:1: break not in loop");
  ASSERT_EQ(script->call_ref.size(), 1u);
  // Compares addresses: the very same node must still be listed, not an equal one.
  EXPECT_EQ(script->call_ref[0], &marker);
}

}  // namespace
}  // namespace quorvane::pelidra::engine::runtime
