/*
 * Runs small points through the checker and compares the surviving keys and values and, in most
 * cases, the exact warnings in order, since their types and texts are part of the behavior. The
 * fixture starts from the default settings, which a test may change between runs. One test
 * compares the prediction of `LeavesUnchanged` with what `Check` then does, for each byte position
 * in keys and tag values of many lengths.
 */
#include "src/point/check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "src/point/option.h"

namespace quorvane::point {
namespace {

using Warns = std::vector<std::pair<std::string, std::string>>;

// Pairs instead of `Warn` objects, so that expected lists can be written as plain literals and
// compared with ==.
Warns WarnsOf(const Point& pt) {
  Warns out;
  for (const Warn& w : pt.Warns()) out.emplace_back(w.type, w.msg);
  return out;
}

// Keeps the list order, so a comparison also catches KVs that were moved around.
std::vector<std::string> KeysOfPoint(const Point& pt) {
  std::vector<std::string> out;
  for (const Field& f : pt.KVs()) out.push_back(f.key);
  return out;
}

Field Tag(std::string k, std::string v) {
  return NewKV(std::move(k), Value(std::move(v)), {WithKVTagSet(true)});
}

Field Int(std::string k, int64_t v = 1) {
  return NewKV(std::move(k), Value(v));
}

class CheckerTest : public ::testing::Test {
 protected:
  // Builds a new checker for each call and leaves `keys_unique` at false, so the search for
  // repeated keys is always part of what is tested.
  Point Run(std::string name, KVs kvs) {
    PBPoint pb;
    pb.name = std::move(name);
    pb.fields = std::move(kvs);
    Point pt(std::move(pb));
    Checker(cfg_).Check(pt);
    return pt;
  }

