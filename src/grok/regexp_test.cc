/*
 * Runs patterns through compiling, matching, the capture-free filter and the cache of compiled
 * metadata. Match positions refer to a subject text in which stray bytes have been replaced, so
 * the tests also check the mapping back to the original line. The cache outlives a single test, so
 * the tests use pattern texts of their own and compare its size with an earlier reading or a loose
 * bound.
 */
#include "src/grok/regexp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::grok {
namespace {

TEST(RegexpTest, CompileReportsGroupsAndErrors) {
  base::Result<std::unique_ptr<Regexp>> re =
      Regexp::Compile("(?P<a>x)(y)(?P<a>z)");
  ASSERT_TRUE(re.ok());
  EXPECT_EQ((*re)->NumGroups(), 3);
  // Names are indexed by group number: slot 0 is the whole match, so three groups give four
  // entries. Unnamed groups have an empty name, and a repeated name is accepted.
  EXPECT_EQ((*re)->GroupNames(), (std::vector<std::string>{"", "a", "", "a"}));

  struct Case {
    const char* text;
    const char* error;
  };
  const Case bad[] = {
      {"(a", "missing ): (a"},
      {"(a)\\1", "invalid escape sequence: \\1"},
      {"a{1001}", "invalid repetition size: {1001}"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.text);
    base::Result<std::unique_ptr<Regexp>> r = Regexp::Compile(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(RegexpTest, MatchGivesLeftmostFirstGroups) {
  base::Result<std::unique_ptr<Regexp>> re =
      Regexp::Compile("(a+)(b)?(?:c|(d))");
  ASSERT_TRUE(re.ok());
  // A start and an end for the whole match and for each of three groups: 2*(1+3) = 8. The 4 passed
  // to Match counts these pairs, not characters.
  int pos[8];
  ASSERT_TRUE((*re)->Match("xaac", 4, pos));
  // The search is unanchored, so the match starts after "x" at 1 and ends at 4. Groups 2 and 3
  // took no part and report -1 for both ends.
  EXPECT_EQ(std::vector<int>(pos, pos + 8),
            (std::vector<int>{1, 4, 1, 3, -1, -1, -1, -1}));
  EXPECT_FALSE((*re)->Match("xyz", 4, pos));
  EXPECT_TRUE((*re)->Matches("abd"));
}

TEST(MatchSubjectTest, StrayBytesAreOneCharacterEach) {
  struct Case {
    const char* label;
    std::string_view line;
    std::string_view text;
  };
  // A truncated sequence gives one replacement per byte, not one for the whole sequence. A
  // replacement character already in the line is valid UTF-8 and keeps its three bytes.
  const Case cases[] = {
      {"valid stays", "añb", "añb"},
      {"one stray byte",
       "a\xff"
       "b",
       "a\uFFFDb"},
      {"truncated sequence", "a\xe2\x82", "a\uFFFD\uFFFD"},
      {"real replacement character kept", "\uFFFD", "\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MatchSubject subject(c.line);
    EXPECT_EQ(subject.text(), c.text);
    // Positions map back: the end maps to the end of the line.
    EXPECT_EQ(subject.LinePos(static_cast<int>(c.text.size())),
              static_cast<int>(c.line.size()));
    // The marker for a group that took no part must pass through unchanged.
    EXPECT_EQ(subject.LinePos(-1), -1);
  }
  // The literal is split because "\xffb" would be read as a single hex escape. U+FFFD takes three
  // bytes in UTF-8, so the subject has "a" at 0, the replacement at 1 to 3 and "b" at 4, while "b"
  // is at 2 in the line.
  MatchSubject s(
      "a\xff"
      "b");
  EXPECT_EQ(s.LinePos(1), 1);  // start of the replacement
  EXPECT_EQ(s.LinePos(4), 2);  // after it: "b"
  EXPECT_EQ(s.LinePos(2), 2);  // inside it: the byte's end
}

TEST(RegexpFilterTest, BuiltOnlyWhenWorthIt) {
  struct Case {
    const char* label;
    std::string_view text;
    std::string expr;  // empty: no filter
    int captures;
  };
  // Captures are counted after repetitions are expanded: the last row has one group in its text
  // but reaches three through {3}, and so gets a filter where two captures get none.
  const Case cases[] = {
      {"two captures", "(?P<a>x)(?P<b>y)", "", 0},
      {"three captures", "(?P<a>x)(?P<b>y)(z)", "(?:x)(?:y)(?:z)", 3},
      {"repetition copies count", "(?:(?P<d>\\d)-){3}", "(?:(?:\\d)-){3}", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::shared_ptr<const RegexpFilter> f = BuildRegexpFilter(c.text);
    if (c.expr.empty()) {
      EXPECT_EQ(f, nullptr);
      continue;
    }
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->expr, c.expr);
    EXPECT_EQ(f->capture_count, c.captures);
  }
}

TEST(RegexpFilterTest, MatchesTheSameLines) {
  // Three named groups, enough for a filter to be built.
  const std::string text =
      "(?P<ip>\\d+\\.\\d+\\.\\d+\\.\\d+) (?P<user>\\S+) \\[(?P<t>[^\\]]+)\\]";
  std::shared_ptr<const RegexpFilter> f = BuildRegexpFilter(text);
  ASSERT_NE(f, nullptr);
  base::Result<std::unique_ptr<Regexp>> full = Regexp::Compile(text);
  ASSERT_TRUE(full.ok());
  for (std::string_view line : {"1.2.3.4 bob [now]", "1.2.3 bob [now]",
                                "x 1.2.3.4 - [a b] y", "1.2.3.4 bob [", ""}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(f->re->Matches(line), (*full)->Matches(line));
  }
}

TEST(CompiledRegexpCacheTest, NamesOfRepeatedGroups) {
  base::Result<CompiledRegexpMetaRef> meta =
      LoadCompiledRegexpMeta("(?P<t>a)|(?P<u>b)(?P<t>c)");
  ASSERT_TRUE(meta.ok());
  // The first three vectors run in parallel, one entry per named group. Both entries for "t" list
  // groups 1 and 3, and name_index gives the first entry, 0. The count of 4 includes the whole
  // match.
  const SubMatchNames& names = (*meta)->sub_match_names;
  EXPECT_EQ(names.name, (std::vector<std::string>{"t", "u", "t"}));
  EXPECT_EQ(names.subexp_index, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(names.name_groups,
            (std::vector<std::vector<int>>{{1, 3}, {2}, {1, 3}}));
  EXPECT_EQ(names.subexp_count, 4);
  EXPECT_EQ(names.report_groups, 4);
  EXPECT_EQ((*meta)->name_index.at("t"), 0);
  EXPECT_EQ((*meta)->name_index.at("u"), 1);
  ASSERT_NE((*meta)->multi_filter, nullptr);
}

TEST(CompiledRegexpCacheTest, FirstStoredEntryWinsAcrossThreads) {
  // Taken before the threads start, so the later checks measure growth alone.
  const size_t before = CompiledRegexpCacheSize();
  constexpr int kThreads = 8;
  constexpr int kTexts = 20;
  std::vector<std::vector<CompiledRegexpMetaRef>> seen(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread waits for the flag so that the loads overlap, and appends to its own vector,
    // which needs no lock.
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kTexts; ++i) {
        auto meta =
            LoadCompiledRegexpMeta("(?P<race" + std::to_string(i) + ">x+)y");
        seen[t].push_back(meta.ok() ? *meta : nullptr);
      }
    });
  }
  go = true;
  for (std::thread& th : threads) th.join();
  for (int i = 0; i < kTexts; ++i) {
    ASSERT_NE(seen[0][i], nullptr);
    // Equal pointers show that all threads ended up with one shared entry, even where several
    // loaded the same text at once.
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][i], seen[0][i]);
  }
  EXPECT_EQ(CompiledRegexpCacheSize(), before + kTexts);

  // A text that does not compile is not cached.
  EXPECT_FALSE(LoadCompiledRegexpMeta("(").ok());
  EXPECT_EQ(CompiledRegexpCacheSize(), before + kTexts);
}

TEST(CompiledRegexpCacheTest, DropsEntriesNothingElseHolds) {
  // This reference must live through the loop, since holding it is what keeps the entry cached.
  auto held = LoadCompiledRegexpMeta("(?P<held>kept)");
  ASSERT_TRUE(held.ok());
  // The appended number makes each text a separate entry, and its reference is released at once,
  // leaving the entry free to be dropped.
  for (int i = 0; i < 5000; ++i) {
    ASSERT_TRUE(LoadCompiledRegexpMeta("(?P<n>x)" + std::to_string(i)).ok());
  }
  // Swept as it doubled: far fewer than all, and never the held entry.
  EXPECT_LT(CompiledRegexpCacheSize(), 4096u);
  auto again = LoadCompiledRegexpMeta("(?P<held>kept)");
  ASSERT_TRUE(again.ok());
  // The same pointer means the entry survived the sweeps and was not compiled again.
  EXPECT_EQ(again->get(), held->get());
}

}  // namespace
}  // namespace quorvane::grok
