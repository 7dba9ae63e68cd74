/*
 * Tests that one member table gives the same records through the tree reader and the streaming
 * reader, and the expected text through the writer. FromTree and FromStream take the same document
 * by the two routes, and Write turns a record back into text, so a test can run a list of
 * documents through both and compare the outcomes. The tree's error texts are compared in full.
 * The stream's are compared only for unknown members and for nesting; elsewhere it is enough that
 * it refuses.
 */
#include "src/base/json/record.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/base/json/parse.h"

namespace quorvane::base::json {
namespace {

struct Inner {
  std::string s{};
  // The initialiser is needed: the helpers declare `T out;` and a member that is absent or null is
  // never assigned. Without it `n` would be indeterminate in the comparisons.
  int32_t n = 0;

  // Being defaulted, the comparison covers a newly added member without further work, so the
  // checks that compare whole records notice when the two readers differ on it.
  bool operator==(const Inner&) const = default;
};

struct Outer {
  std::string name{};
  int64_t i64 = 0;
  int32_t i32 = 0;
  uint64_t u64 = 0;
  uint32_t u32 = 0;
  bool on = false;
  std::string blob{};
  std::vector<std::string> list{};
  std::map<std::string, std::string> tags{};
  std::optional<Inner> inner{};
  // The optional around the vector keeps null and [] apart: an absent list is written as null, a
  // present empty one as [].
  std::optional<std::vector<Inner>> inners{};
  Value config{};

  bool operator==(const Outer&) const = default;
};

// An exact-match record beside a case-folding one.
struct Strict {
  std::string name{};

  bool operator==(const Strict&) const = default;
};

// A record that nests itself.
struct Node {
  std::string tag{};
  // A vector may be declared with an element type that is still incomplete, which lets Node
  // contain Nodes.
  std::vector<Node> kids{};

