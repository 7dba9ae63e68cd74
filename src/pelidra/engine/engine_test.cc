/*
 * Tests compiling and linking of script sets, from whole texts down to single call nodes. Most
 * cases go through `ParseScript` with the test doubles' function tables and compare one string
 * that lists the compiled names and every error. The link tests build checked scripts themselves,
 * which lets them damage a call node, hand in an error of their own choice, or watch when scripts
 * are destroyed. The last tests take `GetParamRefScript` and `SearchPath` alone.
 */
#include "src/pelidra/engine/engine.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "src/pelidra/parser/parser.h"
#include "src/testing/pelidra/builtins.h"

namespace quorvane::pelidra::engine {
namespace {

namespace doubles = ::quorvane::testing::pelidra;

ParsedScripts Compile(const ScriptContents& contents) {
  return ParseScript(contents, doubles::Funcs(), doubles::Checks());
}

// The compiled names, and every error as "name: text".
std::string Describe(const ParsedScripts& r) {
  // Both tables are ordered maps, so the string comes out in name order whatever the order of
  // compilation.
  std::string out = "ok:";
  for (const auto& entry : r.scripts) out += " " + entry.first;
  for (const auto& [name, err] : r.errors) {
    out += "\n" + name + ": " + err.Error();
  }
  return out;
}

// The scripts the use() calls of `script` are linked to, by name ("-" for
// none), in the order the check met them.
std::vector<std::string> Links(const runtime::Script& script) {
  std::vector<std::string> names;
  for (const ast::CallExpr* call : script.call_ref) {
    const runtime::Script* linked = runtime::LinkedScript(*call);
    // A script that failed to link shows one "-" per call, so the length still tells how many
    // calls it has.
    names.push_back(linked == nullptr ? "-" : linked->name);
  }
  return names;
}

// In a cycle the closing call's position appears twice. Take a using b, b using c and c using b:
// the walk from a fails when c's call pushes b again, and the new error starts at c:1:1. On the
// way out each call adds its own position, c:1:1 once more, then b:1:1 and a:1:1. A script missing
// from the set is reported directly at the call, so its position stands once. Scripts that were
// reached before the failure stay linked, as b does in that row.
TEST(ParseScriptTest, Sets) {
  struct Case {
    const char* label;
    ScriptContents contents;
    const char* want;
  };
  const Case cases[] = {
      {"an empty set", {}, "ok:"},
      {"a script that uses itself",
       {{"s", "x = 1\nuse(\"s\")"}},
       "ok:\ns: s:2:1: circular dependency: s -> s\ns:2:1:"},
      {"a chain",
       {{"a", "use(\"b\")"}, {"b", "use(\"c\")"}, {"c", "x = 1"}},
       "ok: a b c"},
      {"a diamond",
       {{"a", "use(\"b\")\nuse(\"c\")"},
        {"b", "use(\"d\")"},
        {"c", "use(\"d\")"},
        {"d", "x = 1"}},
       "ok: a b c d"},
      {"the same script used twice",
       {{"a", "use(\"b\")\nuse(\"b\")"}, {"b", "x = 1"}},
       "ok: a b"},
      {"a script linked before its user's walk is used twice",
       {{"z", "use(\"b\")\nuse(\"b\")"}, {"b", "x = 1"}},
       "ok: b z"},
      {"two scripts that use each other",
       {{"a", "use(\"b\")"}, {"b", "\n  use(\"a\")"}},
       "ok:\n"
       "a: b:2:3: circular dependency: a -> b -> a\nb:2:3:\na:1:1:\n"
       "b: a:1:1: circular dependency: b -> a -> b\na:1:1:\nb:2:3:"},
      {"a cycle below a script fails the script",
       {{"a", "use(\"b\")"}, {"b", "use(\"c\")"}, {"c", "use(\"b\")"}},
       "ok:\n"
       "a: c:1:1: circular dependency: a -> b -> c -> b\nc:1:1:\nb:1:1:\n"
       "a:1:1:\n"
       "b: c:1:1: circular dependency: b -> c -> b\nc:1:1:\nb:1:1:\n"
       "c: b:1:1: circular dependency: c -> b -> c\nb:1:1:\nc:1:1:"},
      {"a used script that fails to parse",
       {{"a", "x = 1\nuse(\"b\")"}, {"b", "x = ("}, {"c", "x = 2"}},
       "ok: c\n"
       "a: b:1:6: unclosed left parenthesis\na:2:1:\n"
       "b: b:1:6: unclosed left parenthesis"},
      {"a used script that fails its check",
       {{"a", "use(\"b\")"}, {"b", "break"}},
       "ok:\na: b:1:1: break not in loop\na:1:1:\n"
       "b: b:1:1: break not in loop"},
      {"a script whose check fails is never linked",
       {{"a", "x = 1"}, {"b", "foo()\nuse(\"a\")"}},
       "ok: a\nb: b:1:1: unsupported func: `foo`"},
      {"a script that is not in the set",
       {{"a", "use(\"b\")\n\nuse(\"zz\")"}, {"b", "x = 1"}},
       "ok: b\na: a:3:1: script zz not found"},
      {"an error two calls deep",
       {{"a", "use(\"b\")"}, {"b", "\nuse(\"c\")"}, {"c", "break"}},
       "ok:\n"
       "a: c:1:1: break not in loop\nb:2:1:\na:1:1:\n"
       "b: c:1:1: break not in loop\nb:2:1:\n"
       "c: c:1:1: break not in loop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Describe(Compile(c.contents)), c.want);
  }
}

TEST(ParseScriptTest, UseCallNodesHoldTheirScripts) {
  // The repeated use(\"b\") is deliberate: each call is a node of its own and must be linked on
  // its own, so b appears twice in the links of a.
  const ParsedScripts r = Compile({{"a", "use(\"b\")\nuse(\"c\")\nuse(\"b\")"},
                                   {"b", "use(\"d\")"},
                                   {"c", "use(\"d\")"},
                                   {"d", "x = 1"}});
  // Ends the test when a script is missing, before the lookups by name below would throw.
  ASSERT_EQ(r.scripts.size(), 4u);
  EXPECT_EQ(Links(*r.scripts.at("a")),
            (std::vector<std::string>{"b", "c", "b"}));
  EXPECT_EQ(Links(*r.scripts.at("b")), std::vector<std::string>{"d"});
  EXPECT_EQ(Links(*r.scripts.at("c")), std::vector<std::string>{"d"});
  // Linked once: both users hold the one script of the set.
  EXPECT_EQ(runtime::LinkedScript(*r.scripts.at("b")->call_ref.at(0)),
            r.scripts.at("d").get());
  EXPECT_EQ(runtime::LinkedScript(*r.scripts.at("c")->call_ref.at(0)),
            r.scripts.at("d").get());
}

TEST(ParseScriptTest, UsedScriptOutlivesTheSet) {
  std::shared_ptr<const runtime::Script> a;
  {
    // The result set lives only to the end of this block; afterwards `a` is the one script held
    // from outside.
    ParsedScripts r = Compile({{"a", "use(\"b\")"}, {"b", "x = 1"}});
    a = r.scripts.at("a");
  }
  // With the set gone, b is kept alive only by the owning reference in a's call node.
  const runtime::Script* b = runtime::LinkedScript(*a->call_ref.at(0));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->name, "b");
}

// Both a and b fail through the same error of c, and each must add its call site to its own copy.
// Appending in place would lengthen c's chain, and the second user would see the first one's
// position as well: chains of 3 rather than 1, 2 and 2.
TEST(ParseScriptTest, CalleeErrorIsNotChanged) {
  const ParsedScripts r =
      Compile({{"a", "use(\"c\")"}, {"b", "use(\"c\")"}, {"c", "x = ("}});
  ASSERT_EQ(r.errors.size(), 3u);
  EXPECT_EQ(r.errors.at("c").pl_error()->pos_chain().size(), 1u);
  EXPECT_EQ(r.errors.at("a").pl_error()->pos_chain().size(), 2u);
  EXPECT_EQ(r.errors.at("b").pl_error()->pos_chain().size(), 2u);
  EXPECT_NE(r.errors.at("a").pl_error(), r.errors.at("c").pl_error());
}

// A checked script of `text` named `name`.
std::shared_ptr<runtime::Script> Checked(std::string name,
                                         std::string_view text) {
  // Parsing has to come before `name` is moved into the script below.
  parser::ParseResult parsed = parser::ParsePipeline(name, text);
  EXPECT_TRUE(parsed.ok()) << parsed.ErrorText();
  auto script = std::make_shared<runtime::Script>();
  script->name = std::move(name);
  script->func_call = doubles::Funcs();
  script->ast = std::move(parsed.stmts);
  // Linking expects scripts that have passed their check, so the helper runs it here and reports a
  // failure at once.
  EXPECT_EQ(script->Check(doubles::Checks()), nullptr);
  return script;
}

TEST(LinkTest, FailedScriptsAreReleased) {
  // Weak references can tell whether a script still exists without keeping it alive themselves.
  std::weak_ptr<runtime::Script> self;
  std::weak_ptr<runtime::Script> a;
  std::weak_ptr<runtime::Script> b;
  std::weak_ptr<runtime::Script> ok;
  {
    // Two shapes of cycle, a script that uses itself and the pair a and b. In addition a uses ok
    // before the call that fails, so a failed script holds a linked one for a time.
    ScriptMap parsed{{"self", Checked("self", "use(\"self\")")},
                     {"a", Checked("a", "use(\"ok\")\nuse(\"b\")")},
                     {"b", Checked("b", "use(\"a\")")},
                     {"ok", Checked("ok", "x = 1")}};
    self = parsed.at("self");
    a = parsed.at("a");
    b = parsed.at("b");
    ok = parsed.at("ok");
    LinkResult r = EngineCallRefLinkAndCheck(parsed, {});
    // Only ok is linked; the failure of a, which uses it, does not spread downwards.
    EXPECT_EQ(r.linked.size(), 1u);
    EXPECT_EQ(r.errors.size(), 3u);
    // The failed scripts keep nothing linked.
    EXPECT_EQ(Links(*parsed.at("a")), (std::vector<std::string>{"-", "-"}));
  }
  // `parsed` and `r` are gone, so only references between call nodes could still hold a script.
  // Had linking left the cycles in place, the three failed scripts would never expire.
  EXPECT_TRUE(self.expired());
  EXPECT_TRUE(a.expired());
  EXPECT_TRUE(b.expired());
  EXPECT_TRUE(ok.expired());
}

// Here b exists only as an error, as if it had failed before linking. A plain error has no
// position chain, so a must report the very same error, without its own call site.
TEST(LinkTest, PlainErrorsPassUnchanged) {
  ScriptMap parsed{{"a", Checked("a", "use(\"b\")")}};
  const base::Error fault = base::Error::New("unexpected error");
  const LinkResult r = EngineCallRefLinkAndCheck(parsed, {{"b", fault}});
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_TRUE(r.errors.at("a").plain().SameIdentity(fault));
  EXPECT_EQ(r.errors.at("a").pl_error(), nullptr);
}

TEST(LinkTest, MalformedUseCallNode) {
  std::shared_ptr<runtime::Script> a = Checked("a", "use(\"b\")");
  // Emptied after the check has passed, so that the bad node is first noticed by linking. The
  // resulting error is plain and names no position.
  a->call_ref.at(0)->param.clear();
  const LinkResult r = EngineCallRefLinkAndCheck({{"a", a}}, {});
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors.at("a").Error(), "the number of parameters is not 1");
  EXPECT_EQ(r.errors.at("a").pl_error(), nullptr);
}

TEST(LinkTest, GetParamRefScript) {
  // One statement per case, so the indices 0 to 5 below follow the lines of this text. The cases
  // point into these nodes, which is why the statements are kept in a local.
  const ast::Stmts calls =
      parser::ParsePipeline("t",
                            "use(\"b\")\nUse(\"b\")\nuse()\n"
                            "use(\"b\", \"c\")\nuse(b)\nuse(1)")
          .stmts;
  // Guards the indexing below against a text that did not parse as intended.
  ASSERT_EQ(calls.size(), 6u);
  struct Case {
    const char* label;
    const ast::CallExpr* call;
    const char* want;
  };
  const Case cases[] = {
      {"absent", nullptr, "error: nil ptr"},
      {"a use call", &calls[0]->CallExpr(), "b"},
      {"another name", &calls[1]->CallExpr(),
       "error: function name is not 'use'"},
      {"no argument", &calls[2]->CallExpr(),
       "error: the number of parameters is not 1"},
      {"two arguments", &calls[3]->CallExpr(),
       "error: the number of parameters is not 1"},
      {"a name", &calls[4]->CallExpr(),
       "error: param type expects StringLiteral got `Identifier`"},
      {"an int", &calls[5]->CallExpr(),
       "error: param type expects StringLiteral got `IntLiteral`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<std::string> r = GetParamRefScript(c.call);
    // The prefix keeps a script name and an error message apart in a single comparison.
    EXPECT_EQ(r.ok() ? *r : "error: " + r.error().message(), c.want);
  }
}

TEST(LinkTest, SearchPath) {
  SearchPath path;
  EXPECT_EQ(path.String(), "");
  EXPECT_TRUE(path.Push("a").ok());
  EXPECT_TRUE(path.Push("b").ok());
  // A refused push names the repeat in its message but must leave the path at a -> b, as the next
  // line confirms.
  EXPECT_EQ(path.Push("a").message(), "circular dependency: a -> b -> a");
  EXPECT_EQ(path.String(), "a -> b");
  path.Pop();
  EXPECT_EQ(path.String(), "a");
  // b can return after its `Pop`, which shows that the name left the set as well as the vector.
  EXPECT_TRUE(path.Push("b").ok());
  // Two names are on the path and three are taken off, so the last call meets an empty path and
  // must do nothing.
  path.Pop();
  path.Pop();
  path.Pop();
  EXPECT_EQ(path.String(), "");
  EXPECT_TRUE(path.Push("a").ok());
}

}  // namespace
}  // namespace quorvane::pelidra::engine
