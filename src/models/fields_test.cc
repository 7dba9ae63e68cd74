/*
 * Pins the text form of field values from both sides. The writer tests feed typed values to
 * AppendField and MarshalBinary and compare the exact text; the reader tests classify raw value
 * text with DetectValueType and walk field text with FieldIterator, whose typed getters decode the
 * current value. The iterator holds the position, so Next must succeed before a key, type or value
 * is read. Error wording is compared in full in many cases, so a changed message breaks these
 * tests.
 */
#include "src/models/fields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvane::models {
namespace {

// Integers carry an "i" or "u" suffix and floats none, so 2.0 is written as a bare "2". A float32
// is widened to double first, which is why 0.1f shows the digits 0.10000000149011612. A plain list
// drops elements that have no value or are lists themselves: {1, "x", no value} gives [1i,"x"],
// and a list of nothing but no-values still gives "[]".
TEST(FieldWriterTest, ValuesByType) {
  struct Case {
    const char* label;
    FieldValue value;
    // Text expected after the "f=" prefix, which the loop adds.
    std::string want;
  } cases[] = {
      {"int64", int64_t{-3}, "-3i"},
      {"int8", int8_t{7}, "7i"},
      {"uint64 max", std::numeric_limits<uint64_t>::max(),
       "18446744073709551615u"},
      {"uint8", uint8_t{255}, "255u"},
      {"float two", 2.0, "2"},
      {"quarter", -0.25, "-0.25"},
      {"1e21", 1e21, "1000000000000000000000"},
      {"NaN", std::nan(""), "NaN"},
      {"+Inf", std::numeric_limits<double>::infinity(), "+Inf"},
      {"-Inf", -std::numeric_limits<double>::infinity(), "-Inf"},
      {"float32 widened", 0.1f, "0.10000000149011612"},
      {"bool", true, "true"},
      {"text with quote", std::string("x\"y"), R"("x\"y")"},
      {"text with backslash", std::string("a\\b"), R"("a\\b")"},
      {"bytes", Bytes{"\x01"}, R"("AQ=="b)"},
      {"no value", std::monostate{}, ""},
      {"empty int list", std::vector<int64_t>{}, "[]"},
      {"int16 list", std::vector<int16_t>{1, -2}, "[1i,-2i]"},
      {"uint32 list", std::vector<uint32_t>{3}, "[3u]"},
      {"bool list", std::vector<bool>{true, false}, "[true,false]"},
      {"float list", std::vector<double>{1.5, 2}, "[1.5,2]"},
      {"string list", std::vector<std::string>{"a,b", "c"}, R"(["a,b","c"])"},
      {"bytes list", std::vector<Bytes>{Bytes{"\x01"}}, R"(["AQ=="b])"},
      {"plain list", FieldList{int64_t{1}, std::string("x"), FieldValue{}},
       R"([1i,"x"])"},
      {"plain list of no-values", FieldList{FieldValue{}, FieldValue{}}, "[]"},
      {"plain list skips nested", FieldList{FieldList{int64_t{1}}, true},
       "[true]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts empty for each case, so the output holds this one field and no joining comma.
    std::string out;
    ASSERT_TRUE(AppendField(&out, "f", c.value).ok());
    EXPECT_EQ(out, "f=" + c.want);
  }
}

TEST(FieldWriterTest, SortsAndEscapesNames) {
  Fields f;
  // Inserted in reverse order, so the "a" before "b" in the output shows the sorting.
  f["b"] = true;
  f["a"] = int64_t{1};
  auto r = MarshalBinary(f);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "a=1i,b=true");

  Fields g;
  // The name holds a space, a comma, an equals sign and a quote; each gets a backslash, so the one
  // bare "=" left is the separator before the value.
  g["x y,z=\"w"] = 1.0;
  EXPECT_EQ(*MarshalBinary(g), R"(x\ y\,z\=\"w=1)");
}

TEST(FieldWriterTest, MapIsUnknownType) {
  Fields f;
  f["a"] = int64_t{1};
  // The field "a" could be written by itself, but one unsupported value fails the whole call.
  f["m"] = FieldMap{{"k", FieldValue{int64_t{1}}}};
  auto r = MarshalBinary(f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unknown type map[string]interface {}");
}

// The kind is judged from the text alone. kEmpty covers missing text, an unterminated string, a
// nested list and the non-finite floats, so the "NaN" that the writer emits does not read back as
// a float. "[]" is kEmpty too, having no element to show its kind.
TEST(FieldTypeTest, Detection) {
  struct Case {
    const char* value;
    FieldType want;
  } cases[] = {
      {"", FieldType::kEmpty},
      {"NaN", FieldType::kEmpty},
      {"+Inf", FieldType::kEmpty},
      {"-Inf", FieldType::kEmpty},
      {"t", FieldType::kBoolean},
      {"FALSE", FieldType::kBoolean},
      {"1i", FieldType::kInteger},
      {"1u", FieldType::kUnsigned},
      {"1.5", FieldType::kFloat},
      {R"("x")", FieldType::kString},
      {R"("AQ=="b)", FieldType::kBinary},
      {R"("x)", FieldType::kEmpty},
      {"[1i,2i]", FieldType::kIntegerArray},
      {"[1.5]", FieldType::kFloatArray},
      {"[true]", FieldType::kBooleanArray},
      {R"(["a"])", FieldType::kStringArray},
      {R"(["a,b","c"])", FieldType::kStringArray},
      {"[1u]", FieldType::kUnsignedArray},
      {R"(["AQ=="b])", FieldType::kBinaryArray},
      {"[]", FieldType::kEmpty},
      {"[[1i]]", FieldType::kEmpty},
      {"[NaN]", FieldType::kEmpty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(DetectValueType(c.value), c.want);
  }
}

TEST(FieldIteratorTest, WalksFields) {
  // Commas inside brackets or quotes must not split fields, and the escaped space in the last key
  // must come back as a plain space.
  FieldIterator it(R"(a=1i,c=[1i,2i],s="x,y",k\ 1=2)");
  ASSERT_TRUE(it.Next());
  EXPECT_EQ(it.FieldKey(), "a");
  EXPECT_EQ(it.Type(), FieldType::kInteger);
  EXPECT_EQ(*it.IntegerValue(), 1);
  ASSERT_TRUE(it.Next());
  EXPECT_EQ(it.FieldKey(), "c");
  EXPECT_EQ(it.Type(), FieldType::kIntegerArray);
  EXPECT_EQ(*it.IntegerArrayValue(), (std::vector<int64_t>{1, 2}));
  ASSERT_TRUE(it.Next());
  EXPECT_EQ(it.FieldKey(), "s");
  EXPECT_EQ(it.StringValue(), "x,y");
  ASSERT_TRUE(it.Next());
  EXPECT_EQ(it.FieldKey(), "k 1");
  EXPECT_EQ(*it.FloatValue(), 2.0);
  EXPECT_FALSE(it.Next());
  // Reset goes back to before the first field, so Next is needed again to reach "a".
  it.Reset();
  ASSERT_TRUE(it.Next());
  EXPECT_EQ(it.FieldKey(), "a");
}

// Runs `fn` on the first field of `fields`.
template <typename Fn>
void OnValue(std::string_view fields, Fn fn) {
  FieldIterator it(fields);
  // A fatal assertion returns from this helper alone; the calling test goes on to its next value.
  ASSERT_TRUE(it.Next());
  fn(it);
}

TEST(FieldIteratorTest, Getters) {
  // Only a backslash before a quote or another backslash is removed here; the one in "\d" stays.
  OnValue(R"(v="a\\b\"c\d")",
          [](FieldIterator& it) { EXPECT_EQ(it.StringValue(), R"(a\b"c\d)"); });
  OnValue(R"(v=")", [](FieldIterator& it) { EXPECT_EQ(it.StringValue(), ""); });
  OnValue("v=12u",
          [](FieldIterator& it) { EXPECT_EQ(*it.UnsignedValue(), 12u); });
  OnValue("v=F", [](FieldIterator& it) { EXPECT_FALSE(*it.BooleanValue()); });
  OnValue(R"(v="AQ=="b)",
          [](FieldIterator& it) { EXPECT_EQ(*it.BinaryValue(), "\x01"); });
  OnValue(R"(v=""b)", [](FieldIterator& it) {
    EXPECT_EQ(it.BinaryValue().error().message(),
              R"(invalid base64 string: "\"\"b")");
  });
  // One base64 character carries 6 bits, too few for a byte, so decoding fails. The message shows
  // the payload without its quotes and suffix.
  OnValue(R"(v="A"b)", [](FieldIterator& it) {
    EXPECT_EQ(it.BinaryValue().error().message(),
              "base64: illegal base64 data at input byte 0, b64 string: A");
  });
  OnValue("v=[1.5,-2]", [](FieldIterator& it) {
    EXPECT_EQ(*it.FloatArrayValue(), (std::vector<double>{1.5, -2}));
  });
  OnValue("v=[true,F]", [](FieldIterator& it) {
    EXPECT_EQ(*it.BooleanArrayValue(), (std::vector<bool>{true, false}));
  });
  OnValue("v=[1u,2u]", [](FieldIterator& it) {
    EXPECT_EQ(*it.UnsignedArrayValue(), (std::vector<uint64_t>{1, 2}));
  });
  // The escaped quote neither closes the element nor keeps its backslash.
  OnValue(R"(v=["a,b","c\"d"])", [](FieldIterator& it) {
    EXPECT_EQ(it.Type(), FieldType::kStringArray);
    EXPECT_EQ(it.StringArrayValue(), (std::vector<std::string>{"a,b", "c\"d"}));
  });
  // The unterminated second element is dropped and the complete one before it is kept.
  OnValue(R"(v=["a","b)", [](FieldIterator& it) {
    EXPECT_EQ(it.StringArrayValue(), (std::vector<std::string>{"a"}));
  });
  OnValue(R"(v=["AQ=="b,"Ag=="b])", [](FieldIterator& it) {
    auto r = it.BinaryArrayValue();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, (std::vector<Bytes>{Bytes{"\x01"}, Bytes{"\x02"}}));
  });
}

