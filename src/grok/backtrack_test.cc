#include "src/grok/backtrack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/grok/regexp.h"

namespace quorvane::grok {
namespace {

struct Finder {
  std::unique_ptr<Regexp> re;
  RegexpTree tree;
  std::unique_ptr<const Backtracker> bt;
  int groups = 0;
};

Finder Make(std::string_view pattern) {
  Finder f;
  base::Result<std::unique_ptr<Regexp>> re = Regexp::Compile(pattern);
  EXPECT_TRUE(re.ok()) << pattern;
  if (!re.ok()) return f;
  f.re = std::move(*re);
  f.groups = f.re->NumGroups() + 1;
  base::Result<RegexpTree> tree = ParseSimplifiedRegexp(pattern);
  if (tree.ok()) {
    f.tree = std::move(*tree);
    f.bt = Backtracker::Build(f.tree, f.groups);
  }
  return f;
}

// The finder's leftmost match, trying every start in turn; false when it
// gave up.
bool FinderMatch(const Finder& f, std::string_view line, bool* matched,
                 std::vector<int>* pos) {
  pos->assign(2 * static_cast<size_t>(f.groups), -1);
  for (size_t start = 0; start <= line.size(); ++start) {
    size_t end = 0;
    switch (f.bt->Run(line, start, pos->data(), &end)) {
      case Backtracker::Outcome::kMatch:
        (*pos)[0] = static_cast<int>(start);
        (*pos)[1] = static_cast<int>(end);
        *matched = true;
        return true;
      case Backtracker::Outcome::kGaveUp:
        return false;
      case Backtracker::Outcome::kNoMatch:
        break;
    }
  }
  *matched = false;
  return true;
}

TEST(BacktrackerTest, AgreesWithTheEngine) {
  struct Case {
    const char* pattern;
    std::vector<std::string_view> lines;
  };
  const Case cases[] = {
      {"(a|ab)(c|bcd)(d*)", {"abcd", "xabcdd", "acd"}},
      {"(a+)(a*)", {"aaaa", "baab"}},
      {"(a+?)(a*)", {"aaaa"}},
      {"(a*?)b", {"aaab", "b", "c"}},
      {"(?:(a)|(b))+", {"ab", "ba", "abba"}},
      {"(x)?(y)?z", {"z", "xz", "yz", "q xyz"}},
      {"^(\\w+)@(\\w+)$", {"me@host", "me@host\n", "x me@host"}},
      {"(?m)^(\\w+)$", {"a b\nword\nc d", "one"}},
      {"\\b(\\w+)\\b", {"  héllo wörld", "--"}},
      {"(.)(.)", {"é\u4e2dx", "\n\n ab"}},
      {"(?s)(.)(.)", {"\n\n"}},
      {"(?i)(k+)(s)", {"K\u212Ak\u017F", "kS"}},
      {"([^\"\\\\]*)\"", {"ab\"", "a\\\"b\""}},
      {"(\\S+) (\\S+)", {"GET /index.html HTTP/1.1"}},
      {"([[:alpha:]]+)([[:^alpha:]]+)", {"abc123def"}},
      {"(a{2,3})(a{0,2}?)", {"aaaaa", "aa"}},
      {"(?U)(a+)(a*)", {"aaa"}},
      {"(\\d+)\\.(\\d+)|(\\d+)", {"12.5", "12", "x.5"}},
      {"(?:(\\d)|x)*y", {"1x2y", "y", "xxy"}},
      {"()(a)", {"a"}},
      {"(a$)", {"aa", "a"}},
      {"(\\Ba)", {"ba", "a"}},
      {"\\A(a)\\z", {"a", "aa"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    Finder f = Make(c.pattern);
    ASSERT_NE(f.bt, nullptr);
    for (std::string_view line : c.lines) {
      SCOPED_TRACE(line);
      std::vector<int> want(2 * static_cast<size_t>(f.groups));
      const bool want_match = f.re->Match(line, f.groups, want.data());
      std::vector<int> got;
      bool got_match = false;
      ASSERT_TRUE(FinderMatch(f, line, &got_match, &got));
      ASSERT_EQ(got_match, want_match);
      if (want_match) {
        EXPECT_EQ(got, want);
      }
    }
  }
}

TEST(BacktrackerTest, NoCharacterStartsInsideACharacter) {
  Finder f = Make("(.)|(\\B)");
  ASSERT_NE(f.bt, nullptr);
  const std::string_view text = "é";
  std::vector<int> pos(2 * static_cast<size_t>(f.groups));
  size_t end = 0;
  ASSERT_EQ(f.bt->Run(text, 1, pos.data(), &end), Backtracker::Outcome::kMatch);
  // Not the continuation byte as a character, but the empty branch.
  EXPECT_EQ(end, 1u);
  EXPECT_EQ(pos[2], -1);
  EXPECT_EQ(pos[4], 1);
}

TEST(BacktrackerTest, DeclinesWhatItCannotReadExactly) {
  struct Case {
    const char* label;
    const char* pattern;
  };
  const Case cases[] = {
      {"unicode class", "(\\pL+)"},
      {"fold beyond ascii", "(?i)(é)"},
      {"fold class beyond ascii", "(?i)([é])"},
      {"empty iteration", "(a*)*"},
      {"empty iteration in plus", "(?:a?)+"},
      {"any byte", "(\\C)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Finder f = Make(c.pattern);
    EXPECT_EQ(f.bt, nullptr);
  }
  // No group to report.
  base::Result<RegexpTree> tree = ParseSimplifiedRegexp("a");
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(Backtracker::Build(*tree, 0), nullptr);
}

TEST(BacktrackerTest, ThrashingSearchesEndWithinBounds) {
  // Exponential for a naive search; remembering tried states makes it
  // linear, and the answer is still exact.
  Finder f = Make("(a|aa)+(b)");
  ASSERT_NE(f.bt, nullptr);
  const std::string line(400, 'a');
  std::vector<int> pos(2 * static_cast<size_t>(f.groups));
  size_t end = 0;
  EXPECT_EQ(f.bt->Run(line, 0, pos.data(), &end),
            Backtracker::Outcome::kNoMatch);
  const std::string hit = line + "b";
  ASSERT_EQ(f.bt->Run(hit, 0, pos.data(), &end), Backtracker::Outcome::kMatch);
  EXPECT_EQ(end, hit.size());
  // Too many states to remember: the finder gives up and the caller asks
  // the engine.
  const std::string huge(500000, 'a');
  EXPECT_EQ(f.bt->Run(huge, 0, pos.data(), &end),
            Backtracker::Outcome::kGaveUp);
}

}  // namespace
}  // namespace quorvane::grok
