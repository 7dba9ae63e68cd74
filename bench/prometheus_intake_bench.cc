// Prometheus intake. A text exposition of 10,000 samples (counters and
// gauges with three labels, and histograms of ten buckets) converted to
// points, against the exposition parser alone as the reference; and a
// remote-write request of 10,000 samples (snappy, protobuf) converted to
// points. items/s are samples per second on one core; the goal for the
// exposition is 500,000 or more.

#include <benchmark/benchmark.h>
#include <snappy.h>

#include <string>

#include "prometheus/remote.pb.h"
#include "src/protocol/prometheus/text.h"
#include "src/source/kinds/prometheus_remote_write.h"
#include "src/source/prometheus.h"

namespace quorvane {
namespace {

constexpr int kSamples = 10000;

// 10,000 sample lines: 60% counters and gauges, the rest histogram lines
// (ten buckets, sum and count per label set).
std::string Exposition() {
  std::string out;
  int lines = 0;
  out += "# HELP http_requests_total Requests.\n# TYPE http_requests_total counter\n";
  for (int i = 0; lines < kSamples * 3 / 10; ++i, ++lines) {
    out += "http_requests_total{method=\"GET\",code=\"200\",handler=\"/api/v" +
           std::to_string(i) + "\"} " + std::to_string(i * 7) + " 1700000000000\n";
  }
  out += "# TYPE memory_bytes gauge\n";
  for (int i = 0; lines < kSamples * 6 / 10; ++i, ++lines) {
    out += "memory_bytes{pool=\"p" + std::to_string(i) +
           "\",area=\"heap\",host=\"web-1\"} " + std::to_string(i * 1.5) + "\n";
  }
  out += "# TYPE latency_seconds histogram\n";
  const char* bounds[] = {"0.005", "0.01", "0.025", "0.05", "0.1",
                          "0.25",  "0.5",  "1",     "2.5",  "+Inf"};
  for (int i = 0; lines < kSamples; ++i) {
    const std::string labels =
        "handler=\"/h" + std::to_string(i) + "\",method=\"GET\"";
    for (int b = 0; b < 10; ++b, ++lines) {
      out += "latency_seconds_bucket{" + labels + ",le=\"" + bounds[b] +
             "\"} " + std::to_string(b * 3) + "\n";
    }
    out += "latency_seconds_sum{" + labels + "} 12.5\n";
    out += "latency_seconds_count{" + labels + "} 27\n";
    lines += 2;
  }
  return out;
}

void BM_ExpositionParseOnly(benchmark::State& state) {
  const std::string text = Exposition();
  for (auto _ : state) {
    auto families = protocol::prometheus::ParseText(text);
    benchmark::DoNotOptimize(families);
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_ExpositionParseOnly)->Unit(benchmark::kMillisecond);

void BM_ExpositionToPoints(benchmark::State& state) {
  const std::string text = Exposition();
  for (auto _ : state) {
    auto points = source::Prometheus(text);
    benchmark::DoNotOptimize(points);
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_ExpositionToPoints)->Unit(benchmark::kMillisecond);

std::string RemoteWrite() {
  ::prometheus::WriteRequest req;
  for (int i = 0; i < kSamples / 10; ++i) {
    ::prometheus::TimeSeries* ts = req.add_timeseries();
    auto* l = ts->add_labels();
    l->set_name("__name__");
    l->set_value("http_requests_total");
    l = ts->add_labels();
    l->set_name("handler");
    l->set_value("/api/v" + std::to_string(i));
    l = ts->add_labels();
    l->set_name("instance");
    l->set_value("web-1:9100");
    for (int s = 0; s < 10; ++s) {
      auto* sample = ts->add_samples();
      sample->set_value(i * 10 + s);
      sample->set_timestamp(1700000000000 + s * 15000);
    }
  }
  std::string raw, out;
  req.SerializeToString(&raw);
  snappy::Compress(raw.data(), raw.size(), &out);
  return out;
}

void BM_RemoteWriteToPoints(benchmark::State& state) {
  const std::string body = RemoteWrite();
  for (auto _ : state) {
    auto points = source::kinds::RemoteWritePoints(body);
    benchmark::DoNotOptimize(points);
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_RemoteWriteToPoints)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvane
