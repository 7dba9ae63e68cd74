// The `vector` kind: metric conversion, and pushes from a Python gRPC
// client on loopback.

#include "src/source/kinds/vector.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "event.pb.h"
#include "src/base/mutex.h"
#include "src/pipeline/decode.h"
#include "src/source/adapter.h"
#include "src/source/source_test_util.h"
#include "src/testing/poll.h"
#include "src/testing/process.h"
#include "src/testing/temp_dir.h"
#include "vector.pb.h"

namespace quorvane::source {
namespace {

// Each tag is followed by a space, the last one too, which is why the expected text ends in a
// space.
std::string Tags(const point::Point& p) {
  std::string out;
  for (const auto& [k, v] : p.MapTags()) out += k + "=" + v + " ";
  return out;
}

TEST(VectorMetricTest, Conversions) {
  ::event::Metric counter;
  // Namespace and name are joined as "web_hits"; the histogram further down has no namespace and
  // keeps its bare name.
  counter.set_name("hits");
  counter.set_namespace_("web");
  counter.set_kind(::event::Metric::Incremental);
  counter.mutable_counter()->set_value(2.5);
  // The second of three values is left unset and shows up as the empty part of "a,,b". The older
  // tags_v1 map holds the same key, and its value must not appear.
  auto& tag = (*counter.mutable_tags_v2())["zone"];
  tag.add_values()->set_value("a");
  tag.add_values();
  tag.add_values()->set_value("b");
  (*counter.mutable_tags_v1())["zone"] = "ignored";
  counter.mutable_timestamp()->set_seconds(7);

  auto points = kinds::VectorMetric(counter);
  ASSERT_TRUE(points.ok()) << points.error().message();
  ASSERT_EQ(points->size(), 1u);
  EXPECT_EQ((*points)[0].Name(), "web_hits");
  EXPECT_EQ(Tags((*points)[0]), "metric_kind=Incremental zone=a,,b ");
  EXPECT_EQ((*points)[0].GetF("value"), 2.5);
  EXPECT_EQ((*points)[0].UnixNano(), 7'000'000'000);

  ::event::Metric hist;
  hist.set_name("lat");
  hist.set_kind(::event::Metric::Absolute);
  // Two buckets and the totals give three points: "lat" with the sum, then one "lat_bucket" for
  // each upper limit. The limit becomes the text tag `le`, with 1 written as "1", and the bucket
  // points carry metric_kind as well.
  auto* h = hist.mutable_aggregated_histogram1();
  h->add_buckets(0.5);
  h->add_buckets(1);
  h->add_counts(3);
  h->add_counts(7);
  h->set_count(10);
  h->set_sum(6.5);
  points = kinds::VectorMetric(hist);
  ASSERT_TRUE(points.ok()) << points.error().message();
  ASSERT_EQ(points->size(), 3u);
  EXPECT_EQ((*points)[0].Name(), "lat");
  EXPECT_EQ((*points)[0].GetF("sum"), 6.5);
  EXPECT_EQ((*points)[1].Name(), "lat_bucket");
  EXPECT_EQ((*points)[1].GetTag("le"), "0.5");
  EXPECT_EQ((*points)[2].GetTag("le"), "1");
  EXPECT_EQ((*points)[2].GetTag("metric_kind"), "Absolute");

  ::event::Metric dist;
  dist.set_name("d");
  // Three values but one sample rate: the first point gets weight 4, and values without a rate
  // fall back to 1, giving weights 4, 1, 1.
  dist.mutable_distribution1()->add_values(1);
  dist.mutable_distribution1()->add_values(2);
  dist.mutable_distribution1()->add_values(3);
  dist.mutable_distribution1()->add_sample_rates(4);
  points = kinds::VectorMetric(dist);
  ASSERT_TRUE(points.ok());
  ASSERT_EQ(points->size(), 3u);
  EXPECT_EQ((*points)[0].GetU("weight"), 4u);
  EXPECT_EQ((*points)[1].GetU("weight"), 1u);
  EXPECT_EQ((*points)[2].GetU("weight"), 1u);
}

TEST(VectorMetricTest, MalformedMetrics) {
  struct Case {
    const char* label;
    void (*fill)(::event::Metric&);
    const char* error;
  } cases[] = {
      {"histogram lengths",
       [](::event::Metric& m) {
         // Three limits against two counts. The lengths must agree, or a count could not be
         // matched to its limit.
         auto* h = m.mutable_aggregated_histogram1();
         for (double b : {1.0, 2.0, 3.0}) h->add_buckets(b);
         h->add_counts(1);
         h->add_counts(2);
       },
       "Vector histogram bucket/count 长度不一致"},
      {"summary lengths",
       [](::event::Metric& m) {
         m.mutable_aggregated_summary1()->add_quantiles(0.5);
       },
       "Vector summary quantile/value 长度不一致"},
      {"sketch without agent sketch",
       [](::event::Metric& m) { m.mutable_sketch(); },
       "Vector sketch 类型无效"},
      {"no value", [](::event::Metric&) {}, "Vector 指标缺少数值"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ::event::Metric m;
    // Every row has a name, so what `fill` does to the value is the sole difference between the
    // cases.
    m.set_name("m");
    c.fill(m);
    auto points = kinds::VectorMetric(m);
    ASSERT_FALSE(points.ok());
    EXPECT_EQ(points.error().message(), c.error);
  }
}

// Debian's interpreter, which python3-grpcio installs into (a python3
// earlier on PATH may lack it).
constexpr char kPython[] = "/usr/bin/python3";

// Sends the serialised request in a file to the method, with the
// authorization value when one is given, and prints the status name and
// message.
constexpr char kPushScript[] = R"(
import sys, grpc
channel = grpc.insecure_channel(sys.argv[1])
call = channel.unary_unary('/vector.Vector/' + sys.argv[3])
md = [('authorization', sys.argv[4])] if len(sys.argv) > 4 else None
try:
    call(open(sys.argv[2], 'rb').read(), timeout=30, metadata=md)
    print('OK')
except grpc.RpcError as e:
    print(e.code().name)
    print(e.details())
)";

// Runs the receiver on its own thread for each test. The receiver hands batches to the adapter's
// emit, which stores them under mu_; the test body sends requests with Push and reads the result
// through Batches.
class VectorPushTest : public ::testing::Test {
 protected:
  // Called from SetUp rather than a constructor, so an override in a derived fixture takes effect.
  // The text is pasted into JSON as it is and must need no escaping.
  virtual std::string Token() const { return ""; }

  void SetUp() override {
    port_ = testing::FreePort();
    adapter_.flow =
        TestFlow("vector", R"({"address":"127.0.0.1:)" + std::to_string(port_) +
                               R"(","token":")" + Token() + R"("})");
    // Set before the thread starts, since the receiver uses adapter_ from then on. The lock is
    // needed because emit runs outside the test's thread.
    adapter_.emit = [this](const base::Context&, model::Batch b) {
      base::MutexLock l(&mu_);
      batches_.push_back(std::move(b));
      return base::Error();
    };
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancel_ = std::move(cancel);
    // The thread takes its own copy of ctx, as the local one ends with SetUp, but reaches adapter_
    // through `this`, so the fixture must outlive it.
    thread_ = std::thread(
        [this, ctx = ctx] { (void)kinds::VectorRun(adapter_, ctx); });
    // Waits until the port accepts connections, so that the first push does not race the server's
    // start. If this fails, the test body is skipped but TearDown still runs and joins the thread.
    ASSERT_TRUE(testing::WaitForTcp(port_));
    // The temporary stream is closed at the end of the statement, so the script is complete on
    // disk before Python opens it.
    std::ofstream(dir_.path() + "/push.py") << kPushScript;
  }
  void TearDown() override {
    // Cancel first: VectorRun is expected to return when its context ends, and joining before that
    // would wait on a server still running.
    cancel_();
    thread_.join();
  }