// Getters used on a value of another kind fail or give nothing, and never
// read outside the value.
TEST(FieldIteratorTest, GettersOnShortValues) {
  // Each value is at most one byte, too short to hold an opening and a closing delimiter.
  for (const char* fields : {"v=", "v=x", "v=\"", "v=b"}) {
    SCOPED_TRACE(fields);
    OnValue(fields, [](FieldIterator& it) {
      EXPECT_FALSE(it.IntegerArrayValue().ok());
      EXPECT_FALSE(it.UnsignedArrayValue().ok());
      EXPECT_FALSE(it.FloatArrayValue().ok());
      EXPECT_FALSE(it.BooleanArrayValue().ok());
      // This getter has no error to return, so a mismatch shows as an empty list.
      EXPECT_TRUE(it.StringArrayValue().empty());
      // Unlike the numeric and boolean array getters, this one reports success on such values.
      EXPECT_TRUE(it.BinaryArrayValue().ok());
      EXPECT_FALSE(it.BinaryValue().ok());
      EXPECT_FALSE(it.IntegerValue().ok());
    });
  }
}

// An element without its kind suffix is refused instead of being read with
// its last digit cut off.
TEST(FieldIteratorTest, ArrayElementErrors) {
  struct Case {
    const char* fields;
    // Selects the getter: unsigned when true, signed when false.
    bool unsigned_array;
    std::string error;
  } cases[] = {
      {"v=[1i,23]", false,
       R"(unable to parse integer array value "[1i,23]": element "23" lacks the "i" suffix)"},
      {"v=[1i,,2i]", false,
       R"(unable to parse integer array value "[1i,,2i]": element "" lacks the "i" suffix)"},
      {"v=[1i,2.5i]", false,
       R"(unable to parse integer array value "[1i,2.5i]": strconv.ParseInt: parsing "2.5": invalid syntax)"},
      {"v=[1u,2i]", true,
       R"(unable to parse unsigned array value "[1u,2i]": element "2i" lacks the "u" suffix)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    OnValue(c.fields, [&](FieldIterator& it) {
      // The getters return different result types, so the choice is made between their errors.
      base::Error err = c.unsigned_array ? it.UnsignedArrayValue().error()
                                         : it.IntegerArrayValue().error();
      EXPECT_EQ(err.message(), c.error);
    });
  }
}

TEST(FieldIteratorTest, FloatArrayRefusesNaNAndInf) {
  // One non-finite element refuses the whole list; the valid 1.5 is not returned by itself.
  OnValue("v=[1.5,nan]", [](FieldIterator& it) {
    EXPECT_EQ(
        it.FloatArrayValue().error().message(),
        R"(unable to parse float array value "[1.5,nan]": element "nan" is not a finite number)");
  });
  OnValue("v=[1.5,+Inf]",
          [](FieldIterator& it) { EXPECT_FALSE(it.FloatArrayValue().ok()); });
}

}  // namespace
}  // namespace quorvane::models