  // Made anew for each test, so changes do not leak. The tests count on its default limits: 1024
  // bytes of name, 1024 fields and 256 tags.
  Cfg cfg_;
};

TEST_F(CheckerTest, Measurement) {
  Point pt = Run("", {Int("f")});
  EXPECT_EQ(pt.Name(), "__default");
  EXPECT_EQ(
      WarnsOf(pt),
      (Warns{{"invalid_measurement", "empty measurement, use __default"}}));

  // 1500 bytes against the default limit of 1024; the warning gives the length before the cut.
  pt = Run(std::string(1500, 'm'), {Int("f")});
  EXPECT_EQ(pt.Name(), std::string(1024, 'm'));
  EXPECT_EQ(WarnsOf(pt),
            (Warns{{"invalid_measurement",
                    "exceed max measurement length(1024), got length 1500, "
                    "trimmed"}}));

  // The default name is subject to the limit too.
  cfg_.max_measurement_len = 4;
  pt = Run("", {Int("f")});
  EXPECT_EQ(pt.Name(), "__de");
  // One warning for the empty name and one for cutting its replacement to 4 bytes.
  EXPECT_EQ(pt.Warns().size(), 2u);

  cfg_.max_measurement_len = 0;  // off
  pt = Run(std::string(5000, 'm'), {Int("f")});
  EXPECT_EQ(pt.Name().size(), 5000u);
  EXPECT_TRUE(pt.Warns().empty());
}

TEST_F(CheckerTest, CountLimitsKeepTheFirstInOrder) {
  KVs kvs;
  for (int i = 0; i < 1030; ++i) kvs.push_back(Int("f" + std::to_string(i)));
  for (int i = 0; i < 300; ++i) {
    kvs.push_back(Tag("t" + std::to_string(i), "v"));
  }
  Point pt = Run("m", std::move(kvs));
  EXPECT_EQ(FieldCount(pt.KVs()), 1024u);
  EXPECT_EQ(TagCount(pt.KVs()), 256u);
  // Index 1023 is the last field kept and 1024 the first tag: trimming removes the tail of each
  // kind and leaves the rest in place.
  EXPECT_EQ(pt.KVs()[1023].key, "f1023");
  EXPECT_EQ(pt.KVs()[1024].key, "t0");
  EXPECT_EQ(pt.KVs().back().key, "t255");
  // Both limits warn under one type, so only the message tells fields from tags. The fields come
  // first.
  EXPECT_EQ(WarnsOf(pt),
            (Warns{{"exceed_max_fields",
                    "exceed max field count(1024), got 1030 fields, extra "
                    "fields deleted"},
                   {"exceed_max_fields",
                    "exceed max tag count(256), got 300 tags, extra tags "
                    "deleted"}}));

  // Zero turns both limits off, so 2000 fields pass without a warning.
  cfg_.max_fields = 0;
  cfg_.max_tags = 0;
  KVs many;
  for (int i = 0; i < 2000; ++i) many.push_back(Int("f" + std::to_string(i)));
  pt = Run("m", std::move(many));
  EXPECT_EQ(pt.KVs().size(), 2000u);
  EXPECT_TRUE(pt.Warns().empty());
}

TEST_F(CheckerTest, RepeatedKeysAreAllDropped) {
  // Short lists count per KV; lists of 16 or more take the set pre-test;
  // more than 2048 use an unpooled set.
  for (size_t filler : {0u, 3u, 20u, 2100u}) {
    SCOPED_TRACE(filler);
    // Without this the 2102 KVs of the longest case would be trimmed to 1024 before the search for
    // repeats, and the unpooled set would not be reached.
    cfg_.max_fields = 0;
    KVs kvs;
    kvs.push_back(Int("dup", 1));
    for (size_t i = 0; i < filler; ++i) {
      kvs.push_back(Int("k" + std::to_string(i)));
    }
    // The second copy comes last, so the set test has to go through the whole list to find it. The
    // list lengths are 2, 5, 22 and 2102.
    kvs.push_back(Int("dup", 2));
    Point pt = Run("m", std::move(kvs));
    // Neither copy wins: only the fillers are left, and each copy has a warning of its own.
    EXPECT_EQ(pt.KVs().size(), filler);
    EXPECT_FALSE(Has(pt.KVs(), "dup"));
    EXPECT_EQ(WarnsOf(pt),
              (Warns{{"key_name_conflict", "same key (\"dup\")"},
                     {"key_name_conflict", "same key (\"dup\")"}}));
  }
  // A tag and a field of one key collide as well.
  Point pt = Run("m", {Tag("k", "v"), Int("k")});
  EXPECT_TRUE(pt.KVs().empty());
}

TEST_F(CheckerTest, DotsInKeys) {
  cfg_.enable_dot_in_key = false;
  Point pt = Run("m", {Int("a.b"), Int("c")});
  EXPECT_EQ(KeysOfPoint(pt), (std::vector<std::string>{"a_b", "c"}));
  EXPECT_EQ(WarnsOf(pt),
            (Warns{{"dot_in_key", "invalid field key `a.b': found `.'"}}));

  pt = Run("m", {Int("a.b", 1), Int("a_b", 2)});
  // "a.b" is walked first, but "a_b" is already in the list, so the repaired field gives way and
  // the value 2 stays.
  EXPECT_EQ(KeysOfPoint(pt), (std::vector<std::string>{"a_b"}));
  EXPECT_EQ(pt.GetI("a_b"), 2);
  EXPECT_EQ(
      WarnsOf(pt),
      (Warns{{"dot_in_key", "invalid field key `a.b': found `.'"},
             {"invalid_tag_key", "field key \"a_b\" exist after adjust"}}));

  pt = Run("m", {Tag("x.y", "v"), Int("f")});
  EXPECT_EQ(KeysOfPoint(pt), (std::vector<std::string>{"x_y", "f"}));
  EXPECT_EQ(WarnsOf(pt),
            (Warns{{"invalid_tag_key", "invalid tag key `x.y': found `.'"}}));

  // A repaired key counts in later tests of the walk.
  pt = Run("m", {Int("p.q", 1), Int("p.q", 2)});
  EXPECT_EQ(KeysOfPoint(pt), (std::vector<std::string>{"p_q"}));
  // The first "p.q" takes the key "p_q"; the second then finds it taken and is dropped, so here
  // the earlier value wins.
  EXPECT_EQ(pt.GetI("p_q"), 1);
}

TEST_F(CheckerTest, NewlinesAndBackslashes) {
  cfg_.enable_dot_in_key = false;
  // In plain characters the key is t and two backslashes, and the value is a, a newline, b and a
  // backslash.
  Point pt = Run("m", {Tag("t\\\\", "a\nb\\"), Int("f")});
  EXPECT_EQ(KeysOfPoint(pt), (std::vector<std::string>{"t", "f"}));
  EXPECT_EQ(pt.GetTag("t"), "a b");
  // The messages quote the texts as they were before the repair, and quoting doubles each
  // backslash, so the two in the key show as four.
  EXPECT_EQ(WarnsOf(pt),
            (Warns{{"invalid_tag_key",
                    "invalid tag key \"t\\\\\\\\\", replace \\ or \\n with ''"},
                   {"found_new_line_or_tail_espace",
                    "invalid tag value \"a\\nb\\\\\", found \\n or tail \\"}}));

  // Field keys: dots before newlines; tag keys: newlines before dots.
  pt = Run("m", {Int("a.b\n"), Tag("c.d\n", "v")});
  // Both keys end in a space, the former newline, whichever of the two repairs ran first.
  EXPECT_EQ(KeysOfPoint(pt), (std::vector<std::string>{"a_b ", "c_d "}));
  EXPECT_EQ(WarnsOf(pt),
            (Warns{{"dot_in_key", "invalid field key `a.b\n': found `.'"},
                   {"found_new_line_or_tail_espace",
                    "invalid field key \"a_b\\n\": found \\n, replaced with "
                    "' '"},
                   {"invalid_tag_key",
                    "invalid tag key \"c.d\\n\", replace \\ or \\n with ''"},
                   {"invalid_tag_key", "invalid tag key `c.d ': found `.'"}}));
}

// The unchanged-point test finds a newline, a dot or a trailing backslash
// at any place of a key or tag value of any length, and nothing in clean
// ones: a point it calls unchanged comes out of a check as it went in.
TEST_F(CheckerTest, LeavesUnchangedFindsEveryByteThatNeedsARepair) {
  // With dots allowed, the dot in a key would need no repair and that row would prove nothing.
  cfg_.enable_dot_in_key = false;
  struct Case {
    const char* label;
    char byte;
    bool in_key;
    // False means the byte is harmless in that place, so the point must come out unchanged.
    bool repaired;  // a tag value keeps its dots
  };
  const Case cases[] = {
      {"newline in a key", '\n', true, true},
      {"dot in a key", '.', true, true},
      {"newline in a tag value", '\n', false, true},
      {"dot in a tag value", '.', false, false},
      {"plain byte", 'x', true, false},
  };
  Checker checker(cfg_);
  for (const Case& c : cases) {
    // The lengths cover each path of the byte search: below 8 the single-byte loop, multiples of 8
    // the whole words, the others the overlapping last read.
    for (size_t len = 1; len <= 40; ++len) {
      for (size_t at = 0; at < len; ++at) {
        SCOPED_TRACE(std::string(c.label) + ", length " + std::to_string(len) +
                     " at " + std::to_string(at));
        std::string text(len, 'k');
        text[at] = c.byte;
        for (bool tag : {false, true}) {
          // The value rows are about tag values only, so their field variant is skipped.
          if (!c.in_key && !tag) continue;
          // A field beside the KV under test; its key "f" never equals a text made of 'k' and the
          // tested byte, so the keys stay unique, as `LeavesUnchanged` requires.
          KVs kvs = {Int("f")};
          if (c.in_key) {
            kvs.push_back(tag ? Tag(text, "v") : Int(text));
          } else {
            kvs.push_back(Tag("t", text));
          }
          PBPoint pb;
          pb.name = "m";
          pb.fields = kvs;
          Point pt(std::move(pb));
          EXPECT_EQ(checker.LeavesUnchanged(pt), !c.repaired);
          // Taken as a copy, because `Check` works in place and the comparison needs the former
          // state.
          PBPoint before = pt.PBPoint();
          // The keys are unique by construction, so the duplicate search can be spared.
          checker.Check(pt, true);
          EXPECT_EQ(before.Equal(pt.PBPoint()), !c.repaired);
        }
      }
    }
  }
  // A trailing backslash, at every length.
  for (size_t len = 1; len <= 20; ++len) {
    SCOPED_TRACE(len);
    PBPoint pb;
    pb.name = "m";
    // At length 1 the value is nothing but the backslash.
    pb.fields = {Int("f"), Tag("t", std::string(len - 1, 'v') + "\\")};
    EXPECT_FALSE(checker.LeavesUnchanged(Point(std::move(pb))));
  }
}

TEST_F(CheckerTest, LengthsOfKeysAndValues) {
  cfg_.max_tag_key_len = 3;
  cfg_.max_field_key_len = 3;
  cfg_.max_tag_val_len = 2;
  cfg_.max_field_val_len = 4;
  // The tag's shortened key collides with the field "abc": the tag goes.
  Point pt = Run("m", {Tag("abcd", "xyz"), Int("abc"), Int("defg"),
                       NewKV("s", Value("123456")),
                       NewKV("d", Value(Bytes{"\xc3\xa9\xc3\xa9"}))});
  // The tag is walked while "abc" is still in the list, so its shortened key is taken and it goes.
  // Its value "xyz" is over the limit too but is never looked at, hence no warning for it.
  EXPECT_EQ(KeysOfPoint(pt),
            (std::vector<std::string>{"abc", "def", "s", "d"}));
  EXPECT_EQ(pt.GetS("s"), "1234");
  // Four bytes meet the limit of 4 exactly and stay whole.
  EXPECT_EQ(pt.GetD("d"), "\xc3\xa9\xc3\xa9");
  EXPECT_EQ(WarnsOf(pt),
            (Warns{{"exceed_max_tag_key_len",
                    "exceed max tag key length(3), got 4, key truncated"},
                   {"invalid_tag_key", "tag key \"abc\" exist after truncate"},
                   {"exceed_max_field_key_len",
                    "exceed max field key length(3), got length 4, key "
                    "truncated"},
                   {"exceed_max_field_value_len",
                    "field (s) exceed max field value length(4), got 6, value "
                    "truncated"}}));
}

TEST_F(CheckerTest, TruncationKeepsWholeCharacters) {
  cfg_.max_tag_val_len = 3;
  cfg_.max_field_val_len = 3;
  cfg_.max_field_key_len = 5;
  const std::string e = "\xc3\xa9";  // 2 bytes
  Point pt = Run("m", {Tag("t", e + e), NewKV("s", Value(e + e)),
                       NewKV("d", Value(Bytes{e + e})), Int("ab" + e + e)});
  // The limit of 3 falls into the second character, so the cut moves back to 2 bytes.
  EXPECT_EQ(pt.GetTag("t"), e);
  EXPECT_EQ(pt.GetS("s"), e);
  // Bytes are not text: cut at the byte count.
  EXPECT_EQ(pt.GetD("d"), e + "\xc3");
  // The key has 6 bytes and the limit is 5, inside the last character, so 4 bytes remain: "ab" and
  // one whole character.
  EXPECT_TRUE(Has(pt.KVs(), "ab" + e));
  // The warnings report the byte limit and length as they are.
  EXPECT_EQ(pt.Warns()[0].msg,
            "exceed max tag value length(3), got 4, value truncated");
  // Text that is not UTF-8 around the cut is cut at the byte count.
  EXPECT_EQ(Checker::TextCut("ab\x80\x80\x80\x80", 3), 3u);
  // The first character has four bytes and the limit keeps three, so nothing is left; one byte
  // more, as in the next line, keeps it whole.
  EXPECT_EQ(Checker::TextCut("\xf0\x9f\x98\x80x", 3), 0u);
  EXPECT_EQ(Checker::TextCut("\xf0\x9f\x98\x80x", 4), 4u);
  EXPECT_EQ(Checker::TextCut("a\xe2\x82", 2), 2u);  // truncated sequence
}

TEST_F(CheckerTest, ValuesByKind) {
  Point pt =
      Run("m", {NewKV("pos", Value(INFINITY)), NewKV("neg", Value(-INFINITY)),
                NewKV("nan", Value(std::nan(""))), NewKV("nil", Value()),
                NewKV("b", Value(true))});
  EXPECT_EQ(pt.GetF("pos"), 18446744073709551616.0);
  EXPECT_EQ(pt.GetF("neg"), -9223372036854775808.0);
  EXPECT_TRUE(std::isnan(*pt.GetF("nan")));
  EXPECT_TRUE(Has(pt.KVs(), "nil"));
  // NaN and the boolean cause no warning, and the field without a value is warned about but stays.
  EXPECT_EQ(WarnsOf(pt),
            (Warns{{"convert_inf_to_max_value",
                    "+inf value from \"pos\" convert to max-uint64"},
                   {"convert_inf_to_min_value",
                    "-inf value from \"neg\" convert to min-int64"},
                   {"nil_field", "nil field(nil)"}}));

  cfg_.enable_u64_field = false;
  cfg_.enable_str_field = false;
  pt = Run("m", {NewKV("small", Value(uint64_t{5})),
                 NewKV("big", Value(std::numeric_limits<uint64_t>::max())),
                 NewKV("s", Value("x")), NewKV("d", Value(Bytes{"y"})),
                 Tag("t", "text tags stay")});
  // "small" fits a signed integer and is converted without a warning, while "big" does not fit and
  // goes. The tag keeps its text although string fields are off.
  EXPECT_EQ(KeysOfPoint(pt), (std::vector<std::string>{"small", "t"}));
  EXPECT_EQ(pt.GetI("small"), 5);
  EXPECT_EQ(WarnsOf(pt),
            (Warns{{"exceed_max_field_value_int",
                    "too large int field: key=big, value=18446744073709551615"
                    "(> 9223372036854775807)"},
                   {"invalid_field_value_type",
                    "field(s) dropped with string value, when "
                    "[DisableStringField] enabled"},
                   {"invalid_field_value_type",
                    "field(d) dropped with string value, when "
                    "[DisableStringField] enabled"}}));
}

TEST_F(CheckerTest, DisabledAndRequiredKeys) {
  Point pt = Run("m", {Tag("", "v"), Int("")});
  EXPECT_TRUE(pt.KVs().empty());
  EXPECT_EQ(WarnsOf(pt), (Warns{{"tag_disabled", "empty tag key disabled"},
                                {"tag_disabled", "empty tag key disabled"}}));

  // Both checkers below refer to this configuration, so it has to live until the end of the test.
  auto cfg = GetCfg(DefaultLoggingOptions());
  PBPoint pb;
  pb.name = "log";
  pb.fields = {Tag("source", "s"), Int("date"), NewKV("message", Value("x"))};
  // A warning the point already carries must stay ahead of those the check adds.
  pb.warns.push_back(Warn{"old", "kept first"});
  Point logged(std::move(pb));
  Checker(*cfg).Check(logged);
  // The two disabled keys are gone and the missing "status" is appended at the end, as a field.
  EXPECT_EQ(KeysOfPoint(logged),
            (std::vector<std::string>{"message", "status"}));
  EXPECT_EQ(logged.GetS("status"), "info");
  EXPECT_FALSE(logged.KVs()[1].is_tag);
  EXPECT_EQ(WarnsOf(logged),
            (Warns{{"old", "kept first"},
                   {"tag_disabled", "tag key \"source\" disabled"},
                   {"tag_disabled", "tag key \"date\" disabled"},
                   {"add_required_kv",
                    "add required key-value \"status\": \"info\""}}));

  // A status tag satisfies the requirement; no field is added.
  PBPoint tagged;
  tagged.name = "log";
  tagged.fields = {Tag("status", "warn"), Int("f")};
  Point with_tag(std::move(tagged));
  Checker(*cfg).Check(with_tag);
  // Had the tag not counted as the required key, a field of the same name would have been added
  // beside it.
  EXPECT_EQ(KeysOfPoint(with_tag), (std::vector<std::string>{"status", "f"}));
  EXPECT_TRUE(with_tag.Warns().empty());

  // A required key without default adds nothing.
  cfg_.required_keys.push_back(KeyClass());
  pt = Run("m", {Int("f")});
  EXPECT_EQ(KeysOfPoint(pt), (std::vector<std::string>{"f"}));
  EXPECT_TRUE(pt.Warns().empty());
}

TEST_F(CheckerTest, TagWithoutTextIsKept) {
  // `Int` builds a field, so the tag mark is set by hand to get a tag that holds a number.
  Field odd = Int("n", 7);
  odd.is_tag = true;
  Field none;
  none.key = "z";
  none.is_tag = true;
  Point pt = Run("m", {odd, none, Int("f")});
  EXPECT_EQ(KeysOfPoint(pt), (std::vector<std::string>{"n", "z", "f"}));
  // "z" has no value, yet there is no `nil_field` warning: that one is given for fields only.
  EXPECT_TRUE(pt.Warns().empty());
}

}  // namespace
}  // namespace quorvane::point
