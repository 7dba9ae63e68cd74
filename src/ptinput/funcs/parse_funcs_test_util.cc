/*
 * Runs scripts for the tests from source text to a comparable result. The shorter entry points all
 * lead to RunSetWithTables, which parses the set, swaps in a logger that collects lines, runs the
 * main script over a fresh point and gathers what the run left behind. RunScriptCases compares
 * such results with a table of expectations, using TypedDump for points and LogMessages for log
 * lines. The built-ins' logger is shared by the whole process while a run has it replaced, so runs
 * must not overlap.
 */
#include "src/ptinput/funcs/parse_funcs_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <string>
#include <memory>
#include <utility>

#include "src/base/clock.h"
#include "src/logger/logger.h"
#include "src/pelidra/ast/conv.h"
#include "src/pelidra/engine/engine.h"
#include "src/ptinput/funcs/families.h"
#include "src/ptinput/funcs/funcs_log.h"
#include "src/ptinput/funcs/funcs_test_util.h"
#include "src/ptinput/ptinput.h"

namespace quorvane::ptinput::funcs::testing {


const Tables& ParseTables() {
  // Built once on first use and never deleted, so the reference stays valid for all tests, even
  // during static destruction.
  static const Tables* const tables = [] {
    const Family families[] = {RegisterJsonFuncs(), RegisterJsonQueryFuncs(),
                               RegisterKvXmlFuncs()};
    for (const Family& f : families) {
      // A family without an init step leaves the pointer null. The others prepare their shared
      // values here, before any script can call their functions.
      if (f.init != nullptr) {
        EXPECT_TRUE(f.init().ok());
      }
    }
    return NewTablesWithTestFamily({std::begin(families), std::end(families)});
  }();
  return *tables;
}

const Tables& KeyVarTables() {
  static const Tables* const tables =
      NewTablesWithTestFamily({RegisterKeyFuncs(), RegisterVarFuncs()});
  return *tables;
}

std::vector<std::string> LogMessages(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    // Without a tab, rfind gives npos and adding 1 wraps to 0, so the whole line is kept. A
    // message that itself holds a tab keeps only the part after its last one.
    std::string msg = line.substr(line.rfind('\t') + 1);
    if (!msg.empty() && msg.back() == '\n') msg.pop_back();
    out.push_back(std::move(msg));
  }
  return out;
}

void RunScriptCases(const Tables& tables,
                    const std::vector<ScriptCase>& cases) {
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.label);
    ParseOutcome o = RunWithTables(tables, c.script, c.kvs);
    EXPECT_EQ(o.err, c.err);
    if (!c.point.empty() || c.err.empty()) {
      EXPECT_EQ(o.point, c.point);
    }
    EXPECT_EQ(LogMessages(o.logs), c.logs);
  }
}

ParseOutcome RunParse(std::string_view script,
                      std::vector<std::pair<std::string, point::Value>> kvs) {
  return RunWithTables(ParseTables(), script, std::move(kvs));
}

ParseOutcome RunWithTables(
    const Tables& tables, std::string_view script,
    std::vector<std::pair<std::string, point::Value>> kvs) {
  return RunSetWithTables(tables, {{"t", std::string(script)}}, "t",
                          std::move(kvs), 0);
}

ParseOutcome RunSetWithTables(
    const Tables& tables,
    const std::map<std::string, std::string, std::less<>>& set,
    std::string_view main,
    std::vector<std::pair<std::string, point::Value>> kvs, int64_t time_ns,
    const std::function<void(PlInputPt&)>& prepare) {
  ParseOutcome o;
  pelidra::engine::ParsedScripts parsed =
      pelidra::engine::ParseScript(set, tables.run, tables.check);
  // Only an error of the main script ends the run here, and it leaves the other fields of the
  // outcome at their defaults. An error in another script of the set is not reported by itself.
  if (auto it = parsed.errors.find(main); it != parsed.errors.end()) {
    o.err = it->second.Error();
    return o;
  }
  const std::shared_ptr<const pelidra::engine::runtime::Script>& compiled =
      parsed.scripts.at(std::string(main));
  // Held here as well as by the logger core, so the lines can still be read after the logger has
  // been taken down.
  auto lines = std::make_shared<LineSink>();
  auto core = std::make_shared<logger::Logger::Core>();
  core->sink = lines;
  core->clock = &base::SystemClock();
  SetBuiltinLogForTesting(
      std::make_shared<const logger::Logger>(std::move(core), "pl-funcs"));
  std::shared_ptr<point::Point> pt = MakePoint(std::move(kvs));
  // Set before the run, because create_point() without a positive ts gives its points the time of
  // this one.
  pt->SetTime(point::SysTime(std::chrono::nanoseconds(time_ns)));
  std::shared_ptr<PlInputPt> in = PtWrap(point::Category::kLogging, pt);
  if (prepare) prepare(*in);
  // An error does not return early: the point and the logs are still collected, so a test can see
  // what the script did before it stopped.
  if (PlErrorPtr err = compiled->Run(in.get(), nullptr)) o.err = err->Error();
  SetBuiltinLogForTesting(nullptr);
  o.point = TypedDump(*pt);
  o.logs = lines->lines;
  o.name = pt->Name();
  o.dropped = in->Dropped();
  o.status_mapping = in->GetStatusMapping();
  // A metric point p at 1 ns without key/values becomes "metric/p@1: ", with the space after the
  // colon kept.
  for (const std::shared_ptr<PlInputPt>& sub : in->GetSubPoint()) {
    point::Point& p = *sub->Point();
    o.subs.push_back(std::string(point::String(sub->Category())) + "/" +
                     p.Name() + "@" +
                     std::to_string(p.Time().time_since_epoch().count()) +
                     ": " + TypedDump(p));
  }
  return o;
}

std::string TypedDump(point::Point& pt) {
  std::shared_ptr<PlInputPt> in = PtWrap(point::Category::kLogging, &pt);
  std::string out;
  for (const auto& f : pt.KVs()) {
    if (!out.empty()) out += " ";
    if (f.is_tag) out += "#";
    out += f.key;
    Value v;
    DType k;
    (void)in->GetRaw(f.key, &v, &k);
    out += "=";
    out += pelidra::ast::String(k);
    // A key without a value ends here as key=nil, with no parentheses. For other kinds a failed
    // conversion puts its error message in the parentheses instead of ending the dump.
    if (k == DType::kNil) continue;
    base::Result<std::string> text = Conv2String(v, k);
    out += "(" + (text.ok() ? *text : text.error().message()) + ")";
  }
  return out;
}

}  // namespace quorvane::ptinput::funcs::testing
