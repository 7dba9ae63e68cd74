// The number, encoding, text, network, URL, user-agent and SQL built-ins,
// each as the one call of a compiled script run over a point, as the
// delivery engine runs scripts. Items are calls on one thread, so items/s
// is calls per second per core.
//
// A built-in that rewrites its key reads it from a script variable set by
// the script's first statement, so every run converts the same text (the
// write still goes to the point). BM_Reference is that assignment with a
// call of len() and gives the fixed cost a run has without the built-in's
// own work.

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

constexpr const char* kAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, "
    "like Gecko) Chrome/120.0.0.0 Safari/537.36";

void RunScript(benchmark::State& state, std::string_view script) {
  pelidra::engine::ParsedScripts parsed = pelidra::engine::ParseScript(
      {{"bench", std::string(script)}}, funcs::FuncRunTable(),
      funcs::FuncCheckTable());
  if (!parsed.errors.empty()) {
    state.SkipWithError(parsed.errors.begin()->second.Error().c_str());
    return;
  }
  const auto& compiled = *parsed.scripts.at("bench");
  auto pt = std::make_shared<point::Point>();
  pt->SetName("logs");
  pt->KVs().push_back(point::NewKV("ua", point::Value(std::string(kAgent))));
  pt->KVs().push_back(point::NewKV(
      "url", point::Value(std::string(
                 "https://shop.example.com:8443/api/v1/cart/items?id=12345"
                 "&sort=price&tag=a&tag=b"))));
  pt->KVs().push_back(point::NewKV(
      "sql", point::Value(std::string(
                 "SELECT id, name FROM users WHERE id = 42 AND email = "
                 "'someone@example.com' AND created > 1700000000"))));
  pt->KVs().push_back(
      point::NewKV("ip", point::Value(std::string("192.168.1.7"))));
  // GBK bytes are no UTF-8, so no script literal can hold them.
  pt->KVs().push_back(point::NewKV(
      "gbk", point::Value(std::string("\xD6\xD0\xCE\xC4\xD6\xD0\xCE\xC4"
                                      " order accepted"))));
  std::shared_ptr<ptinput::PlInputPt> in =
      ptinput::PtWrap(point::Category::kLogging, pt);
  if (compiled.Run(in.get(), nullptr) != nullptr) {
    state.SkipWithError("the first run failed");
    return;
  }
  for (auto _ : state) {
    if (compiled.Run(in.get(), nullptr) != nullptr) {
      state.SkipWithError("a run failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

struct Case {
  const char* name;
  const char* script;
};

constexpr Case kCases[] = {
    {"Reference", "v = 'Hello World'\nlen(v)"},
    {"parse_int", "parse_int('7fffffff', 16)"},
    {"format_int", "format_int(2147483647, 16)"},
    {"b64enc", "v = 'order 12345 accepted'\nb64enc(v)"},
    {"b64dec", "v = 'b3JkZXIgMTIzNDUgYWNjZXB0ZWQ='\nb64dec(v)"},
    {"decode_gbk", "v = gbk\ndecode(v, 'gbk')"},
    {"conv_traceid_w3c_to_dd",
     "v = '4bf92f3577b34da6a3ce929d0e0e4736'\nconv_traceid_w3c_to_dd(v)"},
    {"lowercase", "v = 'Order ACCEPTED For Processing'\nlowercase(v)"},
    {"uppercase", "v = 'order accepted for processing'\nuppercase(v)"},
    {"trim", "v = '  order accepted  '\ntrim(v)"},
    {"replace", "v = 'user 12345 bought 3 items'\n"
                "replace(v, '(\\\\d+)', '[$1]')"},
    {"match", "match('^GET /api/v\\\\d+/', 'GET /api/v1/cart HTTP/1.1')"},
    {"strfmt", "strfmt(v, '%s-%d-%v', 'order', 12345, 1.5)"},
    {"strlen", "strlen('order accepted for processing')"},
    {"cover", "v = '13812345678'\ncover(v, [4, 7])"},
    {"cidr", "cidr(ip, '192.168.1.0/24')"},
    {"url_parse", "url_parse(url)"},
    {"url_decode", "v = 'a%20b%2Bc+d%3D1'\nurl_decode(v)"},
    {"user_agent", "user_agent(ua)"},
    {"sql_cover", "v = sql\nsql_cover(v)"},
};

[[maybe_unused]] const bool kRegistered = [] {
  for (const Case& c : kCases) {
    benchmark::RegisterBenchmark(
        (std::string("BM_Func/") + c.name).c_str(),
        [script = c.script](benchmark::State& s) { RunScript(s, script); });
  }
  return true;
}();

}  // namespace
}  // namespace quorvane
