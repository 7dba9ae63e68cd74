/*
 * Checks the table builder on small hand-made families and the process-wide initialiser on the
 * real ones. The stub halves only return null, since the tests compare names, function pointers
 * and documentation records without running a script. Constant arrays supply one good family and
 * one broken family for each refusal, while compile-time assertions on further arrays cover the
 * name-order helper.
 */
#include "src/ptinput/funcs/funcs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "src/ptinput/funcs/families.h"
#include "src/ptinput/funcs/wrap.h"

namespace quorvane::ptinput::funcs {
namespace {

PlErrorPtr Run(Task&, const pelidra::ast::CallExpr&) { return nullptr; }
PlErrorPtr Check(Task&, pelidra::ast::CallExpr&) { return nullptr; }
PlErrorPtr Body(Task&, const pelidra::ast::CallExpr&, std::span<Varb>) {
  return nullptr;
}

constexpr Param kOneParam[] = {{"text", {DType::kStr}}};
constexpr Param kDuplicate[] = {{"a", {DType::kStr}}, {"a", {DType::kStr}}};

// Rows stand in byte order: `vaild` comes before `valid` because `i` sorts before `l` at the third
// letter. A test reads `typed` at index 1, so a row added before it shifts that check.
constexpr Function kText[] = {
    {.name = "lowercase",
     .call = Run,
     .check = Check,
     .doc_zh = "小写",
     .doc_en = "lower case",
     .category = kCategoryString},
    NewFunc<kOneParam, Body>("typed", "类型", "typed", kCategoryString),
    // An alias: the same halves, no page of its own.
    {.name = "vaild", .call = Run, .check = Check},
    {.name = "valid",
     .call = Run,
     .check = Check,
     .doc_zh = "检查",
     .doc_en = "check",
     .category = kCategoryEncodeDecode},
};
static_assert(SortedUniqueNames(kText));
// This array is sorted by itself, so the name-order check cannot see the clash; it shows only when
// the family is built together with `kText`.
constexpr Function kClash[] = {{.name = "valid", .call = Run, .check = Check}};
constexpr Function kNoRun[] = {{.name = "half", .check = Check}};
// Both parameters are named `a`, yet the array compiles: the declaration rule is applied when the
// tables are built.
constexpr Function kBadDecl[] = {
    NewFunc<kDuplicate, Body>("bad", "", "", kCategoryString)};

constexpr Function kUnsorted[] = {{.name = "b"}, {.name = "a"}};
static_assert(!SortedUniqueNames(kUnsorted));
// Equal neighbours fail as well, because the helper asks for strictly ascending names and `a` <
// `a` is false.
constexpr Function kRepeated[] = {{.name = "a"}, {.name = "a"}};
static_assert(!SortedUniqueNames(kRepeated));

// Sorts the keys so that comparisons do not depend on the order in which a table type iterates.
std::vector<std::string> Keys(const auto& table) {
  std::vector<std::string> keys;
  for (const auto& entry : table) keys.push_back(entry.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(FuncsTest, BuildsBothTablesFromEveryFamily) {
  const Family families[] = {Family{.funcs = kText}};
  base::Result<Tables> t = BuildTables(families);
  ASSERT_TRUE(t.ok()) << t.error().message();
  const std::vector<std::string> names = {"lowercase", "typed", "vaild",
                                          "valid"};
  EXPECT_EQ(Keys(t->check), names);
  EXPECT_EQ(Keys(t->run), names);
  // An alias has the same function pointer in the run table as the name it stands for.
  EXPECT_EQ(t->run.at("vaild"), t->run.at("valid"));
  EXPECT_EQ(t->check.at("typed"), kText[1].check);

  // Four rows give three records, because `vaild` has empty pages.
  const std::vector<std::string> documented = {"lowercase()", "typed()",
                                               "valid()"};
  EXPECT_EQ(Keys(t->doc_zh), documented);
  EXPECT_EQ(Keys(t->doc_en), documented);
  const PLDoc& typed = t->doc_zh.at("typed()");
  EXPECT_EQ(typed.language, "zh-CN");
  EXPECT_EQ(typed.doc, "类型");
  EXPECT_EQ(t->doc_en.at("typed()").language, "en-US");
  EXPECT_EQ(t->doc_en.at("lowercase()").language, "");
  const std::vector<std::string> zh = {"编解码"}, en = {"Encode/Decode"};
  // A record carries the category labels of both languages, so the English table holds the Chinese
  // label too.
  EXPECT_EQ(t->doc_en.at("valid()").fn_category.at("zh-CN"), zh);
  EXPECT_EQ(t->doc_en.at("valid()").fn_category.at("en-US"), en);
}

TEST(FuncsTest, RefusesBrokenFamilies) {
  struct Case {
    const char* label;
    std::vector<Family> families;
    const char* err;
  };
  const Case cases[] = {
      {"a name in two families",
       {Family{.funcs = kText}, Family{.funcs = kClash}},
       "duplicate function name: valid"},
      {"a row without its run half",
       {Family{.funcs = kNoRun}},
       "function half: missing check or run half"},
      {"a broken declaration",
       {Family{.funcs = kBadDecl}},
       "function bad: duplicate parameter name: a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<Tables> t = BuildTables(c.families);
    EXPECT_EQ(t.error().message(), c.err);
  }
}

TEST(FuncsTest, InitFuncsFillsTheLibraryTablesOnce) {
  ASSERT_TRUE(InitFuncs().ok());
  ASSERT_TRUE(InitFuncs().ok());
  // Without a root logger, the library's lines go to standard output at
  // debug level.
  EXPECT_EQ(FuncLogger().name(), "pl-funcs");
  EXPECT_TRUE(FuncLogger().Enabled(logger::Level::kDebug));
  EXPECT_EQ(Keys(FuncCheckTable()), Keys(FuncRunTable()));
  size_t rows = 0;
  // Names are map keys, so a lost or overwritten row would leave the table smaller than this sum.
  for (const Family& f : LibraryFamilies()) rows += f.funcs.size();
  EXPECT_EQ(FuncRunTable().size(), rows);
  // Every built-in of the language, the nine host-store ones among them.
  EXPECT_EQ(FuncRunTable().size(), 74u);
  for (const char* name :
       {"agg_create", "agg_metric", "cache_get", "cache_set", "geoip",
        "http_request", "point_window", "window_hit", "use", "create_point",
        "sample"}) {
    EXPECT_TRUE(FuncRunTable().contains(name)) << name;
    EXPECT_TRUE(PLDocsEn().contains(std::string(name) + "()")) << name;
  }
}

}  // namespace
}  // namespace quorvane::ptinput::funcs
