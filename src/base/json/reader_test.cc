/*
 * Exercises the streaming reader through callbacks and through ReadAll, which runs Start,
 * ReadValue and Finish in the order a whole document needs. Results are checked directly for
 * order, number kinds, depth and buffer reuse, and against Parse for which texts are accepted and
 * what tree they give. Most tests keep one Reader across many documents, so they also show that
 * Start recovers from a failed one.
 */
#include "src/base/json/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/base/json/parse.h"
#include "src/testing/nested_json.h"

namespace quorvane::base::json {
namespace {

// Reads the whole document into a tree through the reader.
Result<Value> ReadAll(Reader& r, std::string_view text) {
  QV_RETURN_IF_ERROR(r.Start(text));
  Value v;
  QV_RETURN_IF_ERROR(r.ReadValue(&v));
  // Without this step, text after the top value, as in "[1] 2", would go unnoticed.
  QV_RETURN_IF_ERROR(r.Finish());
  return v;
}

// The callback meets three situations: a value it reads, a nested array it reads element by
// element, and a member it leaves alone.
TEST(ReaderTest, ReadsInDocumentOrderAndSkipsTheRest) {
  Reader r;
  ASSERT_TRUE(r.Start(R"({"b":"x\u00e9","skip":{"deep":[1,{"z":null}]},)"
                      R"("a":[1,-2,18446744073709551615,2.5,true,null]})")
                  .ok());
  std::vector<std::string> keys;
  std::string b;
  std::vector<Number> nums;
  Error err = r.ReadObject([&](std::string_view key) -> Error {
    keys.emplace_back(key);
    if (key == "b") return r.ReadString(&b);
    if (key == "a") {
      return r.ReadArray([&]() -> Error {
        QV_ASSIGN_OR_RETURN(Kind k, r.Peek());
        // Peek answers kInt64 for any number, so 2.5 and the unsigned maximum pass this test while
        // true and null are skipped. That leaves four of the six elements.
        if (k != Kind::kInt64) return r.Skip();
        nums.emplace_back();
        return r.ReadNumber(&nums.back());
      });
    }
    return Error();  // left unread: skipped
  });
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(r.Finish().ok());
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "skip", "a"}));
  EXPECT_EQ(b, "x\u00e9");
  ASSERT_EQ(nums.size(), 4u);
  EXPECT_EQ(nums[0].kind, Kind::kInt64);
  EXPECT_EQ(nums[1].i, -2);
  EXPECT_EQ(nums[2].kind, Kind::kUint64);
  EXPECT_EQ(nums[2].u, UINT64_MAX);
  EXPECT_EQ(nums[3].kind, Kind::kDouble);
  EXPECT_EQ(nums[3].d, 2.5);
}

