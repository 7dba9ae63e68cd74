/*
 * Checks the backtracking finder against the regular-expression engine, which serves as the
 * reference for every group position. Make compiles a pattern with the engine and builds a finder
 * from the same pattern, and FinderMatch turns the finder's fixed-start runs into a search. Two
 * table-driven tests then compare both over many lines. The remaining tests cover starts inside a
 * character, patterns the builder must refuse, and searches that would grow without bound.
 */
#include "src/grok/backtrack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/grok/default_patterns.h"
#include "src/grok/regexp.h"

namespace quorvane::grok {
namespace {

// One pattern in both forms, built by Make. A null bt means there is no finder, so tests look at
// it before running anything.
struct Finder {
  std::unique_ptr<Regexp> re;
  RegexpTree tree;
  std::unique_ptr<const Backtracker> bt;
  // Counts group 0, the whole match, so position vectors hold 2 * groups entries.
  int groups = 0;
};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// compile the result has groups 0 and a null bt.
Finder Make(std::string_view pattern) {
  Finder f;
  base::Result<std::unique_ptr<Regexp>> re = Regexp::Compile(pattern);
  EXPECT_TRUE(re.ok()) << pattern;
  if (!re.ok()) return f;
  f.re = std::move(*re);
  // NumGroups leaves out the whole match: "(a+)(a*)" has 2 groups, so 3 are asked for and 6
  // positions are stored.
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
  // The end of the line is a start too, so empty matches there are found and an empty line still
  // gets one try. Starts advance by bytes, so some fall inside a multi-byte character.
  for (size_t start = 0; start <= line.size(); ++start) {
    size_t end = 0;
    switch (f.bt->Run(line, start, pos->data(), &end)) {
      case Backtracker::Outcome::kMatch:
        (*pos)[0] = static_cast<int>(start);
        (*pos)[1] = static_cast<int>(end);
        *matched = true;
        // The first start that matches is the leftmost, so the search ends here.
        return true;
      // A later start must not be tried: a match there could not be called leftmost while this one
      // is undecided. *matched is left unset.
      case Backtracker::Outcome::kGaveUp:
        return false;
      case Backtracker::Outcome::kNoMatch:
        break;
    }
  }
  *matched = false;
  return true;
}

// Every pattern here must be accepted by the builder and every run must finish. For
// "(a|ab)(c|bcd)(d*)" on "abcd", the first alternative "a" wins, then "bcd", and the last group is
// empty at 4, giving 0,4, 0,1, 1,4, 4,4.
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
      // Branches chosen by the next byte, at the end of the text too.
      {"(ab|a)(c|)$", {"abc", "ab", "a", "ac", "abd"}},
      {"(\\S+?)(\\s|$)", {"ab cd", "ab", " "}},
      {"(.*)(\\n)?(x?)", {"a\nb", "\n", ""}},
      {"(\\w+)(\\b|-)(x)?", {"ab-x", "ab x", "abx"}},
      // Loops over one character, where the exit may or may not take the
      // loop's own characters.
      {"([^,]*),(.*)", {"é,ü,x", "中文", ",,"}},
      {"(\\S+)(\\S)x", {"abcx", "ééx", "a x"}},
      {"(.+)(.)", {"ab", "中文字", "a\nb"}},
      {"([a-z]*)([a-z])\\b", {"abc def", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    Finder f = Make(c.pattern);
    // FinderMatch dereferences bt, so a refused pattern has to end the test here.
    ASSERT_NE(f.bt, nullptr);
    for (std::string_view line : c.lines) {
      SCOPED_TRACE(line);
      std::vector<int> want(2 * static_cast<size_t>(f.groups));
      const bool want_match = f.re->Match(line, f.groups, want.data());
      std::vector<int> got;
      bool got_match = false;
      ASSERT_TRUE(FinderMatch(f, line, &got_match, &got));
      ASSERT_EQ(got_match, want_match);
      // Positions are compared only for a match; without one, only the verdict counts.
      if (want_match) {
        EXPECT_EQ(got, want);
      }
    }
  }
}

// Every built-in pattern against lines of the formats they are made for and
// lines that almost match them: the groups are the engine's.
TEST(BacktrackerTest, BuiltInPatternsAgreeWithTheEngine) {
  const std::string_view lines[] = {
      "10.1.2.3 - frank [10/Oct/2023:13:55:36 -0700] \"GET "
      "/api/v1/products/100001?page=2 HTTP/1.1\" 200 2001 "
      "\"https://shop.example.com/catalog\" \"Mozilla/5.0 (X11; Linux "
      "x86_64) Firefox/118.0\"",
      "fe80::1%eth0 - - [01/Jan/2024:00:00:00 +0000] \"POST / HTTP/2\" 404 - "
      "\"-\" \"curl/8 \\\"quoted\\\"\"",
      "2001:db8:85a3::8a2e:370:7334 user@example.com bob [1/Mär/24:1:2:3 1] "
      "\"broken request\" 500 -1.5",
      "host-1.example.org - - [31/Dec/1999:23:59:60 -1200] \"\" 3 .5 '' 'x'",
      "::ffff:192.168.0.1 ident auth [10/Oct/2023:13:55:36 -0700] \"GET",
      "Jan  2 03:04:05 host-1 sshd[123]: Accepted key for root",
      "<34>Oct 11 22:14:15 mymachine su: 'su root' failed on /dev/pts/8",
      "2024-01-02T03:04:05.123+01:00 WARN [main] c.e.App - disk at 91%",
      "[Mon Jan 02 03:04:05 2024] [error] [client 10.0.0.1] File missing",
      "Tuesday, 02 Jan 2024 03:04:05 -07:00 ERROR 0x1F 1e3 -42 +7 T",
      "00:1A:2b:3C:4d:5E 0012.3456.789a c:\\temp\\a.txt /usr/local/bin "
      "http://u:p@h:8080/p?q=1#f",
      "  héllo wörld \xe4\xb8\xad\xe6\x96\x87 \t\"unterminated",
      "",
      "-",
      "255.255.255.255 256.1.1.1 1.2.3 01:02:03:04:05:06:07:08",
  };
  const PatternMap& defaults = DenormalizedDefaultPatterns();
  // Counts the pattern and line pairs that were really compared. With 15 lines, the check at the
  // end needs more than 60 * 15 = 900 of them.
  size_t compared = 0;
  for (const auto& [name, pattern] : defaults) {
    SCOPED_TRACE(name);
    Finder f = Make(pattern->Denormalized());
    // Refusing a pattern is allowed here, unlike in the test above.
    if (f.bt == nullptr) continue;
    for (std::string_view line : lines) {
      SCOPED_TRACE(line);
      std::vector<int> want(2 * static_cast<size_t>(f.groups));
      const bool want_match = f.re->Match(line, f.groups, want.data());
      std::vector<int> got;
      bool got_match = false;
      // A run that gave up has no answer to compare, so it is skipped and not counted.
      if (!FinderMatch(f, line, &got_match, &got)) continue;
      ++compared;
      ASSERT_EQ(got_match, want_match);
      if (want_match) {
        EXPECT_EQ(got, want);
      }
    }
  }
  // Most of the table is read by the finder; a change that declines it
  // everywhere would test nothing.
  EXPECT_GT(compared, 60u * std::size(lines));
}

// "é" takes two bytes, so start 1 lies on its second byte. There "(.)" must fail, and the empty
// "(\\B)" matches instead.
TEST(BacktrackerTest, NoCharacterStartsInsideACharacter) {
  Finder f = Make("(.)|(\\B)");
  ASSERT_NE(f.bt, nullptr);
  const std::string_view text = "é";
  std::vector<int> pos(2 * static_cast<size_t>(f.groups));
  size_t end = 0;
  ASSERT_EQ(f.bt->Run(text, 1, pos.data(), &end), Backtracker::Outcome::kMatch);
  // Not the continuation byte as a character, but the empty branch.
  EXPECT_EQ(end, 1u);
  // Entries 2 and 4 are the starts of groups 1 and 2: the first took no part, the second is empty
  // at 1.
  EXPECT_EQ(pos[2], -1);
  EXPECT_EQ(pos[4], 1);
}

// Each pattern is valid for the engine, which Make checks, yet Build must return null for it
// instead of giving a finder that could differ.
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
  // Build is called directly because Make passes at least 1, for the whole match.
  EXPECT_EQ(Backtracker::Build(*tree, 0), nullptr);
}

TEST(BacktrackerTest, ThrashingSearchesEndWithinBounds) {
  // Exponential for a naive search; remembering tried states makes it
  // linear, and the answer is still exact.
  Finder f = Make("(a|aa)+(b)");
  ASSERT_NE(f.bt, nullptr);
  // With no "b" in the line, every way of splitting the 400 letters into "a" and "aa" ends in
  // failure, and the number of ways grows exponentially.
  const std::string line(400, 'a');
  std::vector<int> pos(2 * static_cast<size_t>(f.groups));
  size_t end = 0;
  EXPECT_EQ(f.bt->Run(line, 0, pos.data(), &end),
            Backtracker::Outcome::kNoMatch);
  const std::string hit = line + "b";
  // One more byte makes the match possible, and it must take in all 401 bytes.
  ASSERT_EQ(f.bt->Run(hit, 0, pos.data(), &end), Backtracker::Outcome::kMatch);
  EXPECT_EQ(end, hit.size());
  // Too many states to remember: the finder gives up and the caller asks
  // the engine.
  const std::string huge(500000, 'a');
  // The answer must be kGaveUp and not kNoMatch, since a caller would take the latter as final.
  EXPECT_EQ(f.bt->Run(huge, 0, pos.data(), &end),
            Backtracker::Outcome::kGaveUp);
}

}  // namespace
}  // namespace quorvane::grok