  // The status line and message line the Python client printed.
  std::string Push(const google::protobuf::Message& req,
                   const std::string& method = "PushEvents",
                   const char* authorization = nullptr) {
    // The same file is rewritten by each call, so pushes within one test must follow one another.
    const std::string file = dir_.path() + "/req.bin";
    std::ofstream(file, std::ios::binary) << req.SerializeAsString();
    std::vector<std::string> args = {dir_.path() + "/push.py",
                                     "127.0.0.1:" + std::to_string(port_), file,
                                     method};
    if (authorization != nullptr) args.push_back(authorization);
    testing::Process py(kPython, args);
    // The script catches RPC errors and prints them, so a refused request still exits with 0.
    // Another exit code means the client itself failed, for example on an import.
    EXPECT_EQ(py.Wait(), 0) << py.Stderr();
    return py.Stdout();
  }
  std::vector<model::Batch> Batches() {
    // Returns a copy made under the lock, so callers can go through it without holding mu_.
    base::MutexLock l(&mu_);
    return batches_;
  }

  testing::TempDir dir_;
  int port_ = 0;
  Adapter adapter_;
  base::CancelFunc cancel_;
  std::thread thread_;
  base::Mutex mu_;
  std::vector<model::Batch> batches_ QV_GUARDED_BY(mu_);
};

TEST_F(VectorPushTest, LogsAndAMetricGiveOneBatchPerCategory) {
  // The shell's status is non-zero when the module or the interpreter is missing; the test is then
  // skipped rather than failed.
  if (system(
          (std::string(kPython) + " -c 'import grpc' 2>/dev/null").c_str()) !=
      0) {
    GTEST_SKIP() << "python3-grpcio is not installed";
  }
  ::vector::PushEventsRequest req;
  for (int i = 0; i < 3; ++i) {
    ::event::Log* log = req.add_events()->mutable_log();
    (*log->mutable_fields())["n"].set_float_(3.0);
    (*log->mutable_fields())["nested"].mutable_map();
    (*log->mutable_fields())["gone"].set_null(::event::NULL_VALUE);
    // The three logs are stamped 5.25, 6.25 and 7.25 seconds; the first must come out as
    // 5'250'000'000 nanoseconds.
    auto* ts = (*log->mutable_fields())["timestamp"].mutable_timestamp();
    ts->set_seconds(5 + i);
    ts->set_nanos(250'000'000);
  }
  req.mutable_events(2)->mutable_log()->mutable_value()->set_raw_bytes("hello");
  ::event::Metric* m = req.add_events()->mutable_metric();
  m->set_name("up");
  m->mutable_gauge()->set_value(1);
  // The batches are read straight after the reply, without polling, so the server has to emit
  // before it answers.
  EXPECT_EQ(Push(req), "OK\n");

  std::vector<model::Batch> batches = Batches();
  ASSERT_EQ(batches.size(), 2u);
  // Keyed by category, because the order in which the two batches arrive is not part of the check.
  std::map<std::string, std::vector<point::Point>> by_category;
  for (const model::Batch& b : batches) {
    auto points = pipeline::Decode("", b);
    ASSERT_TRUE(points.ok()) << points.error().message();
    by_category[b.category] = std::move(*points);
  }
  const std::vector<point::Point>& logs = by_category["logging"];
  ASSERT_EQ(logs.size(), 3u);
  for (const point::Point& p : logs) EXPECT_EQ(p.Name(), "vector");
  // Sent as the float 3.0 but read as an integer: a whole number loses its fraction, here and in
  // the message text. An empty map becomes the text "{}", and a null gives no field at all, though
  // the message still shows it.
  EXPECT_EQ(logs[0].GetI("n"), 3);
  EXPECT_EQ(logs[0].GetS("nested"), "{}");
  EXPECT_EQ(logs[0].GetS("gone"), std::nullopt);
  EXPECT_EQ(logs[0].UnixNano(), 5'250'000'000);
  EXPECT_EQ(
      logs[0].GetS("message"),
      R"({"gone":null,"n":3,"nested":{},"timestamp":"1970-01-01T00:00:05.25Z"})");
  // A text value replaces the fields, timestamp included.
  EXPECT_EQ(logs[2].GetS("message"), "hello");
  EXPECT_EQ(logs[2].GetI("n"), std::nullopt);
  ASSERT_EQ(by_category["metric"].size(), 1u);
  EXPECT_EQ(by_category["metric"][0].Name(), "up");
}

TEST_F(VectorPushTest, MalformedMetricRefusesTheWholeRequest) {
  if (system(
          (std::string(kPython) + " -c 'import grpc' 2>/dev/null").c_str()) !=
      0) {
    GTEST_SKIP() << "python3-grpcio is not installed";
  }
  ::vector::PushEventsRequest req;
  (*req.add_events()->mutable_log()->mutable_fields())["a"].set_integer(1);
  auto* h = req.add_events()->mutable_metric()->mutable_aggregated_histogram1();
  for (double b : {1.0, 2.0, 3.0}) h->add_buckets(b);
  h->add_counts(1);
  h->add_counts(2);
  req.add_events();  // of no kind: the metric's error comes first
  EXPECT_EQ(Push(req),
            "INVALID_ARGUMENT\nVector histogram bucket/count 长度不一致\n");
  // The log event in the same request was valid, yet it is not stored either: the request is
  // converted as a whole before anything is emitted.
  EXPECT_TRUE(Batches().empty());
}

// Repeats the fixture with a token configured, so the receiver asks for credentials.
class VectorTokenTest : public VectorPushTest {
 protected:
  std::string Token() const override { return "tok"; }
};

TEST_F(VectorTokenTest, HealthCheckNeedsTheToken) {
  if (system(
          (std::string(kPython) + " -c 'import grpc' 2>/dev/null").c_str()) !=
      0) {
    GTEST_SKIP() << "python3-grpcio is not installed";
  }
  // A null authorization sends no metadata at all. The token is accepted both bare and after
  // "Bearer ", while a wrong one gets the same reply as none.
  struct Case {
    const char* authorization;
    const char* reply;
  } cases[] = {
      {nullptr, "UNAUTHENTICATED\n凭证无效\n"},
      {"Bearer tok", "OK\n"},
      {"tok", "OK\n"},
      {"Bearer other", "UNAUTHENTICATED\n凭证无效\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization != nullptr ? c.authorization : "none");
    EXPECT_EQ(
        Push(::vector::HealthCheckRequest(), "HealthCheck", c.authorization),
        c.reply);
  }
  EXPECT_TRUE(Batches().empty());
}

}  // namespace
}  // namespace quorvane::source
