/*
 * Parses one exposition that mixes the supported line forms and checks the families it yields,
 * then runs tables of rejected inputs and of formatted bounds.
 */
#include "src/protocol/prometheus/text.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quorvane::protocol::prometheus {
namespace {

TEST(ParseTextTest, FamiliesAndSamples) {
  // The k="w" bucket sits between two k="v" buckets, so grouping has to go by labels and not by
  // neighbouring lines.
  base::Result<std::vector<Family>> f = ParseText(
      "# HELP c A counter.\n"
      "# TYPE c counter\n"
      "c{a=\"1\",b=\"x\\\"y\\\\z\\n\"} 3 1700\n"
      "c{a=\"2\",} 4\n"
      "\n"
      "# a comment\n"
      "# TYPE h histogram\n"
      "h_bucket{k=\"v\",le=\"0.5\"} 1\n"
      "h_bucket{k=\"w\",le=\"0.5\"} 9\n"
      "h_bucket{k=\"v\",le=\"+Inf\"} 2\n"
      "h_sum{k=\"v\"} 0.75\n"
      "h_count{k=\"v\"} 2\n"
      "{\"my.metric\",\"a.b\"=\"q\"} NaN\r\n"
      "loose_count 1 -5\n");
  ASSERT_TRUE(f.ok()) << f.error().message();
  // The three kinds of "h" lines fold into one family, leaving c, h, my.metric and loose_count.
  ASSERT_EQ(f->size(), 4u);
  const Family& c = (*f)[0];
  EXPECT_EQ(c.help, "A counter.");
  EXPECT_EQ(c.type, MetricType::kCounter);
  ASSERT_EQ(c.samples.size(), 2u);
  EXPECT_EQ(c.samples[0].labels[1].value, "x\"y\\z\n");
  EXPECT_EQ(c.samples[0].timestamp_ms, 1700);
  EXPECT_FALSE(c.samples[1].timestamp_ms.has_value());
  const Family& h = (*f)[1];
  ASSERT_EQ(h.samples.size(), 2u);
  ASSERT_EQ(h.samples[0].buckets.size(), 2u);
  // The +Inf line joins the first sample although another sample was started in between.
  EXPECT_TRUE(std::isinf(h.samples[0].buckets[1].upper_bound));
  EXPECT_EQ(h.samples[0].sum, 0.75);
  EXPECT_EQ(h.samples[0].count, 2);
  EXPECT_EQ(h.samples[1].buckets[0].cumulative_count, 9);
  EXPECT_EQ((*f)[2].name, "my.metric");
  EXPECT_EQ((*f)[2].samples[0].labels[0].name, "a.b");
  // This line ends in CRLF, so the value must be read without the carriage return.
  EXPECT_TRUE(std::isnan((*f)[2].samples[0].value));
  EXPECT_EQ((*f)[3].name, "loose_count");
  // The suffix alone doesn't make a count line: no family "loose" exists.
  EXPECT_EQ((*f)[3].type, MetricType::kUntyped);
  EXPECT_EQ((*f)[3].samples[0].timestamp_ms, -5);
}

TEST(ParseTextTest, Errors) {
  // The inputs fail at different stages: label syntax, numbers, TYPE rules, and the special labels
  // of histograms and summaries.
  const char* bad[] = {
      "x\n",
      "x{a=\"1\" 2\n",
      "x{a=1} 2\n",
      "x{a=\"1\",a=\"2\"} 2\n",
      "x 1 2 3\n",
      "x abc\n",
      "x 1 1.5\n",
      "# TYPE x counter\n# TYPE x gauge\n",
      "# TYPE x nonsense\n",
      "x 1\n# TYPE x gauge\n",
      "# TYPE h histogram\nh_bucket 1\n",
      "# TYPE s summary\ns{quantile=\"a\"} 1\n",
      "x{a=\"\\q\"} 1\n",
      "x{a=\"unterminated} 1\n",
  };
  for (const char* in : bad) {
    base::Result<std::vector<Family>> f = ParseText(in);
    EXPECT_FALSE(f.ok()) << in;
    if (!f.ok()) {
      // The shared prefix shows that the error came through the parser's own reporting.
      EXPECT_TRUE(f.error().message().starts_with("text format parsing error"))
          << f.error().message();
    }
  }
}

TEST(FormatBoundTest, Cases) {
  // Pairs on both sides of the switch to exponent form: 0.0001 and 100000 stay plain, 1.5e-05 and
  // 1e+06 don't.
  const struct {
    double v;
    const char* want;
  } cases[] = {{0.25, "0.25"},      {100000, "100000"}, {1e6, "1e+06"},
               {1.5e-5, "1.5e-05"}, {0.0001, "0.0001"}, {INFINITY, "+Inf"},
               {-INFINITY, "-Inf"}, {NAN, "NaN"},       {1234567, "1.234567e+06"}};
  for (const auto& c : cases) EXPECT_EQ(FormatBound(c.v), c.want) << c.want;
}

}  // namespace
}  // namespace quorvane::protocol::prometheus
