/*
 * Checks Category on exact names, where the empty name counts as logging, and on near misses,
 * which must fail with an error that quotes the refused name.
 */
#include "src/pipeline/category.h"

#include <gtest/gtest.h>

namespace quorvane::pipeline {
namespace {

TEST(CategoryTest, ProcessingCategoriesByExactName) {
  struct Case {
    const char* name;
    point::Category want;
  };
  const Case ok[] = {
      {"", point::Category::kLogging},
      {"logging", point::Category::kLogging},
      {"metric", point::Category::kMetric},
      {"object_change", point::Category::kObjectChange},
      {"agent_llm", point::Category::kAgentLLM},
  };
  for (const Case& c : ok) {
    SCOPED_TRACE(c.name);
    base::Result<point::Category> got = Category(c.name);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  struct Refused {
    const char* name;
    const char* want;
  };
  // The wanted texts are raw strings: in the last pair the name ends in a real line feed, while
  // the message must show it as a backslash and an n.
  const Refused refused[] = {
      {"metrics", R"(不支持的数据类型 "metrics")"},
      {"dynamic_vq", R"(不支持的数据类型 "dynamic_vq")"},
      {"unknown", R"(不支持的数据类型 "unknown")"},
      {"Logging", R"(不支持的数据类型 "Logging")"},
      {"log\n", R"(不支持的数据类型 "log\n")"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Category(c.name).error().message(), c.want);
  }
}

}  // namespace
}  // namespace quorvane::pipeline
