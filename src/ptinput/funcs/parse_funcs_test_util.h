#pragma once

// Test helpers of the JSON, key-value and XML built-ins: compile a script
// with their families (and the put() test built-in) through ParseScript,
// run it over a point, and show the point with the kinds of its values and
// the library's debug lines.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/point/point.h"
#include "src/ptinput/funcs/funcs.h"

namespace quorvane::ptinput::funcs::testing {

// The tables of the JSON, key-value and XML families and the test family,
// their shared values prepared.
const Tables& ParseTables();

struct ParseOutcome {
  std::string err;    // compile or run error text
  std::string point;  // TypedDump of the point after the run
  // The built-ins' log lines, in order, each as the library logger writes
  // it: time, level, name, caller and message, separated by tabs.
  std::vector<std::string> logs;
};

// Compiles `script` and runs it once over a point of `kvs` (see MakePoint).
ParseOutcome RunParse(std::string_view script,
                      std::vector<std::pair<std::string, point::Value>> kvs);

// The same with other tables.
ParseOutcome RunParseWith(
    const Tables& tables, std::string_view script,
    std::vector<std::pair<std::string, point::Value>> kvs);

// The point's key/values in order, each as key=kind(text) read raw (arrays
// and maps as list and map), "#" before a tag, key=nil without a value.
std::string TypedDump(point::Point& pt);

}  // namespace quorvane::ptinput::funcs::testing
