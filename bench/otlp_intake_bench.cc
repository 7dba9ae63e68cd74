// OTLP intake. One export request of 1,000 spans (10 attributes each, a
// usual mix of public and private keys) read from its binary form,
// converted to tracing points (span JSON included) and encoded as the
// point batch the store takes; the same for 1,000 log records. The
// reference is the binary decode of the same request alone, so the ratio
// says what the conversion costs beside reading the wire. items/s are
// spans (or records) per second on one core.

#include <benchmark/benchmark.h>

#include <string>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "src/otlp/logs.h"
#include "src/otlp/request.h"
#include "src/otlp/traces.h"
#include "src/point/encode.h"
#include "src/point/encoding.h"

namespace quorvane {
namespace {

namespace logs_v1 = ::opentelemetry::proto::collector::logs::v1;
namespace trace_v1 = ::opentelemetry::proto::collector::trace::v1;
namespace common = ::opentelemetry::proto::common::v1;

// Times the path from a serialized OTLP request to an encoded point batch. TraceBody and LogBody
// each build one request of kItems entries before the timed loop; the full benchmarks then
// unmarshal it, convert it to points and pass these to Encode, while the decode-only one stops
// after the first step. The same constant scales the item counters, so the requests and the
// reported rates stay in agreement when it changes.
constexpr int kItems = 1000;

// The point batch the intake hands the store, as the adapter encodes it.
std::string Encode(const std::vector<point::Point>& pts) {
  point::EncoderLease enc =
      point::GetEncoder({point::WithEncEncoding(point::Encoding::kProtobuf)});
  base::Result<std::vector<std::string>> payloads = enc->Encode(pts);
  std::string data;
  // Failure is reported as an empty string, which the callers test for. A list that yields no
  // payload bytes gives the same result, so an empty batch counts as an error there too.
  if (!payloads.ok()) return data;
  // The encoder may return several payloads; they are joined in order into one string.
  for (const std::string& p : *payloads) data += p;
  return data;
}

// Adds ten attributes whose keys are the same for each item and whose values vary with i. Keys 2
// and 7, http.status_code and thread.id, get integers from 200 to 206, the other eight get one of
// 97 strings. For i = 100 that is 202 and "value-3".
void AddAttrs(google::protobuf::RepeatedPtrField<common::KeyValue>* attrs,
              int i) {
  const char* keys[] = {"http.method", "http.route",  "http.status_code",
                        "server.address", "app.user", "app.tenant",
                        "net.peer.name", "thread.id", "code.function",
                        "app.request_id"};
  for (int k = 0; k < 10; ++k) {
    common::KeyValue* kv = attrs->Add();
    kv->set_key(keys[k]);
    if (k == 2 || k == 7) {
      kv->mutable_value()->set_int_value(200 + i % 7);
    } else {
      kv->mutable_value()->set_string_value("value-" + std::to_string(i % 97));
    }
  }
}

// Puts all spans under one resource and one scope, so service.name is written once for the whole
// request rather than once per span.
std::string TraceBody() {
  trace_v1::ExportTraceServiceRequest req;
  auto* rs = req.add_resource_spans();
  auto* svc = rs->mutable_resource()->add_attributes();
  svc->set_key("service.name");
  svc->mutable_value()->set_string_value("checkout");
  auto* ss = rs->add_scope_spans();
  ss->mutable_scope()->set_name("bench");
  for (int i = 0; i < kItems; ++i) {
    auto* s = ss->add_spans();
    // Trace IDs are 16 bytes and span IDs 8, as OTLP requires. The + 1 keeps them from being all
    // zeros, which the standard treats as invalid. Trace IDs repeat every 251 spans, so spans 0,
    // 251, 502 and 753 share one trace.
    s->set_trace_id(std::string(16, static_cast<char>(i % 251 + 1)));
    s->set_span_id(std::string(8, static_cast<char>(i % 13 + 1)));
    // The parent's cycle of 11 differs from the span's cycle of 13, so the pairing shifts along
    // the list: span 12 has ID byte 13 and parent byte 2.
    s->set_parent_span_id(std::string(8, static_cast<char>(i % 11 + 1)));
    s->set_name("GET /api/orders");
    s->set_kind(opentelemetry::proto::trace::v1::Span::SPAN_KIND_SERVER);
    // Times are in nanoseconds: starts lie 1 microsecond apart and each span lasts 250
    // microseconds, so neighbouring spans overlap.
    s->set_start_time_unix_nano(1'700'000'000'000'000'000ULL + i * 1000ULL);
    s->set_end_time_unix_nano(1'700'000'000'000'000'000ULL + i * 1000ULL + 250'000);
    AddAttrs(s->mutable_attributes(), i);
  }
  return req.SerializeAsString();
}

// Mirrors TraceBody for logs, with one resource and one scope. Records differ in time by 1 ns
// each, in the order number of the body and in their attributes; the severity and both IDs are the
// same throughout.
std::string LogBody() {
  logs_v1::ExportLogsServiceRequest req;
  auto* rl = req.add_resource_logs();
  auto* svc = rl->mutable_resource()->add_attributes();
  svc->set_key("service.name");
  svc->mutable_value()->set_string_value("checkout");
  auto* sl = rl->add_scope_logs();
  for (int i = 0; i < kItems; ++i) {
    auto* r = sl->add_log_records();
    r->set_time_unix_nano(1'700'000'000'000'000'000ULL + i);
    r->set_severity_number(opentelemetry::proto::logs::v1::SEVERITY_NUMBER_INFO);
    r->mutable_body()->set_string_value(
        "order " + std::to_string(i) + " accepted for delivery to the warehouse");
    r->set_trace_id(std::string(16, 'a'));
    r->set_span_id(std::string(8, 'b'));
    AddAttrs(r->mutable_attributes(), i);
  }
  return req.SerializeAsString();
}

void BM_TraceDecodeOnly(benchmark::State& state) {
  const std::string body = TraceBody();
  for (auto _ : state) {
    // The request is local to the loop, so each pass decodes into an empty message, and building
    // and freeing it belong to the measured cost.
    trace_v1::ExportTraceServiceRequest req;
    if (!otlp::UnmarshalProto(body, &req).ok()) state.SkipWithError("decode");
    benchmark::DoNotOptimize(req);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_TraceDecodeOnly)->Unit(benchmark::kMillisecond);

void BM_TraceRequest(benchmark::State& state) {
  // The same bytes as in the decode-only benchmark, so the difference between the two times is
  // what conversion and encoding add.
  const std::string body = TraceBody();
  for (auto _ : state) {
    trace_v1::ExportTraceServiceRequest req;
    if (!otlp::UnmarshalProto(body, &req).ok()) state.SkipWithError("decode");
    std::vector<point::Point> pts =
        otlp::ParseResourceSpansFlat(req.resource_spans());
    std::string batch = Encode(pts);
    if (batch.empty()) state.SkipWithError("encode");
    benchmark::DoNotOptimize(batch);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_TraceRequest)->Unit(benchmark::kMillisecond);

void BM_LogRequest(benchmark::State& state) {
  const std::string body = LogBody();
  for (auto _ : state) {
    logs_v1::ExportLogsServiceRequest req;
    if (!otlp::UnmarshalProto(body, &req).ok()) state.SkipWithError("decode");
    // Takes the place of the span conversion; decoding, encoding and the empty-batch check follow
    // the same order as for traces.
    std::vector<point::Point> pts = otlp::ParseLogRequest(req.resource_logs());
    std::string batch = Encode(pts);
    if (batch.empty()) state.SkipWithError("encode");
    benchmark::DoNotOptimize(batch);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_LogRequest)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvane
