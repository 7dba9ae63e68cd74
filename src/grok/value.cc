/*
 * Converts captured text to the type its slot declares, reporting no errors: text that fails to
 * convert becomes an ordinary value of that kind. String results are views, so the matched line
 * must outlive them.
 */
#include "src/grok/value.h"

#include <limits>

#include "src/base/strconv.h"
#include "src/base/strings.h"

namespace quorvane::grok {

namespace {

bool IsAsciiSpace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' ||
         c == ' ';
}

}  // namespace

CaptureValue ZeroValue(ValueKind kind) {
  switch (kind) {
    case ValueKind::kString:
      return std::string_view();
    case ValueKind::kInt:
      return int64_t{0};
    case ValueKind::kFloat:
      return 0.0;
    case ValueKind::kBool:
      return false;
  }
  // Reached only when kind holds a number outside the enumerators, such as a cast from 7.
  return std::monostate();
}

std::string_view TrimMatch(std::string_view text) {
  if (text.empty()) return text;
  const auto first = static_cast<unsigned char>(text.front());
  const auto last = static_cast<unsigned char>(text.back());
  // A byte of 0x80 or above may belong to a multi-byte space, such as U+00A0 (0xC2 0xA0 in UTF-8),
  // so it needs the full trim.
  if (first < 0x80 && last < 0x80 && !IsAsciiSpace(first) &&
      !IsAsciiSpace(last)) {
    return text;
  }
  return base::TrimSpace(text);
}

CaptureValue CastValue(std::string_view text, ValueKind kind) {
  switch (kind) {
    case ValueKind::kString:
      return text;
    case ValueKind::kInt: {
      int64_t v = 0;
      // The outcome is read from v alone, so its initial 0 stands if nothing is written.
      base::ReadIntLiteral(text, &v);
      return v;
    }
    case ValueKind::kFloat: {
      base::Result<double> v = base::ParseFloat(text);
      if (v.ok()) return *v;
      if (v.error().Is(base::ErrRange)) {
        // The sign comes from the text: "-1e999" gives -Inf, "1e999" +Inf.
        const bool neg = !text.empty() && text[0] == '-';
        return neg ? -std::numeric_limits<double>::infinity()
                   : std::numeric_limits<double>::infinity();
      }
      return 0.0;
    }
    case ValueKind::kBool: {
      base::Result<bool> v = base::ParseBool(text);
      // A failed parse and a parsed false look the same to the caller.
      return v.ok() && *v;
    }
  }
  return std::monostate();
}

}  // namespace quorvane::grok
