/*
 * Checks the list operations, the kept hash of key sets, and the point operations built on both.
 * The list tests compare keys in order, since several operations promise a position as well as a
 * content. Repeated keys are made with push_back, because Add would refuse the second one.
 * Expected sizes, hashes and layouts are worked out by hand in the tests and not taken from the
 * code under test, except for the text form of a single record.
 */
#include "src/point/kvs.h"

#include <gtest/gtest.h>

#include "src/point/point.h"

namespace quorvane::point {
namespace {

std::vector<std::string> KeysInOrder(const KVs& kvs) {
  std::vector<std::string> out;
  for (const Field& f : kvs) out.push_back(f.key);
  return out;
}

// Uses push_back and not Add so that a key may appear more than once.
KVs Letters(std::initializer_list<const char*> keys) {
  KVs out;
  for (const char* k : keys) out.push_back(NewKV(k, Value(int64_t{1})));
  return out;
}

TEST(KVsTest, DelMovesTheLastIntoEachHole) {
  struct Case {
    const char* label;
    KVs in;
    const char* key;
    std::vector<std::string> want;
  };
  // The "three times" case shows why a filled hole is checked again: the last x moves to the
  // front, matches and is replaced by the next x, which matches again and is replaced by a.
  // Position 0 is filled three times before the scan moves on.
  const Case cases[] = {
      {"middle", Letters({"a", "b", "c", "d"}), "b", {"a", "d", "c"}},
      {"repeated", Letters({"a", "b", "a", "c"}), "a", {"c", "b"}},
      {"three times", Letters({"x", "a", "x", "x"}), "x", {"a"}},
      {"absent", Letters({"a", "b"}), "z", {"a", "b"}},
      {"last", Letters({"a", "b"}), "b", {"a"}},
      {"empty", {}, "a", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Del works in place and the cases are const, so each run edits a copy.
    KVs kvs = c.in;
    Del(kvs, c.key);
    EXPECT_EQ(KeysInOrder(kvs), c.want);
  }
}

TEST(KVsTest, AddKeepsFirstSetReplacesInPlace) {
  KVs kvs;
  Add(kvs, "f", Value(int64_t{1}));
  AddTag(kvs, "t", "x");
  // Adding a present key changes nothing, whether tag or field.
  Add(kvs, "t", Value(int64_t{2}));
  AddTag(kvs, "f", "y");
  AddKV(kvs, NewKV("f", Value(3.0)));
  // Two records remain after five calls, since the last three name keys that are already there.
  ASSERT_EQ(kvs.size(), 2u);
  EXPECT_FALSE(kvs[0].is_tag);
  EXPECT_EQ(kvs[0].GetI(), 1);
  EXPECT_EQ(GetTag(kvs, "t"), "x");

  // SetTag replaces the field in its position by a tag.
  SetTag(kvs, "f", "z");
  EXPECT_EQ(KeysInOrder(kvs), (std::vector<std::string>{"f", "t"}));
  EXPECT_TRUE(kvs[0].is_tag);
  EXPECT_EQ(GetTag(kvs, "f"), "z");

  // Set on a key held twice replaces only the first.
  kvs.push_back(NewKV("f", Value(int64_t{9})));
  Set(kvs, "f", Value(int64_t{5}));
  EXPECT_EQ(kvs[0].GetI(), 5);
  // This record sits behind the first "f", so replacing by key does not reach it.
  EXPECT_EQ(kvs[2].GetI(), 9);
  SetKV(kvs, NewKV("new", Value(true)));
  EXPECT_EQ(kvs.back().key, "new");
}

TEST(KVsTest, OptionsAndTags) {
  // The tag mark applies to text values only.
  Field f = NewKV("n", Value(int64_t{1}), {WithKVTagSet(true), nullptr});
  // The mark is refused for an integer, and the nullptr, which becomes an empty option, is passed
  // over without a call.
  EXPECT_FALSE(f.is_tag);
  f = NewKV("s", Value("v"),
            {WithKVTagSet(true), WithKVUnit("ms"), WithKVDesc("d")});
  EXPECT_TRUE(f.is_tag);
  EXPECT_EQ(f.unit, "ms");
  EXPECT_EQ(f.description, "d");

  EXPECT_TRUE(NewTags({}).empty());
  KVs tags = NewTags({{"a", "1"}, {"b", "2"}});
  EXPECT_EQ(TagCount(tags), 2u);
  EXPECT_EQ(FieldCount(tags), 0u);

  // GetTag passes over fields of the key; a tag that is not text reads as
  // empty text.
  KVs kvs;
  Add(kvs, "k", Value("field"));
  EXPECT_EQ(GetTag(kvs, "k"), "");
  Field odd = NewKV("o", Value(int64_t{1}));
  // Set by hand because WithKVTagSet would not mark an integer.
  odd.is_tag = true;
  kvs.push_back(odd);
  EXPECT_EQ(GetTag(kvs, "o"), "");
  // Counting goes by the mark alone, so the tag with the integer value counts and the text field
  // "k" does not.
  EXPECT_EQ(TagCount(kvs), 1u);
}

TEST(KVsTest, Trim) {
  KVs kvs;
  AddTag(kvs, "t1", "a");
  Add(kvs, "f1", Value(int64_t{1}));
  AddTag(kvs, "t2", "b");
  Add(kvs, "f2", Value(int64_t{2}));
  Add(kvs, "f3", Value(int64_t{3}));

  KVs same = kvs;
  TrimFields(same, 5);  // n equal to tags plus fields: unchanged
  EXPECT_EQ(KeysInOrder(same), KeysInOrder(kvs));

  KVs only_tags = kvs;
  TrimFields(only_tags, 0);
  EXPECT_EQ(KeysInOrder(only_tags), (std::vector<std::string>{"t1", "t2"}));

  KVs two = kvs;
  // Tags do not use up the limit: f1 and f2 fill it, f3 goes, and t2 stays between them.
  TrimFields(two, 2);
  EXPECT_EQ(KeysInOrder(two),
            (std::vector<std::string>{"t1", "f1", "t2", "f2"}));

  KVs one_tag = kvs;
  TrimTags(one_tag, 1);
  EXPECT_EQ(KeysInOrder(one_tag),
            (std::vector<std::string>{"t1", "f1", "f2", "f3"}));
}

TEST(KVsTest, ResetKeepsKinds) {
  KVs kvs;
  Add(kvs, "i", Value(int64_t{5}), {WithKVUnit("u")});
  AddTag(kvs, "s", "x");
  Add(kvs, "d", Value(Bytes{"abc"}));
  // Copied first, since each of the two resets wipes the list it is given.
  KVs full = kvs;

  ResetFullKVs(full);
  EXPECT_EQ(full[0].key, "");
  EXPECT_EQ(full[0].unit, "");
  EXPECT_EQ(std::get<Field_I>(full[0].val).i, 0);
  // The tag mark is cleared although the value stays text.
  EXPECT_FALSE(full[1].is_tag);
  EXPECT_EQ(std::get<Field_S>(full[1].val).s, "");
  // The bytes are optional; comparing with an empty string also requires them to be present, as an
  // absent value would not be equal.
  EXPECT_EQ(std::get<Field_D>(full[2].val).d, std::string());

  ResetKVs(kvs);
  ASSERT_EQ(kvs.size(), 3u);
  for (const Field& f : kvs) {
    // Index 0 is the empty alternative, so the kind is gone as well, unlike after ResetFullKVs.
    EXPECT_EQ(f.val.index(), 0u);
    EXPECT_EQ(f.key, "");
  }
}

TEST(KVsTest, ReadingForms) {
  KVs kvs;
  Add(kvs, "b", Value(int64_t{1}));
  AddTag(kvs, "a", "x");
  // A null value gives a record that has a key but no value, which both reading forms below must
  // leave out.
  Add(kvs, "n", Value());
  Add(kvs, "arr", Value(std::vector<std::string>{"p"}));
  // Appended directly, because Add would drop a second "b".
  kvs.push_back(NewKV("b", Value(int64_t{2})));

  auto fields = InfluxFields(kvs);
  // Tags and fields without value are left out; a later key overwrites.
  EXPECT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields.at("b"), Value(int64_t{2}));
  EXPECT_EQ(fields.at("arr"), Value(std::vector<std::string>{"p"}));

  Keys keys = KeysOf(kvs);
  // Two fixed keys plus b, a, arr and the second b make six; "n" has no value and is left out,
  // which puts "arr" at index 4.
  ASSERT_EQ(keys.Len(), 6u);
  EXPECT_EQ(keys.arr()[0].GetKey(), "measurement");
  EXPECT_EQ(keys.arr()[1].GetKey(), "time");
  EXPECT_EQ(keys.arr()[2].Type(), KeyType::I);
  EXPECT_EQ(keys.arr()[3].Type(), KeyType::S);
  EXPECT_EQ(keys.arr()[4].Type(), KeyType::A);

  KVs two;
  Add(two, "z", Value(int64_t{1}));
  Add(two, "a", Value(int64_t{2}));
  // RawPretty keeps list order, z before a, while Pretty puts the line for a first.
  EXPECT_EQ(RawPretty(two), two[0].String() + "\n" + two[1].String());
  EXPECT_EQ(Pretty(two), two[1].String() + "\n" + two[0].String());
  EXPECT_EQ(PrettySorted(two), Pretty(two));
}

TEST(KeysTest, HashIsKeptUntilTheSetChanges) {
  // Given in reverse order so that Hash has to sort, and with other kinds than the second set so
  // that an influence of the kind would show.
  Keys a({Key("b", KeyType::I), Key("a", KeyType::S)});
  Keys b({Key("a", KeyType::F), Key("b", KeyType::B)});
  // FNV-1a of "ab".
  uint64_t want = 0xcbf29ce484222325ULL;
  for (unsigned char c : std::string("ab")) {
    want ^= c;
    want *= 0x100000001b3ULL;
  }
  EXPECT_EQ(a.Hash(), want);
  EXPECT_EQ(a.Hash(), b.Hash());        // kinds are not hashed
  EXPECT_EQ(a.arr()[0].GetKey(), "a");  // sorted in place

  a.Add(Key("a", KeyType::U));  // present: unchanged, still hashed
  EXPECT_TRUE(a.hashed());
  EXPECT_EQ(a.Len(), 2u);
  a.Add(Key("c", KeyType::U));
  EXPECT_FALSE(a.hashed());
  EXPECT_NE(a.Hash(), want);
  a.Del("c");
  EXPECT_FALSE(a.hashed());
  // The hash depends on the present keys alone, so adding and removing "c" leads back to the first
  // result.
  EXPECT_EQ(a.Hash(), want);
  a.Del("zzz");
  // Removing an absent key changes nothing and must not throw the kept hash away.
  EXPECT_TRUE(a.hashed());

  // The kind name is right-aligned to four places, which gives three spaces before a single
  // letter.
  EXPECT_EQ(a.Pretty(), "   S: \"a\"\n   I: \"b\"\n-----\nhashed: true");
}

class PointTest : public ::testing::Test {
 protected:
  static Point Cpu() {
    PBPoint pb;
    pb.name = "cpu";
    Point pt(std::move(pb));
    return pt;
  }
};

TEST_F(PointTest, SizeCountsLengthsAndConstants) {
  Point pt = Cpu();
  pt.Add("usage", Value(int64_t{1}));
  // Name 3, key 5, integer value 8 and a constant 13 for the record: 3 + 5 + 8 + 13 = 29.
  EXPECT_EQ(pt.Size(), 29u);
  pt.AddTag("host", "a");
  // The tag adds key 4, text 1 and the constant 13, so 18 more.
  EXPECT_EQ(pt.Size(), 47u);
  pt.Warns().push_back(Warn{"t", "m"});
  // A warning adds the lengths of its two texts, here 1 + 1, with no constant; the debug below
  // likewise adds 3.
  EXPECT_EQ(pt.Size(), 49u);
  pt.AddDebug(Debug{"xyz"});
  EXPECT_EQ(pt.Size(), 52u);

  Point kinds = Cpu();
  kinds.Add("b", Value(true));                            // 1 + 13 + 1
  kinds.Add("d", Value(Bytes{"1234"}));                   // 1 + 13 + 4
  kinds.Add("n", Value());                                // 1 + 13
  kinds.KVs().push_back(Field{});                         // 0 + 13
  kinds.KVs().back().key = "a";                           // 1
  kinds.KVs().back().val = Field_A{Any{"tu", "vv", ""}};  // + 4
  kinds.KVs().back().unit = "u";                          // + 1
  // The name gives 3 and the records 15, 18, 14 and 19; the last is 13 + 1 for the key, 4 for the
  // two Any texts and 1 for the unit.
  EXPECT_EQ(kinds.Size(), 3u + 15 + 18 + 14 + 19);
  EXPECT_EQ(kinds.PBSize(), kinds.PBPoint().Size());
}

TEST_F(PointTest, FlagsGettersAndReset) {
  Point pt = Cpu();
  EXPECT_FALSE(pt.HasFlag(64));
  pt.SetFlag(64);
  // Flags are given as bit numbers. In a 64-bit word the last is 63, and shifting by 64 would be
  // undefined, so setting 64 must leave the word at zero.
  EXPECT_EQ(pt.flags(), 0u);
  pt.SetFlag(kFlagChecked);
  // Bit 4 is the value 16, which is why the next check asks for flag 4.
  EXPECT_EQ(pt.flags(), 16u);
  EXPECT_TRUE(pt.HasFlag(4));
  pt.ClearFlag(4);
  EXPECT_FALSE(pt.HasFlag(4));

  pt.Add("f", Value(1.5));
  pt.AddTag("t", "x");
  pt.Add("d", Value(Bytes{"b"}));
  // The typed getters do not convert: asking for an integer where a double is stored gives no
  // value.
  EXPECT_EQ(pt.GetI("f"), std::nullopt);
  EXPECT_EQ(pt.GetF("f"), 1.5);
  EXPECT_EQ(pt.GetS("t"), "x");  // GetS reads tags
  EXPECT_EQ(pt.GetTag("f"), "");
  EXPECT_EQ(pt.GetD("d"), "b");
  EXPECT_EQ(pt.GetA("f"), nullptr);
  EXPECT_EQ(pt.Get("missing"), Value());
  EXPECT_EQ(pt.Get("f"), Value(1.5));
  EXPECT_EQ(pt.MapTags().at("t"), "x");
  EXPECT_EQ(pt.KVMap().size(), 3u);

  point::Keys keys = pt.Keys();
  std::vector<std::string> names;
  for (const Key& k : keys.arr()) names.push_back(k.GetKey());
  // The key set comes back sorted, so the two fixed keys stand among the others and not in front
  // as KeysOf puts them.
  EXPECT_EQ(names,
            (std::vector<std::string>{"d", "f", "measurement", "t", "time"}));

  pt.SetTime(SysTime(std::chrono::nanoseconds(123)));
  pt.Warns().push_back(Warn{"a", "b"});
  pt.AddDebug(Debug{"x"});
  pt.SetFlag(2);
  // Taken before Reset to show below that the list is emptied but keeps its storage for reuse.
  const size_t cap = pt.KVs().capacity();
  pt.Reset();
  EXPECT_EQ(pt.flags(), 0u);
  EXPECT_EQ(pt.Name(), "");
  EXPECT_EQ(pt.UnixNano(), 0);
  EXPECT_TRUE(pt.KVs().empty());
  EXPECT_EQ(pt.KVs().capacity(), cap);
  EXPECT_TRUE(pt.Warns().empty());
  EXPECT_TRUE(pt.PBPoint().debugs.empty());
}

TEST_F(PointTest, AddingListsAndCopies) {
  Point pt = Cpu();
  pt.Add("a", Value(int64_t{1}));

  KVs in;
  in.push_back(NewKV("a", Value(int64_t{2})));
  in.push_back(NewKV("b", Value(int64_t{3})));
  in.push_back(NewKV("b", Value(int64_t{4})));
  pt.SetKVs(in);  // present keys stay; only the first new "b" is added
  EXPECT_EQ(pt.GetI("a"), 1);
  EXPECT_EQ(pt.GetI("b"), 3);
  EXPECT_EQ(pt.KVs().size(), 2u);

  pt.MustAddKVs({NewKV("a", Value(int64_t{7}))});
  // Where SetKVs left "a" alone, MustAddKVs overwrites it, and the record keeps its place at the
  // front.
  EXPECT_EQ(pt.KVs()[0].key, "a");
  EXPECT_EQ(pt.GetI("a"), 7);

  KVs src;
  src.push_back(NewKV("u", Value(int64_t{1}), {WithKVUnit("ms")}));
  src.push_back(NewKV("t", Value("v"), {WithKVTagSet(true)}));
  Point copy = Cpu();
  copy.CopyField(src);
  // The copy takes the key and value but not the unit.
  EXPECT_EQ(copy.KVs()[0].unit, "");
  EXPECT_FALSE(copy.KVs()[1].is_tag);  // a copy carries no tag mark
  copy.CopyTags(src);                  // keys present: nothing added
  EXPECT_EQ(copy.KVs().size(), 2u);
  Point tags = Cpu();
  tags.CopyTags(src);
  EXPECT_EQ(tags.GetTag("u"), "");  // not text: empty tag text
  EXPECT_EQ(tags.GetTag("t"), "v");
}

TEST_F(PointTest, PrettyLayout) {
  // The expected text is in UTC, so the zone is fixed before any time is formatted; tzset makes
  // the C library read the changed variable.
  setenv("TZ", "UTC", 1);
  tzset();
  Point pt = Cpu();
  pt.Add("f", Value(int64_t{1}));
  pt.SetTime(SysTime(std::chrono::nanoseconds(1500000000)));
  // Taken from the record itself, so the checks below cover the layout around it and not the text
  // form of a field.
  const std::string kv = pt.KVs()[0].String();
  // 1500000000 ns is 1.5 s after the epoch, shown both as a date and as the raw count. Without
  // warnings or debugs there is no closing block.
  EXPECT_EQ(pt.Pretty(), "\n\ncpu\n-----------\n" + kv +
                             "\n-----------\n1970-01-01 00:00:01.5 +0000 UTC | "
                             "1500000000");
  pt.Warns().push_back(Warn{"w", "msg"});
  pt.AddDebug(Debug{"info"});
  pt.SetTime(SysTime(std::chrono::nanoseconds(0)));
  // At zero the fraction disappears from the date. The extra block lists warnings before debugs.
  EXPECT_EQ(pt.Pretty(), "\n\ncpu\n-----------\n" + kv +
                             "\n-----------\n1970-01-01 00:00:00 +0000 UTC | 0"
                             "\n-----------\n[W] w: msg\n[D] info");
  EXPECT_EQ(pt.WarnsPretty(), (Warn{"w", "msg"}.String()));
}

}  // namespace
}  // namespace quorvane::point