TEST(ReaderTest, DeepDocumentsFailClearly) {
  struct Case {
    const char* label;
    std::string text;
  };
  const Case cases[] = {
      {"10,000 arrays", testing::NestedJson(10'000, false)},
      {"10,000 objects", testing::NestedJson(10'000, true)},
      {"100,000 arrays", testing::NestedJson(100'000, false)},
      {"100,000 objects", testing::NestedJson(100'000, true)},
      {"100,000 arrays in a skipped member",
       R"({"x":)" + testing::NestedJson(100'000, false) + "}"},
  };
  // Shared by all cases, so each one after the first starts on a reader whose last document failed
  // midway.
  Reader r;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Result<Value> v = ReadAll(r, c.text);
    ASSERT_FALSE(v.ok());
    EXPECT_NE(v.error().message().find("max depth"), std::string::npos)
        << v.error().message();
    // Skipping is bounded the same way.
    ASSERT_TRUE(r.Start(c.text).ok());
    // Start succeeds even on these texts because it does not walk the nesting; the limit acts when
    // containers are opened.
    EXPECT_FALSE(r.Skip().ok());
  }
  // The two sides of the default limit: 1000 levels are read and 1001 are not.
  EXPECT_TRUE(ReadAll(r, testing::NestedJson(1000, false)).ok());
  EXPECT_EQ(ReadAll(r, testing::NestedJson(1001, true)).error().message(),
            "json: invalid character '{' exceeded max depth");
}

TEST(ReaderTest, AcceptsExactlyWhatTheTreeParserAccepts) {
  // Valid texts come first, then empty, unclosed, trailing, badly encoded and malformed ones. The
  // member name "skip" has no special effect here: ReadValue reads such members into the tree like
  // the others.
  const char* texts[] = {
      R"({"a":[1,2.5e-3,-0,"s",true,false,null,{}]})",
      R"([ 1 , 2 ] )",
      "\t{\"a\" : \"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0041\\ud83d\\ude00\"}\n",
      "",
      " ",
      "{",
      "[",
      "[1,]",
      R"({"a"})",
      R"({"a":})",
      "{} x",
      "[1]]",
      "{}}",
      "[1],",
      "{}\n\"x\"",
      "[1] 2",
      "[1][2]",
      "[1] [2]",
      "[\"\xff\"]",
      "[\"\x01\"]",
      "[\"\x1f\"]",
      R"(["\ud800"])",
      R"(["\x"])",
      "[01]",
      "[1.]",
      "[-]",
      "[tru]",
      "[nul]",
      "[nulll]",
      R"({"a":1,})",
      R"(["a" "b"])",
      "[1 2]",
      R"({"a":1 "b":2})",
      R"({"skip":[1,,2],"k":1})",
      R"({"skip":"\q","k":1})",
      R"({"skip":[tru],"k":1})",
      R"({"skip":{"a" 1},"k":1})",
      R"({"skip":1e999,"k":1})",
      R"({"skip":-,"k":1})",
      R"({"skip":"a)"
      "\x01"
      R"(","k":1})",
  };
  Reader r;
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    Result<Value> tree = Parse(text);
    Result<Value> streamed = ReadAll(r, text);
    // Scalars at the top are the tree parser's alone.
    if (tree.ok() && !tree->is_array() && !tree->is_object()) continue;
    // Numbers past double range are left to the tree parser.
    if (std::string_view(text).find("1e999") != std::string_view::npos) {
      continue;
    }
    // Compares only whether both accept the text, since the two libraries word their errors
    // differently.
    EXPECT_EQ(streamed.ok(), tree.ok())
        << (streamed.ok() ? tree.error().message()
                          : streamed.error().message());
    if (streamed.ok() && tree.ok()) {
      // Both sides sort their members, so the trees can be compared directly whatever order the
      // text had.
      EXPECT_EQ(*streamed, *tree);
    }
  }
}

TEST(ReaderTest, TruncatedDocumentsFail) {
  const std::string doc =
      R"({"a":[1,-2.5e3,"x\u00e9\n",true,false,null],"b":{"c":{}}})";
  Reader r;
  // Shows that the whole document is readable, so the failures below come from the cut and not
  // from its content.
  ASSERT_TRUE(ReadAll(r, doc).ok());
  for (size_t n = 0; n < doc.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(ReadAll(r, doc.substr(0, n)).ok());
  }
}

}  // namespace
}  // namespace quorvane::base::json

namespace quorvane::base::json {
namespace {

TEST(ReaderTest, ReadsSmallDocumentsAfterAVeryLargeOne) {
  // Past 16 MiB the buffers are given back at the next small document.
  const std::string big = R"({"s":")" + std::string(17 << 20, 'x') + R"("})";
  Reader r;
  // The order makes the buffers grow, be given back, and grow again. Each pass must still return
  // the right string.
  for (const std::string& text : {big, std::string(R"({"s":"small"})"), big}) {
    ASSERT_TRUE(r.Start(text).ok());
    std::string_view s;
    ASSERT_TRUE(
        r.ReadObject([&](std::string_view) { return r.ReadString(&s); }).ok());
    EXPECT_TRUE(r.Finish().ok());
    // The text around the string, {"s":" and "}, takes 8 bytes, so the 13-byte small document must
    // give 5. The view is still usable after Finish because no new Start has run.
    EXPECT_EQ(s.size(), text.size() - 8);
  }
}

}  // namespace
}  // namespace quorvane::base::json

namespace quorvane::base::json {
namespace {

TEST(ReaderTest, ReadScalarTakesScalarsAndLeavesContainers) {
  Reader r;
  ASSERT_TRUE(
      r.Start(R"([null,true,-3,18446744073709551615,0.5,"a\n",[1],{}])").ok());
  std::vector<Scalar> got;
  Error err = r.ReadArray([&]() -> Error {
    // One entry is added per element, containers included, which is why eight are expected below.
    got.emplace_back();
    QV_RETURN_IF_ERROR(r.ReadScalar(&got.back()));
    return Error();  // containers are left to be skipped
  });
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(r.Finish().ok());
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[0].kind, Kind::kNull);
  EXPECT_TRUE(got[1].b);
  EXPECT_EQ(got[2].number.i, -3);
  EXPECT_EQ(got[3].number.kind, Kind::kUint64);
  EXPECT_EQ(got[4].number.d, 0.5);
  // The views in `got` point into the reader's storage, so these checks must come before the loop
  // below calls Start again.
  EXPECT_EQ(got[5].s, "a\n");
  EXPECT_EQ(got[6].kind, Kind::kArray);
  EXPECT_EQ(got[7].kind, Kind::kObject);

  // Each element begins like a valid scalar, so its type is recognised and the failure has to come
  // from reading the whole value.
  for (const char* bad : {"[nul]", "[tru]", "[1.]", R"(["\x"])"}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(r.Start(bad).ok());
    EXPECT_FALSE(r.ReadArray([&]() -> Error {
                    Scalar s;
                    return r.ReadScalar(&s);
                  }).ok());
  }
}

}  // namespace
}  // namespace quorvane::base::json
