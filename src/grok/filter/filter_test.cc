/*
 * Checks that the stub filter compiles from any of the sample lists and lets each sample line
 * through.
 */
#include "src/grok/filter/filter.h"

#include <gtest/gtest.h>

namespace quorvane::grok::filter {
namespace {

TEST(MultiPatternFilterTest, StubAcceptsEveryLine) {
  struct Case {
    const char* label;
    std::vector<std::string> expressions;
  };
  // The lone "(" is no valid expression; compilation still succeeds because nothing parses it.
  const Case cases[] = {
      {"none", {}},
      {"one", {"abc"}},
      {"several, one invalid", {"a+", "(", "x|y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto f = CompileMultiPatternFilter(c.expressions);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ((*f)->Backend(), "hyperscan-disabled");
    // The last line is not valid UTF-8.
    for (std::string_view line : {"", "abc", "zzz", "\xff\xfe"}) {
      EXPECT_TRUE((*f)->MatchString(line)) << line;
    }
    EXPECT_TRUE((*f)->Close().ok());
  }
}

}  // namespace
}  // namespace quorvane::grok::filter
