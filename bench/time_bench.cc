// Time reading over typical log timestamps, one thread, items are records:
//  - LayoutParse: one reference-time layout (the access-log date);
//  - DefaultTimeReader: default_time's reader (the log-date layouts in
//    order, then the free-form reader) over a mix of log dates;
//  - FreeForm: the free-form reader alone over a mix of notations;
//  - ParseDateScript / DefaultTimeScript: the built-ins run by a script
//    over a point each record, the parts read from the point's keys.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/pelidra/engine/runtime/script.h"
#include "src/pelidra/engine/runtime/task.h"
#include "src/pelidra/parser/parser.h"
#include "src/point/point.h"
#include "src/ptinput/funcs/time_funcs.h"
#include "src/ptinput/ptinput.h"
#include "src/timeutil/dateparse.h"
#include "src/timeutil/layout.h"
#include "src/timeutil/zone.h"

namespace quorvane {
namespace {

namespace rt = pelidra::engine::runtime;
namespace funcs = ptinput::funcs;

// Size of each input set and number of points per script benchmark. The timed loops cycle through
// the set for as many iterations as the library asks.
constexpr int kRecords = 1000;

// Two decimal digits with a leading zero: 7 gives "07", 42 gives "42". v must be 0 to 99, since
// from 100 on the first character is no longer a digit.
std::string Two(int v) {
  return std::string(1, static_cast<char>('0' + v / 10)) +
         static_cast<char>('0' + v % 10);
}

// Each date field cycles with its own period, so neighbouring texts differ in most fields. Days
// stop at 28, which keeps every date valid in every month, February included.
std::vector<std::string> AccessLogDates() {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                        "May", "Jun", "Jul", "Aug",
                                        "Sep", "Oct", "Nov", "Dec"};
  std::vector<std::string> out;
  for (int i = 0; i < kRecords; ++i) {
    // For i = 13: day 14, month index 1, hour 13, minute 13, second 91 % 60 = 31 and an odd index,
    // so "14/Feb/2021:13:13:31 -0500".
    out.push_back(Two(1 + i % 28) + "/" + kMonths[i % 12] +
                  "/2021:" + Two(i % 24) + ":" + Two(i % 60) + ":" +
                  Two((i * 7) % 60) + (i % 2 == 0 ? " +0800" : " -0500"));
  }
  return out;
}

// Dates as the common log formats write them, in default_time's order and
// beyond it.
std::vector<std::string> MixedLogDates() {
  std::vector<std::string> out;
  for (int i = 0; i < kRecords; ++i) {
    const std::string d = Two(1 + i % 28);
    const std::string t =
        Two(i % 24) + ":" + Two(i % 60) + ":" + Two((i * 7) % 60);
    // The forms alternate from one record to the next, so the timed loop averages over all six.
    // With 1000 records, forms 0 to 3 get 167 texts each and forms 4 and 5 get 166.
    switch (i % 6) {
      case 0:
        out.push_back(d + "/Mar/2021:" + t + " +0800");  // access log
        break;
      case 1:
        out.push_back(d + " Mar 2021 " + t + ".123");  // redis
        break;
      case 2:
        // Year and month run together with the day in two digits each: i = 2 gives "210303
        // 02:02:14".
        out.push_back("2103" + d + " " + t);  // mysql
        break;
      case 3:
        out.push_back("2021/03/" + d + " - " + t);  // request log
        break;
      case 4:
        out.push_back("2021-03-" + d + " " + t + ".456 UTC");  // postgresql
        break;
      case 5:
        out.push_back("2021-03-" + d + "T" + t + ".5+08:00");  // ISO 8601
        break;
    }
  }
  return out;
}

std::vector<std::string> FreeFormDates() {
  std::vector<std::string> out;
  for (int i = 0; i < kRecords; ++i) {
    const std::string d = Two(1 + i % 28);
    const std::string t =
        Two(i % 24) + ":" + Two(i % 60) + ":" + Two((i * 7) % 60);
    switch (i % 5) {
      case 0:
        out.push_back("2021-03-" + d + "T" + t + ".123Z");
        break;
      case 1:
        out.push_back("Sun, " + d + " Mar 2021 " + t + " +0000");
        break;
      case 2:
        out.push_back("03/" + d + "/2021 " + t);
        break;
      case 3:
        out.push_back("Mar " + d + " " + t + " 2021");
        break;
      case 4:
        // Digits only, with no separators. Adding i keeps the texts distinct: i = 4 gives
        // "1615107902004".
        out.push_back(std::to_string(1615107902000LL + i));
        break;
    }
  }
  return out;
}

void BM_LayoutParse(benchmark::State& state) {
  const std::vector<std::string> texts = AccessLogDates();
  const timeutil::Zone zone = timeutil::Zone::UTC();
  size_t i = 0;
  for (auto _ : state) {
    timeutil::Time t;
    // The layout lists its fields in the order AccessLogDates writes them, offset included.
    bool ok = timeutil::TryParseInLocation("02/Jan/2006:15:04:05 -0700",
                                           texts[i], zone, &t);
    // Nothing else uses the results, so without these two calls the compiler could drop the work
    // being timed.
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(t);
    if (++i == texts.size()) i = 0;
  }
  // One iteration reads one text, so the reported items per second are records per second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LayoutParse);

void BM_DefaultTimeReader(benchmark::State& state) {
  const std::vector<std::string> texts = MixedLogDates();
  const funcs::TimeSource& source = funcs::TimeSource::Default();
  size_t i = 0;
  for (auto _ : state) {
    auto ns = funcs::TimestampHandle(texts[i], "Asia/Shanghai", source);
    if (!ns.ok()) state.SkipWithError(ns.error().message().c_str());
    benchmark::DoNotOptimize(ns);
    if (++i == texts.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DefaultTimeReader);

void BM_FreeForm(benchmark::State& state) {
  const std::vector<std::string> texts = FreeFormDates();
  // Loaded before the loop, so the timing covers parsing alone.
  const timeutil::Zone zone = *timeutil::LoadZone("Asia/Shanghai");
  size_t i = 0;
  for (auto _ : state) {
    auto t = timeutil::ParseAny(texts[i], zone);
    if (!t.ok()) state.SkipWithError(t.error().message().c_str());
    benchmark::DoNotOptimize(t);
    if (++i == texts.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FreeForm);

// A one-call script: the call's check half prepares the node, the run
// table holds its run half.
struct OneCall {
  rt::Script script;
  // Empty when the script compiled; RunScriptBench tests it before it runs anything.
  std::string error;
};

// Never returns null: a parse or check failure comes back as text in error. The text must start
// with a call statement, because the first statement is taken as the call to check.
std::unique_ptr<OneCall> CompileOneCall(std::string_view text,
                                        std::string_view name, rt::FuncCall run,
                                        rt::FuncCheck check) {
  auto out = std::make_unique<OneCall>();
  pelidra::parser::ParseResult parsed =
      pelidra::parser::ParsePipeline("b", text);
  if (!parsed.ok()) {
    out->error = parsed.ErrorText();
    return out;
  }
  out->script.name = "b";
  out->script.func_call.emplace(std::string(name), run);
  // Moved into the script before the check runs, so the check prepares the very nodes that are run
  // later.
  out->script.ast = std::move(parsed.stmts);
  // The task gets a pointer to this map. Declared before the task, it is destroyed after it.
  rt::FuncCheckMap checks{{std::string(name), check}};
  rt::TaskPtr task = rt::GetContext();
  task->InitCtxForCheck(&out->script.func_call, &checks, out->script.name);
  if (auto err = check(*task, out->script.ast[0]->CallExpr())) {
    out->error = err->Error();
  }
  return out;
}

// Builds all points through fields before timing starts, then runs the script on one point per
// iteration. Wrapping the point happens inside the loop and counts in the result.
void RunScriptBench(
    benchmark::State& state, const OneCall& c,
    const std::vector<std::pair<std::string, std::string>>& (*fields)(int)) {
  if (!c.error.empty()) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  std::vector<std::shared_ptr<point::Point>> points;
  for (int i = 0; i < kRecords; ++i) {
    auto pt = std::make_shared<point::Point>();
    pt->SetName("log");
    // fields may return a buffer that its next call overwrites, so the pairs are copied into the
    // point at once. Every value is stored as a string, numbers too.
    for (const auto& kv : fields(i)) {
      pt->KVs().push_back(point::NewKV(kv.first, point::Value(kv.second)));
    }
    points.push_back(std::move(pt));
  }
  size_t i = 0;
  for (auto _ : state) {
    // The wrapper gets a raw pointer; points keeps ownership and outlives it.
    std::shared_ptr<ptinput::PlInputPt> in =
        ptinput::PtWrap(point::Category::kLogging, points[i].get());
    if (auto err = c.script.Run(in.get(), nullptr)) {
      state.SkipWithError(err->Error().c_str());
      // SkipWithError only marks the run as failed and does not leave the loop, so the break is
      // needed.
      break;
    }
    if (++i == points.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

// The returned reference is to a per-thread buffer, valid until the next call on the same thread.
const std::vector<std::pair<std::string, std::string>>& DateParts(int i) {
  static thread_local std::vector<std::pair<std::string, std::string>> kv;
  // The month is the one part without a leading zero: i = 13 gives mo "2", d "14", h "13", mi
  // "13", s "31".
  kv = {{"y", "2021"},          {"mo", std::to_string(1 + i % 12)},
        {"d", Two(1 + i % 28)}, {"h", Two(i % 24)},
        {"mi", Two(i % 60)},    {"s", Two((i * 7) % 60)}};
  return kv;
}

const std::vector<std::pair<std::string, std::string>>& AccessLogField(int i) {
  // Built once, on the first call. The index is not checked, so i must stay below kRecords.
  static const std::vector<std::string> dates = AccessLogDates();
  static thread_local std::vector<std::pair<std::string, std::string>> kv;
  kv = {{"time", dates[i]}};
  return kv;
}

void BM_ParseDateScript(benchmark::State& state) {
  // The unquoted names y, mo, d, h, mi and s are the keys DateParts sets; renaming one means
  // changing both places.
  auto c = CompileOneCall(
      "parse_date(key='time', yy=y, MM=mo, dd=d, hh=h, mm=mi, ss=s, "
      "zone='Asia/Shanghai')",
      "parse_date", funcs::ParseDate, funcs::ParseDateChecking);
  RunScriptBench(state, *c, DateParts);
}
BENCHMARK(BM_ParseDateScript);

void BM_DefaultTimeScript(benchmark::State& state) {
  // Reads the key AccessLogField sets, holding the same texts as BM_LayoutParse, so the two
  // results can be compared.
  auto c = CompileOneCall("default_time(time, 'Asia/Shanghai')", "default_time",
                          funcs::DefaultTime, funcs::DefaultTimeChecking);
  RunScriptBench(state, *c, AccessLogField);
}
BENCHMARK(BM_DefaultTimeScript);

}  // namespace
}  // namespace quorvane
