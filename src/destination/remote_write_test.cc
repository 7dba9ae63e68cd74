// Remote write: the request's series and samples, and a real Prometheus on
// loopback storing what the sender writes.

#include <gtest/gtest.h>
#include <snappy.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "prometheus/remote.pb.h"
#include "src/base/clock.h"
#include "src/base/json/parse.h"
#include "src/destination/error.h"
#include "src/destination/kinds/prometheus_remote_write.h"
#include "src/destination/sender.h"
#include "src/point/kvs.h"
#include "src/point/point_pb.h"
#include "src/testing/poll.h"
#include "src/testing/process.h"
#include "src/testing/temp_dir.h"
#include "src/transport/http_client.h"

namespace quorvane::destination {
namespace {

using kinds::prometheus_remote_write::RemoteWrite;

// NewKV alone makes an ordinary field; is_tag is what turns it into a label instead of a metric.
point::Field Tag(std::string key, std::string value) {
  point::Field f = point::NewKV(std::move(key), std::move(value));
  f.is_tag = true;
  return f;
}

// `time` is in nanoseconds, which RemoteWrite reduces to milliseconds.
point::Point Pt(std::string name, point::KVs kvs, int64_t time) {
  point::Point p;
  p.SetName(std::move(name));
  p.KVs() = std::move(kvs);
  p.PBPoint().time = time;
  return p;
}

// Undoes the two layers of a remote-write body in reverse order: snappy block compression outside,
// the protobuf message inside. A failed step is recorded without stopping, so the caller may go on
// with an empty or partial request.
prometheus::WriteRequest Decode(const std::string& body) {
  std::string raw;
  EXPECT_TRUE(snappy::Uncompress(body.data(), body.size(), &raw));
  prometheus::WriteRequest req;
  EXPECT_TRUE(req.ParseFromString(raw));
  return req;
}

// Three points give two series: both "9x" points have the same labels once names are normalised,
// so their samples merge, and the string field "s" yields nothing. A name that starts with a digit
// gains a prefix, and a field called "value" adds no suffix, hence "quorvane_9x_usage" but plain
// "a_b".
TEST(RemoteWriteTest, SeriesNamesLabelsAndSamples) {
  const std::vector<point::Point> pts = {
      Pt("9x",
         {Tag("__name__", "x"), Tag("1dc", "e"), Tag("é", "v"),
          point::NewKV("usage", int64_t{5}), point::NewKV("s", "no")},
         3'000'000),
      Pt("a-b", {point::NewKV("value", 1.5)}, 1'000'000),
      Pt("9x", {Tag("1dc", "e"), Tag("é", "v"), point::NewKV("usage", 2.0)},
         -1'500'000),
  };
  base::Result<std::string> body = RemoteWrite(pts);
  ASSERT_TRUE(body.ok()) << body.error().message();
  const prometheus::WriteRequest req = Decode(*body);
  ASSERT_EQ(req.timeseries_size(), 2);
  const prometheus::TimeSeries& first = req.timeseries(0);
  ASSERT_EQ(first.labels_size(), 3);
  // Labels are sorted by name, which puts "_" (from "é") before "__name__" and "tag_1dc". The
  // point's own "__name__" tag with value "x" must not replace the metric name or appear a second
  // time.
  EXPECT_EQ(first.labels(0).name(), "_");
  EXPECT_EQ(first.labels(1).name(), "__name__");
  EXPECT_EQ(first.labels(1).value(), "quorvane_9x_usage");
  EXPECT_EQ(first.labels(2).name(), "tag_1dc");
  ASSERT_EQ(first.samples_size(), 2);
  // Samples are in time order although the later one came first in the input. -1'500'000 ns is
  // -1.5 ms and rounds down to -2; truncation toward zero would give -1.
  EXPECT_EQ(first.samples(0).timestamp(), -2);
  EXPECT_EQ(first.samples(0).value(), 2.0);
  EXPECT_EQ(first.samples(1).timestamp(), 3);
  EXPECT_EQ(req.timeseries(1).labels(0).value(), "a_b");
  EXPECT_EQ(req.timeseries(1).samples(0).value(), 1.5);
}

// Each case must fail as a whole instead of dropping the offending part. "host-name" and
// "host_name" both normalise to host_name, a boolean does not count as a number, and 1'000'000 ns
// and 1'999'999 ns both fall into millisecond 1.
TEST(RemoteWriteTest, Refusals) {
  struct Case {
    std::string name;
    std::vector<point::Point> points;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"label collision",
       {Pt("m",
           {Tag("host-name", "a"), Tag("host_name", "b"),
            point::NewKV("value", 1.0)},
           0)},
       "Prometheus Tag 规范化后名称冲突"},
      {"no numbers",
       {Pt("m", {point::NewKV("s", "x"), point::NewKV("b", true)}, 0)},
       "没有可写入的数值指标"},
      {"same millisecond",
       {Pt("m", {point::NewKV("value", 1.0)}, 1'000'000),
        Pt("m", {point::NewKV("value", 2.0)}, 1'999'999)},
       "Prometheus 同一序列包含重复毫秒时间戳"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> body = RemoteWrite(c.points);
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().message(), c.message);
  }
}

std::string PointBody(std::vector<point::PBPoint> pts) {
  point::PBPoints pbs;
  pbs.arr = std::move(pts);
  return std::move(pbs.Marshal()).value();
}

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  // A std::string must not be built from a null pointer, so an unset PATH becomes an empty one.
  std::string dirs = path != nullptr ? path : "";
  size_t start = 0;
  // The last directory has no colon after it, so its end is set to the string's size; start then
  // becomes size + 1 and the loop stops.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    if (std::filesystem::exists(dirs.substr(start, end - start) + "/" +
                                program)) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

TEST(RemoteWriteTest, PrometheusStoresTheSamples) {
  if (!OnPath("prometheus")) {
    GTEST_SKIP() << "prometheus is not installed (make deps installs it)";
  }
  // Declared before the process, so it is destroyed after it: the configuration and data directory
  // outlive the server object that uses them.
  testing::TempDir dir;
  testing::WriteAll(dir.path() + "/prometheus.yml", "global: {}\n");
  const int port = testing::FreePort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  // Prometheus accepts remote writes only when the receiver flag is given.
  testing::Process prometheus(
      "prometheus", {"--config.file=" + dir.path() + "/prometheus.yml",
                     "--storage.tsdb.path=" + dir.path() + "/data",
                     "--web.listen-address=" + address,
                     "--web.enable-remote-write-receiver"});
  ASSERT_TRUE(testing::WaitForTcp(port)) << prometheus.Stderr();

  model::Destination d;
  d.id = "d";
  d.name = "prom";
  d.type = "prometheus_remote_write";
  d.url = "http://" + address + "/api/v1/write";
  d.config = base::json::Value::MakeObject();
  auto sender = Sender::New(nullptr, d);
  ASSERT_TRUE(sender.ok()) << sender.error().message();

  // An instant query looks back only a few minutes from the present, so the sample has to carry
  // the current time to be found.
  const int64_t now = base::UnixNanos(base::SystemClock().WallNow());
  point::PBPoint pt;
  pt.name = "9x";
  pt.fields = {Tag("host", "h1"), point::NewKV("usage", 42.5)};
  pt.time = now;
  // The receiver answers 503 until its storage is open.
  SendResult r;
  ASSERT_TRUE(testing::PollUntil(
      [&] {
        r = (*sender)->Send(base::Context(), "metric", PointBody({pt}));
        // Only a 503 is retried. Any other outcome, a failed connection included, ends the polling
        // and is judged by the checks that follow.
        if (r.status != 503) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return false;
      },
      std::chrono::seconds(60)));
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.status / 100, 2);

  transport::HttpClient client;
  std::string answer;
  EXPECT_TRUE(testing::PollUntil(
      [&] {
        auto resp = client.Do(base::Context(),
                              {.method = "GET",
                               .url = "http://" + address +
                                      "/api/v1/query?query=quorvane_9x_usage"});
        // Kept outside the lambda so that a failing check can print the last answer received.
        answer = resp.ok() ? resp->body : "";
        if (answer.find("42.5") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return false;
      },
      std::chrono::seconds(60)))
      << answer;
  EXPECT_NE(answer.find(R"("host":"h1")"), std::string::npos) << answer;

  // Colliding labels make the encoding fail before anything is sent, hence status 0. The sender
  // reports its own general text instead of RemoteWrite's message, and marks the error permanent
  // because the same body would fail on every retry.
  pt.fields = {Tag("host-name", "a"), Tag("host_name", "b"),
               point::NewKV("usage", 1.0)};
  r = (*sender)->Send(base::Context(), "metric", PointBody({pt}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.error.message(), "目标报文编码失败");
  ASSERT_NE(AsError(r.error), nullptr);
  EXPECT_TRUE(AsError(r.error)->permanent);
}

}  // namespace
}  // namespace quorvane::destination
