/*
 * Pins the table of source kinds through its two ways in: Registry() for the whole table and
 * Lookup() for one row. The table is checked for its size, unique types and mode counts, and three
 * rows are compared as serialised text. The last test covers types the table lacks, for which
 * Lookup() still returns a descriptor, with empty fields.
 */
#include "src/source/registry.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <span>
#include <string>

#include "src/base/json_writer.h"

namespace quorvane::source {
namespace {

TEST(RegistryTest, KindsAndModes) {
  const std::span<const Descriptor> all = Registry();
  // The total must agree with the mode counts below: 10 + 8 + 9 + 7 + 1 = 35. A new kind changes
  // both numbers.
  ASSERT_EQ(all.size(), 35u);
  std::map<std::string, int> modes;
  std::set<std::string> types;
  for (const Descriptor& d : all) {
    SCOPED_TRACE(d.type);
    ++modes[d.mode];
    EXPECT_TRUE(types.insert(d.type).second);
    EXPECT_FALSE(d.signals.empty());
    EXPECT_TRUE(d.defaults.is_object());
    // Compares addresses, so Lookup must hand out the registry's own row; an equal copy would
    // fail.
    EXPECT_EQ(&Lookup(d.type), &d);
  }
  EXPECT_EQ(modes, (std::map<std::string, int>{{"push", 10},
                                               {"pull", 8},
                                               {"consume", 9},
                                               {"listen", 7},
                                               {"subscribe", 1}}));
  EXPECT_EQ(all.front().type, "cloudflare_logpush");
  EXPECT_EQ(all.back().type, "mongodb_metrics");
}

TEST(RegistryTest, Rows) {
  struct Case {
    const char* type;
    const char* json;
  } cases[] = {
      {"kafka",
       R"({"type":"kafka","name":"Kafka","group":"消息系统","mode":"consume",)"
       R"("signals":["logging"],"required":["brokers","topics","group_id"],)"
       R"("defaults":{"format":"json","offset":"latest"},)"
       R"("docs":"https://docs.quorvane.dev/sources/kafka/"})"},
      {"prometheus_scrape",
       R"({"type":"prometheus_scrape","name":"Prometheus Scrape",)"
       R"("group":"指标","mode":"pull","signals":["metric"],"required":[],)"
       R"("defaults":{"concurrency":4,"interval_seconds":30,)"
       R"("scrape_timeout_seconds":10,"url":""},)"
       R"("docs":"https://docs.quorvane.dev/sources/prometheus_scrape/"})"},
      {"heroku_logs",
       R"({"type":"heroku_logs","name":"Heroku Logplex","group":"云服务",)"
       R"("mode":"push","signals":["logging"],"required":["token"],)"
       R"("defaults":{},)"
       R"("docs":"https://docs.quorvane.dev/sources/heroku_logs/"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    base::JsonWriter w;
    WriteJson(w, Lookup(c.type));
    // The text is compared exactly, so member order and spacing count. A writer failure becomes
    // "?", which matches no row.
    EXPECT_EQ(w.Finish().value_or("?"), c.json);
  }
  EXPECT_EQ(Lookup("fennick").signals.size(), 15u);
  EXPECT_NE(Lookup("fennick").docs.find("/fennick/"), std::string::npos);
  EXPECT_EQ(Lookup("vector").signals,
            (std::vector<std::string>{"logging", "metric", "tracing"}));
}

TEST(RegistryTest, UnknownKindIsEmpty) {
  // Wrong case, no text and a trailing space: types match exactly, without case folding or
  // trimming.
  for (const char* type : {"Kafka", "", "kafka "}) {
    SCOPED_TRACE(type);
    const Descriptor& d = Lookup(type);
    EXPECT_TRUE(d.type.empty());
    EXPECT_TRUE(d.mode.empty());
    EXPECT_TRUE(d.required.empty());
  }
}

}  // namespace
}  // namespace quorvane::source
