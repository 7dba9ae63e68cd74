// create_point() as the delivery engine runs it: one compiled script over
// each record, making one metric point with 3 tags and 3 fields from the
// record's keys. Items are records on one thread, so items/s is records per
// second per core; the goal is at least 300,000.
//
// BM_Reference reads the same six keys into a map without making a point:
// the script's own cost, against which create_point's share shows.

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

constexpr std::string_view kCreate =
    "create_point('http_stats', "
    "{'host': host, 'service': service, 'method': method}, "
    "{'status': status, 'latency': latency, 'bytes': bytes})";
constexpr std::string_view kReference =
    "m = [{'host': host, 'service': service, 'method': method}, "
    "{'status': status, 'latency': latency, 'bytes': bytes}]";

point::Point Record() {
  point::Point pt;
  pt.SetName("access");
  auto add = [&pt](const char* k, point::Value v) {
    pt.KVs().push_back(point::NewKV(k, std::move(v)));
  };
  add("host", point::Value(std::string("web-17")));
  add("service", point::Value(std::string("checkout")));
  add("method", point::Value(std::string("POST")));
  add("status", point::Value(int64_t{200}));
  add("latency", point::Value(12.75));
  add("bytes", point::Value(int64_t{5120}));
  add("message", point::Value(std::string("POST /api/cart 200 12.75ms")));
  return pt;
}

void RunScript(benchmark::State& state, std::string_view script,
               size_t want_subs) {
  pelidra::engine::ParsedScripts parsed = pelidra::engine::ParseScript(
      {{"bench", std::string(script)}}, funcs::FuncRunTable(),
      funcs::FuncCheckTable());
  if (!parsed.errors.empty()) {
    state.SkipWithError(parsed.errors.begin()->second.Error().c_str());
    return;
  }
  const auto& compiled = *parsed.scripts.at("bench");
  point::Point record = Record();
  for (auto _ : state) {
    // As the delivery engine does: an input on the stack over the record,
    // its sub-points read after the run.
    ptinput::Pt input(point::Category::kLogging,
                      std::shared_ptr<point::Point>(std::shared_ptr<void>(),
                                                    &record));
    if (compiled.Run(&input, nullptr) != nullptr ||
        input.GetSubPoint().size() != want_subs) {
      state.SkipWithError("a run failed");
      return;
    }
    benchmark::DoNotOptimize(input.GetSubPoint().data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_Reference(benchmark::State& state) { RunScript(state, kReference, 0); }
BENCHMARK(BM_Reference);

void BM_CreatePoint(benchmark::State& state) { RunScript(state, kCreate, 1); }
BENCHMARK(BM_CreatePoint);

}  // namespace
}  // namespace quorvane
