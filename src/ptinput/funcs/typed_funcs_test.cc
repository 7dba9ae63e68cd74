#include "src/ptinput/funcs/typed_funcs.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "src/ptinput/funcs/families.h"
#include "src/ptinput/funcs/funcs_test_util.h"
#include "src/ptinput/funcs/parse_funcs_test_util.h"

namespace quorvane::ptinput::funcs {
namespace {

const Tables& TypedTables() {
  static const Tables* const tables =
      testing::NewTablesWithTestFamily({RegisterTypedFuncs()});
  return *tables;
}

using KVs = std::vector<std::pair<std::string, point::Value>>;

struct Case {
  const char* label;
  const char* script;
  const char* err;    // expected error text; empty for none
  std::string point;  // expected TypedDump after the run
};

void RunCases(const std::vector<Case>& cases, const KVs& kvs) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::ParseOutcome o =
        testing::RunWithTables(TypedTables(), c.script, kvs);
    EXPECT_EQ(o.err, c.err);
    if (o.err.empty()) {
      EXPECT_EQ(o.point, c.point);
    }
    EXPECT_TRUE(o.logs.empty()) << o.logs[0];
  }
}

KVs BasePoint() {
  return {{"#host", point::Value(std::string("h1"))},
          {"message", point::Value(std::string("abc"))},
          {"nums", point::Value(std::vector<int64_t>{1, 2})}};
}

TEST(PtKvsTest, GetSetDel) {
  const std::string base = "#host=str(h1) message=str(abc) nums=list([1,2])";
  RunCases(
      {
          {"absent key reads nil", "put(r, pt_kvs_get('status'))", "",
           base + " r=nil"},
          {"_ reads message", "put(r, pt_kvs_get('_'))", "",
           base + " r=str(abc)"},
          {"tag reads as text", "put(r, pt_kvs_get('host'))", "",
           base + " r=str(h1)"},
          {"array as its JSON text", "put(r, pt_kvs_get('nums'))", "",
           base + " r=str([1,2])"},
          {"array raw as a list",
           "x = pt_kvs_get('nums', raw = true)\nput(r, x[1])", "",
           base + " r=int(2)"},
          {"named argument replaces the positional one",
           "put(r, pt_kvs_get('nums', name = 'host'))", "",
           base + " r=str(h1)"},
          {"_ is written under its own name", "put(r, pt_kvs_set('_', 'x'))",
           "", base + " _=str(x) r=bool(true)"},
          {"replaces a field in place", "pt_kvs_set('message', 5)", "",
           "#host=str(h1) message=int(5) nums=list([1,2])"},
          {"a map as JSON text", "pt_kvs_set('k', {'a': 1, 'b': [true]})", "",
           base + R"( k=str({"a":1,"b":[true]}))"},
          {"a map as a tag", "pt_kvs_set('k', {'a': 1}, as_tag = true)", "",
           base + R"( #k=str({"a":1}))"},
          {"a map raw", "pt_kvs_set('k', {'a': 1}, raw = true)", "",
           base + R"( k=map({"a":1}))"},
          {"a tag stays a tag", "pt_kvs_set('host', 7)", "",
           "#host=str(7) message=str(abc) nums=list([1,2])"},
          {"nil value", "pt_kvs_set('k', nil)", "", base + " k=nil"},
          {"delete a missing key", "pt_kvs_del('missing')", "", base},
          {"delete _ removes message", "pt_kvs_del('_')", "",
           "#host=str(h1) nums=list([1,2])"},
          {"delete a tag", "pt_kvs_del('host')", "",
           "nums=list([1,2]) message=str(abc)"},
          {"name of the wrong kind at run time", "x = 5\npt_kvs_get(x)",
           "t:2:12: parameter name: type not match", ""},
          {"value of an undeclared kind", "pt_kvs_get(1)",
           "t:1:12: unexpected data type", ""},
      },
      BasePoint());
}