  bool operator==(const Node&) const = default;
};

inline constexpr auto kInnerJson =
    Record<Inner>("Inner", "test.Inner", Case::kFold, Field("s", &Inner::s),
                  Field("n", &Inner::n, kOmitEmpty));
// The pointer only selects the overload; the readers and the writer pass a null one and it is
// never dereferenced.
constexpr const auto& JsonRecordOf(const Inner*) { return kInnerJson; }

// name, i64, u64 and inners have no kOmitEmpty, so these four appear even when an Outer is empty.
// Changing a flag or the order of the fields changes the texts expected in
// TableDrivesWritingAndReading.
inline constexpr auto kOuterJson = Record<Outer>(
    "Outer", "test.Outer", Case::kFold, Field("name", &Outer::name),
    Field("i64", &Outer::i64), Field("i32", &Outer::i32, kOmitEmpty),
    Field("u64", &Outer::u64), Field("u32", &Outer::u32, kOmitEmpty),
    Field("on", &Outer::on, kOmitEmpty),
    Field("blob", &Outer::blob, kBytes | kOmitEmpty),
    Field("list", &Outer::list, kOmitEmpty),
    Field("tags", &Outer::tags, kOmitEmpty),
    Field("inner", &Outer::inner, kOmitEmpty), Field("inners", &Outer::inners),
    Field("config", &Outer::config, kOmitEmpty));
constexpr const auto& JsonRecordOf(const Outer*) { return kOuterJson; }
// FindField returns the first match, so with a duplicate name the later field could never be read,
// although WriteRecord would still write it.
static_assert(kOuterJson.UniqueNames());

inline constexpr auto kStrictJson = Record<Strict>(
    "Strict", "test.Strict", Case::kExact, Field("name", &Strict::name));
constexpr const auto& JsonRecordOf(const Strict*) { return kStrictJson; }

// WithMaxNesting returns a changed copy rather than altering the table, so it has to be part of
// the constant's initialiser.
inline constexpr auto kNodeJson =
    Record<Node>("Node", "test.Node", Case::kExact, Field("tag", &Node::tag),
                 Field("kids", &Node::kids, kOmitEmpty))
        .WithMaxNesting(50, "node tree");
constexpr const auto& JsonRecordOf(const Node*) { return kNodeJson; }

// The negative case, also settled at compile time: UniqueNames compares only the names, and the
// two equal ones make it false.
static_assert(!Record<Strict>("S", "t.S", Case::kExact,
                              Field("a", &Strict::name),
                              Field("a", &Strict::name))
                   .UniqueNames());

// Reads through the tree.
template <typename T>
Result<T> FromTree(std::string_view text) {
  QV_ASSIGN_OR_RETURN(Value v, Parse(text));
  T out;
  // This overload starts with a fresh Ctx, so the paths in error texts begin at T.
  QV_RETURN_IF_ERROR(ReadRecord(v, &out));
  return out;
}

// Reads through the streaming reader.
template <typename T>
Result<T> FromStream(std::string_view text) {
  Reader r;
  QV_RETURN_IF_ERROR(r.Start(text));
  Ctx c;
  T out;
  QV_RETURN_IF_ERROR(ReadRecord(c, r, &out));
  // Success needs both the record and Finish, as in UnmarshalRecord. Unlike there, nothing falls
  // back to the tree, so a refusal by the stream stays visible to the test.
  QV_RETURN_IF_ERROR(r.Finish());
  return out;
}

template <typename T>
std::string Write(const T& v) {
  JsonWriter w;
  WriteRecord(w, v);
  return *w.Finish();
}

// Tries integers at the limits of their types and one step beyond. 9223372036854775808 is one too
// many for int64 but would still fit uint64; 18446744073709551616 fits neither. 1.0 is refused
// although its value is whole, because IntegerFits accepts only numbers of kind kInt64 or kUint64.
TEST(RecordTest, IntegerRanges) {
  struct Case {
    const char* label;
    const char* text;
    const char* want;  // error text, or "" for success
  };
  const Case cases[] = {
      {"int64 min", R"({"i64":-9223372036854775808})", ""},
      {"int64 max", R"({"i64":9223372036854775807})", ""},
      {"int64 above", R"({"i64":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct "
       "field Outer.i64 of type int64"},
      {"int64 below", R"({"i64":-9223372036854775809})",
       "json: cannot unmarshal number -9223372036854775809 into Go struct "
       "field Outer.i64 of type int64"},
      {"int64 exponent", R"({"i64":1e30})",
       "json: cannot unmarshal number 1e30 into Go struct field Outer.i64 of "
       "type int64"},
      {"int64 fraction", R"({"i64":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field Outer.i64 of "
       "type int64"},
      {"int64 integral float", R"({"i64":1.0})",
       "json: cannot unmarshal number 1.0 into Go struct field Outer.i64 of "
       "type int64"},
      {"int32 max", R"({"i32":2147483647})", ""},
      {"int32 above", R"({"i32":2147483648})",
       "json: cannot unmarshal number 2147483648 into Go struct field "
       "Outer.i32 of type int32"},
      {"int32 below", R"({"i32":-2147483649})",
       "json: cannot unmarshal number -2147483649 into Go struct field "
       "Outer.i32 of type int32"},
      {"uint64 max", R"({"u64":18446744073709551615})", ""},
      {"uint64 above", R"({"u64":18446744073709551616})",
       "json: cannot unmarshal number 18446744073709551616 into Go struct "
       "field Outer.u64 of type uint64"},
      {"uint64 negative", R"({"u64":-1})",
       "json: cannot unmarshal number -1 into Go struct field Outer.u64 of "
       "type uint64"},
      {"uint32 above", R"({"u32":4294967296})",
       "json: cannot unmarshal number 4294967296 into Go struct field "
       "Outer.u32 of type uint32"},
      {"nested int32", R"({"inner":{"n":3000000000}})",
       "json: cannot unmarshal number 3000000000 into Go struct field "
       "Inner.inner.n of type int32"},
      {"string into int", R"({"i64":"1"})",
       "json: cannot unmarshal string into Go struct field Outer.i64 of type "
       "int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Result<Outer> tree = FromTree<Outer>(c.text);
    EXPECT_EQ(tree.ok(), *c.want == '\0');
    if (!tree.ok()) {
      EXPECT_EQ(tree.error().message(), c.want);
    }
    // The streaming reader agrees on what is accepted.
    Result<Outer> stream = FromStream<Outer>(c.text);
    // Only acceptance is compared, since the integer codec's Stream says "json: integer out of
    // range" without the literal or the path.
    EXPECT_EQ(stream.ok(), tree.ok());
    if (stream.ok() && tree.ok()) {
      EXPECT_EQ(*stream, *tree);
    }
  }
}

// A number in the wrong place is reported as plain "number", without its literal: these codecs
// pass KindName, and only ReadInteger uses KindText. A bad list element is reported with the
// element's type and no index, so ["a",[]] names "string" and not "[]string". The base64 error
// comes through as it is, without a member path.
TEST(RecordTest, KindNamesInErrors) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"name":5})",
       "json: cannot unmarshal number into Go struct field Outer.name of type "
       "string"},
      {R"({"on":"true"})",
       "json: cannot unmarshal string into Go struct field Outer.on of type "
       "bool"},
      {R"({"list":{}})",
       "json: cannot unmarshal object into Go struct field Outer.list of type "
       "[]string"},
      {R"({"list":["a",[]]})",
       "json: cannot unmarshal array into Go struct field Outer.list of type "
       "string"},
      {R"({"tags":[]})",
       "json: cannot unmarshal array into Go struct field Outer.tags of type "
       "map[string]string"},
      {R"({"blob":true})",
       "json: cannot unmarshal bool into Go struct field Outer.blob of type "
       "[]uint8"},
      {R"({"inner":"x"})",
       "json: cannot unmarshal string into Go struct field Outer.inner of "
       "type test.Inner"},
      {R"({"inners":{}})",
       "json: cannot unmarshal object into Go struct field Outer.inners of "
       "type []test.Inner"},
      {R"({"inners":[{"s":null},{"s":false}]})",
       "json: cannot unmarshal bool into Go struct field Inner.inners.s of "
       "type string"},
      {R"({"config":[1]})",
       "json: cannot unmarshal array into Go struct field Outer.config of "
       "type map[string]interface {}"},
      {R"("x")",
       "json: cannot unmarshal string into Go value of type "
       "test.Outer"},
      {R"({"blob":"a!=="})", "illegal base64 data at input byte 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Outer> got = FromTree<Outer>(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_FALSE(FromStream<Outer>(c.text).ok());
  }
}

// The tree reader assigns each matching entry in turn, so the one visited last stays. Getting "a"
// whichever way the document orders its members therefore needs object() to visit "Name" or "nAme"
// before "name", as byte order does, upper-case ASCII letters sorting below lower-case ones. The
// repeated key shows why the stream must refuse: the tree holds only the last value, null, and
// leaves the name empty, whereas applying both in turn would keep "a", because null does not reset
// a string.
TEST(RecordTest, CaseMatching) {
  struct Case {
    const char* label;
    const char* text;
    const char* want_outer;   // Outer.name (folding)
    const char* want_strict;  // Strict.name (exact)
    bool streams;             // the streaming reader takes it
  } cases[] = {
      {"exact", R"({"name":"a"})", "a", "a", true},
      {"other case", R"({"NAME":"a"})", "a", "", false},
      {"exact preferred", R"({"Name":"x","name":"a"})", "a", "a", false},
      {"exact preferred either order", R"({"name":"a","nAme":"x"})", "a", "a",
       false},
      {"non-ASCII is not folded", R"({"nAMÉ":"a"})", "", "", true},
      {"repeated key, last wins", R"({"name":"a","name":null})", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Result<Outer> o = FromTree<Outer>(c.text);
    ASSERT_TRUE(o.ok()) << o.error().message();
    EXPECT_EQ(o->name, c.want_outer);
    Result<Strict> s = FromTree<Strict>(c.text);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->name, c.want_strict);
    // Where document order could change the outcome, the streaming reader
    // refuses and the caller reads the tree.
    Result<Outer> streamed = FromStream<Outer>(c.text);
    EXPECT_EQ(streamed.ok(), c.streams);
    if (streamed.ok()) {
      EXPECT_EQ(*streamed, *o);
    }
  }
}

