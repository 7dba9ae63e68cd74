#include "src/source/adapter.h"

#include <gtest/gtest.h>

#include <vector>

#include "src/point/decode.h"
#include "src/point/encoding.h"
#include "src/point/kvs.h"
#include "src/point/new_point.h"
#include "src/point/option.h"
#include "src/source/source_test_util.h"

namespace quorvane::source {
namespace {

TEST(AdapterTest, RawUsesTheFormatSetting) {
  struct Case {
    const char* label;
    const char* config;
    const char* want;
  } cases[] = {
      {"absent", R"({})", "json"},
      {"ndjson", R"({"format":"ndjson"})", "ndjson"},
      {"not a string", R"({"format":1})", "json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Recorder r;
    Adapter a = r.Make("kafka", c.config);
    ASSERT_TRUE(a.Raw(base::Context(), "line", {{"topic", "t"}}).ok());
    ASSERT_EQ(r.batches.size(), 1u);
    EXPECT_EQ(r.batches[0].format, c.want);
    EXPECT_EQ(r.batches[0].category, "");
    EXPECT_EQ(r.batches[0].data, "line");
    EXPECT_EQ(r.batches[0].tags.at("topic"), "t");
  }
}

TEST(AdapterTest, PointsInTheProtobufEncoding) {
  Recorder r;
  Adapter a = r.Make("nginx_metrics", R"({"url":"http://h/"})");
  EXPECT_TRUE(a.Points(base::Context(), "metric", {}).ok());
  EXPECT_TRUE(r.batches.empty());

  std::vector<point::Point> pts;
  for (int i = 0; i < 2; ++i) {
    point::KVs kvs;
    point::Add(kvs, "value", point::Value(int64_t{i}));
    pts.push_back(point::NewPoint("nginx", std::move(kvs),
                                  {point::WithTimestamp(1000 + i)}));
  }
  ASSERT_TRUE(a.Points(base::Context(), "metric", pts).ok());
  ASSERT_EQ(r.batches.size(), 1u);
  EXPECT_EQ(r.batches[0].format, "protobuf");
  EXPECT_EQ(r.batches[0].category, "metric");
  point::DecoderLease dec =
      point::GetDecoder({point::WithDecEncoding(point::Encoding::kProtobuf)});
  std::vector<point::Point> back;
  ASSERT_TRUE(dec->Decode(*r.batches[0].data, &back).ok());
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].Name(), "nginx");
}

TEST(AdapterTest, KindsWithoutFamilyAndClient) {
  Recorder r;
  Adapter a = r.Make("splunk_hec", R"({"token":"t"})");
  EXPECT_EQ(a.Run(base::Context()).message(),
            "Source splunk_hec 没有运行适配器");
  EXPECT_FALSE(a.Client().ok());
}

}  // namespace
}  // namespace quorvane::source
