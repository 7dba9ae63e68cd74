#include "src/base/json/parse.h"

#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace quorvane::base::json {

namespace {

using nlohmann::json;

// Builds a Value from the library's events with an explicit stack, so that
// building never recurses.
class Builder : public nlohmann::json_sax<json> {
 public:
  explicit Builder(int max_depth) : max_depth_(max_depth) {}

  bool null() override { return Put(Value()); }
  bool boolean(bool v) override { return Put(Value(v)); }
  bool number_integer(number_integer_t v) override {
    return Put(Value(static_cast<int64_t>(v)));
  }
  bool number_unsigned(number_unsigned_t v) override {
    // The library reports every non-negative integer as unsigned; ours is an
    // int64 while it fits, as the streaming reader gives it.
    if (v <= static_cast<number_unsigned_t>(INT64_MAX)) {
      return Put(Value(static_cast<int64_t>(v)));
    }
    return Put(Value(static_cast<uint64_t>(v)));
  }
  bool number_float(number_float_t v, const string_t& literal) override {
    return Put(Value(static_cast<double>(v), literal));
  }
  bool string(string_t& v) override { return Put(Value(std::move(v))); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    return Open(Frame{
        .object = true, .open = '{', .key = {}, .members = {}, .elements = {}});
  }
  bool key(string_t& k) override {
    frames_.back().key = std::move(k);
    return true;
  }
  bool end_object() override {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    SortMembers(&f.members);
    return Put(Value(std::move(f.members)));
  }
  bool start_array(std::size_t) override {
    return Open(Frame{.object = false,
                      .open = '[',
                      .key = {},
                      .members = {},
                      .elements = {}});
  }
  bool end_array() override {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    return Put(Value(std::move(f.elements)));
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& e) override {
    std::string_view what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (const size_t close = what.find("] "); close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    error_ = Error::New(fmt::format("json: {}", what));
    return false;
  }

  Result<Value> Finish() {
    if (!error_.ok()) return error_;
    return std::move(root_);
  }

 private:
  struct Frame {
    bool object = false;
    char open = '[';
    std::string key;
    Object members;
    Array elements;
  };

  bool Open(Frame f) {
    if (static_cast<int>(frames_.size()) >= max_depth_) {
      error_ = DepthError(f.open);
      return false;
    }
    frames_.push_back(std::move(f));
    return true;
  }

  bool Put(Value v) {
    if (frames_.empty()) {
      root_ = std::move(v);
    } else if (Frame& f = frames_.back(); f.object) {
      f.members.emplace_back(std::move(f.key), std::move(v));
    } else {
      f.elements.push_back(std::move(v));
    }
    return true;
  }

  int max_depth_;
  std::vector<Frame> frames_;
  Value root_;
  Error error_;
};

}  // namespace

Error DepthError(char open) {
  return Error::New(
      fmt::format("json: invalid character '{}' exceeded max depth", open));
}

namespace {

// Calls `bracket(c)` for every bracket of `text` from `from` on that lies
// outside strings, until it returns true; returns that bracket's offset, or
// npos. The text need not be valid.
template <typename F>
size_t FindBracket(std::string_view text, size_t from, F bracket) {
  bool in_string = false;
  for (size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{' || c == ']' || c == '}') {
      if (bracket(c)) return i;
    }
  }
  return std::string_view::npos;
}

bool IsJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Where the first value of `text` ends, or npos when the text ends first.
// Only the extent is found here (brackets outside strings, a string's
// closing quote, a scalar's run of token characters); Parse checks the
// syntax of what lies within.
size_t FirstValueEnd(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsJsonSpace(text[i])) ++i;
  if (i == text.size()) return std::string_view::npos;
  const char first = text[i];
  if (first == '"') {
    for (++i; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  if (first != '{' && first != '[') {
    auto token = [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
             (c >= 'A' && c <= 'Z') || c == '-' || c == '+' || c == '.';
    };
    if (!token(first)) return i + 1;  // a stray character: Parse refuses it
    while (i < text.size() && token(text[i])) ++i;
    return i;
  }
  size_t depth = 0;
  const size_t close = FindBracket(text, i, [&](char c) {
    if (c == '[' || c == '{') {
      ++depth;
      return false;
    }
    return --depth == 0;
  });
  return close == std::string_view::npos ? close : close + 1;
}

}  // namespace

size_t ExcessiveNesting(std::string_view text, int max_depth) {
  size_t depth = 0;
  const size_t limit = max_depth < 0 ? 0 : static_cast<size_t>(max_depth);
  return FindBracket(text, 0, [&](char c) {
    if (c == '[' || c == '{') return ++depth > limit;
    if (depth > 0) --depth;
    return false;
  });
}

Result<Value> ParseFirst(std::string_view text, size_t* end,
                         ParseOptions opts) {
  const size_t n = FirstValueEnd(text);
  if (n == std::string_view::npos) {
    Result<Value> whole = Parse(text, opts);
    if (!whole.ok()) return whole.error();
    return Error::New("json: unexpected end of JSON input");
  }
  QV_ASSIGN_OR_RETURN(Value v, Parse(text.substr(0, n), opts));
  *end = n;
  return v;
}

Result<Value> Parse(std::string_view text, ParseOptions opts) {
  // Nesting is bounded before anything is built, so that a deep document
  // is refused by a loop rather than by a tree that recurses.
  if (const size_t at = ExcessiveNesting(text, opts.max_depth);
      at != std::string_view::npos) {
    return DepthError(text[at]);
  }
  Builder builder(opts.max_depth);
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& e) {
    return Error::New(fmt::format("json: {}", e.what()));
  }
  Result<Value> v = builder.Finish();
  if (v.ok() && !ok) return Error::New("json: invalid document");
  return v;
}

}  // namespace quorvane::base::json
