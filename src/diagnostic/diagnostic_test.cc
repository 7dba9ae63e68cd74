/*
 * Runs whole diagnostics and renders samples, then compares the report left behind: its state, its
 * checks and the sample text. The fixture's RunWith passes a request to Run with a default
 * context, a platform whose TLS loader accepts everything and a clock that stands still. Samplers
 * are lambdas, so no flow has to run. Rendering is tested apart from Run, by handing a batch
 * straight to AddSample. Checks are mostly compared with their exact message, so a change of
 * wording fails a test just as a change of outcome does.
 */
#include "src/diagnostic/diagnostic.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "src/base/json/parse.h"
#include "src/source/platform.h"
#include "src/testing/fake_clock.h"

namespace quorvane::diagnostic {
namespace {

using kind::CheckState;

// The result is dereferenced without a look at its error, so callers must pass valid JSON.
base::json::Value Json(std::string_view text) {
  return *base::json::Parse(text);
}

class RunTest : public ::testing::Test {
 protected:
  RunTest() {
    // Succeeds whatever the configuration says, so a source refused in these tests is not refused
    // over its certificate files.
    platform_.load_tls = [](const model::ConfigMap&, bool) {
      return base::Error();
    };
    // The environment only borrows both objects; as members of the same fixture they live through
    // every run of a test.
    env_.platform = &platform_;
    // A clock that stands still, so elapsed_ms reads 0 however slow the run.
    env_.clock = &run_clock_;
  }

  // A null sampler becomes an empty std::function, which Run accepts.
  Report RunWith(const Request& req, const SampleFunc& sample = nullptr) {
    return diagnostic::Run(base::Context(), sample, req, env_);
  }

  // With flow_id left empty the request names no running flow, which is the case of a source not
  // yet published.
  static Request SourceSample(std::string type, std::string_view config,
                              std::string flow_id = "") {
    Request r;
    r.target = "source";
    r.mode = "sample";
    r.flow_id = std::move(flow_id);
    r.source.type = std::move(type);
    r.source.config = Json(config);
    return r;
  }

  // "name/state/message" of every check.
  static std::vector<std::string> Checks(const Report& r) {
    std::vector<std::string> out;
    for (const Check& c : r.checks()) {
      out.push_back(c.name + "/" + std::string(kind::CheckStateName(c.state)) +
                    "/" + c.message);
    }
    return out;
  }

