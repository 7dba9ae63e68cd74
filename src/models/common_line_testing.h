#pragma once

// What a walk over a line-protocol payload hands out, as text, for the
// tests and the fuzzer that hold the one-pass reading of common lines to
// the full grammar (ForEachParsedLine against ForEachParsedLineFullGrammar).

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/base/strconv.h"
#include "src/models/points.h"

namespace quorvane::models {

using ParseWalk = base::Error (*)(std::string_view, Time, std::string_view,
                                  const std::function<void(ParsedLine&)>&);

// Every line's views as offsets into `buf` (an owned key, whose tags were
// sorted, as its text), its time and its field and tag texts, then the
// walk's error text.
inline std::string WalkTranscript(ParseWalk walk, std::string_view buf,
                                  Time default_time,
                                  std::string_view precision) {
  std::string out;
  const auto view = [&](const char* what, std::string_view v) {
    out += what;
    if (v.data() >= buf.data() &&
        v.data() + v.size() <= buf.data() + buf.size()) {
      out += fmt::format("@{}+{} ", v.data() - buf.data(), v.size());
    } else {
      out += "=" + base::Quote(v) + " ";
    }
  };
  base::Error err = walk(buf, default_time, precision, [&](ParsedLine& l) {
    view("key", l.key);
    out += l.key_owner ? "owned " : "";
    view("fields", l.fields);
    view("ts", l.ts);
    out += fmt::format("time={} ", l.time.UnixNano());
    for (const RawKV& kv : l.field_texts) {
      view("fk", kv.key);
      view("fv", kv.value);
    }
    for (const RawKV& kv : l.tag_texts) {
      view("tk", kv.key);
      view("tv", kv.value);
    }
    out += "\n";
  });
  return out + "error: " + err.message();
}

}  // namespace quorvane::models
