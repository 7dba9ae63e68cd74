/*
 * Turns a duration text into signed nanoseconds by taking number and unit pairs off the front of
 * the view and adding them up. Each pair is read as a whole part, an optional fraction and a unit,
 * and is scaled before it joins the total. The sum is unsigned and the sign is applied last, which
 * lets the most negative 64-bit value be read. Errors quote the text as it was passed in, sign
 * included.
 */
#include "src/timeutil/duration.h"

#include <string>

#include "src/timeutil/layout.h"

namespace quorvane::timeutil {
namespace {

// 2^63, the magnitude of INT64_MIN and one more than INT64_MAX.
constexpr uint64_t kLimit = uint64_t{1} << 63;

base::Error Invalid(std::string_view what, std::string_view orig) {
  std::string msg = "time: ";
  msg += what;
  msg += ' ';
  AppendTimeQuote(&msg, orig);
  return base::Error::New(std::move(msg));
}

// Returns 0 for an unknown unit, which no real unit can be. The two escaped spellings are the
// UTF-8 bytes of the micro sign and of Greek mu.
uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return 0;
}

}  // namespace

base::Result<int64_t> ParseDuration(std::string_view s) {
  // s shrinks as it is read, so the full text is kept for the messages.
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is gone, so "-0" and "+0" pass as well.
  if (s == "0") return int64_t{0};
  if (s.empty()) return Invalid("invalid duration", orig);
  uint64_t total = 0;
  while (!s.empty()) {
    // Can fail only on the first pair: the unit scan below stops at a digit, a point or the end.
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) {
      return Invalid("invalid duration", orig);
    }
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Checked before multiplying: v * 10 is then at most 2^63, and adding a digit cannot wrap 64
      // bits.
      if (v > kLimit / 10) return Invalid("invalid duration", orig);
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return Invalid("invalid duration", orig);
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past what 63 bits hold are dropped.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Dropped digits are still counted by j so that they are removed from the text.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        // Grows only with digits that were kept: "1.25s" gives f = 25 and scale = 100, so 25 *
        // (1e9 / 100) = 250000000.
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits on one side of the point are enough, as in ".5s" or "5.s"; ".s" has none.
    if (!pre && !post) return Invalid("invalid duration", orig);
    // Unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return Invalid("missing unit in duration", orig);
    // Runs to the next digit or point, so a space belongs to it: "1h 30m" yields the unit "h ".
    const std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    const uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      std::string msg = "time: unknown unit ";
      AppendTimeQuote(&msg, unit_text);
      msg += " in duration ";
      AppendTimeQuote(&msg, orig);
      return base::Error::New(std::move(msg));
    }
    // Dividing first avoids the overflow: for hours the bound is 2562047, so "3000000h" stops
    // here.
    if (v > kLimit / unit) return Invalid("invalid duration", orig);
    v *= unit;
    if (f > 0) {
      // The fraction's share is at most one unit, so a double holds it to
      // the nanosecond even for hours.
      v += static_cast<uint64_t>(static_cast<double>(f) *
                                 (static_cast<double>(unit) / scale));
      if (v > kLimit) return Invalid("invalid duration", orig);
    }
    total += v;
    if (total > kLimit) return Invalid("invalid duration", orig);
  }
  // Unsigned negation is defined for 2^63 too and gives INT64_MIN.
  if (neg) return static_cast<int64_t>(0 - total);
  // A positive value ends one lower, so 2^63 nanoseconds is accepted only with a minus sign.
  if (total > kLimit - 1) return Invalid("invalid duration", orig);
  return static_cast<int64_t>(total);
}

}  // namespace quorvane::timeutil
