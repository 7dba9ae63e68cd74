/*
 * Turns a posted body of octet-counted frames into one text batch, its messages joined by
 * newlines. The whole body is unpacked before the batch is added, so a bad frame anywhere gives an
 * error and no batch.
 */
#include "src/source/kinds/heroku_logs.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "src/base/strconv.h"
#include "src/source/push.h"

namespace quorvane::source::kinds {
namespace {

// Octet-counted frames: "<length> <message>" one after another.
base::Result<std::string> LogplexMessages(std::string_view body) {
  std::string out;
  bool first = true;
  while (!body.empty()) {
    // "5 hello3 abc" yields "hello" and then "abc": each count covers only the bytes after its
    // space, and the next frame starts right behind them.
    const size_t space = body.find(' ');
    if (space == std::string_view::npos || space == 0) {
      return ErrLogplexLengthMissing;
    }
    base::Result<int64_t> n = base::ParseInt(body.substr(0, space));
    body.remove_prefix(space + 1);
    if (!n.ok() || *n < 0 || static_cast<uint64_t>(*n) > body.size()) {
      return ErrLogplexLengthInvalid;
    }
    // A flag is used because `out` can still be empty after an empty first message.
    if (!first) out.push_back('\n');
    first = false;
    out.append(body.substr(0, static_cast<size_t>(*n)));
    body.remove_prefix(static_cast<size_t>(*n));
  }
  return out;
}

}  // namespace

PushResult HerokuLogsPush(PushCall& call) {
  base::Result<std::string> body = call.Body();
  if (!body.ok()) return PushResult{std::nullopt, body.error()};
  base::Result<std::string> text = LogplexMessages(*body);
  if (!text.ok()) return PushResult{std::nullopt, text.error()};
  model::Batch& b = call.out.emplace_back();
  b.format = "text";
  b.data = std::move(*text);
  return PushResult{std::nullopt, base::Error()};
}

}  // namespace quorvane::source::kinds
