/*
 * Tests point comparison, including the exact reason text, and the identity digests. Comparison
 * cases each change a copy of one base point. Digest tests check the identity text first and then
 * compare MD5 results with a separate OpenSSL computation.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>

#include "src/point/point.h"

namespace quorvane::point {
namespace {

Point Make(std::string name, int64_t time) {
  PBPoint pb;
  pb.name = std::move(name);
  pb.time = time;
  return Point(std::move(pb));
}

// Computes the expected digest without the code under test, so a mistake there cannot hide in both
// sides.
std::string HexMD5(std::string_view s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    // The high half of the byte comes first, so 0x0f gives "0f".
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

TEST(EqualTest, Reasons) {
  // The order of the next two calls matters: the cases reach the tag as `KVs()[0]` and the field
  // as `KVs()[1]`.
  Point base = Make("cpu", 1);
  base.AddTag("host", "a");
  base.Add("usage", Value(int64_t{1}));

  struct Case {
    const char* label;
    std::function<void(Point&)> change;
    std::initializer_list<EqualOption> opts;
    std::string reason;  // empty: equal
  };
  const Case cases[] = {
      {"same", [](Point&) {}, {}, ""},
      {"order of KVs does not matter",
       [](Point& q) { std::swap(q.KVs()[0], q.KVs()[1]); },
       {},
       ""},
      {"time",
       [](Point& q) { q.PBPoint().time = 2; },
       {},
       "timestamp not equal(1 <> 2)"},
      {"time excluded",
       [](Point& q) { q.PBPoint().time = 2; },
       {EqualWithExcludeKeys({"time"})},
       ""},
      {"name",
       [](Point& q) { q.SetName("mem"); },
       {},
       "measurement not equla(cpu <> mem)"},
      {"name not compared",
       [](Point& q) { q.SetName("mem"); },
       {EqualWithoutMeasurement()},
       ""},
      {"tag count",
       [](Point& q) { q.AddTag("zone", "b"); },
       {},
       "tag count not equal(1 <> 2)"},
      {"field count",
       [](Point& q) { q.Add("x", Value(int64_t{1})); },
       {},
       "field: count not equal(1 <> 2)"},
      {"extra field of the other point passes with any exclusion",
       [](Point& q) { q.Add("x", Value(int64_t{1})); },
       {EqualWithExcludeKeys({"nothing"})},
       ""},
      {"missing field",
       [](Point& q) { q.KVs()[1].key = "other"; },
       {},
       "field: usage not exists"},
      {"unit differs",
       [](Point& q) { q.KVs()[1].unit = "%"; },
       {},
       ""},  // filled in below
      {"tag value", [](Point& q) { q.SetTag("host", "b"); }, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh copy for each case keeps one change from leaking into the next.
    Point q = base;
    c.change(q);
    auto [eq, reason] = base.EqualWithReason(&q, c.opts);
    std::string want = c.reason;
    // These two reasons contain the text of the changed entries, so they can be built only after
    // `change` has run. The labels select them and must match the table.
    if (std::string_view(c.label) == "unit differs") {
      want = "field: \"usage\" value not deep equal(" + base.KVs()[1].String() +
             " <> " + q.KVs()[1].String() + ")";
    } else if (std::string_view(c.label) == "tag value") {
      want = "tag: \"host\" value not deep equal(" + base.KVs()[0].String() +
             " <> " + q.KVs()[0].String() + ")";
    }
    EXPECT_EQ(reason, want);
    // Equality and an empty reason must go together.
    EXPECT_EQ(eq, want.empty());
  }
  auto [eq, reason] = base.EqualWithReason(nullptr);
  EXPECT_FALSE(eq);
  EXPECT_EQ(reason, "empty point");
}

TEST(EqualTest, ValuesCompareByText) {
  Point p = Make("m", 0), q = Make("m", 0);
  p.Add("f", Value(std::nan("")));
  q.Add("f", Value(std::nan("")));
  // Comparing the numbers with == would give the opposite result in both checks: NaN is unequal to
  // itself, and 0.0 equals -0.0.
  EXPECT_TRUE(p.Equal(&q));
  Point z = Make("m", 0), nz = Make("m", 0);
  z.Add("f", Value(0.0));
  nz.Add("f", Value(-0.0));
  EXPECT_FALSE(z.Equal(&nz));
}

TEST(HashTest, IdentityText) {
  Point p = Make("cpu", 1);
  p.AddTag("host", "a");
  p.Add("usage", Value(int64_t{1}));
  EXPECT_EQ(p.IdentityText(), "cpuhosta");
  EXPECT_EQ(p.MD5(), HexMD5("cpuhosta"));
  // Hex doubles the length: 16 digest bytes give 32 characters, and 32 give 64.
  EXPECT_EQ(p.MD5().size(), 32u);
  EXPECT_EQ(p.Sha256().size(), 64u);

  // Fields and positions of tags do not matter; tags sort by key.
  Point q = Make("cpu", 2);
  // q differs from r in time, has an extra field and adds its tags in reverse order, yet both must
  // give the same digests.
  q.Add("other", Value(true));
  q.AddTag("zone", "z");
  q.AddTag("host", "a");
  Point r = Make("cpu", 3);
  r.AddTag("host", "a");
  r.AddTag("zone", "z");
  EXPECT_EQ(q.IdentityText(), "cpuhostazonez");
  EXPECT_EQ(q.MD5(), r.MD5());
  EXPECT_EQ(q.Sha256(), r.Sha256());
  EXPECT_EQ(q.KVs()[1].key, "zone");  // the point's own order is kept

  // A tag that is not text adds its key only.
  Field odd = NewKV("n", Value(int64_t{5}));
  odd.is_tag = true;
  r.KVs().push_back(odd);
  // The key `n` sorts between `host` and `zone`, and its integer value leaves no text behind.
  EXPECT_EQ(r.IdentityText(), "cpuhostanzonez");

  // r holds only tags, counting the integer one, so there is no field to hash.
  EXPECT_TRUE(r.TimeSeriesHash().empty());
  EXPECT_EQ(p.TimeSeriesHash(),
            std::vector<std::string>{HexMD5("cpuhostausage")});
}

}  // namespace
}  // namespace quorvane::point
