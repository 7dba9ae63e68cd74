/*
 * Checks key name resolution, the point accessors with and without a point behind the input, and
 * the cast table. Key names come from arguments that the real parser produced, and accessor tests
 * run against a fresh point per test through the `KeyrefPointTest` fixture. Results are compared
 * as text: `Show` folds kind and value into one string, and `testing::Dump` prints the whole
 * point, so a stray write or a changed key order fails a test as well.
 */
#include "src/ptinput/funcs/keyref.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "src/base/clock.h"
#include "src/base/strconv.h"
#include "src/pelidra/ast/conv.h"
#include "src/pelidra/parser/parser.h"
#include "src/ptinput/funcs/funcs_test_util.h"

namespace quorvane::ptinput::funcs {
namespace {

using pelidra::ast::List;
using pelidra::ast::ListRef;
using pelidra::ast::Map;
using pelidra::ast::MapRef;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Nil and invalid values print as the bare kind, so they cannot be confused with an empty text,
// which prints as "str()". Where `Conv2String` reports an error, `PlainText` supplies the text
// instead.
std::string Show(const Value& v, DType kind) {
  std::string s(pelidra::ast::String(kind));
  if (kind == DType::kNil || kind == DType::kInvalid) return s;
  base::Result<std::string> text = Conv2String(v, kind);
  return s + "(" + (text.ok() ? *text : PlainText(v)) + ")";
}

TEST(KeyrefTest, KeyNames) {
  struct Case {
    const char* arg;
    const char* want;  // the name, or the error text
  };
  const Case cases[] = {
      {"status", "status"},
      {"_", "_"},
      {"'a b.c'", "a b.c"},
      {"a.b.c", "a.b.c"},
      {"1", "expect StringLiteral or Identifier or AttrExpr, got IntLiteral"},
      {"g()", "expect StringLiteral or Identifier or AttrExpr, got CallExpr"},
      {"a[0]", "expect StringLiteral or Identifier or AttrExpr, got IndexExpr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    // The argument is wrapped in a call so that the parser yields a statement whose first
    // parameter is the node under test.
    auto parsed =
        pelidra::parser::ParsePipeline("t", std::string("f(") + c.arg + ")");
    // This has to be an ASSERT, because the next step indexes `stmts[0]`.
    ASSERT_TRUE(parsed.ok()) << parsed.ErrorText();
    base::Result<std::string> name =
        GetKeyName(parsed.stmts[0]->CallExpr().param[0]);
    // One column serves both outcomes: a row expects either the name or the full error text.
    EXPECT_EQ(name.ok() ? *name : name.error().message(), c.want);
  }
  EXPECT_EQ(GetKeyName(nullptr).error().message(),
            "expect StringLiteral or Identifier or AttrExpr, got Invalid");
}

class KeyrefPointTest : public ::testing::Test {
 protected:
  // The "#" marks a tag for the test helpers and is not part of the key: the tests address this
  // one as "host", and `Dump` prints the mark again.
  std::shared_ptr<point::Point> pt_ =
      testing::MakePoint({{"message", point::Value(std::string("hello"))},
                          {"#host", point::Value(std::string("h1"))},
                          {"a", point::Value(int64_t{1})},
                          {"b", point::Value(int64_t{2})},
                          {"c", point::Value(int64_t{3})}});
  // Wraps the same point that `pt_` holds, so tests can write through the input and inspect the
  // point directly. It must stay declared after `pt_`, since members are initialised in
  // declaration order.
  std::shared_ptr<PlInputPt> in_ = PtWrap(point::Category::kLogging, pt_);

  std::string Read(std::string_view key, bool raw = false) {
    Value v;
    DType k;
    base::Error err = raw ? GetPtKeyRaw(in_.get(), key, &v, &k)
                          : GetPtKey(in_.get(), key, &v, &k);
    // The value is printed along with the error, so a failed read also shows what was left in the
    // outputs: "nil key not exist" for an absent key.
    if (!err.ok()) return Show(v, k) + " " + err.message();
    return Show(v, k);
  }
};

TEST_F(KeyrefPointTest, UnderscoreIsMessage) {
  EXPECT_EQ(Read("_"), "str(hello)");
  EXPECT_TRUE(AddKey2PtWithVal(in_.get(), "_", Value(std::string("x")),
                               DType::kStr, KeyKind::kField));
  EXPECT_EQ(Read("message"), "str(x)");
  // The new name comes first, so this moves "message" to "msg" and proves that "_" is mapped as
  // the old name; the rename further down covers it as the new name.
  EXPECT_TRUE(RenamePtKey(in_.get(), "msg", "_").ok());
  EXPECT_EQ(Read("msg"), "str(x)");
  // Puts the value back under "message", so that the delete after it has something to remove and
  // the final read means something.
  EXPECT_TRUE(RenamePtKey(in_.get(), "_", "msg").ok());
  DeletePtKey(in_.get(), "_");
  EXPECT_EQ(Read("message"), "nil key not exist");
}

TEST_F(KeyrefPointTest, Writes) {
  // A field write to a tag keeps it a tag, holding text.
  AddKey2PtWithVal(in_.get(), "host", Value(int64_t{5}), DType::kInt,
                   KeyKind::kField);
  auto list = [](List l) { return Value(std::make_shared<List>(l)); };
  AddKey2PtWithVal(in_.get(), "nums",
                   list({Value(int64_t{1}), Value(int64_t{2})}), DType::kList,
                   KeyKind::kField);
  AddKey2PtWithVal(in_.get(), "mixed",
                   list({Value(int64_t{1}), Value(std::string("a"))}),
                   DType::kList, KeyKind::kField);
  auto nested = std::make_shared<Map>();
  (*nested)["l"] = list({Value(int64_t{1})});
  AddKey2PtWithVal(in_.get(), "nested", Value(nested), DType::kMap,
                   KeyKind::kField);
  // The tag takes the float as text, and the dump shows it as "#t=2.5".
  AddKey2PtWithVal(in_.get(), "t", Value(2.5), DType::kFloat, KeyKind::kTag);
  // A nil write still creates the key; the dump prints it as a bare "n" without a value.
  AddKey2PtWithVal(in_.get(), "n", Value(), DType::kNil, KeyKind::kField);
  EXPECT_EQ(testing::Dump(*pt_),
            "message=hello #host=5 a=1 b=2 c=3 nums=[1,2] mixed=[1,\"a\"] "
            "nested={\"l\":[1]} #t=2.5 n");
  // The raw read gives a list back for the all-integer array, but the mixed array and the map
  // holding a list come back as JSON text even in raw mode.
  EXPECT_EQ(Read("nums", true), "list([1,2])");
  EXPECT_EQ(Read("mixed", true), "str([1,\"a\"])");
  EXPECT_EQ(Read("nested", true), "str({\"l\":[1]})");
}

TEST_F(KeyrefPointTest, Renames) {
  EXPECT_TRUE(RenamePtKey(in_.get(), "a", "a").ok());
  // Renaming an absent key reports success; the dump that follows confirms that neither this call
  // nor the equal-name one changed the point.
  EXPECT_TRUE(RenamePtKey(in_.get(), "z", "missing").ok());
  EXPECT_EQ(testing::Dump(*pt_), "message=hello #host=h1 a=1 b=2 c=3");
  // a becomes b in its slot; the old b goes and the last key fills its slot.
  EXPECT_TRUE(RenamePtKey(in_.get(), "b", "a").ok());
  EXPECT_EQ(testing::Dump(*pt_), "message=hello #host=h1 b=1 c=3");
  // A renamed tag stays a tag and keeps its position, hence "#server=h1" in the slot of "#host".
  EXPECT_TRUE(RenamePtKey(in_.get(), "server", "host").ok());
  EXPECT_EQ(testing::Dump(*pt_), "message=hello #server=h1 b=1 c=3");
}

TEST_F(KeyrefPointTest, NameDropAndTime) {
  // An empty name is accepted, not refused, and reads back as empty.
  EXPECT_TRUE(SetPtName(in_.get(), "").ok());
  EXPECT_EQ(GetPtName(in_.get()), "");
  EXPECT_TRUE(SetPtName(in_.get(), "cpu").ok());
  EXPECT_EQ(GetPtName(in_.get()), "cpu");
  EXPECT_FALSE(in_->Dropped());
  EXPECT_TRUE(MarkPtDrop(in_.get()).ok());
  EXPECT_TRUE(in_->Dropped());
  // A time far from the present shows that `PointTime` reads the point and not the clock, and that
  // its result counts nanoseconds.
  pt_->SetTime(point::SysTime(std::chrono::nanoseconds(1234)));
  EXPECT_EQ(PointTime(in_.get()), 1234);
}

// A valid input that is not a point, which makes the cast in `GetPoint` fail. Its `Get` reports
// success and leaves the outputs alone, so a test would notice if an accessor called it instead of
// refusing the input.
class OtherInput : public pelidra::ast::Input {
 public:
  base::Error Get(std::string_view, Value*, DType*) override {
    return base::Error();
  }
};

TEST(KeyrefTest, WithoutPointInput) {
  OtherInput other;
  struct Case {
    const char* label;
    pelidra::ast::Input* input;
    const char* err;
  };
  const Case cases[] = {{"none", nullptr, "nil ptr: input"},
                        {"another input", &other, "typeof input is not Point"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts from a real integer so that the checks below can see the failed read reset both the
    // value and the kind.
    Value v = Value(int64_t{1});
    DType k = DType::kInt;
    EXPECT_EQ(GetPtKey(c.input, "a", &v, &k).message(), c.err);
    EXPECT_EQ(k, DType::kInvalid);
    EXPECT_TRUE(v.is_absent());
    EXPECT_EQ(GetPtKeyRaw(c.input, "a", &v, &k).message(), c.err);
    EXPECT_FALSE(
        AddKey2PtWithVal(c.input, "a", Value(), DType::kNil, KeyKind::kTag));
    DeletePtKey(c.input, "a");
    // "_" maps to "message", so the names are equal and the rename succeeds even without a point;
    // the next call uses two different names and gets the error.
    EXPECT_TRUE(RenamePtKey(c.input, "message", "_").ok());
    EXPECT_EQ(RenamePtKey(c.input, "a", "b").message(), c.err);
    EXPECT_EQ(SetPtName(c.input, "n").message(), c.err);
    EXPECT_EQ(GetPtName(c.input), "");
    EXPECT_EQ(MarkPtDrop(c.input).message(), c.err);
    const int64_t now = base::UnixNanos(std::chrono::system_clock::now());
    // The fallback is the current time, so the check allows a gap of 60e9 ns, or 60 seconds. Near
    // present-day values a double steps by 256 ns, far too little to matter here.
    EXPECT_NEAR(static_cast<double>(PointTime(c.input)),
                static_cast<double>(now), 60e9);
  }
}

TEST(KeyrefTest, DoCast) {
  // The list holds a 1, so the 0 expected from casting it to int comes from its kind and not from
  // its being empty.
  auto list = std::make_shared<List>(List{Value(int64_t{1})});
  auto map = std::make_shared<Map>();
  struct Case {
    const char* label;
    Value value;
    DType kind;
    const char* type;
    std::string want;
  };
  const std::string max = std::to_string(kMax), min = std::to_string(kMin);
  // The rows sit on the edges of each conversion. 9007199254740993 - 1 is 2^53 and is kept, while
  // 9007199254740993 rounds to that same number. "1e300" parses and is then clamped, whereas
  // "1e400" is refused by the parser and gives 0, although "Infinity" is read as +Inf. "INT" and
  // "String" cover the letter case of type names.
  const Case cases[] = {
      {"text to int truncates", std::string("12.9"), DType::kStr, "int",
       "int(12)"},
      {"negative text", std::string("-12.9"), DType::kStr, "int", "int(-12)"},
      {"unreadable text", std::string("abc"), DType::kStr, "int", "int(0)"},
      {"leading space", std::string(" 12"), DType::kStr, "int", "int(0)"},
      {"text beyond int64", std::string("1e300"), DType::kStr, "int",
       "int(" + max + ")"},
      {"text nan", std::string("nan"), DType::kStr, "int", "int(0)"},
      {"int up to 2^53 kept", int64_t{9007199254740993} - 1, DType::kInt, "int",
       "int(9007199254740992)"},
      {"int beyond 2^53 through float", int64_t{9007199254740993}, DType::kInt,
       "int", "int(9007199254740992)"},
      {"int64 max rounds to 2^63, clamped", kMax, DType::kInt, "int",
       "int(" + max + ")"},
      {"int64 min", kMin, DType::kInt, "int", "int(" + min + ")"},
      {"float truncates", -3.99, DType::kFloat, "int", "int(-3)"},
      {"NaN to int", kNaN, DType::kFloat, "int", "int(0)"},
      {"+Inf to int", kInf, DType::kFloat, "int", "int(" + max + ")"},
      {"-Inf to int", -kInf, DType::kFloat, "int", "int(" + min + ")"},
      {"huge float", 1e300, DType::kFloat, "int", "int(" + max + ")"},
      {"-2^63 exactly", -9223372036854775808.0, DType::kFloat, "int",
       "int(" + min + ")"},
      {"bool to int", true, DType::kBool, "INT", "int(1)"},
      {"nil to int", Value(), DType::kNil, "int", "int(0)"},
      {"list to int", list, DType::kList, "int", "int(0)"},
      {"int to float", int64_t{3}, DType::kInt, "float", "float(3)"},
      {"hex float text", std::string("0x1p3"), DType::kStr, "float",
       "float(8)"},
      {"inf text", std::string("Infinity"), DType::kStr, "float",
       "float(+Inf)"},
      {"text beyond float", std::string("1e400"), DType::kStr, "float",
       "float(0)"},
      {"yes is false", std::string("yes"), DType::kStr, "bool", "bool(false)"},
      {"True", std::string("True"), DType::kStr, "bool", "bool(true)"},
      {"zero int", int64_t{0}, DType::kInt, "bool", "bool(false)"},
      {"NaN is true", kNaN, DType::kFloat, "bool", "bool(true)"},
      {"map to bool", map, DType::kMap, "bool", "bool(false)"},
      {"1e21 without exponent", 1e21, DType::kFloat, "str",
       "str(1000000000000000000000)"},
      {"NaN text", kNaN, DType::kFloat, "str", "str(NaN)"},
      {"-Inf text", -kInf, DType::kFloat, "string", "str(-Inf)"},
      {"int as string", int64_t{5}, DType::kInt, "String", "str(5)"},
      {"nil to str", Value(), DType::kNil, "str", "str()"},
      {"list to str", list, DType::kList, "str", "str()"},
      {"unknown type", int64_t{5}, DType::kInt, "bytes", "nil"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto [v, k] = DoCast(c.value, c.kind, c.type);
    // Comparing the `Show` text checks the returned kind too: the "unknown type" row expects a
    // bare "nil", which a zero of any other kind would not match.
    EXPECT_EQ(Show(v, k), c.want);
  }
}

}  // namespace
}  // namespace quorvane::ptinput::funcs