  testing::FakeClock run_clock_;
  source::Platform platform_;
  Environment env_;
};

TEST_F(RunTest, RequestAndConfigurationRefusals) {
  // Each value is accepted elsewhere; it is the pair that is refused, since only a source can be
  // sampled.
  Request bad;
  bad.target = "destination";
  bad.mode = "sample";
  Report r = RunWith(bad);
  EXPECT_EQ(r.State(), "failed");
  EXPECT_EQ(Checks(r),
            std::vector<std::string>{"configuration/failed/诊断类型无效"});
  base::Result<std::string> json = [&] {
    base::JsonWriter w;
    WriteJson(w, r);
    return w.Finish();
  }();
  // Empty worker_id, category and sample are left out of the JSON, while zero numbers and false
  // are written.
  EXPECT_EQ(
      *json,
      R"({"state":"failed","checks":[{"name":"configuration","state":"failed","message":"诊断类型无效"}],"elapsed_ms":0,"points":0,"truncated":false})");

  // One check in all means that the run stopped at the configuration: a connect probe would have
  // added a check of its own.
  Request kafka = SourceSample("kafka", R"({"brokers":"127.0.0.1:1"})");
  kafka.mode = "connect";
  EXPECT_EQ(Checks(RunWith(kafka)),
            std::vector<std::string>{
                "configuration/failed/来源参数或 Worker 证书配置无效，"
                "请检查配置与兼容性说明"});

  Request dest;
  dest.target = "destination";
  dest.mode = "connect";
  dest.destination.name = "x";
  dest.destination.type = "http";
  EXPECT_EQ(Checks(RunWith(dest)),
            std::vector<std::string>{
                "configuration/failed/目标参数或 Worker 证书配置无效，"
                "请检查必填项、地址与证书"});
}

TEST_F(RunTest, SampleErrorsBecomeHints) {
  const std::string generic =
      "sample/unknown/未取得试样：请检查只读 "
      "GET、读取权限，或运行来源并等待真实输入；"
      "试采样不新增消息消费";
  // `check` is the whole second check and `state` the state of the whole report. The two HTTP
  // errors differ only in the status inside their text, yet 403 becomes a failed authorization and
  // 500 the generic hint, which leaves the report partial.
  struct Case {
    const char* label;
    base::Error error;
    std::string check;
    const char* state;
  } cases[] = {
      {"refused pull", base::Error::New("远端 HTTP 403"),
       "authorization/failed/试采样请求被拒绝，请检查认证和读取权限", "failed"},
      {"server error", base::Error::New("远端 HTTP 500"), generic, "partial"},
      {"another form", base::Error::New("运行来源与诊断配置不同，请先发布配置"),
       "sample/unknown/当前表单与运行来源不同，请先发布配置，再在实际执行 "
       "Worker "
       "上试采样",
       "partial"},
      {"deadline", base::Error::Wrap("waiting", base::ErrDeadlineExceeded),
       "sample/unknown/等待超时，8 "
       "秒内未取得试样；请检查读取权限或由上游发送真实数据",
       "partial"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    int calls = 0;
    Report r = RunWith(
        SourceSample("redis",
                     R"({"address":"127.0.0.1:1","key":"k","mode":"channel"})",
                     "f1"),
        [&](const base::Context&, std::string_view flow,
            const model::Source& s) -> base::Result<model::Batch> {
          ++calls;
          EXPECT_EQ(flow, "f1");
          EXPECT_EQ(s.type, "redis");
          return c.error;
        });
    // A channel keeps nothing to read back: the running source is asked.
    EXPECT_EQ(calls, 1);
    // An assertion, because the next line reads index 1.
    ASSERT_EQ(r.checks().size(), 2u);
    EXPECT_EQ(Checks(r)[1], c.check);
    EXPECT_EQ(r.State(), c.state);
  }

  // A push source without a flow has nothing to sample.
  Report push = RunWith(SourceSample("opentelemetry", R"({"token":"t"})"));
  // Neither a flow nor a sampler is given here, and the outcome is still a hint, not a failure.
  EXPECT_EQ(Checks(push).back(),
            "sample/unknown/请发布并运行来源，选择实际执行 Worker，"
            "再由上游发送真实数据");
  EXPECT_EQ(push.State(), "partial");
}

class AddSampleTest : public ::testing::Test {
 protected:
  testing::FakeClock clock_;
};

TEST_F(AddSampleTest, BoundsOfTheShownSample) {
  // 25 records: 10 shown.
  std::string lines;
  for (int i = 0; i < 25; ++i) lines += R"({"n":)" + std::to_string(i) + "}\n";
  Report r;
  // The batch names no category, so the "logging" expected below is the one AddSample settles on
  // itself. Cutting 25 records to 10 sets `truncated` but leaves the report passed.
  AddSample(r, "m", model::Batch{.format = "ndjson", .data = lines}, clock_);
  EXPECT_EQ(r.points, 10);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.category, "logging");
  EXPECT_EQ(r.State(), "passed");
  ASSERT_EQ(r.checks().size(), 1u);
  EXPECT_EQ(
      r.checks()[0].message,
      "取得并解码 10 个真实数据点；诊断未执行 Pipeline、额外入队或推进游标");
  EXPECT_NE(r.sample.find("\n  {\n    \"fields\": {"), std::string::npos);
  EXPECT_NE(r.sample.find("\"measurement\": \"m\""), std::string::npos);

  // Exactly 1 MiB is decoded; one byte more is not.
  for (size_t size : {size_t{1} << 20, (size_t{1} << 20) + 1}) {
    SCOPED_TRACE(size);
    // Lines of 1 KiB keep ten rendered points far below the 64 KiB text limit, so only the data
    // limit is tested.
    std::string data;
    while (data.size() + 1024 <= size) data += std::string(1023, 'x') + "\n";
    // Tops up to the exact size: nothing for 1048576, which is 1024 full lines, and a single 'y'
    // for 1048577.
    data += std::string(size - data.size(), 'y');
    Report big;
    AddSample(big, "m", model::Batch{.format = "text", .data = data}, clock_);
    if (size == size_t{1} << 20) {
      EXPECT_EQ(big.State(), "passed");
    } else {
      EXPECT_EQ(big.checks()[0].message,
                "本次数据为空或超过 1 MiB 试采样上限，请缩小源端批次");
    }
  }
}

TEST_F(AddSampleTest, RenderedTextOverTheLimitShowsNothing) {
  // The rendered size grows one byte per byte of the message: measure it
  // once, then aim at 65536 and 65537.
  auto render = [&](size_t n) {
    Report r;
    AddSample(r, "m",
              model::Batch{.format = "text",
                           .category = "metric",
                           .data = std::string(n, 'a')},
              clock_);
    return r;
  };
  // If 100 bytes rendered to 300, the frame would take 200, and 100 + 65536 - 300 = 65336 bytes of
  // message would render to exactly 65536. The letter 'a' needs no JSON escape, which keeps the
  // growth at one to one.
  const size_t base = render(100).sample.size();
  Report fits = render(100 + 65536 - base);
  EXPECT_EQ(fits.sample.size(), 65536u);
  EXPECT_EQ(fits.State(), "passed");

  // One byte more drops the text and the count together, but keeps the category; the check is
  // unknown, so the report is partial.
  Report over = render(100 + 65537 - base);
  EXPECT_EQ(over.sample, "");
  EXPECT_EQ(over.points, 0);
  EXPECT_EQ(over.State(), "partial");
  EXPECT_EQ(over.category, "metric");
  EXPECT_EQ(over.checks()[0].message,
            "解码后的试样超过 64 KiB 展示上限，请缩小记录");
}

}  // namespace
}  // namespace quorvane::diagnostic
