/*
 * Pins the category tables: the texts that numbers map to, the reverse lookups from name and path,
 * and the required, disabled and built-in key lists. The forward functions and the reverse lookups
 * are checked against each other, so a row changed on one side alone fails here.
 */
#include "src/point/category.h"

#include <gtest/gtest.h>

namespace quorvane::point {
namespace {

TEST(CategoryTest, Tables) {
  struct Case {
    int n;
    const char* name;
    const char* alias;
    const char* url;
  };
  // The alias is not always there: number 2 has a name and a path of its own but the alias
  // UNKNOWN. The rows 18 and -1 lie outside the known numbers and must give the same texts as 0.
  const Case cases[] = {
      {0, "unknown", "UNKNOWN", "/v1/write/unknown"},
      {2, "metrics", "UNKNOWN", "/v1/write/metrics"},
      {3, "metric", "M", "/v1/write/metric"},
      {9, "logging", "L", "/v1/write/logging"},
      {15, "execution_log", "EL", "/v1/write/siem_logging"},
      {16, "llm", "LLM", "/v1/write/langfuse-v2"},
      {17, "agent_llm", "AL", "/v1/write/agent_llm"},
      {18, "unknown", "UNKNOWN", "/v1/write/unknown"},
      {-1, "unknown", "UNKNOWN", "/v1/write/unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const auto cat = static_cast<Category>(c.n);
    EXPECT_EQ(String(cat), c.name);
    EXPECT_EQ(Alias(cat), c.alias);
    EXPECT_EQ(URL(cat), c.url);
  }
}

TEST(CategoryTest, LookupsCompareWholeTexts) {
  EXPECT_EQ(CatString("logging"), Category::kLogging);
  EXPECT_EQ(CatString("Logging"), Category::kUnknown);
  EXPECT_EQ(CatString("logging "), Category::kUnknown);
  EXPECT_EQ(CatString("unknown"), Category::kUnknown);
  EXPECT_EQ(CatURL("/v1/write/metrics"), Category::kMetrics);
  EXPECT_EQ(CatURL("/v1/write/metric/"), Category::kUnknown);
  // This category's name and path differ, so a path built from the name finds nothing.
  EXPECT_EQ(CatURL("/v1/write/execution_log"), Category::kUnknown);
  EXPECT_EQ(CatURL("/v1/write/siem_logging"), Category::kExecutionLog);
  // Every name and path finds its own category.
  for (int i = 1; i < 18; ++i) {
    // Covers 1 to 17; 0 is the unknown category itself, which failed lookups return.
    const auto c = static_cast<Category>(i);
    EXPECT_EQ(CatString(String(c)), c);
    EXPECT_EQ(CatURL(URL(c)), c);
  }
}

TEST(CategoryTest, KeyTables) {
  ASSERT_EQ(RequiredKeysByCategory(Category::kLogging).size(), 1u);
  const Key& status = RequiredKeysByCategory(Category::kLogging)[0];
  EXPECT_EQ(status.GetKey(), "status");
  EXPECT_EQ(*status.Default(), Value("info"));
  EXPECT_EQ(*RequiredKeysByCategory(Category::kObject)[0].Default(),
            Value("default"));
  const auto disabled = DisabledKeysByCategory(Category::kObject);
  ASSERT_EQ(disabled.size(), 2u);
  EXPECT_EQ(disabled[0].GetKey(), "class");
  EXPECT_EQ(disabled[1].GetKey(), "date");
  EXPECT_TRUE(RequiredKeysByCategory(Category::kMetric).empty());
  EXPECT_TRUE(DisabledKeysByCategory(Category::kMetric).empty());
  EXPECT_EQ(BuiltinKeys().size(), 7u);
  EXPECT_EQ(KeyTime().Type(), KeyType::I);
  // A null default means the key has none, so callers test the pointer before reading it.
  EXPECT_EQ(KeyMeasurement().Default(), nullptr);
}

}  // namespace
}  // namespace quorvane::point
