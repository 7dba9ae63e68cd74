// json() taking one member out of a 2 KiB JSON log record, through a
// compiled script run over a point, as the delivery engine runs it: the
// message is read, validated, walked in place and the member written back
// as a field. Items are records, one thread; bytes are the record's text.
// For comparison: a nested member, and gjson() over the same record.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <string_view>

#include "src/pelidra/engine/engine.h"
#include "src/point/point.h"
#include "src/ptinput/funcs/funcs.h"
#include "src/ptinput/ptinput.h"

namespace quorvane {
namespace {

namespace funcs = ptinput::funcs;

// A structured log record of exactly 2048 bytes.
std::string Record() {
  std::string doc =
      R"({"timestamp": "2024-05-06T07:08:09.123456Z", "level": "info",)"
      R"( "service": "checkout-api", "host": "ip-10-0-12-34.internal",)"
      R"( "trace_id": "4bf92f3577b34da6a3ce929d0e0e4736",)"
      R"( "span_id": "00f067aa0ba902b7", "duration_ms": 12.75,)"
      R"( "http": {"method": "POST", "url": "/api/v1/cart/items?id=12345",)"
      R"( "status": 201, "user_agent": "Mozilla/5.0 (X11; Linux x86_64))"
      R"( AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36",)"
      R"( "headers": {"content-type": "application/json", "x-request-id":)"
      R"( "b5c6d7e8-f9a0-4b1c-8d2e-3f4a5b6c7d8e"}},)"
      R"( "user": {"id": 981273, "tier": "gold", "tags": ["beta", "eu",)"
      R"( "mobile"]}, "cart": [{"sku": "A-1001", "qty": 2, "price": 19.99},)"
      R"( {"sku": "B-2002", "qty": 1, "price": 5.5, "note": "gift \"wrap\")"
      R"( \u00e9"}], "retries": 0, "cached": false, "error": null,)"
      R"( "message": ")";
  const std::string tail = R"(", "env": "production"})";
  const std::string words =
      "order accepted for processing after inventory check and price "
      "validation; ";
  while (doc.size() + tail.size() < 2048) doc += words;
  doc.resize(2048 - tail.size());
  return doc + tail;
}

void RunScript(benchmark::State& state, std::string_view script) {
  // The library's tables, as the start-up (bench/main.cc) built them.
  pelidra::engine::ParsedScripts parsed = pelidra::engine::ParseScript(
      {{"bench", std::string(script)}}, funcs::FuncRunTable(),
      funcs::FuncCheckTable());
  if (!parsed.errors.empty()) {
    state.SkipWithError(parsed.errors.begin()->second.Error().c_str());
    return;
  }
  const auto& compiled = *parsed.scripts.at("bench");

  const std::string record = Record();
  auto pt = std::make_shared<point::Point>();
  pt->SetName("logs");
  pt->KVs().push_back(point::NewKV("message", point::Value(record)));
  std::shared_ptr<ptinput::PlInputPt> in =
      ptinput::PtWrap(point::Category::kLogging, pt);
  const size_t keys = pt->KVs().size();
  if (compiled.Run(in.get(), nullptr) != nullptr ||
      pt->KVs().size() != keys + 1) {
    state.SkipWithError("the script wrote nothing");
    return;
  }
  for (auto _ : state) {
    if (compiled.Run(in.get(), nullptr) != nullptr) {
      state.SkipWithError("a run failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(record.size()));
}

void BM_JSONOneKey(benchmark::State& state) {
  RunScript(state, "json(_, trace_id)");
}
BENCHMARK(BM_JSONOneKey);

void BM_JSONNestedKey(benchmark::State& state) {
  RunScript(state, "json(_, http.status, status)");
}
BENCHMARK(BM_JSONNestedKey);

void BM_GJSONNestedKey(benchmark::State& state) {
  RunScript(state, "gjson(_, 'http.status', 'status')");
}
BENCHMARK(BM_GJSONNestedKey);

}  // namespace
}  // namespace quorvane
