/*
 * Checks the row validators while compiling and the built catalogue while running. The static
 * asserts stop the build on a wrong verdict, and the single test compares lookups and exact JSON
 * text. The same two rows reach the catalogue directly and through a wrapper type.
 */
#include "src/kind/catalogue.h"

#include <gtest/gtest.h>

namespace quorvane::kind {
namespace {

// Between them the rows cover "*" and named signals, required keys and none, all three default
// types, a derived and an own docs page, and an empty and a set mode.
constexpr std::array kRows = {
    Row{"a", "A", "G", "*", "url,token", {Text("m", "x"), Int("n", 4)}},
    Row{.type = "b",
        .name = "B",
        .group = "G",
        .signals = "logging,metric",
        .defaults = {Bool("on", false)},
        .mode = "push",
        .docs = "/own"},
};
static_assert(UniqueTypes(kRows));
static_assert(WellFormedRows(kRows));
static_assert(!WellFormedList("", false) && WellFormedList("", true));
static_assert(!WellFormedList("a,,b", false) && !WellFormedList("a, b", false));
static_assert(!WellFormedList(",a", false) && !WellFormedList("a,", false));
// Only the repeated key "k" is wrong here, so the refusal can come from nothing else.
static_assert(!WellFormed(Row{"a", "A", "G", "*", "", {Int("k", 1), Int("k", 2)}}));
// The names differ, which shows that the type alone is compared.
static_assert(!UniqueTypes(std::array{Row{"a", "A", "G", "*"},
                                      Row{"a", "B", "G", "*"}}));

// Stands for a side's larger constant that holds a row, to exercise the `row_of` projection.
struct Holder {
  Row row;
};
constexpr Holder kHolders[] = {{kRows[0]}, {kRows[1]}};
constexpr auto kRowOf = [](const Holder& h) -> const Row& { return h.row; };
static_assert(UniqueTypes(kHolders, kRowOf));

TEST(CatalogueTest, DescribesAndWrites) {
  const Catalogue plain(kRows, {.docs_base = "/docs/", .docs_suffix = "/"});
  ASSERT_EQ(plain.rows().size(), 2u);
  const Descriptor* a = plain.Find("a");
  // Stops the test before the dereferences below.
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->required, (std::vector<std::string>{"url", "token"}));
  EXPECT_EQ(a->docs, "/docs/a/");
  EXPECT_TRUE(Accepts(*a, "anything"));
  EXPECT_EQ(plain.Find("A"), nullptr);  // exact match only
  const Descriptor* b = plain.Find("b");
  EXPECT_TRUE(Accepts(*b, "metric"));
  EXPECT_FALSE(Accepts(*b, "tracing"));
  EXPECT_EQ(plain.Json(),
            R"([{"type":"a","name":"A","group":"G","signals":["*"],)"
            R"("required":["url","token"],"defaults":{"m":"x","n":4},)"
            R"("docs":"/docs/a/"},)"
            R"({"type":"b","name":"B","group":"G","signals":["logging",)"
            R"("metric"],"required":[],"defaults":{"on":false},)"
            R"("docs":"/own"}])");

  // Row b has the mode "push" in both catalogues; only this one writes it, between group and
  // signals.
  const Catalogue moded(kHolders, {.write_mode = true}, kRowOf);
  base::JsonWriter w;
  moded.WriteJson(w, moded.rows()[1]);
  EXPECT_EQ(w.str(),
            R"({"type":"b","name":"B","group":"G","mode":"push",)"
            R"("signals":["logging","metric"],"required":[],)"
            R"("defaults":{"on":false},"docs":"/own"})");
}

}  // namespace
}  // namespace quorvane::kind