TEST(PtKvsTest, Keys) {
  const KVs kvs = {{"#host", point::Value(std::string("h1"))},
                   {"a", point::Value(int64_t{1})},
                   {"#zone", point::Value(std::string("z"))},
                   {"b", point::Value(std::string("x"))}};
  const std::string base = "#host=str(h1) a=int(1) #zone=str(z) b=str(x)";
  RunCases(
      {
          {"every key in stored order", "put(r, pt_kvs_keys())", "",
           base + R"( r=list(["host","a","zone","b"]))"},
          {"tags only", "put(r, pt_kvs_keys(fields = false))", "",
           base + R"( r=list(["host","zone"]))"},
          {"fields only", "put(r, pt_kvs_keys(false))", "",
           base + R"( r=list(["a","b"]))"},
          {"neither",
           "n = 0\nfor k in pt_kvs_keys(false, false) { n = n + 1 }\n"
           "put(r, n)",
           "", base + " r=int(0)"},
          {"the list is a copy", "k = pt_kvs_keys()\nk[0] = 'zz'\nput(r, k[0])",
           "", base + " r=str(zz)"},
      },
      kvs);
}

TEST(PtKvsTest, SetMap) {
  const std::string m =
      "m = {'b': 1, 'a': 2, 'trace_id': 'x', 'trace_span': 'y', "
      "'service': 'api'}\n";
  const std::string base = "message=str(abc)";
  RunCases(
      {
          {"no filters", (m + "put(r, pt_kvs_set_map(m))").c_str(), "",
           base + " r=int(0)"},
          {"empty filters",
           (m + "put(r, pt_kvs_set_map(m, include_keys = [], key_patterns = "
                "[]))")
               .c_str(),
           "", base + " r=int(0)"},
          {"nil filters", (m + "put(r, pt_kvs_set_map(m, nil, nil))").c_str(),
           "", base + " r=int(0)"},
          {"exact keys and patterns, in byte order",
           (m + "put(r, pt_kvs_set_map(m, ['service'], ['trace_*']))").c_str(),
           "",
           base + " service=str(api) trace_id=str(x) trace_span=str(y) "
                  "r=int(3)"},
          {"exact keys only, distinct and sorted",
           (m + "put(r, pt_kvs_set_map(m, ['b', 'a', 'b', 'zz']))").c_str(), "",
           base + " a=int(2) b=int(1) r=int(2)"},
          {"as tags", (m + "pt_kvs_set_map(m, ['a'], as_tag = true)").c_str(),
           "", base + " #a=str(2)"},
          {"filters from variables",
           (m + "k = ['a']\np = ['trace_s*']\n"
                "put(r, pt_kvs_set_map(m, k, p))")
               .c_str(),
           "", base + " a=int(2) trace_span=str(y) r=int(2)"},
          {"nested values as JSON text unless raw",
           "m = {'l': [1, 'x'], '_': {'k': nil}}\n"
           "pt_kvs_set_map(m, ['l', '_'])\n"
           "pt_kvs_set_map({'raw': [1]}, ['raw'], raw = true)",
           "", base + R"( _=str({"k":null}) l=str([1,"x"]) raw=list([1]))"},
          {"named argument sets its variable",
           (m + "pt_kvs_set_map(m, include_keys = ['a'])\n"
                "put(r, include_keys)")
               .c_str(),
           "", base + R"( a=int(2) r=list(["a"]))"},
          {"literal element not a string",
           (m + "pt_kvs_set_map(m, include_keys = [1])").c_str(),
           "t:2:34: param include_keys element expect StringLiteral, got "
           "IntLiteral",
           ""},
          {"literal pattern element not a string",
           (m + "pt_kvs_set_map(m, nil, ['a', b])").c_str(),
           "t:2:24: param key_patterns element expect StringLiteral, got "
           "Identifier",
           ""},
          {"evaluated element not a string, nothing written",
           (m + "v = [1]\npt_kvs_set_map(m, ['a'], include_keys = v)").c_str(),
           "t:3:26: param include_keys element expect string", ""},
          {"evaluated pattern element not a string",
           (m + "v = ['a', 2]\npt_kvs_set_map(m, nil, v)").c_str(),
           "t:3:24: param key_patterns element expect string", ""},
          {"filter of the wrong kind", (m + "pt_kvs_set_map(m, 'a')").c_str(),
           "t:2:19: unexpected data type", ""},
      },
      {{"message", point::Value(std::string("abc"))}});
}

