// create_point() and sample() in the running program: a preview through
// the management API makes a further point in its own category group and
// samples the record; a host-store built-in does not compile there.

#include <gtest/gtest.h>

#include <string>

#include "src/base/json/value.h"
#include "src/base/json_writer.h"
#include "src/cmd/quorvane/entry_test_util.h"
#include "src/testing/temp_dir.h"

namespace quorvane::cmd::quorvane {
namespace {

std::string PreviewBody(const std::string& script) {
  base::JsonWriter req;
  req.BeginObject();
  req.StringMember("category", "logging");
  req.StringMember("format", "text");
  req.StringMember("sample", "GET /cart 200");
  req.StringMember("script", script);
  req.EndObject();
  return req.str();
}

// The first point of the result group of `category`, or null.
const base::json::Value* FirstPoint(const base::json::Value& preview,
                                    std::string_view category) {
  const base::json::Value* results = preview.Find("results");
  if (results == nullptr || !results->is_array()) return nullptr;
  for (const base::json::Value& r : results->array()) {
    const base::json::Value* c = r.Find("category");
    const base::json::Value* points = r.Find("points");
    if (c == nullptr || !c->is_string() || c->string_value() != category ||
        points == nullptr || !points->is_array() || points->array().empty()) {
      continue;
    }
    return &points->array()[0];
  }
  return nullptr;
}

TEST(PointRoadTest, PreviewCreatesAPointAndSamples) {
  testing::TempDir dir;
  InProcessService service(dir.path());
  ASSERT_TRUE(service.WaitStarted()) << service.log().Text();
  Console console(service.options().admin_listen);
  ASSERT_TRUE(console.Login());

  const base::json::Value preview = console.Ok(
      "POST", "/api/v1/pipeline/preview",
      PreviewBody("create_point('derived', {'host': 'web-1', 'n': 2}, "
                  "{'hits': 3, 'skip': [1]}, 1700000000000000000, 'M')\n"
                  "add_key(kept, sample(1))\n"));
  const base::json::Value* made = FirstPoint(preview, "metric");
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->Find("measurement")->string_value(), "derived");
  const base::json::Value* tags = made->Find("tags");
  ASSERT_NE(tags, nullptr);
  EXPECT_EQ(tags->Find("host")->string_value(), "web-1");
  EXPECT_EQ(tags->Find("n"), nullptr);
  const base::json::Value* fields = made->Find("fields");
  ASSERT_NE(fields, nullptr);
  EXPECT_NE(fields->Find("hits"), nullptr);
  EXPECT_EQ(fields->Find("skip"), nullptr);

  const base::json::Value* record = FirstPoint(preview, "logging");
  ASSERT_NE(record, nullptr);
  const base::json::Value* kept = record->Find("fields")->Find("kept");
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(kept->is_bool() && kept->bool_value());

  // The delivery side keeps the host-store built-ins from its scripts.
  testing::HttpResponse refused =
      console.Call("POST", "/api/v1/pipeline/preview",
                   PreviewBody("x = cache_get('a')"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("unsupported func: `cache_get`"),
            std::string::npos)
      << refused.body;
}

}  // namespace
}  // namespace quorvane::cmd::quorvane
