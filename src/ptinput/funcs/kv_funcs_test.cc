/*
 * Tests kv_split by running whole scripts and comparing the dumped point, and tests the pattern
 * cache directly. The table-driven cases go through RunCases, which feeds one message text to a
 * script and checks either its error or its resulting point and logs. The cache tests cover both
 * the process-wide cache, filled as a side effect of compiling a script, and a local one shared by
 * threads.
 */
#include "src/ptinput/funcs/kv_funcs.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/ptinput/funcs/parse_funcs_test_util.h"

namespace quorvane::ptinput::funcs {
namespace {

// A case that expects an error leaves point empty, because RunCases does not compare the point
// once an error has been returned.
struct Case {
  const char* label;
  const char* script;
  const char* message;
  const char* err;    // expected error text; empty for none
  std::string point;  // expected TypedDump after the run
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::ParseOutcome o = testing::RunParse(
        c.script, {{"message", point::Value(std::string(c.message))}});
    EXPECT_EQ(o.err, c.err);
    if (!o.err.empty()) continue;
    EXPECT_EQ(o.point, c.point);
    // The first log line is read only when the expectation fails, which means that the list has at
    // least one element.
    EXPECT_TRUE(o.logs.empty()) << o.logs[0];
  }
}

// Splitting "a=1, b=2 c=3" on spaces leaves the comma in a's value, "1,", until trim_value removes
// it. In "k=v=w =v y" only the first "=" of a segment separates, so k gets "v=w", while the empty
// key and the bare "y" write nothing although both are listed. In the prefix case, trim_key="a"
// strips the key a down to nothing, so only kv_b and kv_c appear.
TEST(KVSplitTest, Runs) {
  const std::string abc = "message=str(a=1, b=2 c=3)";
  RunCases({
      {"no include keys", "put(r, kv_split(_))", "a=1, b=2 c=3", "",
       abc + " r=bool(false)"},
      {"include keys", R"(put(r, kv_split(_, include_keys=["a", "c", "b"])))",
       "a=1, b=2 c=3", "", abc + " a=str(1,) b=str(2) c=str(3) r=bool(true)"},
      {"trimmed values",
       R"(put(r, kv_split(_, include_keys=["a", "c", "b"], trim_value=",")))",
       "a=1, b=2 c=3", "", abc + " a=str(1) b=str(2) c=str(3) r=bool(true)"},
      {"patterns, trims and prefix",
       R"(kv_split(_, field_split_pattern="\\+", value_split_pattern="[:]{2}",)"
       R"( prefix="kv_", trim_value=",", trim_key="a",)"
       R"( include_keys=["a", "b", "c"]))",
       "a::1,+b::2+c::3", "",
       "message=str(a::1,+b::2+c::3) kv_b=str(2) kv_c=str(3)"},
      {"separators in values, empty keys and bare segments",
       R"(kv_split(_, include_keys=["k", "", "y"]))", "k=v=w =v y", "",
       "message=str(k=v=w =v y) k=str(v=w)"},
      {"later segment wins", R"(kv_split(_, include_keys=["a"]))", "a=1 a=2",
       "", "message=str(a=1 a=2) a=str(2)"},
      {"include keys from a variable",
       "k = ['b']\nput(r, kv_split(_, include_keys=k))", "a=1 b=2", "",
       "message=str(a=1 b=2) b=str(2) r=bool(true)"},
      {"include keys not a list",
       "k = 'b'\nput(r, kv_split(_, include_keys=k))", "a=1 b=2", "",
       "message=str(a=1 b=2) r=bool(false)"},
      {"include keys without texts",
       "k = [1]\nput(r, kv_split(_, include_keys=k))", "a=1 b=2", "",
       "message=str(a=1 b=2) r=bool(false)"},
      {"missing key", R"(put(r, kv_split(nokey, include_keys=["a"])))", "a=1",
       "", "message=str(a=1) r=bool(false)"},
      {"pattern matching the empty text ends",
       R"(put(r, kv_split(_, "x*", include_keys=["a"])))", "a=1 b=2", "",
       "message=str(a=1 b=2) r=bool(false)"},
      {"empty text", R"(put(r, kv_split(_, include_keys=["a"])))", "", "",
       "message=str() r=bool(false)"},
  });
}

// Arguments of the wrong kind are expected at the call, 1:1. Errors in a pattern's text or in the
// key node are expected at that argument, such as 1:33 for the value after "value_split_pattern=".
TEST(KVSplitTest, CheckErrors) {
  RunCases({
      {"field pattern kind", "kv_split(_, field_split_pattern=1)", "",
       "t:1:1: param field_split_pattern expect StringLiteral, got IntLiteral",
       ""},
      {"value pattern kind", "kv_split(_, value_split_pattern=a)", "",
       "t:1:1: param value_split_pattern expect StringLiteral, got "
       "Identifier",
       ""},
      {"pattern that does not compile", R"(kv_split(_, "("))", "",
       "t:1:13: missing ): (", ""},
      {"value pattern that does not compile",
       R"(kv_split(_, value_split_pattern="[a"))", "", "t:1:33: missing ]: [a",
       ""},
      {"trim_key kind", "kv_split(_, trim_key=1)", "",
       "t:1:1: param trim_key expect StringLiteral, got IntLiteral", ""},
      {"trim_value kind", "kv_split(_, trim_value=1.5)", "",
       "t:1:1: param trim_value expect StringLiteral, got FloatLiteral", ""},
      {"include_keys kind", "kv_split(_, include_keys='a')", "",
       "t:1:1: param include_keys expect ListInitExpr or Identifier, got "
       "StringLiteral",
       ""},
      {"prefix kind", "kv_split(_, prefix=true)", "",
       "t:1:1: param prefix expect StringLiteral, got BoolLiteral", ""},
      {"key kind", "kv_split(1)", "",
       "t:1:10: expect StringLiteral or Identifier or AttrExpr, got "
       "IntLiteral",
       ""},
      {"key required", "kv_split()", "", "t:1:1: parameter key is required",
       ""},
  });
}

// With "[;]+" the two semicolons of "a:1;;b:2" count as one separator, and b is absent from the
// point because it is not listed. The last lookup needs a text that no other test in this process
// compiles, as the cache is shared.
TEST(KVPatternCacheTest, CompiledWhenScriptsCompile) {
  testing::ParseOutcome o =
      testing::RunParse(R"(kv_split(_, "[;]+", "[:]", include_keys=["a"]))",
                        {{"message", point::Value(std::string("a:1;;b:2"))}});
  EXPECT_EQ(o.point, "message=str(a:1;;b:2) a=str(1)");
  std::shared_ptr<const re2::RE2> re = KVPatterns().Get("[;]+");
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->pattern(), "[;]+");
  EXPECT_NE(KVPatterns().Get("[:]"), nullptr);
  EXPECT_EQ(KVPatterns().Get("never compiled"), nullptr);
}

TEST(KVPatternCacheTest, SharedByThreads) {
  KVPatternCache cache;
  std::vector<std::thread> threads;
  // The threads walk the same ten patterns at shifted positions: thread 0 at i=3 and thread 3 at
  // i=0 both use "k3=". Entries are thus replaced while other threads may be reading them.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string p = "k" + std::to_string((t + i) % 10) + "=";
        EXPECT_TRUE(cache.Set(p).ok());
        std::shared_ptr<const re2::RE2> re = cache.Get(p);
        // A failed ASSERT here returns from the lambda, so it ends this thread's loop but not the
        // test.
        ASSERT_NE(re, nullptr);
        EXPECT_EQ(re->pattern(), p);
      }
    });
  }
  // The threads hold a reference to the local cache, so they must be joined before its size is
  // checked and before it is destroyed.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(cache.Size(), 10u);
  // A pattern that fails to compile must leave the cache unchanged, so the size stays at 10.
  EXPECT_FALSE(cache.Set("(").ok());
  EXPECT_EQ(cache.Size(), 10u);
}

}  // namespace
}  // namespace quorvane::ptinput::funcs
