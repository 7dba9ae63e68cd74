/*
 * Exercises deep equality, release of deep nests and cycle collection on small hand-built
 * containers. Reference counts and weak pointers tell whether a container was freed without
 * keeping it alive. Cycles are broken by hand or collected before a test ends, since reference
 * counting alone never frees them.
 */
#include "src/pelidra/engine/runtime/values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::pelidra::engine::runtime {
namespace {

using ast::List;
using ast::ListRef;
using ast::Map;
using ast::MapRef;
using ast::Value;

ListRef L(List l) { return std::make_shared<List>(std::move(l)); }
MapRef M(Map m) { return std::make_shared<Map>(std::move(m)); }

// In the "map keys" row both maps hold one absent value, so only the key differs: a key holding
// nothing is not the same as a missing key.
TEST(DeepEqualTest, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* label;
    Value a;
    Value b;
    Equality want;
  } cases[] = {
      {"absent", Value(), Value(), Equality::kEqual},
      {"int and float", Value(int64_t{1}), Value(1.0), Equality::kUnequal},
      {"int widths differ", Value(int64_t{1}), Value(int32_t{1}),
       Equality::kUnequal},
      {"NaN", Value(nan), Value(nan), Equality::kUnequal},
      {"texts", Value(std::string("a")), Value(std::string("a")),
       Equality::kEqual},
      {"lists", Value(L({Value(int64_t{1}), Value(std::string("x"))})),
       Value(L({Value(int64_t{1}), Value(std::string("x"))})),
       Equality::kEqual},
      {"list lengths", Value(L({Value(int64_t{1})})), Value(L({})),
       Equality::kUnequal},
      {"a null list is empty", Value(ListRef()), Value(L({})),
       Equality::kEqual},
      {"maps", Value(M({{"a", Value(L({}))}})), Value(M({{"a", Value(L({}))}})),
       Equality::kEqual},
      {"map keys", Value(M({{"a", Value()}})), Value(M({{"b", Value()}})),
       Equality::kUnequal},
      {"bytes", Value(ast::Bytes{"x"}), Value(ast::Bytes{"x"}),
       Equality::kEqual},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(DeepEqual(c.a, c.b), c.want);
  }
}

TEST(DeepEqualTest, GivesUpOnCyclesAndDeepNests) {
  ListRef self = L({Value()});
  (*self)[0] = self;
  // Both sides are the same list, yet the answer is kTooDeep: identity is no shortcut, and only
  // the depth limit ends the descent.
  EXPECT_EQ(DeepEqual(Value(self), Value(self)), Equality::kTooDeep);
  (*self)[0] = Value();  // so that the test does not leak it

  Value a = L({}), b = L({});
  // 1005 wraps around an empty list pass the limit of 1000 without any cycle.
  for (int i = 0; i < kMaxCompareDepth + 5; ++i) {
    a = L({std::move(a)});
    b = L({std::move(b)});
  }
  EXPECT_EQ(DeepEqual(a, b), Equality::kTooDeep);
  ReleaseValue(a);
  ReleaseValue(b);
}

TEST(ReleaseValueTest, ADeepNestGoesWithoutDeepRecursion) {
  Value v = L({});
  // Even steps wrap in a list and odd ones in a map, so the release must cross both kinds.
  for (int i = 0; i < 200000; ++i) {
    if (i % 2 == 0) {
      v = L({std::move(v)});
    } else {
      v = M({{"k", std::move(v)}});
    }
  }
  ReleaseValue(v);
  EXPECT_TRUE(v.is_absent());
}

TEST(ReleaseValueTest, SharedPartsStay) {
  ListRef shared = L({Value(int64_t{1})});
  Value v = L({Value(shared)});
  ReleaseValue(v);
  // Only the local reference is left, and the size shows that a part held elsewhere is not
  // emptied.
  EXPECT_EQ(shared.use_count(), 1);
  EXPECT_EQ(shared->size(), 1u);
}

TEST(CollectCyclesTest, FreesWhatOnlyTheCycleHolds) {
  std::weak_ptr<List> self_w;
  std::weak_ptr<List> a_w;
  std::weak_ptr<Map> b_w;
  std::weak_ptr<List> leaf_w;
  {
    ListRef self = L({Value()});
    (*self)[0] = self;
    self_w = self;
    // a -> b -> a, and b -> leaf.
    ListRef a = L({Value()});
    MapRef b = M({});
    ListRef leaf = L({Value(int64_t{1})});
    (*a)[0] = b;
    (*b)["a"] = a;
    (*b)["leaf"] = leaf;
    a_w = a;
    b_w = b;
    leaf_w = leaf;
    std::vector<ContainerRef> roots;
    roots.emplace_back(self);
    roots.emplace_back(a);
    // The locals still hold every container from outside the set, so this call must empty nothing;
    // once they leave scope, the same cycles are garbage.
    CollectCycles(std::move(roots));
    EXPECT_FALSE(self_w.expired()) << "still held here";
    EXPECT_EQ(self->size(), 1u);
    EXPECT_EQ(b->size(), 2u);
  }
  EXPECT_FALSE(self_w.expired()) << "leaks until collected without holders";
  std::vector<ContainerRef> roots;
  roots.emplace_back(self_w.lock());
  // b and leaf are not passed as roots; the collector has to find them through a.
  roots.emplace_back(a_w.lock());
  CollectCycles(std::move(roots));
  EXPECT_TRUE(self_w.expired());
  EXPECT_TRUE(a_w.expired());
  EXPECT_TRUE(b_w.expired());
  EXPECT_TRUE(leaf_w.expired());
}

TEST(CollectCyclesTest, KeepsWhatSomethingElseHolds) {
  ListRef a = L({Value()});
  MapRef b = M({});
  (*a)[0] = b;
  (*b)["a"] = a;
  std::weak_ptr<List> a_w = a;
  // Only b is held from outside: a stays, being reached from it.
  a.reset();
  std::vector<ContainerRef> roots;
  roots.emplace_back(a_w.lock());
  // b is no root, but it is reachable from a and held by the local, so it survives and keeps a
  // alive.
  CollectCycles(std::move(roots));
  ASSERT_FALSE(a_w.expired());
  EXPECT_EQ(b->size(), 1u);
  (*b)["a"] = Value();
  // Clearing the entry drops the last reference to a, which also shows that the collector let go
  // of its roots.
  EXPECT_TRUE(a_w.expired());
}

}  // namespace
}  // namespace quorvane::pelidra::engine::runtime
