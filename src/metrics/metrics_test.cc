/*
 * Runs collectors through a registry, one gather and the text writer, and compares the exposition
 * byte for byte. The samples go in out of order, so sorting and escaping both show in the text.
 * Value formatting is tested apart from the registry, and the process figures are held only to
 * loose bounds, since they differ from run to run.
 */
#include "src/metrics/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvane::metrics {
namespace {

// Help text and label values escape differently: here the line break and backslash are escaped but
// the quotes stay bare, while a label value has its quotes escaped too.
const Desc kInfo{"x_info", "Line one\nback\\slash \"quoted\".", Type::kGauge,
                 {"role"}};
const Desc kBytes{"a_bytes", "Bytes.", Type::kGauge, {"worker_id", "flow_id"}};

// The sink's index refers to descriptors by pointer, so they must outlive the gather; the
// constants above do.
class Fixed final : public Collector {
 public:
  base::Error Collect(Sink& sink) override {
    sink.Add(kInfo, 1, {"a\"b\\c\nd"});
    sink.Add(kBytes, 2e9, {"w2", "f1"});
    sink.Add(kBytes, 0.5, {"w1", "f2"});
    sink.Add(kBytes, 7, {"w1", "f1"});
    return base::Error();
  }
};

TEST(MetricsTest, FamiliesSortedSeriesSortedAndEscaped) {
  Registry reg;
  reg.Register(std::make_shared<Fixed>());
  base::Result<std::vector<Family>> families = reg.Gather();
  ASSERT_TRUE(families.ok());
  std::string text;
  WriteText(*families, &text);
  EXPECT_EQ(text,
            "# HELP a_bytes Bytes.\n"
            "# TYPE a_bytes gauge\n"
            "a_bytes{worker_id=\"w1\",flow_id=\"f1\"} 7\n"
            "a_bytes{worker_id=\"w1\",flow_id=\"f2\"} 0.5\n"
            "a_bytes{worker_id=\"w2\",flow_id=\"f1\"} 2e+09\n"
            "# HELP x_info Line one\\nback\\\\slash \"quoted\".\n"
            "# TYPE x_info gauge\n"
            "x_info{role=\"a\\\"b\\\\c\\nd\"} 1\n");
}

TEST(MetricsTest, Values) {
  // The cases sit on both sides of each switch to exponent form: 999999 and 0.0001 stay plain, 1e6
  // and 0.00001 do not. Results are compared as text, which also works for NaN, a value unequal to
  // itself.
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-1, "-1"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1.7664e9, "1.7664e+09"},
      {0.005, "0.005"},
      {0.00001, "1e-05"},
      {0.0001, "0.0001"},
      {5.55, "5.55"},
      {123456.5, "123456.5"},
      {123456789, "1.23456789e+08"},
      {-2.5e7, "-2.5e+07"},
      {1.5e-5, "1.5e-05"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendValue(c.v, &out);
    EXPECT_EQ(out, c.want) << c.v;
  }
}

TEST(MetricsTest, HistogramAndCounterWithConstantLabel) {
  Registry reg;
  auto counter = std::make_shared<CounterVec>(
      Desc{"r_total", "R.", Type::kCounter, {"code"}, {{"listener", "admin"}}});
  auto hist = std::make_shared<HistogramVec>(
      Desc{"d_seconds", "D.", Type::kHistogram, {"code"},
           {{"listener", "admin"}}},
      std::vector<double>{0.1, 1});
  reg.Register(counter);
  reg.Register(hist);
  counter->Add({"200"}, 1);
  counter->Add({"200"}, 1);
  // The observations fall one each into the first bucket, the second and beyond the last bound.
  // Accumulated, that reads 1, 2 and 3, with a sum of 0.05 + 0.5 + 5 = 5.55.
  hist->Observe({"200"}, 0.05);
  hist->Observe({"200"}, 0.5);
  hist->Observe({"200"}, 5);
  std::string text;
  WriteText(*reg.Gather(), &text);
  EXPECT_EQ(text,
            "# HELP d_seconds D.\n"
            "# TYPE d_seconds histogram\n"
            "d_seconds_bucket{listener=\"admin\",code=\"200\",le=\"0.1\"} 1\n"
            "d_seconds_bucket{listener=\"admin\",code=\"200\",le=\"1\"} 2\n"
            "d_seconds_bucket{listener=\"admin\",code=\"200\",le=\"+Inf\"} 3\n"
            "d_seconds_sum{listener=\"admin\",code=\"200\"} 5.55\n"
            "d_seconds_count{listener=\"admin\",code=\"200\"} 3\n"
            "# HELP r_total R.\n"
            "# TYPE r_total counter\n"
            "r_total{listener=\"admin\",code=\"200\"} 2\n");
}

TEST(MetricsTest, ProcessCollector) {
  Registry reg;
  reg.Register(std::make_shared<ProcessCollector>());
  base::Result<std::vector<Family>> families = reg.Gather();
  ASSERT_TRUE(families.ok());
  std::map<std::string, double> got;
  for (const Family& f : *families) got[f.name] = f.samples.at(0).value;
  // Indexing inserts 0 for a missing family, so these comparisons also fail when the figure is
  // absent. The count checks below test presence alone.
  EXPECT_GT(got["process_open_fds"], 2);
  EXPECT_GT(got["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GT(got["process_start_time_seconds"], 1.6e9);
  EXPECT_TRUE(got.count("process_cpu_seconds_total"));
  EXPECT_TRUE(got.count("process_max_fds"));
  EXPECT_TRUE(got.count("process_virtual_memory_bytes"));
  EXPECT_TRUE(got.count("process_virtual_memory_max_bytes"));
}

}  // namespace
}  // namespace quorvane::metrics