TEST(PtKvsTest, WildcardPatterns) {
  struct WCase {
    const char* pattern;
    std::vector<const char*> keys;
    std::string want;  // the keys written, in order
  };
  const WCase cases[] = {
      {"a?c", {"abc", "ac", "abbc"}, "abc"},
      {"a*", {"a", "abc", "ba"}, "a abc"},
      {"A*", {"abc"}, ""},
      {"", {"", "a"}, ""},  // only the empty key, which a point cannot hold
      {"a.c", {"abc", "a.c"}, "a.c"},
      {"é?", {"éx", "é", "éxy"}, "éx"},
      {"*", {"a\nb", "ab"}, "ab"},
      {"a[1]", {"a1", "a[1]"}, "a[1]"},
  };
  for (const WCase& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::string map = "{";
    for (const char* k : c.keys) {
      if (map.size() > 1) map += ", ";
      map +=
          "\"" + std::string(k == std::string("a\nb") ? "a\\nb" : k) + "\": 1";
    }
    map += "}";
    testing::ParseOutcome o = testing::RunWithTables(
        TypedTables(),
        "pt_kvs_set_map(" + map + ", key_patterns = [\"" + c.pattern + "\"])",
        {});
    ASSERT_EQ(o.err, "");
    std::string got;
    std::string_view dump = o.point;
    while (!dump.empty()) {
      const size_t eq = dump.find("=int(1)");
      if (eq == std::string_view::npos) break;
      if (!got.empty()) got += " ";
      got += dump.substr(0, eq);
      dump.remove_prefix(std::min(dump.size(), eq + 8));
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(TypedFuncsTest, Hash) {
  RunCases(
      {
          {"md5", "put(r, hash('abc', 'md5'))", "",
           "r=str(900150983cd24fb0d6963f7d28e17f72)"},
          {"sha1", "put(r, hash('abc', 'sha1'))", "",
           "r=str(a9993e364706816aba3e25717850c26c9cd0d89d)"},
          {"sha256 of no bytes", "put(r, hash('', 'sha256'))", "",
           "r=str(e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852"
           "b855)"},
          {"sha512", "put(r, hash('abc', 'sha512'))", "",
           "r=str(ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55"
           "d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca4"
           "9f)"},
          {"method names are lower case", "put(r, hash('abc', 'MD5'))", "",
           "r=str()"},
          {"unknown method", "put(r, hash('abc', 'sha384'))", "", "r=str()"},
          {"named arguments in any order",
           "put(r, hash(method = 'md5', text = 'abc'))\nput(m, method)", "",
           "r=str(900150983cd24fb0d6963f7d28e17f72) m=str(md5)"},
          {"missing method", "hash('abc')",
           "t:1:1: missing required parameter `method`", ""},
          {"too many", "hash('abc', 'md5', 'x')", "t:1:1: too many parameters",
           ""},
          {"method of another kind", "hash('abc', 5)",
           "t:1:13: unexpected data type", ""},
      },
      {});
}

TEST(TypedFuncsTest, SliceString) {
  RunCases(
      {
          {"characters, not bytes",
           "s = 'héllo'\nput(r, slice_string(s, 1, 3))", "", "r=str(él)"},
          {"end past the text", "put(r, slice_string('abc', 0, 10))", "",
           "r=str(abc)"},
          {"start after end", "put(r, slice_string('abc', 2, 1))", "",
           "r=str()"},
          {"negative start", "put(r, slice_string('abc', -1, 2))", "",
           "r=str()"},
          {"empty range at the end", "put(r, slice_string('abc', 3, 3))", "",
           "r=str()"},
          {"start past the text", "put(r, slice_string('abc', 4, 9))", "",
           "r=str()"},
          {"negative end", "put(r, slice_string('abc', 0, -1))", "", "r=str()"},
          {"an invalid byte is one character",
           "put(r, slice_string('a\\xffb', 1, 2))", "", "r=str(\xef\xbf\xbd)"},
          {"float position", "slice_string('abc', 1.0, 2)",
           "t:1:21: unexpected data type", ""},
      },
      {});
}

TEST(TypedFuncsTest, WithoutAPoint) {
  EXPECT_FALSE(PtKvsSetValue(nullptr, "k", Value(int64_t{1}), false, false));
  EXPECT_FALSE(PtKvsSetValue(nullptr, "k", Value(int64_t{1}), true, false));
}

TEST(TypedFuncsTest, SliceRunesBounds) {
  EXPECT_EQ(SliceRunes("abc", 0, INT64_MAX), "abc");
  EXPECT_EQ(SliceRunes("abc", INT64_MAX, INT64_MAX), "");
  EXPECT_EQ(SliceRunes("", 0, 0), "");
}

}  // namespace
}  // namespace quorvane::ptinput::funcs
