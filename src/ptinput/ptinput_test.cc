/*
 * Exercises the point input over real points and compares the outcome mostly as text. Pt0 builds a
 * point from key/value pairs, a Pt or PtWrap acts on it, and then Dump renders what is stored
 * while Read renders what a script would get back, so a wrong store can be told from a wrong
 * conversion. Dump follows list order, which makes the positions left by writes, renames and
 * deletes part of the expected text. The mixed-array switch is process-wide state shared by these
 * tests: the tables expect it off, and the one test that turns it on turns it off again.
 */
#include "src/ptinput/ptinput.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "src/base/strconv.h"
#include "src/pelidra/ast/conv.h"
#include "src/point/kvs.h"
#include "src/point/settings.h"
#include "src/point/val.h"

namespace quorvane::ptinput {
namespace {

using pelidra::ast::Bytes;
using pelidra::ast::DType;
using pelidra::ast::List;
using pelidra::ast::ListRef;
using pelidra::ast::Map;
using pelidra::ast::MapRef;
using pelidra::ast::Value;
using point::Category;

// NaN has no JSON text, which makes it the value that drives the paths where text conversion
// fails.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Lists and maps are held by shared pointer, so copies of a handle refer to one container.
// SetAndSetTag relies on that to put a list inside itself.
ListRef L(List l) { return std::make_shared<List>(std::move(l)); }
MapRef M(Map m) { return std::make_shared<Map>(std::move(m)); }
// The int64_t parameter gives a plain literal such as I(1) the 64-bit kind instead of the width of
// int.
Value I(int64_t i) { return Value(i); }
Value S(std::string s) { return Value(std::move(s)); }

// A point of the given key/values; "#k" makes a tag of text.
std::shared_ptr<point::Point> Pt0(
    std::vector<std::pair<std::string, point::Value>> kvs) {
  auto pt = std::make_shared<point::Point>();
  pt->SetName("m");
  for (auto& [k, v] : kvs) {
    if (!k.empty() && k[0] == '#') {
      point::AddKV(pt->KVs(), point::NewKV(k.substr(1), std::move(v),
                                           {point::WithKVTagSet(true)}));
    } else {
      // Appended without looking for the key, so a row can hold the same key twice and in a known
      // order.
      pt->KVs().push_back(point::NewKV(k, std::move(v)));
    }
  }
  return pt;
}

point::Value AnyOf(base::Result<point::Any> any) {
  EXPECT_TRUE(any.ok()) << any.error().message();
  return point::Value(std::move(*any));
}

// Packs with its own settings, the dict switch on, so that building the test data does not depend
// on the process-wide one.
point::Value Dict(point::Dict d) {
  auto m = point::NewMap(d, point::ValSettings{false, true});
  EXPECT_TRUE(m.ok());
  return AnyOf(point::NewAny(*m));
}

// The key/values in list order: "k=K:text", K the value's kind letter (I U
// F B S D A, "-" for none), "#" before a tag's key.
std::string Dump(const point::Point& pt) {
  std::string out;
  for (const auto& f : pt.KVs()) {
    // No separator goes before the first entry, and a point without key/values dumps as the empty
    // text, which the time rows expect.
    if (!out.empty()) out += " ";
    if (f.is_tag) out += "#";
    out += f.key + "=";
    std::visit(
        [&out](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, point::Field_I>) {
            out += "I:" + std::to_string(x.i);
          } else if constexpr (std::is_same_v<T, point::Field_U>) {
            out += "U:" + std::to_string(x.u);
          } else if constexpr (std::is_same_v<T, point::Field_F>) {
            out += "F:" + base::FormatFloatV(x.f);
          } else if constexpr (std::is_same_v<T, point::Field_B>) {
            out += x.b ? "B:true" : "B:false";
          } else if constexpr (std::is_same_v<T, point::Field_S>) {
            out += "S:" + x.s;
          } else if constexpr (std::is_same_v<T, point::Field_D>) {
            out += "D:" + (x.d ? *x.d : std::string());
          } else if constexpr (std::is_same_v<T, point::Field_A>) {
            // The two arms differ in type, so the conditional yields a temporary string; binding
            // it to a const reference keeps it alive to the end of the block.
            const std::string& url = x.a ? x.a->type_url : "";
            // Only the end of the type URL decides between the two words, and a missing any prints
            // as an array. The elements are not shown, so a test that cares about them has to go
            // through Read.
            out += url.ends_with("Map") ? "A:map" : "A:array";
          } else {
            out += "-";
          }
        },
        f.val);
  }
  return out;
}

// "kind:text" of what Get or GetRaw reads, or the error's text.
std::string Read(PlInputPt& in, std::string_view key, bool raw) {
  Value v;
  // Starts as a kind no row expects: the "(nil)" in the absent key's text then proves that the
  // failed read set the kind itself.
  DType kind = DType::kVoid;
  base::Error err = raw ? in.GetRaw(key, &v, &kind) : in.Get(key, &v, &kind);
  if (!err.ok()) return err.message() + " (" + std::string(String(kind)) + ")";
  // The value is rendered as JSON whatever its kind, so text comes out quoted and escaped. An
  // array of 1, 2, 3 shows as str:"[1,2,3]" through Get, where the value is already JSON text, and
  // as list:[1,2,3] through GetRaw.
  auto text = JsonText(v);
  return std::string(String(kind)) + ":" +
         (text.ok() ? *text : "<" + text.error().message() + ">");
}

TEST(PtTest, GetAndGetRawByKind) {
  auto pt = Pt0({
      {"i", point::Value(int64_t{-5})},
      {"u", point::Value(std::numeric_limits<uint64_t>::max())},
      {"f", point::Value(kNaN)},
      {"b", point::Value(true)},
      {"s", point::Value("x<")},
      {"#t", point::Value("tag")},
      {"d", point::Value(point::Bytes{"ab"})},
      {"ints", AnyOf(point::NewAnyArray({int64_t{1}, int64_t{2}, int64_t{3}}))},
      {"uints", AnyOf(point::NewAnyArray(
                    {std::numeric_limits<uint64_t>::max(), uint64_t{2}}))},
      {"blobs", AnyOf(point::NewAnyArray({point::Bytes{"a"}}))},
      {"nans", AnyOf(point::NewAnyArray({1.5, kNaN}))},
      {"empty", AnyOf(point::NewAnyArray({}))},
      {"mixed",
       AnyOf(point::NewAnyArray({int64_t{1}, 2.5}, point::ValSettings{true}))},
      {"dict", Dict({{"b", int64_t{1}},
                     {"a", "<"},
                     {"u", std::numeric_limits<uint64_t>::max()}})},
      {"none", point::Value()},
      {"i", point::Value(int64_t{99})},  // a later duplicate is not read
  });
  // The packing helpers build arrays and dicts, so this any is put in by hand. Its type URL names
  // neither, and reading it must give nil without an error.
  pt->KVs().push_back(point::NewKV("junk", point::Value()));
  pt->KVs().back().val = point::Field_A{point::Any{"x/y.Z", "", ""}};
  Pt in(Category::kLogging, pt);
  // The two expectations differ only for arrays and dicts that have a JSON text. When there is
  // none, as with the NaN array, Get hands out the list itself and both columns agree.
  struct Case {
    const char* key;
    std::string get;
    std::string raw;
  };
  // The largest uint64 reads as -1 on its own and in a typed list, where it is cast to int64_t,
  // but as 18446744073709551615 inside a dict, whose elements go through LangScalar and keep their
  // sign and width.
  const Case cases[] = {
      {"i", "int:-5", "int:-5"},
      {"u", "int:-1", "int:-1"},
      {"f", "float:<json: unsupported value: NaN>",
       "float:<json: unsupported "
       "value: NaN>"},
      {"b", "bool:true", "bool:true"},
      {"s", R"(str:"x\u003c")", R"(str:"x\u003c")"},
      {"t", R"(str:"tag")", R"(str:"tag")"},
      {"d", R"(str:"ab")", R"(str:"ab")"},
      {"ints", R"(str:"[1,2,3]")", "list:[1,2,3]"},
      {"uints", R"(str:"[-1,2]")", "list:[-1,2]"},
      {"blobs", R"(str:"[\"a\"]")", R"(list:["a"])"},
      {"nans", "list:<json: unsupported value: NaN>",
       "list:<json: unsupported value: NaN>"},
      {"empty", "nil:null", "nil:null"},
      {"mixed", "nil:null", "nil:null"},  // mixed arrays are off
      {"dict",
       R"(str:"{\"a\":\"\\u003c\",\"b\":1,\"u\":18446744073709551615}")",
       R"(map:{"a":"\u003c","b":1,"u":18446744073709551615})"},
      {"none", "nil:null", "nil:null"},
      {"junk", "nil:null", "nil:null"},
      {"absent", "key not exist (nil)", "key not exist (nil)"},
  };
  // Reading leaves the point unchanged, so the rows can share one input and their order does not
  // matter.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(Read(in, c.key, false), c.get);
    EXPECT_EQ(Read(in, c.key, true), c.raw);
  }
  // The absent key's error is the one fixed value.
  Value v;
  DType kind;
  EXPECT_TRUE(in.Get("absent", &v, &kind).Is(ErrKeyNotExist));
  // GetRaw's list holds ints.
  ASSERT_TRUE(in.GetRaw("ints", &v, &kind).ok());
  // JSON text carries no integer width, so the table cannot show the element's type; comparing the
  // element with an int64_t value does.
  EXPECT_EQ((*std::get<ListRef>(v))[0], Value(int64_t{1}));
}

TEST(PtTest, SetAndSetTag) {
  struct Case {
    const char* label;
    bool tag;  // SetTag, else Set
    std::string key;
    Value value;
    std::string want;  // Dump after the write
  };
  // Must stay equal to the dump of the point that the loop below builds for each row; rows that
  // append a key extend this text.
  const std::string base = "#host=S:h a=I:1";
  // A list that holds itself has no JSON text, so writing it has to end in no value. The 0 is a
  // placeholder: the handle must exist before it can be stored in its own list.
  ListRef self = L({I(0)});
  (*self)[0] = Value(self);
  // FieldValue tries packing first and JSON text second, and the list rows walk both steps. [1,2]
  // packs. [1,2.5] is refused while mixed arrays are off and becomes text. [1,NaN] is refused too
  // and has no JSON text, which leaves no value. [NaN] alone is all floats, so it packs and never
  // needs the text. SetTag skips packing, which is why the same [NaN] gives an empty tag.
  const Case cases[] = {
      {"new key appended", false, "n", I(7), base + " n=I:7"},
      {"existing key in place", false, "a", S("x"), "#host=S:h a=S:x"},
      {"a tag stays a tag", false, "host", I(3), "#host=S:3 a=I:1"},
      {"SetTag of a field makes a tag", true, "a", Value(0.1),
       "#host=S:h #a=S:0.1"},
      {"SetTag true", true, "t", Value(true), base + " #t=S:true"},
      {"SetTag nil", true, "t", Value(), base + " #t=S:"},
      {"SetTag map", true, "t", Value(M({{"k", I(1)}})),
       base + " #t=S:{\"k\":1}"},
      {"SetTag list of 1 and NaN", true, "t", Value(L({I(1), Value(kNaN)})),
       base + " #t=S:"},
      {"SetTag list of NaN", true, "t", Value(L({Value(kNaN)})),
       base + " #t=S:"},
      {"SetTag uint64", true, "t", Value(std::numeric_limits<uint64_t>::max()),
       base + " #t=S:-1"},
      {"SetTag float32 widened", true, "t", Value(0.1f),
       base + " #t=S:0.10000000149011612"},
      {"map of scalars packs a dict", false, "m",
       Value(M({{"k", I(1)}, {"n", Value()}})), base + " m=A:map"},
      {"map with a nested list is text", false, "m",
       Value(M({{"k", Value(L({I(1)}))}})), base + " m=S:{\"k\":[1]}"},
      {"list of ints packs an array", false, "l", Value(L({I(1), I(2)})),
       base + " l=A:array"},
      {"mixed list is text", false, "l", Value(L({I(1), Value(2.5)})),
       base + " l=S:[1,2.5]"},
      {"1 and NaN: no value", false, "l", Value(L({I(1), Value(kNaN)})),
       base + " l=-"},
      {"NaN alone packs a float array", false, "l", Value(L({Value(kNaN)})),
       base + " l=A:array"},
      {"list holding nil is text", false, "l", Value(L({Value()})),
       base + " l=S:[null]"},
      {"list holding itself: no value", false, "l", Value(self), base + " l=-"},
      {"absent list: no value", false, "l", Value(ListRef()), base + " l=-"},
      {"nil", false, "a", Value(), "#host=S:h a=-"},
      {"uint64 keeps its bits", false, "a",
       Value(std::numeric_limits<uint64_t>::max()), "#host=S:h a=I:-1"},
      {"int8", false, "a", Value(int8_t{-3}), "#host=S:h a=I:-3"},
      {"float32 widened", false, "a", Value(0.5f), "#host=S:h a=F:0.5"},
      {"bytes as text", false, "a", Value(Bytes{"b"}), "#host=S:h a=S:b"},
      {"bool", false, "a", Value(false), "#host=S:h a=B:false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto pt = Pt0({{"#host", point::Value("h")}, {"a", int64_t{1}}});
    Pt in(Category::kLogging, pt);
    // kInvalid is passed on purpose: the stored kind must follow from the value alone, so the
    // argument may not influence any row.
    const bool ok = c.tag ? in.SetTag(c.key, c.value, DType::kInvalid)
                          : in.Set(c.key, c.value, DType::kInvalid);
    EXPECT_TRUE(ok);
    // The whole point is compared, not just the written key, so a write that disturbs another
    // entry or its position fails as well.
    EXPECT_EQ(Dump(*pt), c.want);
  }
  // Breaks the cycle: while the list holds a handle to itself, its reference count cannot reach
  // zero and its memory would not be released. This has to follow the loop, because the rows share
  // the same list.
  self->clear();
  // Set and read back.
  auto pt = Pt0({});
  Pt in(Category::kLogging, pt);
  in.Set("l", Value(L({I(1), Value(2.5)})), DType::kList);
  // The quotes show that the list was stored as text. A packed array would read the same through
  // Get, so the dump in the table is what tells the two apart.
  EXPECT_EQ(Read(in, "l", false), R"(str:"[1,2.5]")");
  in.Set("m", Value(M({{"b", Value(true)}, {"a", Value(Bytes{"x"})}})),
         DType::kMap);
  // Bytes inside a dict stay bytes, and their JSON form is base64: the single byte of "x" becomes
  // eA==. A typed list of bytes is turned into text instead, as the "blobs" row above shows.
  EXPECT_EQ(Read(in, "m", true), R"(map:{"a":"eA==","b":true})");
  // A later duplicate of a key is left alone.
  pt->KVs().push_back(point::NewKV("l", int64_t{5}));
  in.Set("l", I(6), DType::kInt);
  EXPECT_EQ(Dump(*pt), "l=I:6 m=A:map l=I:5");
}

// A text write is a write of a text value, whatever the key held: tags
// stay tags, and an overwritten key keeps nothing of its old unit,
// description or metric type.
TEST(PtTest, SetStrWritesWhatSetOfATextWrites) {
  struct Case {
    const char* label;
    std::string key;
    std::string_view text;
    std::string want;
  };
  // Replaces the short "old" in one row, so the reused string has to grow its storage rather than
  // overwrite in place.
  const std::string_view long_text = "a text too long to sit inside a string";
  const Case cases[] = {
      {"new key", "n", "v", "#host=S:h a=I:1 s=S:old u=F:2.5 n=S:v"},
      {"int field", "a", "x", "#host=S:h a=S:x s=S:old u=F:2.5"},
      {"text field", "s", long_text,
       "#host=S:h a=I:1 s=S:" + std::string(long_text) + " u=F:2.5"},
      {"tag", "host", "", "#host=S: a=I:1 s=S:old u=F:2.5"},
      {"field with unit and type", "u", "9", "#host=S:h a=I:1 s=S:old u=S:9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Two equal points, one written through SetStr and one through Set. SetStr has its own code
    // path that reuses the old string, so both are held to the same expectation.
    std::shared_ptr<point::Point> pts[2];
    for (auto& pt : pts) {
      pt = Pt0({{"#host", point::Value("h")},
                {"a", int64_t{1}},
                {"s", point::Value("old")},
                {"u", 2.5}});
      // Pt0 keeps the order of its pairs, so the last entry is "u". The reference is used up
      // before any write, since an append could move the entries.
      point::Field& u = pt->KVs().back();
      u.unit = "ms";
      u.description = "latency";
      u.type = point::MetricType::GAUGE;
    }
    Pt by_text(Category::kLogging, pts[0]);
    Pt by_value(Category::kLogging, pts[1]);
    EXPECT_TRUE(by_text.SetStr(c.key, c.text));
    EXPECT_TRUE(by_value.Set(c.key, S(std::string(c.text)), DType::kStr));
    EXPECT_EQ(Dump(*pts[0]), c.want);
    EXPECT_EQ(Dump(*pts[1]), c.want);
    for (const auto& pt : pts) {
      const point::Field* f = point::Get(pt->KVs(), c.key);
      ASSERT_NE(f, nullptr);
      // Dump shows neither unit, description nor metric type, so their reset is checked here, and
      // only for "u", the one entry that had them set.
      if (c.key == "u") {
        EXPECT_EQ(f->GetUnit(), "");
        EXPECT_EQ(f->GetDescription(), "");
        EXPECT_EQ(f->GetType(), point::MetricType::UNSPECIFIED);
      }
    }
  }
}

TEST(PtTest, MixedArraysFollowThePointModelSwitch) {
  // The switch is process-wide and is consulted both when a list is packed and when an array is
  // unpacked.
  point::SetEnableMixedArrayField(true);
  auto pt = Pt0({});
  Pt in(Category::kMetric, pt);
  in.Set("l", Value(L({I(1), Value(2.5)})), DType::kList);
  EXPECT_EQ(Dump(*pt), "l=A:array");
  EXPECT_EQ(Read(in, "l", false), R"(str:"[1,2.5]")");
  // Turned off before the last read for two reasons: the tables in the other tests expect it off,
  // and the array already stored must now read as nil, which shows that the switch in force at the
  // read counts, not the one at the write.
  point::SetEnableMixedArrayField(false);
  EXPECT_EQ(Read(in, "l", false), "nil:null");
}

TEST(PtTest, RenameKey) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, point::Value>> kvs;
    const char* from;
    const char* to;
    std::string want;
  };
  // In the first row "a" at index 0 takes the key "b"; the old "b" at index 2 is then overwritten
  // by the last entry "y" and the list shrinks to b, x, y. In the second row the renamed entry is
  // itself the last one, so it moves to index 0, where the old "b" was.
  const Case cases[] = {
      {"both exist, to after from",
       {{"a", int64_t{1}},
        {"x", int64_t{2}},
        {"b", int64_t{3}},
        {"y", int64_t{4}}},
       "a",
       "b",
       "b=I:1 x=I:2 y=I:4"},
      {"both exist, to before from",
       {{"b", int64_t{3}}, {"x", int64_t{2}}, {"a", int64_t{1}}},
       "a",
       "b",
       "b=I:1 x=I:2"},
      {"to absent",
       {{"a", int64_t{1}}, {"x", int64_t{2}}},
       "a",
       "b",
       "b=I:1 x=I:2"},
      {"from absent", {{"b", int64_t{1}}}, "a", "b", "b=I:1"},
      {"same key",
       {{"a", int64_t{1}}, {"a", int64_t{2}}},
       "a",
       "a",
       "a=I:1 a=I:2"},
      {"the last of from is renamed",
       {{"a", int64_t{1}}, {"a", int64_t{2}}, {"z", int64_t{3}}},
       "a",
       "b",
       "a=I:1 b=I:2 z=I:3"},
      {"tag flag kept", {{"#a", "t"}, {"b", int64_t{1}}}, "a", "b", "#b=S:t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto pt = Pt0(c.kvs);
    Pt in(Category::kLogging, pt);
    // Renaming reports success even when the source key is absent, so the dump below is what shows
    // whether anything changed.
    EXPECT_TRUE(in.RenameKey(c.from, c.to).ok());
    EXPECT_EQ(Dump(*pt), c.want);
  }
}

TEST(PtTest, KeyTime2Time) {
  // Differs from the times the rows write, so a time that was kept cannot be mistaken for one that
  // was set.
  constexpr int64_t kOld = 1000;
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, point::Value>> kvs;
    int64_t want_time;
    std::string want;
  };
  // Only the first "time" is read, but all of them are deleted: with 7, x and a later text "time",
  // the point time becomes 7 and only x remains. An unsigned 5 counts because Get reads it as an
  // int, while text and 0 are removed without touching the point time.
  const Case cases[] = {
      {"int time",
       {{"time", int64_t{1700000000000000000}}, {"x", true}},
       1700000000000000000,
       "x=B:true"},
      {"unsigned time", {{"time", uint64_t{5}}}, 5, ""},
      {"text time removed, time kept",
       {{"time", "2024"}, {"x", true}},
       kOld,
       "x=B:true"},
      {"zero removed, time kept", {{"time", int64_t{0}}}, kOld, ""},
      {"every time key removed",
       {{"time", int64_t{7}}, {"x", true}, {"time", "y"}},
       7,
       "x=B:true"},
      {"absent", {{"x", true}}, kOld, "x=B:true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto pt = Pt0(c.kvs);
    pt->SetTime(point::SysTime(std::chrono::nanoseconds(kOld)));
    Pt in(Category::kLogging, pt);
    in.KeyTime2Time();
    EXPECT_EQ(pt->UnixNano(), c.want_time);
    // The raw tick count is compared with nanoseconds, so this also requires SysTime to tick in
    // nanoseconds.
    EXPECT_EQ(in.PtTime().time_since_epoch().count(), c.want_time);
    EXPECT_EQ(Dump(*pt), c.want);
  }
}

TEST(PtTest, FieldsTagsDeleteAndState) {
  auto pt = Pt0({{"#h", "x"},
                 {"a", int64_t{1}},
                 {"d", point::Value()},
                 {"a", int64_t{2}},
                 {"#h2", "y"},
                 {"z", "s"}});
  // The tag flag is set by hand because SetTag of the input stores text only and could not produce
  // an integer tag.
  pt->KVs().push_back(point::NewKV("h3", int64_t{1}));
  pt->KVs().back().is_tag = true;  // a tag, but not one of text
  auto in = PtWrap(Category::kTracing, pt);
  auto fields = in->Fields();
  // Four entries are not tags, but the two named "a" share one place in the map, where the later
  // value 2 wins.
  EXPECT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields["a"], point::Value(int64_t{2}));
  EXPECT_TRUE(fields["d"].is_null());
  // "h3" is missing from both maps: it is flagged as a tag, so Fields skips it, and it holds no
  // text, so Tags does too.
  EXPECT_EQ(in->Tags(), (std::map<std::string, std::string, std::less<>>{
                            {"h", "x"}, {"h2", "y"}}));
  in->Delete("a");
  // The order comes from filling each gap with the last entry. From h, a, d, a, h2, z, h3,
  // removing the first "a" brings h3 to index 1, and removing the second brings z to index 3,
  // which leaves h, h3, d, z, h2.
  EXPECT_EQ(Dump(*pt), "#h=S:x #h3=I:1 d=- z=S:s #h2=S:y");
  in->Delete("nothing");
  EXPECT_EQ(in->Category(), Category::kTracing);
  EXPECT_FALSE(in->Dropped());
  in->MarkDrop(true);
  EXPECT_TRUE(in->Dropped());
  in->MarkDrop(false);
  EXPECT_FALSE(in->Dropped());
  EXPECT_TRUE(in->GetStatusMapping());
  in->SetStatusMapping(false);
  EXPECT_FALSE(in->GetStatusMapping());
  in->SetPtName("renamed");
  EXPECT_EQ(pt->Name(), "renamed");
  EXPECT_EQ(in->GetPtName(), "renamed");
  EXPECT_EQ(in->Point(), pt.get());
  EXPECT_EQ(in->GetAggBuckets(), nullptr);
  EXPECT_EQ(in->GetCache(), nullptr);
  EXPECT_EQ(in->GetIPDB(), nullptr);
  auto sub = NewPlPt(Category::kLogging, "s", {}, {}, std::nullopt);
  in->AppendSubPoint(sub);
  // The same sub-point is added twice because repeats are kept, hence the size of 2.
  in->AppendSubPoint(sub);
  ASSERT_EQ(in->GetSubPoint().size(), 2u);
  EXPECT_EQ(in->GetSubPoint()[0], sub);
  // A borrowed point is changed in place.
  point::Point own;
  // This handle owns nothing. The point is declared before it and so outlives it, as the
  // raw-pointer form of PtWrap requires.
  auto borrowed = PtWrap(Category::kLogging, &own);
  borrowed->Set("k", I(1), DType::kInt);
  EXPECT_EQ(Dump(own), "k=I:1");
}

TEST(PtTest, Windows) {
  auto pool = std::make_shared<ptwindow::WindowPool>();
  // Every record gets its own input but shares the pool. Windows are looked up by the registered
  // names and values, so records registering host "a" meet in the same window.
  auto record = [&](const char* name) {
    auto pt = Pt0({});
    pt->SetName(name);
    auto in = PtWrap(Category::kLogging, pt);
    in->SetPtWinPool(pool);
    return in;
  };
  auto names = [](const std::vector<point::Point>& pts) {
    std::string out;
    for (const auto& p : pts) out += p.Name() + " ";
    return out;
  };
  // Unequal or empty lists, or no pool: nothing is registered.
  auto r0 = record("r0");
  // Two names against one value: the lists are rejected as a whole, with no window for the part
  // that would match.
  r0->PtWinRegister(1, 1, {"host", "file"}, {"a"});
  r0->PtWinRegister(1, 1, {}, {});
  auto no_pool = PtWrap(Category::kLogging, Pt0({}));
  no_pool->PtWinRegister(1, 1, {"host"}, {"a"});
  EXPECT_EQ(pool->windows(), 0u);
  EXPECT_TRUE(no_pool->CallbackPtWinMove().empty());
  // A dropped record is remembered ...
  auto r1 = record("r1");
  r1->PtWinRegister(2, 2, {"host"}, {"a"});
  r1->PtWinRegister(2, 2, {"host"}, {"b"});  // one window per record
  // Still 1, so the second registration with host "b" opened no window, and r1 keeps the lists of
  // its first call.
  EXPECT_EQ(pool->windows(), 1u);
  // The drop mark decides what the window receives: only a dropped record hands over its point,
  // since one that is kept is delivered anyway.
  r1->MarkDrop(true);
  EXPECT_EQ(names(r1->CallbackPtWinMove()), "");
  // ... and released when a later record of its stream hits.
  auto r2 = record("r2");
  r2->PtWinRegister(2, 2, {"host"}, {"a"});
  r2->PtWinHit();
  r2->MarkDrop(true);
  // The remembered r1 comes out first, then r2 itself, which is dropped but lies on the hit. Each
  // name is followed by a space, hence the trailing one.
  EXPECT_EQ(names(r2->CallbackPtWinMove()), "r1 r2 ");
  auto r3 = record("r3");
  r3->PtWinRegister(2, 2, {"host"}, {"a"});
  r3->MarkDrop(true);
  // r3 does not hit, yet it passes because it falls within the two records that follow the hit of
  // r2.
  EXPECT_EQ(names(r3->CallbackPtWinMove()), "r3 ");
  // A record that registered nothing neither hits nor moves.
  auto r4 = record("r4");
  r4->PtWinHit();
  r4->MarkDrop(true);
  EXPECT_TRUE(r4->CallbackPtWinMove().empty());
}

TEST(PtTest, NewPlPt) {
  // No time is given below, so the point takes the current one; the clock readings before and
  // after the call bound it without a fixed tolerance.
  const auto before = std::chrono::system_clock::now();
  auto in = NewPlPt(Category::kMetric, "made", {{"host", "h"}, {"x", "tag"}},
                    {{"x", I(1)},
                     {"u", Value(uint64_t{3})},
                     {"s", S("dropped for metrics")},
                     {"l", Value(L({I(1), I(2)}))},
                     {"m", Value(M({{"k", I(1)}}))}},
                    std::nullopt);
  const auto after = std::chrono::system_clock::now();
  point::Point* pt = in->Point();
  EXPECT_EQ(pt->Name(), "made");
  EXPECT_EQ(in->Category(), Category::kMetric);
  EXPECT_EQ(pt->GetTag("x"), "tag");  // the tag wins over the field
  EXPECT_EQ(pt->GetTag("host"), "h");
  // The unsigned kind survives here, because fields of a new point go through PointScalar. Set
  // would have stored the same value as a signed integer.
  EXPECT_EQ(pt->GetU("u"), 3u);
  // The text field is lost to the options of the metric category; the logging point further down
  // keeps its text "message".
  EXPECT_EQ(pt->GetS("s"), std::nullopt);
  EXPECT_NE(pt->GetA("l"), nullptr);
  EXPECT_EQ(Read(*in, "l", false), R"(str:"[1,2]")");
  // Set would pack the same map as a dict; NewPlPt packs only lists, and the key stays without a
  // value.
  EXPECT_EQ(Read(*in, "m", false), "nil:null");  // a map has no field value
  EXPECT_GE(pt->Time(), before);
  EXPECT_LE(pt->Time(), after);
  const point::SysTime at(std::chrono::seconds(1700000000));
  auto timed = NewPlPt(Category::kLogging, "t", {}, {{"message", S("hi")}}, at);
  // A given time is taken over exactly, so equality is checked instead of a range.
  EXPECT_EQ(timed->PtTime(), at);
  EXPECT_EQ(timed->Point()->GetS("message"), "hi");
  EXPECT_TRUE(timed->GetStatusMapping());
  EXPECT_FALSE(timed->Dropped());
}

}  // namespace
}  // namespace quorvane::ptinput
