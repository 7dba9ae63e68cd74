/*
 * Encodes Redis commands and parses replies out of a byte buffer that may end anywhere. ParseReply
 * runs a Reader from the start of the input and reports a complete reply, a need for more bytes,
 * or a protocol error. Nothing is remembered between calls, so the caller keeps the bytes and
 * passes them again with more behind them.
 */
#include "src/redis/resp.h"

#include <charconv>

#include <fmt/format.h>

namespace quorvane::redis {
namespace {

// State of one parsing attempt: `pos` only moves forward, and nested elements share it, each
// starting where the one before ended.
struct Reader {
  std::string_view in{};
  size_t pos = 0;
  base::Error error{};

  Parse Invalid(std::string_view what) {
    error = base::Error::New(fmt::format("redis: protocol error: {}", what));
    return Parse::kInvalid;
  }

  // The line at `pos` without its CRLF.
  Parse Line(std::string_view* line) {
    const size_t end = in.find("\r\n", pos);
    if (end == std::string_view::npos) {
      // A line longer than any valid header with no end in sight.
      if (in.size() - pos > 64 * 1024) return Invalid("line too long");
      return Parse::kIncomplete;
    }
    *line = in.substr(pos, end - pos);
    pos = end + 2;
    return Parse::kComplete;
  }

  Parse Number(std::string_view text, int64_t* n) {
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *n);
    // The whole text has to be a number in range: "12x" stops at the x and is refused, as is an
    // empty line.
    if (ec != std::errc() || p != text.data() + text.size() || text.empty()) {
      return Invalid("bad number");
    }
    return Parse::kComplete;
  }

  Parse Read(Reply* r, int depth) {
    if (pos >= in.size()) return Parse::kIncomplete;
    const char tag = in[pos++];
    std::string_view line;
    if (Parse p = Line(&line); p != Parse::kComplete) return p;
    switch (tag) {
      case '+':
        r->type = Reply::Type::kStatus;
        r->text = std::string(line);
        return Parse::kComplete;
      case '-':
        r->type = Reply::Type::kError;
        r->text = std::string(line);
        return Parse::kComplete;
      case ':':
        r->type = Reply::Type::kInteger;
        return Number(line, &r->integer);
      case '$': {
        int64_t n = 0;
        if (Parse p = Number(line, &n); p != Parse::kComplete) return p;
        if (n == -1) {
          r->type = Reply::Type::kNull;
          return Parse::kComplete;
        }
        // Checked before the casts below, which need a length that is not negative.
        if (n < 0 || n > kMaxBulk) return Invalid("bad bulk length");
        // The payload and its CRLF must both be there. For "$3\r\nfoo\r\n" pos is 4 after the
        // header, and the 5 bytes left are just enough.
        if (in.size() - pos < static_cast<size_t>(n) + 2) {
          return Parse::kIncomplete;
        }
        // The length alone decides where the payload ends, so it may contain CRLF itself.
        if (in.substr(pos + static_cast<size_t>(n), 2) != "\r\n") {
          return Invalid("bulk string not terminated");
        }
        r->type = Reply::Type::kBulk;
        r->text = std::string(in.substr(pos, static_cast<size_t>(n)));
        pos += static_cast<size_t>(n) + 2;
        return Parse::kComplete;
      }
      case '*': {
        int64_t n = 0;
        if (Parse p = Number(line, &n); p != Parse::kComplete) return p;
        if (n == -1) {
          r->type = Reply::Type::kNull;
          return Parse::kComplete;
        }
        if (n < 0 || n > kMaxElements) return Invalid("bad array length");
        // The outermost reply has depth 0. The limit bounds the recursion that input from the
        // server can cause.
        if (depth >= kMaxDepth) return Invalid("arrays nested too deep");
        r->type = Reply::Type::kArray;
        // Every element takes at least three bytes; a count beyond that is
        // not allocated for.
        r->elements.reserve(
            static_cast<size_t>(std::min<int64_t>(n, (in.size() - pos) / 3)));
        for (int64_t i = 0; i < n; ++i) {
          r->elements.emplace_back();
          // An element cut short makes the whole array incomplete, and the next attempt starts
          // again at its header.
          if (Parse p = Read(&r->elements.back(), depth + 1);
              p != Parse::kComplete) {
            return p;
          }
        }
        return Parse::kComplete;
      }
      default:
        return Invalid("unknown reply type");
    }
  }
};

}  // namespace

// Writes an array of bulk strings: {"SET", "s", "1"} becomes
// "*3\r\n$3\r\nSET\r\n$1\r\ns\r\n$1\r\n1\r\n". Lengths count bytes, so arguments need no escaping.
void AppendCommand(std::string* out,
                   std::initializer_list<std::string_view> args) {
  fmt::format_to(std::back_inserter(*out), "*{}\r\n", args.size());
  for (std::string_view a : args) {
    fmt::format_to(std::back_inserter(*out), "${}\r\n", a.size());
    out->append(a);
    out->append("\r\n");
  }
}

Parse ParseReply(std::string_view in, Reply* reply, size_t* used,
                 base::Error* error) {
  Reader r{in};
  *reply = Reply();
  const Parse p = r.Read(reply, 0);
  // `used` is set only for a complete reply and `error` only for an invalid one. After an
  // incomplete parse `reply` may be half filled and must not be used.
  if (p == Parse::kComplete) *used = r.pos;
  if (p == Parse::kInvalid) *error = r.error;
  return p;
}

}  // namespace quorvane::redis
