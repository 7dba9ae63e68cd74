/*
 * Checks the printed name of each kind and the normalising of host values to language kinds. The
 * scalar rows compare value and kind together; containers are checked apart, since for them the
 * identity of the reference matters and not just equal contents.
 */
#include "src/pelidra/ast/value.h"

#include <gtest/gtest.h>

namespace quorvane::pelidra::ast {
namespace {

TEST(DTypeTest, Names) {
  struct Case {
    // Held as a plain number so that the table can also try 9, which no enumerator has.
    uint64_t t;
    const char* want;
  };
  const Case cases[] = {{0, "invalid"}, {1, "void"},  {2, "nil"}, {3, "bool"},
                        {4, "int"},     {5, "float"}, {6, "str"}, {7, "list"},
                        {8, "map"},     {9, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(String(static_cast<DType>(c.t)), c.want);
  }
}

TEST(DectDataTypeTest, Normalises) {
  // Neither element has a normalised form equal to itself, an int8_t and a byte buffer, so a
  // conversion that descended into the list would show.
  auto list = std::make_shared<List>(List{Value(int8_t{1}), Value(Bytes{"x"})});
  auto map = std::make_shared<Map>();
  struct Case {
    const char* label;
    Value in;
    Value want;
    DType kind;
  };
  // The numbers are picked to expose a wrong extension: 65535 would turn into -1 if its 16 bits
  // were sign-extended, and -3 into 253 if its 8 bits were zero-extended.
  const Case cases[] = {
      {"absent", Value(), Value(), DType::kNil},
      {"bool", Value(true), Value(true), DType::kBool},
      {"int64", Value(int64_t{-7}), Value(int64_t{-7}), DType::kInt},
      {"int8 sign-extends", Value(int8_t{-3}), Value(int64_t{-3}), DType::kInt},
      {"int16", Value(int16_t{-300}), Value(int64_t{-300}), DType::kInt},
      {"int32", Value(int32_t{-70000}), Value(int64_t{-70000}), DType::kInt},
      {"uint8 zero-extends", Value(uint8_t{255}), Value(int64_t{255}),
       DType::kInt},
      {"uint16", Value(uint16_t{65535}), Value(int64_t{65535}), DType::kInt},
      {"uint32", Value(uint32_t{4294967295u}), Value(int64_t{4294967295}),
       DType::kInt},
      {"uint64 keeps its bits", Value(uint64_t{18446744073709551615u}),
       Value(int64_t{-1}), DType::kInt},
      {"float32 widens", Value(0.5f), Value(0.5), DType::kFloat},
      {"double", Value(2.25), Value(2.25), DType::kFloat},
      {"string", Value(std::string("s")), Value(std::string("s")), DType::kStr},
      {"bytes are no kind", Value(Bytes{"ab"}), Value(), DType::kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto [v, kind] = DectDataType(c.in);
    // Variants are equal only when they hold the same alternative, so an int8_t -3 left as it was
    // would not pass for the int64_t -3.
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(static_cast<const ValueVariant&>(v),
              static_cast<const ValueVariant&>(c.want));
  }
  // Containers come back as the same reference, elements untouched.
  auto [lv, lkind] = DectDataType(Value(list));
  EXPECT_EQ(lkind, DType::kList);
  // Shared pointers compare by address, so an equal copy of the list would fail here.
  EXPECT_EQ(std::get<ListRef>(lv), list);
  EXPECT_TRUE(std::holds_alternative<int8_t>((*list)[0]));
  auto [mv, mkind] = DectDataType(Value(map));
  EXPECT_EQ(mkind, DType::kMap);
  EXPECT_EQ(std::get<MapRef>(mv), map);
}

}  // namespace
}  // namespace quorvane::pelidra::ast
