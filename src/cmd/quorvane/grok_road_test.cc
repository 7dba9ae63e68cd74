// Grok in the running program: a preview through the management API runs a
// flat pattern, and the run observer sees it take the fast road with the
// captures the regular-expression road gives; a line the fast road cannot
// read still matches, on the other road.

#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <string>
#include <vector>

#include "src/base/json/value.h"
#include "src/base/json_writer.h"
#include "src/base/mutex.h"
#include "src/cmd/quorvane/entry_test_util.h"
#include "src/ptinput/funcs/grok_funcs.h"
#include "src/testing/temp_dir.h"

namespace quorvane::cmd::quorvane {
namespace {

// The text fields of the preview's first point.
std::map<std::string, std::string> PreviewFields(const Console& console,
                                                 const std::string& script,
                                                 const std::string& sample) {
  base::JsonWriter req;
  req.BeginObject();
  req.StringMember("category", "logging");
  req.StringMember("format", "text");
  req.StringMember("sample", sample);
  req.StringMember("script", script);
  req.EndObject();
  const base::json::Value preview =
      console.Ok("POST", "/api/v1/pipeline/preview", req.str());
  std::map<std::string, std::string> got;
  const base::json::Value* results = preview.Find("results");
  if (results == nullptr || !results->is_array() || results->array().empty()) {
    return got;
  }
  const base::json::Value* points = results->array()[0].Find("points");
  if (points == nullptr || !points->is_array() || points->array().empty()) {
    return got;
  }
  const base::json::Value* fields = points->array()[0].Find("fields");
  if (fields == nullptr || !fields->is_object()) return got;
  for (const auto& [key, value] : fields->object()) {
    if (value.is_string()) got[key] = value.string_value();
  }
  return got;
}

class RoadLog {
 public:
  void Add(const std::string& path) QV_EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    paths_.push_back(path);
  }
  std::vector<std::string> Take() QV_EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    return std::exchange(paths_, {});
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> paths_ QV_GUARDED_BY(mu_);
};

TEST(GrokRoadTest, PreviewTakesTheFastRoadForAFlatPattern) {
  testing::TempDir dir;
  InProcessService service(dir.path());
  ASSERT_TRUE(service.WaitStarted()) << service.log().Text();
  Console console(service.options().admin_listen);
  ASSERT_TRUE(console.Login());

  RoadLog roads;
  ptinput::funcs::SetGrokRunObserver(
      [&](const ptinput::funcs::GrokRunInfo& info) { roads.Add(info.path); });

  const std::string script =
      "grok(message, '%{IPORHOST:c} %{WORD:v} %{URIPATHPARAM:p} "
      "%{GREEDYDATA:m}')\n";
  std::map<std::string, std::string> got = PreviewFields(
      console, script, "10.1.2.3 GET /shop/cart?id=7 HTTP/1.1 200 512");
  EXPECT_EQ(got["c"], "10.1.2.3");
  EXPECT_EQ(got["v"], "GET");
  EXPECT_EQ(got["p"], "/shop/cart?id=7");
  EXPECT_EQ(got["m"], "HTTP/1.1 200 512");
  EXPECT_EQ(roads.Take(), std::vector<std::string>{"fast_path"});

  // A host name ending in an address-like label is beyond the forward
  // scan; the regular-expression road still reads the line.
  got = PreviewFields(console, script, "fe80::1 GET /a rest");
  EXPECT_EQ(got["c"], "fe80::1");
  EXPECT_EQ(got["m"], "rest");
  EXPECT_EQ(roads.Take(), std::vector<std::string>{"fallback"});

  ptinput::funcs::SetGrokRunObserver({});
}

}  // namespace
}  // namespace quorvane::cmd::quorvane
