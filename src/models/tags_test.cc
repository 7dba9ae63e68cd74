/*
 * Checks the text forms, lookups and ordering of tag lists on small literal lists with the
 * expected results written out.
 */
#include "src/models/tags.h"

#include <gtest/gtest.h>

namespace quorvane::models {
namespace {

TEST(TagsTest, HashKey) {
  EXPECT_EQ((Tags{{"a", "1"}, {"b", "2"}}).HashKey(), ",a=1,b=2");
  EXPECT_EQ((Tags{{"a", "1"}, {"b", ""}}).HashKey(), ",a=1");
  // The space in the first key turns escaping on for the whole list.
  EXPECT_EQ((Tags{{"x y", "1"}, {"b", "c=d"}}).HashKey(), ",x\\ y=1,b=c\\=d");
  EXPECT_EQ(Tags{}.HashKey(), "");
}

TEST(TagsTest, TextAndLookups) {
  Tags t{{"a", "1"}, {"b", "2"}};
  EXPECT_EQ(t.String(), "[{a 1} {b 2}]");
  EXPECT_EQ(t.Size(), 4u);
  EXPECT_EQ(t.GetString("b"), "2");
  EXPECT_EQ(t.GetString("c"), "");
  EXPECT_FALSE(t.Get("c").has_value());
  t.Set("b", "3");
  EXPECT_EQ(t, (Tags{{"a", "1"}, {"b", "3"}}));
  t.SetString("0", "z");
  EXPECT_EQ(t, (Tags{{"0", "z"}, {"a", "1"}, {"b", "3"}}));
  EXPECT_TRUE(t.Equal(t.Clone()));
  // push_back does not sort, so a second "a" now sits last and its value wins in Map.
  t.push_back({"a", "9"});
  EXPECT_EQ(t.Map().at("a"), "9");
}

TEST(TagsTest, OrderIsBytewiseShorterFirst) {
  // The byte 0xff comes last only if keys compare as unsigned bytes.
  Tags t{{"ab", ""}, {"a", ""}, {"\xff", ""}, {"B", ""}};
  t.Sort();
  EXPECT_EQ(t[0].key, "B");
  EXPECT_EQ(t[1].key, "a");
  EXPECT_EQ(t[2].key, "ab");
  EXPECT_EQ(t[3].key, "\xff");
}

}  // namespace
}  // namespace quorvane::models
