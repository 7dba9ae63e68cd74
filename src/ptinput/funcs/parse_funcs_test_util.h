#pragma once

// Test helpers of the built-ins that are tested through compiled scripts
// (JSON, key-value, XML, key and variable families): compile a script with
// their families (and the put() test built-in) through ParseScript, run it
// over a point, and show the point with the kinds of its values and the
// library's debug lines.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/logger/logger.h"
#include "src/point/point.h"
#include "src/ptinput/funcs/funcs.h"
#include "src/ptinput/ptinput.h"

namespace quorvane::ptinput::funcs::testing {

// Keeps every line written to it.
class LineSink : public logger::Sink {
 public:
  base::Error Write(std::string_view line) override {
    lines.emplace_back(line);
    return base::Error();
  }
  std::vector<std::string> lines;
};

// The tables of the JSON, key-value and XML families and the test family,
// their shared values prepared.
const Tables& ParseTables();

// The tables of the key and variable families and the test family.
const Tables& KeyVarTables();

struct ParseOutcome {
  std::string err;    // compile or run error text
  std::string point;  // TypedDump of the point after the run
  // The built-ins' log lines, in order, each as the library logger writes
  // it: time, level, name, caller and message, separated by tabs.
  std::vector<std::string> logs;
  // The point's name, drop mark and status mapping after the run.
  std::string name;
  bool dropped = false;
  bool status_mapping = true;
  // The points the run made, in order: "<category>/<name>@<time ns>: "
  // then their TypedDump.
  std::vector<std::string> subs;
};

// Compiles `script` with `tables` and runs it once over a point of `kvs`
// (see MakePoint), capturing the built-ins' log lines.
ParseOutcome RunWithTables(
    const Tables& tables, std::string_view script,
    std::vector<std::pair<std::string, point::Value>> kvs);

// Compiles the scripts of `set` (name to text) together with `tables` and
// runs the one named `main` once over a point of `kvs` whose time is
// `time_ns`, as RunWithTables does; `prepare`, when given, sees the point
// input first (to hand it stores).
ParseOutcome RunSetWithTables(
    const Tables& tables,
    const std::map<std::string, std::string, std::less<>>& set,
    std::string_view main,
    std::vector<std::pair<std::string, point::Value>> kvs, int64_t time_ns,
    const std::function<void(PlInputPt&)>& prepare = {});

// The message of each log line (its last tab-separated field, without the
// line's end).
std::vector<std::string> LogMessages(const std::vector<std::string>& lines);

// One script run and what it must give.
struct ScriptCase {
  const char* label;
  const char* script;
  std::vector<std::pair<std::string, point::Value>> kvs;
  std::string err;  // compile or run error; empty for none
  // TypedDump after the run; not compared when an expected error leaves it
  // empty.
  std::string point;
  // The debug messages logged, in order.
  std::vector<std::string> logs = {};
};

// Runs each case with `tables` and compares, under the case's label.
void RunScriptCases(const Tables& tables, const std::vector<ScriptCase>& cases);

// RunWithTables over ParseTables().
ParseOutcome RunParse(std::string_view script,
                      std::vector<std::pair<std::string, point::Value>> kvs);

// The point's key/values in order, each as key=kind(text) read raw (arrays
// and maps as list and map), "#" before a tag, key=nil without a value.
std::string TypedDump(point::Point& pt);

}  // namespace quorvane::ptinput::funcs::testing
