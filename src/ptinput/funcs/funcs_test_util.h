#pragma once

// Test helpers: compile a script against a pair of function tables, run it
// over a point, and read the point back.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/pelidra/engine/runtime/script.h"
#include "src/pelidra/engine/runtime/task.h"
#include "src/point/point.h"
#include "src/ptinput/funcs/funcs.h"
#include "src/ptinput/ptinput.h"

namespace quorvane::ptinput::funcs::testing {

// Test built-ins, for any table:
//   put(key, value)  writes the value as a field of the point (key: a key
//                    reference, checked at compile time)
//   t(), m()         append "t" or "m" to the str field "order" and return
//                    that letter, to show in which order arguments run
Family TestFamily();

// The tables of `families` and the test family, made once by the caller
// and kept for the test binary's life; a failure to build them fails the
// calling test.
const Tables* NewTablesWithTestFamily(std::vector<Family> families);

// The script "t" compiled from `text`, or its error's text in `*err`.
std::shared_ptr<const pelidra::engine::runtime::Script> Compile(
    std::string_view text, const Tables& tables, std::string* err);

// A point named "m" with the given fields; a key starting with "#" makes a
// tag (of text) of the rest.
std::shared_ptr<point::Point> MakePoint(
    std::vector<std::pair<std::string, point::Value>> kvs);

// The point's key/values in order: "k=v" with v the converted read's text,
// "#" before a tag, "k" alone for a key without value.
std::string Dump(point::Point& pt);

struct Outcome {
  std::string err;    // compile or run error text
  std::string point;  // Dump of the point after the run
};

// Compiles `text` with `tables` and runs it once over a point of `kvs`.
Outcome RunOver(std::string_view text, const Tables& tables,
                std::vector<std::pair<std::string, point::Value>> kvs = {});

}  // namespace quorvane::ptinput::funcs::testing