// The flag travels in the Ctx that nested records share, so "t" inside inner is refused just like
// "nme" at the top. Keys inside config are never looked up in a table, because the whole value is
// taken at once.
TEST(RecordTest, StrictReadingRefusesUnknownMembers) {
  struct Case {
    const char* label;
    const char* text;
    const char* want_error;  // empty: accepted
  } cases[] = {
      {"known members", R"({"name":"a","inner":{"s":"x"}})", ""},
      {"known by folding", R"({"NAME":"a","Inner":{"S":"x"}})", ""},
      {"unknown at the top", R"({"name":"a","nme":1})",
       R"(json: unknown field "nme")"},
      {"unknown in a nested record", R"({"inner":{"s":"x","t":1}})",
       R"(json: unknown field "t")"},
      {"free-form maps keep any key", R"({"config":{"anything":1}})", ""},
      {"null document", "null", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Result<Value> v = Parse(c.text);
    ASSERT_TRUE(v.ok());
    Outer strict;
    Error err = ReadRecordStrict(*v, &strict);
    // Accepted documents are checked here too: a successful Error has to have an empty message.
    EXPECT_EQ(err.message(), c.want_error);
    // The lenient reader passes over what the strict one refuses.
    Outer lenient;
    EXPECT_TRUE(ReadRecord(*v, &lenient).ok());
    // The stream refuses the same documents when asked.
    if (std::string_view(c.text) != "null") {
      Reader r;
      ASSERT_TRUE(r.Start(c.text).ok());
      Ctx ctx;
      ctx.disallow_unknown = true;
      Outer streamed;
      Error serr = ReadRecord(ctx, r, &streamed);
      // Accepted documents are left out because the stream may still refuse them for another
      // reason: {"NAME":...} matches only by folding, which it turns down even though the member
      // is known.
      if (*c.want_error != 0) {
        EXPECT_EQ(serr.message(), c.want_error);
      }
    }
  }
}

TEST(RecordTest, TableDrivesWritingAndReading) {
  // The blob needs its explicit length, since the constructor without one would stop at the
  // leading zero byte. Its bytes 00 ff become "AP8=". The tags and the config keys are given out
  // of order to show that they are written sorted, and inner.n is 0 so that it is left out and
  // comes back through its default.
  Outer full{.name = "<n>",
             .i64 = -1,
             .i32 = 7,
             .u64 = UINT64_MAX,
             .u32 = 9,
             .on = true,
             .blob = std::string("\x00\xff", 2),
             .list = {"a", ""},
             .tags = {{"b", "2"}, {"a", "1"}},
             .inner = Inner{.s = "x", .n = 0},
             .inners = std::vector<Inner>{{.s = "y", .n = -3}},
             .config = *Parse(R"({"z":1,"a":[1.5,null]})")};
  struct Case {
    const char* label;
    Outer v;
    const char* want;
  } cases[] = {
      {"full", full,
       R"({"name":"\u003cn\u003e","i64":-1,"i32":7,"u64":18446744073709551615,)"
       R"("u32":9,"on":true,"blob":"AP8=","list":["a",""],)"
       R"("tags":{"a":"1","b":"2"},"inner":{"s":"x"},)"
       R"("inners":[{"s":"y","n":-3}],"config":{"a":[1.5,null],"z":1}})"},
      {"empty", Outer{}, R"({"name":"","i64":0,"u64":0,"inners":null})"},
      {"present empty list",
       Outer{.inners = std::vector<Inner>{}, .config = Value::MakeObject()},
       R"({"name":"","i64":0,"u64":0,"inners":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string text = Write(c.v);
    EXPECT_EQ(text, c.want);
    Result<Outer> tree = FromTree<Outer>(text);
    ASSERT_TRUE(tree.ok()) << tree.error().message();
    Result<Outer> stream = FromStream<Outer>(text);
    ASSERT_TRUE(stream.ok()) << stream.error().message();
    EXPECT_EQ(*stream, *tree);
    // Compares texts and not records, because writing can lose a distinction: the empty config
    // object of the last case is omitted and comes back as a default Value.
    EXPECT_EQ(Write(*tree), text);
  }
  // The full record loses nothing on the way, so here the value itself can be compared.
  EXPECT_EQ(*FromTree<Outer>(Write(full)), full);
}

TEST(RecordTest, SelfNestingIsBounded) {
  // Builds `levels` wrappers around one innermost node, so there are levels + 1 nodes in all:
  // nested(1) is {"kids":[{}]}.
  auto nested = [](int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += R"({"kids":[)";
    text += "{}";
    for (int i = 0; i < levels; ++i) text += "]}";
    return text;
  };
  // 49 wrappers make 50 nodes. The innermost is entered with a nesting count of 49, which is still
  // below the limit of 50; one more wrapper brings the count to 50 and the next node is refused.
  EXPECT_TRUE(FromTree<Node>(nested(49)).ok());
  EXPECT_TRUE(FromStream<Node>(nested(49)).ok());
  EXPECT_EQ(FromTree<Node>(nested(50)).error().message(),
            "json: node tree nested deeper than 50 levels");
  EXPECT_EQ(FromStream<Node>(nested(50)).error().message(),
            "json: node tree nested deeper than 50 levels");
  // At these depths Parse fails before any record is read, so the tree route gives the parser's
  // text and not the one with "node tree". For the stream only the failure is required.
  for (int levels : {10'000, 100'000}) {
    SCOPED_TRACE(levels);
    EXPECT_EQ(FromTree<Node>(nested(levels)).error().message(),
              "json: invalid character '{' exceeded max depth");
    EXPECT_FALSE(FromStream<Node>(nested(levels)).ok());
  }
}

TEST(RecordTest, UnmarshalRecordFallsBackToTheTree) {
  struct Case {
    const char* label;
    const char* text;
    const char* want_s;
    const char* want_err;
  };
  // In the repeated case the stream has already stored "a" when it refuses the second member; the
  // tree then fills a new record, which gives "b". For the wrong kind the stream's own error is
  // dropped, and the caller sees the tree's text with its path. A want_err ending in '*' asks only
  // for that prefix.
  const Case cases[] = {
      {"streamed", R"({"s":"a","n":1})", "a", ""},
      {"repeated member: the last wins", R"({"s":"a","s":"b"})", "b", ""},
      {"case-folded member", R"({"S":"c"})", "c", ""},
      {"wrong kind", R"({"s":1})", "",
       "json: cannot unmarshal number into Go struct field Inner.s of type "
       "string"},
      {"trailing data", R"({"s":"a"} x)", "", "json: *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Result<Inner> got = UnmarshalRecord<Inner>(c.text);
    const std::string want_err = c.want_err;
    if (want_err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->s, c.want_s);
    } else if (want_err.back() == '*') {
      ASSERT_FALSE(got.ok());
      // rfind with position 0 can match only at the start, so a result of 0 means that the message
      // begins with the prefix.
      EXPECT_EQ(got.error().message().rfind(
                    want_err.substr(0, want_err.size() - 1), 0),
                0u)
          << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), want_err);
    }
  }
}

TEST(RecordTest, MalformedAndTruncated) {
  const std::string doc = Write(Outer{.name = "n", .list = {"a"}});
  // Each proper prefix, from the empty text up to the one lacking only the last byte, has to fail.
  // The closing brace is that last byte, so no shorter piece is a complete object.
  for (size_t n = 0; n < doc.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(FromTree<Outer>(doc.substr(0, n)).ok());
    EXPECT_FALSE(FromStream<Outer>(doc.substr(0, n)).ok());
  }
}

}  // namespace
}  // namespace quorvane::base::json
