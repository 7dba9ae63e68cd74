#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datadog/agent_payload.pb.h"
#include "src/base/io.h"
#include "src/point/decode.h"
#include "src/point/encoding.h"
#include "src/point/lp.h"
#include "src/source/adapter.h"
#include "src/source/kinds/datadog_agent.h"
#include "src/source/push.h"
#include "src/source/source_test_util.h"

namespace quorvane::source {
namespace {

namespace dd = datadog::agentpayload;

// --- MessagePack by hand ---
std::string Arr(size_t n) { return std::string(1, static_cast<char>(0x90 | n)); }
std::string Map(size_t n) { return std::string(1, static_cast<char>(0x80 | n)); }
std::string Str(std::string_view s) {
  return std::string(1, static_cast<char>(0xa0 | s.size())) + std::string(s);
}
std::string Int(uint8_t v) { return std::string(1, static_cast<char>(v)); }  // 0..127
std::string U64(uint64_t v) {
  std::string out(1, static_cast<char>(0xcf));
  for (int s = 56; s >= 0; s -= 8) out += static_cast<char>(v >> s);
  return out;
}

struct Pushed {
  std::string reply;  // "none" when there is none
  std::string error;
  std::vector<model::Batch> batches;
  std::vector<std::string> lines;  // the points in line protocol
  // The keys of each point in their order, tags marked with '#'.
  std::vector<std::string> keys;
};

Pushed Push(std::string path, std::string content_type, std::string body,
            std::string encoding = "") {
  Recorder rec;
  Adapter a = rec.Make("datadog_agent", R"({"token":"t"})");
  base::StringReader r(body);
  PushRequest req;
  req.path = std::move(path);
  req.body = &r;
  req.headers = {{"Content-Type", std::move(content_type)}};
  if (!encoding.empty()) req.headers.push_back({"Content-Encoding", encoding});
  const PushResult res = a.HTTP(req);
  Pushed out;
  out.reply = res.reply.value_or("none");
  out.error = res.error.message();
  out.batches = rec.batches;
  for (const model::Batch& b : rec.batches) {
    if (b.format != "protobuf") continue;
    point::DecoderLease dec =
        point::GetDecoder({point::WithDecEncoding(point::Encoding::kProtobuf)});
    std::vector<point::Point> pts;
    EXPECT_TRUE(dec->Decode(*b.data, &pts).ok());
    for (const point::Point& p : pts) {
      out.lines.push_back(point::LineProto(p));
      std::string keys;
      for (const point::Field& f : p.KVs()) {
        keys += (keys.empty() ? "" : " ") + std::string(f.is_tag ? "#" : "") +
                f.key;
      }
      out.keys.push_back(keys);
    }
  }
  return out;
}

std::string SeriesV2Body() {
  dd::MetricPayload p;
  dd::MetricPayload::MetricSeries* s = p.add_series();
  s->set_metric("cpu");
  s->add_tags("env:prod:eu");
  s->add_tags("solo");
  s->set_type(dd::MetricPayload::GAUGE);
  s->set_interval(10);
  dd::MetricPayload::Resource* r = s->add_resources();
  r->set_type("host");
  r->set_name("h1");
  dd::MetricPayload::MetricPoint* pt = s->add_points();
  pt->set_value(1.5);
  pt->set_timestamp(1700000000);
  dd::MetricPayload::MetricSeries* unnamed = p.add_series();
  unnamed->set_metric("odd");
  unnamed->set_type(static_cast<dd::MetricPayload::MetricType>(7));
  unnamed->add_points()->set_timestamp(1);
  return p.SerializeAsString();
}

std::string SketchBody() {
  dd::SketchPayload p;
  dd::SketchPayload::Sketch* s = p.add_sketches();
  s->set_metric("lat");
  s->set_host("h1");
  s->add_tags("env:prod");
  dd::SketchPayload::Sketch::Dogsketch* d = s->add_dogsketches();
  d->set_ts(1700000000);
  d->set_cnt(3);
  d->set_min(1);
  d->set_max(4);
  d->set_sum(6);
  d->set_avg(2);
  d->add_k(-1);
  d->add_k(5);
  d->add_n(1);
  d->add_n(2);
  s->add_dogsketches()->set_ts(1);  // no bins
  return p.SerializeAsString();
}

// One v0.4 trace of one span.
std::string TraceV04() {
  return Arr(1) + Arr(1) + Map(4) + Str("service") + Str("web") + Str("name") +
         Str("req") + Str("trace_id") + U64(18446744073709551615u) +
         Str("start") + Int(42);
}

TEST(DatadogAgentTest, Routes) {
  const std::string logs = R"([{"message":"hi"}])";
  const struct {
    const char* label;
    const char* path;
    const char* type;
    std::string body;
    const char* encoding;
    const char* reply;
    const char* error;
    // What was emitted: the batches' format/category, in order.
    std::vector<std::string> emitted;
  } cases[] = {
      {"logs", "api/v2/logs", "application/json", logs, "", "{}", "",
       {"json/"}},
      {"the flow's own path is logs", "", "application/json", logs, "", "{}",
       "", {"json/"}},
      {"v1/input is logs", "v1/input", "text/plain", logs, "", "{}", "",
       {"json/"}},
      {"an unlisted path", "api/v1/validate", "application/json", "{}", "",
       "none", "不支持的 Datadog API 路径", {}},
      {"series v1 by content type", "api/v1/series", "application/json",
       R"({"series":[{"metric":"m","points":[[1,2]]}]})", "", "{}", "",
       {"protobuf/metric"}},
      {"series v2 by content type", "api/v2/series", "application/x-protobuf",
       SeriesV2Body(), "", "{}", "", {"protobuf/metric"}},
      {"sketches", "api/beta/sketches", "application/x-protobuf", SketchBody(),
       "", "{}", "", {"protobuf/metric"}},
      {"traces v0.4", "v0.4/traces", "application/msgpack", TraceV04(), "",
       R"({"rate_by_service":{}})", "", {"protobuf/tracing"}},
      {"traces v0.3 JSON", "v0.3/traces", "application/json",
       R"([[{"name":"a","start":5}]])", "", R"({"rate_by_service":{}})", "",
       {"protobuf/tracing"}},
      {"nothing to emit still answers", "api/v1/series", "application/json",
       R"({"series":[]})", "", "{}", "", {}},
      {"no spans", "v0.4/traces", "application/msgpack", Arr(0), "",
       R"({"rate_by_service":{}})", "", {}},
      {"one byte after a v0.4 body", "v0.4/traces", "application/msgpack",
       TraceV04() + "x", "", "none", "Datadog trace MessagePack 后包含额外数据",
       {}},
      {"text after a JSON body", "v0.4/traces", "application/json", "[] x", "",
       "none", "Datadog trace JSON 后包含额外数据", {}},
      {"v0.4 not a list", "v0.4/traces", "", Map(0), "", "none",
       "Datadog trace 列表无效", {}},
      {"v0.4 trace not a list", "v0.4/traces", "", Arr(1) + Int(1), "", "none",
       "Datadog span 列表无效", {}},
      {"v0.4 span not a map", "v0.4/traces", "", Arr(1) + Arr(1) + Int(1), "",
       "none", "Datadog span 无效", {}},
      {"v0.5 of three", "v0.5/traces", "", Arr(3) + Arr(0) + Arr(0) + Arr(0),
       "", "none", "Datadog v0.5 格式无效", {}},
      {"v0.5 dictionary not a list", "v0.5/traces", "", Arr(2) + Int(1) + Arr(0),
       "", "none", "Datadog 字典无效", {}},
      {"v0.5 traces not a list", "v0.5/traces", "", Arr(2) + Arr(0) + Int(1),
       "", "none", "Datadog trace 列表无效", {}},
      {"v0.5 span of eleven", "v0.5/traces", "",
       Arr(2) + Arr(0) + Arr(1) + Arr(1) + Arr(11) + std::string(11, '\0'), "",
       "none", "Datadog span 无效", {}},
      {"deflate is not undone", "api/v2/series", "application/x-protobuf",
       std::string("\x78\x9c\xab\x56\x2a\x4e\x2d\xca\x4c\x2d\x56\xb2\x8a\xae\x56\xca\x4d\x2d\x29\xca\x4c\x56\xb2\x52\xca\x55\xd2\x51\x2a\xc8\xcf\xcc\x2b\x01\x89\x47\x1b\xea\x18\xc5\xc6\xd6\xc6\xd6\x02\x00\x4f\x49\x0e\xab", 50), "deflate", "none",
       "proto: cannot parse invalid wire-format data", {}},
      {"deflated logs pass as they came", "api/v2/logs", "application/json",
       "\x78\x9c", "deflate", "{}", "", {"json/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Pushed got = Push(c.path, c.type, c.body, c.encoding);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(got.reply, c.reply);
    std::vector<std::string> emitted;
    for (const model::Batch& b : got.batches) {
      emitted.push_back(b.format + "/" + b.category);
      EXPECT_TRUE(b.tags.empty());
      if (b.format == "json") {
        EXPECT_EQ(*b.data, c.body);
      }
    }
    EXPECT_EQ(emitted, c.emitted);
  }
}

TEST(DatadogAgentTest, SeriesAndSketchesAsPoints) {
  const struct {
    const char* label;
    const char* path;
    const char* type;
    std::string body;
    std::vector<std::string> lines;
    std::string keys;  // of the first point
  } cases[] = {
      {"v1: tags first, the fraction of a second kept", "api/v1/series",
       "application/json",
       R"({"series":[{"metric":"cpu","host":"h1","tags":["env:prod:eu","solo"],)"
       R"("points":[[1700000000.5,2.25],[1700000001,3]],"type":"gauge","interval":10}]})",
       {"cpu,env=prod:eu,host=h1,metric_type=gauge interval=10i,value=2.25 "
        "1700000000500000000",
        "cpu,env=prod:eu,host=h1,metric_type=gauge interval=10i,value=3 "
        "1700000001000000000"},
       "#env #solo #host #metric_type value interval"},
      {"v2: the type's name, resources as tags, an unnamed type in decimal",
       "api/v2/series", "application/x-protobuf", SeriesV2Body(),
       {"cpu,env=prod:eu,host=h1,metric_type=GAUGE interval=10i,value=1.5 "
        "1700000000000000000",
        "odd,metric_type=7 interval=0i,value=0 1000000000"},
       "#env #solo #metric_type #host value interval"},
      {"sketches: bins as JSON, null when empty", "api/beta/sketches",
       "application/x-protobuf", SketchBody(),
       {R"(lat,env=prod,host=h1 avg=2,bins="{\"k\":[-1,5],\"n\":[1,2]}",count=3i,max=4,min=1,sum=6 1700000000000000000)",
        R"(lat,env=prod,host=h1 avg=0,bins="{\"k\":null,\"n\":null}",count=0i,max=0,min=0,sum=0 1000000000)"},
       "#env #host count min max sum avg bins"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Pushed got = Push(c.path, c.type, c.body);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.lines, c.lines);
    ASSERT_FALSE(got.keys.empty());
    EXPECT_EQ(got.keys[0], c.keys);
  }
}

TEST(DatadogAgentTest, SpansAsPoints) {
  // A v0.5 span: a dictionary of 10 entries, the service index out of it.
  std::string dict = Arr(10);
  for (int i = 0; i < 10; ++i) dict += Str("s" + std::to_string(i));
  const std::string v05_span =
      Arr(12) + Int(99) + Int(1) + Int(2) + Int(7) + Int(8) + Int(0) +
      Int(100) + Int(5) + Int(0) + Map(1) + Int(3) + Int(4) + Map(1) +
      Int(5) + Int(9) + Int(6);
  const struct {
    const char* label;
    const char* path;
    const char* type;
    std::string body;
    std::vector<std::string> lines;
  } cases[] = {
      {"JSON: other numbers as integers, identifiers keep every digit",
       "v0.4/traces", "application/json",
       R"([[{"service":"web","name":"req","type":"http","trace_id":18446744073709551615,)"
       R"("duration":1.5,"big":99999999999999999999,"small":-99999999999999999999,"exp":1e3,"start":1700000000000000001,"error":1,)"
       R"("meta":{"k":"v"},"metrics":{"m":0.5},"resource":"/x"}]])",
       {R"(datadog,name=req,service=web,type=http big=9223372036854775807i,duration=0i,error=1i,exp=0i,meta="{\"k\":\"v\"}",metrics="{\"m\":0.5}",resource="/x",small=-9223372036854775808i,start=1700000000000000001i,trace_id="18446744073709551615" 1700000000000000001)"}},
      // MessagePack values are kept as read (a positive integer unsigned).
      {"MessagePack v0.4", "v0.4/traces", "application/msgpack", TraceV04(),
       {R"(datadog,name=req,service=web start=42u,trace_id="18446744073709551615" 42)"}},
      {"v0.5: strings from the dictionary, an index outside it empty",
       "v0.5/traces", "application/msgpack",
       Arr(2) + dict + Arr(1) + Arr(1) + v05_span,
       {R"(datadog,name=s1,type=s6 duration=5u,error=0u,meta="{\"s3\":\"s4\"}",metrics="{\"s5\":9}",parent_id="0",resource="s2",span_id="8",start=100u,trace_id="7" 100)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Pushed got = Push(c.path, c.type, c.body);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.lines, c.lines);
  }
  // The service outside the dictionary is there, empty.
  const Pushed v05 =
      Push("v0.5/traces", "", Arr(2) + dict + Arr(1) + Arr(1) + v05_span);
  ASSERT_EQ(v05.keys.size(), 1u);
  EXPECT_NE(v05.keys[0].find("#service"), std::string::npos) << v05.keys[0];
}

}  // namespace
}  // namespace quorvane::source
