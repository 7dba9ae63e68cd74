// Parsing a typical pipeline script of 200 lines (assignments, built-in
// calls with named arguments, if/elif/else, for-in loops, comments, lists
// and maps), and lexing it alone; bytes are script bytes, one thread.

#include <benchmark/benchmark.h>

#include <string>

#include "src/pelidra/parser/item.h"
#include "src/pelidra/parser/lexer.h"
#include "src/pelidra/parser/parser.h"

namespace quorvane {
namespace {

// 20 lines, repeated ten times with numbered names.
std::string TypicalScript() {
  // Names that carry n differ between blocks, while t, v and the record keys repeat. Block 3, for
  // example, assigns status_3, tags_3, m_3 and duration_3.
  std::string out;
  for (int i = 0; i < 10; ++i) {
    const std::string n = std::to_string(i);
    out += "# block " + n + ": parse the access log line\n";
    // Escapes are resolved twice, first by C++ and then by the script's lexer: four backslashes
    // here leave two in the script, and the quotes inside the pattern reach it as \" so that they
    // don't end the string early.
    out +=
        "grok(_, \"%{IPORHOST:client_ip} %{NOTSPACE:http_ident} "
        "\\\\[%{HTTPDATE:time}\\\\] \\\"%{DATA:http_method} "
        "%{GREEDYDATA:http_url}\\\"\")\n";
    out += "status_" + n + " = cast(status_code, \"int\")\n";
    out += "if status_" + n + " >= 500 {\n";
    out += "  add_key(level, \"error\")\n";
    out += "} elif status_" + n + " >= 400 && status_" + n + " < 500 {\n";
    out += "  add_key(level, \"warn\")\n";
    out += "} else {\n";
    out += "  add_key(level, 'info')\n";
    out += "}\n";
    out += "tags_" + n + " = [\"region\", \"zone\", \"host\", \"service\"]\n";
    out += "for t in tags_" + n + " {\n";
    out += "  v = get_key(t)\n";
    out += "  if v == nil { continue }\n";
    out += "  set_tag(t, v)\n";
    out += "}\n";
    out += "m_" + n + " = {\"a\": 1, \"b\": 2.5, \"c\": [1, 2, 3]}\n";
    out += "duration_" + n + " = (end_time - start_time) / 1000 + m_" + n +
           "[\"a\"]\n";
    out += "rename(\"new_name_" + n + "\", old_name)\n";
    out += "default_time(time, timezone = \"Asia/Shanghai\")\n";
  }
  return out;
}

void BM_ParsePipeline(benchmark::State& state) {
  const std::string script = TypicalScript();
  for (auto _ : state) {
    auto r = pelidra::parser::ParsePipeline("bench", script);
    // A script that does not parse is reported with the parser's own text, and the break leaves
    // the loop, so no time is given for a failed parse.
    if (!r.ok()) {
      state.SkipWithError(r.ErrorText().c_str());
      break;
    }
    benchmark::DoNotOptimize(r.stmts.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(script.size()));
  // Fixed by hand: ten blocks of 20 lines. Adding or removing a line in TypicalScript means
  // changing this number as well.
  state.counters["lines"] = 200;
}
BENCHMARK(BM_ParsePipeline);

void BM_Lex(benchmark::State& state) {
  const std::string script = TypicalScript();
  pelidra::parser::Lexer lexer;
  for (auto _ : state) {
    // One lexer serves all passes, so it has to be put back to the start of the script before
    // each; the pass before left it at its last item.
    lexer.Reset(script);
    pelidra::parser::Item item;
    // The item is only filled by NextItem, hence the test after the call. Stopping at an error
    // item as well as at the end keeps a script the lexer rejects from looping on.
    do {
      lexer.NextItem(&item);
    } while (item.typ != pelidra::parser::ItemType::kEOF &&
             item.typ != pelidra::parser::ItemType::kError);
    // Only the last item of the pass is handed over, since each call writes into the same one.
    benchmark::DoNotOptimize(item);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(script.size()));
}
BENCHMARK(BM_Lex);

}  // namespace
}  // namespace quorvane
