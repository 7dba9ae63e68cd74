/*
 * Checks the grok pattern code from the bottom up: parsing one reference body, walking the
 * references of a text, turning anonymous groups non-capturing, expanding references against a
 * storage, and resolving a whole map of definitions. Tables carry a label that SCOPED_TRACE prints
 * when a check fails. Error messages are compared in full, so a change of wording shows up here.
 * Storages hold pointers to maps that the tests or the fixture own, so those maps must outlive
 * them.
 */
#include "src/grok/pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::grok {
namespace {

// Uses one text both as source and as expanded form, so that a test can plant a definition without
// running the expansion.
GrokPatternRef Expanded(
    std::string text,
    std::map<std::string, std::string, std::less<>> types = {}) {
  return std::make_shared<const GrokPattern>(text, text, std::move(types));
}

// A storage with WORD, INT and a typed pattern A (capture x declared float).
class PatternTest : public ::testing::Test {
 protected:
  // The storage keeps the address of defs_, so entries added in this body, after storage_ was
  // built, are still found.
  PatternTest() {
    defs_["WORD"] = Expanded("\\b\\w+\\b");
    defs_["INT"] = Expanded("(?:[+-]?(?:[0-9]+))");
    defs_["A"] = std::make_shared<const GrokPattern>(
        "%{INT:x:float}", "(?P<x>(?:[+-]?(?:[0-9]+)))",
        std::map<std::string, std::string, std::less<>>{{"x", "float"}});
  }
  PatternMap defs_;
  PatternStorage storage_{{&defs_}};
};

TEST(PatternRefTest, ParsesReferenceBodies) {
  struct Case {
    const char* label;
    std::string_view body;
    // Independent of error: an unknown type still counts as a reference but brings an error, while
    // a malformed body is no reference and brings none.
    bool is_ref;
    std::string syntax, alias, var_type;
    std::string error;
  };
  // Bodies come without the surrounding braces. Dots and dashes stay in a name but become
  // underscores in an alias: `a.b-c` is kept, `client.ip` turns into `client_ip`.
  const Case cases[] = {
      {"name only", "WORD", true, "WORD", "", "", ""},
      {"alias", "WORD:w", true, "WORD", "w", "", ""},
      {"typed", "WORD:w:int", true, "WORD", "w", "int", ""},
      {"string type kept as written", "WORD:w:string", true, "WORD", "w",
       "string", ""},
      {"dash and dot aliases sanitised", "WORD:client.ip", true, "WORD",
       "client_ip", "", ""},
      {"leading dash alias", "WORD:-x", true, "WORD", "_x", "", ""},
      {"dotted name", "a.b-c", true, "a.b-c", "", "", ""},
      {"empty alias", "WORD:", false, "", "", "", ""},
      {"empty alias with type", "WORD::int", false, "", "", "", ""},
      {"empty type", "WORD:w:", false, "", "", "", ""},
      {"leading dash name", "-WORD", false, "", "", "", ""},
      {"double dot name", "WO..RD", false, "", "", "", ""},
      {"trailing dot name", "WORD.", false, "", "", "", ""},
      {"third colon", "WORD:w:int:x", false, "", "", "", ""},
      {"space in alias", "WORD:w x", false, "", "", "", ""},
      {"empty body", "", false, "", "", "", ""},
      {"unknown type", "WORD:w:long", true, "WORD", "w", "long",
       "invalid varb data type: `long`"},
      {"type is case-sensitive", "WORD:w:INT", true, "WORD", "w", "INT",
       "invalid varb data type: `INT`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PatternRef ref;
    bool is_ref = false;
    base::Error err = ParsePatternRef(c.body, &ref, &is_ref);
    EXPECT_EQ(is_ref, c.is_ref);
    EXPECT_EQ(err.message(), c.error);
    if (c.is_ref) {
      // raw keeps the body as written, before the alias is sanitised.
      EXPECT_EQ(ref.raw, c.body);
      EXPECT_EQ(ref.syntax, c.syntax);
      EXPECT_EQ(ref.alias, c.alias);
      EXPECT_EQ(ref.var_type, c.var_type);
    }
  }
}

TEST(PatternRefTest, WalkFindsReferencesAndSkipsNonReferences) {
  struct Case {
    const char* label;
    std::string_view text;
    std::vector<std::string> found;  // "start-end:NAME"
    std::string error;
  };
  // Offsets include the braces and the end is exclusive: in `a%{DATA:}b%{C}` the second opening is
  // at 10 and its four characters end at 14. An opening runs to the next closing brace, so `%{WORD
  // y %{INT}` is one body that is no reference, and the INT inside it is passed over.
  const Case cases[] = {
      {"two", "%{A} x %{B:b}", {"0-4:A", "7-13:B"}, ""},
      {"unclosed rest stays", "%{INT} %{WORD", {"0-6:INT"}, ""},
      {"opening inside a non-reference is not seen",
       "x %{WORD y %{INT}",
       {},
       ""},
      {"literal %{DATA:}", "a%{DATA:}b%{C}", {"10-14:C"}, ""},
      {"type error wraps the body",
       "%{A} %{WORD:w:long}",
       {"0-4:A"},
       "pattern: `%{WORD:w:long}`: invalid varb data type: `long`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> found;
    base::Error err = WalkPatternRefs(
        c.text, [&](size_t start, size_t end, const PatternRef& ref) {
          found.push_back(std::to_string(start) + "-" + std::to_string(end) +
                          ":" + ref.syntax);
          return base::Error();
        });
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(err.message(), c.error);
  }
}

TEST(PatternRefTest, WalkStopsAtTheFirstVisitorErrorAndKeepsTheTypeCause) {
  int calls = 0;
  base::Error err =
      WalkPatternRefs("%{A}%{B}%{C}", [&](size_t, size_t, const PatternRef&) {
        // Fails on the second of three references, so a count of 2 shows that the third is not
        // visited.
        return ++calls == 2 ? base::Error::New("stop") : base::Error();
      });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(err.message(), "stop");

  base::Error type_err = WalkPatternRefs(
      "%{W:w:long}",
      [](size_t, size_t, const PatternRef&) { return base::Error(); });
  ASSERT_FALSE(type_err.ok());
  // The full message puts the reference text in front; the cause is the bare type error.
  EXPECT_EQ(type_err.Cause().message(), "invalid varb data type: `long`");
}

TEST(NormalizeTest, AnonymousGroupsBecomeNonCapturing) {
  struct Case {
    const char* label;
    std::string_view in;
    std::string_view out;
  };
  // Named groups, flag groups and parentheses that are escaped, quoted or in a class stay. A
  // backreference leaves the entire text as it was, since a group made non-capturing would lose
  // the number that `\1` refers to. In `(a)\\1` the backslash is itself escaped, so the digit is
  // plain text and the group changes.
  const Case cases[] = {
      {"short text", "(", "("},
      {"plain groups", "(a)(b)", "(?:a)(?:b)"},
      {"alternation", "(a|b)", "(?:a|b)"},
      {"named and flags kept", "(?P<x>a)(?i)(?:b)", "(?P<x>a)(?i)(?:b)"},
      {"escaped paren", "\\(a\\)", "\\(a\\)"},
      {"paren in class", "[(](x)", "[(](?:x)"},
      {"quoted paren", "\\Q(\\E(x)", "\\Q(\\E(?:x)"},
      {"backreference leaves all", "(a)\\1", "(a)\\1"},
      {"escaped backslash then digit is no backreference", "(a)\\\\1",
       "(?:a)\\\\1"},
      {"bracket first in class", "[]a](x)", "[]a](?:x)"},
      {"negated bracket first", "[^]a](x)", "[^]a](?:x)"},
      {"posix class inside", "[[:alpha:]](x)", "[[:alpha:]](?:x)"},
      {"escaped bracket in class", "[\\]](x)", "[\\]](?:x)"},
      {"negated colon class keeps the group capturing", "[^:](b)", "[^:](b)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(NormalizeAnonymousCaptures(c.in), c.out);
  }
}

TEST_F(PatternTest, DenormalizeExpandsReferences) {
  struct Case {
    const char* label;
    std::string_view in;
    std::string denormalized;
    std::map<std::string, std::string, std::less<>> types;
  };
  // For `%{A:x:int}` the float inherited from A gives way to the type written at the reference.
  // `%{A:y}` names no type, so x keeps its float and y gets no entry.
  const Case cases[] = {
      {"anonymous", "%{WORD}", "(?:\\b\\w+\\b)", {}},
      {"alias", "%{WORD:w}", "(?P<w>\\b\\w+\\b)", {}},
      {"dotted alias", "%{WORD:a.b}", "(?P<a_b>\\b\\w+\\b)", {}},
      {"text around", "x%{INT:n}y(z)", "x(?P<n>(?:[+-]?(?:[0-9]+)))y(?:z)", {}},
      {"string type recorded as str",
       "%{WORD:w:string}",
       "(?P<w>\\b\\w+\\b)",
       {{"w", "str"}}},
      {"direct type overrides inherited",
       "%{A:x:int}",
       "(?P<x>(?P<x>(?:[+-]?(?:[0-9]+))))",
       {{"x", "int"}}},
      {"inherited type kept",
       "%{A:y}",
       "(?P<y>(?P<x>(?:[+-]?(?:[0-9]+))))",
       {{"x", "float"}}},
      {"last direct type wins",
       "%{WORD:v:int} %{WORD:v:bool}",
       "(?P<v>\\b\\w+\\b) (?P<v>\\b\\w+\\b)",
       {{"v", "bool"}}},
      {"no references", "(a)b", "(?:a)b", {}},
      {"non-references stay", "%{WORD:} %{WORD:w:}", "%{WORD:} %{WORD:w:}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<GrokPatternRef> p = DenormalizePattern(c.in, &storage_);
    // ASSERT ends the whole test, not just this case, because *p must not be read after a failure.
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ((*p)->Denormalized(), c.denormalized);
    EXPECT_EQ((*p)->VarbType(), c.types);
    EXPECT_EQ((*p)->TypedVar(), c.types);
    // Pattern keeps the references unexpanded but has its anonymous groups rewritten: `(a)b` is
    // kept as `(?:a)b`.
    EXPECT_EQ((*p)->Pattern(), NormalizeAnonymousCaptures(c.in));
  }
}

TEST_F(PatternTest, DenormalizeErrors) {
  struct Case {
    const char* label;
    std::string_view in;
    // False passes a null storage, which reports the name as not found, like a storage that lacks
    // it.
    bool with_storage;
    std::string error;
  };
  const Case cases[] = {
      {"unknown name (sic)", "%{NOPE}", true, "no pattern foud for %{NOPE}"},
      {"no storage", "%{WORD}", false, "no pattern foud for %{WORD}"},
      {"bad type", "%{WORD:w:long}", true,
       "pattern: `%{WORD:w:long}`: invalid varb data type: `long`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<GrokPatternRef> p =
        DenormalizePattern(c.in, c.with_storage ? &storage_ : nullptr);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), c.error);
  }
}

TEST(DenormalizeTest, ExpandedSizeIsCapped) {
  // Each level doubles the text: 2^23 bytes after 20 levels of 8 bytes.
  PatternMap defs;
  defs["L0"] = Expanded("abcdefgh");
  PatternStorage storage({&defs});
  base::Error err;
  // Each reference also gains the four bytes of its `(?:` and `)`, so a level takes 2 * (previous
  // + 4) bytes: 8, 24, 56 and so on, or 16 * 2^n - 8. Level 18 gives 4194296 and still fits; level
  // 19 would give 8388600, so the loop ends there, before its bound.
  for (int level = 1; level <= 20 && err.ok(); ++level) {
    const std::string prev = "L" + std::to_string(level - 1);
    base::Result<GrokPatternRef> p =
        DenormalizePattern("%{" + prev + "}%{" + prev + "}", &storage);
    if (!p.ok()) {
      err = p.error();
      break;
    }
    EXPECT_LE((*p)->Denormalized().size(), kMaxDenormalizedSize);
    defs["L" + std::to_string(level)] = *p;
  }
  EXPECT_EQ(err.message(),
            "pattern too large: expanded text exceeds 4194304 bytes");

  // A text too large by itself fails the same way.
  std::string huge(kMaxDenormalizedSize + 1, 'a');
  EXPECT_FALSE(DenormalizePattern(huge, nullptr).ok());
}

TEST(PatternStorageTest, SearchesInOrderAndWritesTheLastMap) {
  PatternMap first, second;
  first["A"] = Expanded("first");
  second["A"] = Expanded("second");
  second["B"] = Expanded("b");
  // The null entry is skipped, as B is found in the map behind it. A is in both maps and the first
  // one wins.
  PatternStorage storage({&first, nullptr, &second});
  EXPECT_EQ(storage.GetPattern("A")->Denormalized(), "first");
  EXPECT_EQ(storage.GetPattern("B")->Denormalized(), "b");
  EXPECT_EQ(storage.GetPattern("C"), nullptr);
  storage.SetPattern("C", Expanded("c"));
  EXPECT_EQ(second.count("C"), 1u);
  EXPECT_EQ(first.count("C"), 0u);

  // Without maps there is nowhere to write, so SetPattern drops the pattern.
  PatternStorage empty;
  empty.SetPattern("X", Expanded("x"));
  EXPECT_EQ(empty.GetPattern("X"), nullptr);
}

TEST(DenormalizePatternsFromMapTest, ResolvesInDependencyOrder) {
  struct Case {
    const char* label;
    std::map<std::string, std::string, std::less<>> defs;
    std::map<std::string, std::string> expanded;  // name -> denormalized
    std::map<std::string, std::string> errors;
  };
  // In the chain, C must be ready before B, and B before A. A missing name is reported to each
  // dependant as the name that is missing, so the error of A names Z and not B. Each member of a
  // cycle gets the path that starts from itself, while C, outside the cycle, still expands.
  const Case cases[] = {
      {"chain",
       {{"A", "%{B:b}-%{C}"}, {"B", "%{C}+"}, {"C", "c"}},
       {{"A", "(?P<b>(?:c)+)-(?:c)"}, {"B", "(?:c)+"}, {"C", "c"}},
       {}},
      {"missing leaf fails every dependant",
       {{"A", "%{B}"}, {"B", "%{Z}"}},
       {},
       {{"A", "no pattern found for %{Z}"},
        {"B", "no pattern found for %{Z}"}}},
      {"cycle",
       {{"A", "%{B}"}, {"B", "%{A}"}, {"C", "x"}},
       {{"C", "x"}},
       {{"A", "circular dependency: pattern A -> B -> A"},
        {"B", "circular dependency: pattern B -> A -> B"}}},
      {"self reference",
       {{"A", "x%{A}"}},
       {},
       {{"A", "circular dependency: pattern A -> A"}}},
      {"type error",
       {{"A", "%{B:b:long}"}, {"B", "b"}},
       {{"B", "b"}},
       {{"A", "pattern: `%{B:b:long}`: invalid varb data type: `long`"}}},
      {"empty", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DenormalizedPatterns out = DenormalizePatternsFromMap(c.defs);
    std::map<std::string, std::string> expanded;
    for (const auto& [name, p] : out.patterns) {
      expanded[name] = p->Denormalized();
    }
    EXPECT_EQ(expanded, c.expanded);
    const std::map<std::string, std::string> errors(out.errors.begin(),
                                                    out.errors.end());
    EXPECT_EQ(errors, c.errors);
  }
}

TEST(DenormalizePatternsFromMapTest, FindsUndefinedNamesInTheGivenMaps) {
  PatternMap extra;
  extra["E"] = Expanded("e");
  DenormalizedPatterns out =
      DenormalizePatternsFromMap({{"A", "%{E:x}"}}, {&extra});
  // Must be an ASSERT: operator[] below would insert a null entry for a missing name and then read
  // through it.
  ASSERT_EQ(out.patterns.count("A"), 1u);
  EXPECT_EQ(out.patterns["A"]->Denormalized(), "(?P<x>e)");
  EXPECT_TRUE(out.errors.empty());
  // The given maps are only read.
  EXPECT_EQ(extra.size(), 1u);
}

TEST(HashPatternTest, Fnv1a64) {
  // Known values of 64-bit FNV-1a, which xors a byte in before it multiplies. The opposite order,
  // FNV-1, would already differ for "a".
  EXPECT_EQ(HashPattern(""), 14695981039346656037ULL);
  EXPECT_EQ(HashPattern("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(HashPattern("foobar"), 0x85944171f73967e8ULL);
}

}  // namespace
}  // namespace quorvane::grok
