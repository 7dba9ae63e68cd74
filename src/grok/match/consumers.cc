/*
 * Recognises times, dates, numbers, month names and log levels in a log line by direct scanning.
 * The small consumers take a cursor and move it only on success, and the larger ones chain them on
 * a local copy and return the end offset, or nothing on failure. Reads go through helpers that
 * treat a position past the end as no match, so most steps need no length check. Scanning does not
 * back up: once a digit pair is taken, a shorter reading is not tried.
 */
#include "src/grok/match/consumers.h"

namespace quorvane::grok::match {

namespace {

// Makes the byte unsigned so that comparisons with 0x80 work. It does not check bounds, so callers
// test `i` first.
unsigned char At(std::string_view s, size_t i) {
  return static_cast<unsigned char>(s[i]);
}

bool DigitAt(std::string_view line, size_t i) {
  return i < line.size() && IsAsciiDigit(At(line, i));
}

bool ByteAt(std::string_view line, size_t i, char c) {
  return i < line.size() && line[i] == c;
}

// Returns `pos` itself when no digit is there, which callers use to detect an empty run.
size_t DigitRunEnd(std::string_view line, size_t pos) {
  while (pos < line.size() && IsAsciiDigit(At(line, pos))) ++pos;
  return pos;
}

}  // namespace

bool IsMonthName(std::string_view text) {
  // Every name starts with an upper-case letter and is 3 to 9 bytes long.
  if (text.size() < 3 || text.size() > 9 || text[0] < 'A' || text[0] > 'S') {
    return false;
  }
  for (std::string_view m : kMonthNames) {
    // Equal sizes of at least 3 make the first two bytes readable here, and the loop below can
    // start at index 2.
    if (m.size() != text.size() || m[0] != text[0] || m[1] != text[1]) {
      continue;
    }
    size_t i = 2;
    while (i < m.size() && m[i] == text[i]) ++i;
    if (i == m.size()) return true;
  }
  return false;
}

// Takes a second digit whenever there is one, then checks the range. With limits 1 to 31, "7"
// passes if one digit is allowed, but "45" fails and is not retried as "4".
bool ConsumeTwoDigitRange(std::string_view line, size_t* pos, int low, int high,
                          bool one_digit_allowed) {
  size_t p = *pos;
  if (!DigitAt(line, p)) return false;
  int v = At(line, p) - '0';
  ++p;
  if (DigitAt(line, p)) {
    v = v * 10 + (At(line, p) - '0');
    ++p;
  } else if (!one_digit_allowed) {
    return false;
  }
  if (v < low || v > high) return false;
  *pos = p;
  return true;
}

// Needs two digits, so "7" fails and "07" passes. A third digit is left for the caller to judge.
bool ConsumeCanonicalTwoDigitRange(std::string_view line, size_t* pos, int low,
                                   int high) {
  if (!DigitAt(line, *pos) || !DigitAt(line, *pos + 1)) return false;
  return ConsumeTwoDigitRange(line, pos, low, high, false);
}

bool ConsumeOneOrTwoYearChunks(std::string_view line, size_t* pos) {
  const size_t p = *pos;
  // Takes four digits if present, otherwise two. Of "202-" it takes "20", and the caller then
  // fails on the "2" where it wants a separator.
  if (!DigitAt(line, p) || !DigitAt(line, p + 1)) return false;
  *pos = DigitAt(line, p + 2) && DigitAt(line, p + 3) ? p + 4 : p + 2;
  return true;
}

bool ConsumeSecondValue(std::string_view line, size_t* pos) {
  size_t p = *pos;
  // The limit of 60 admits a leap second.
  if (!ConsumeCanonicalTwoDigitRange(line, &p, 0, 60)) return false;
  if (ByteAt(line, p, ',') || ByteAt(line, p, '.') || ByteAt(line, p, ':')) {
    const size_t e = DigitRunEnd(line, p + 1);
    // A separator must be followed by a digit: "05,123" is taken whole, but "05," fails instead of
    // ending after "05".
    if (e == p + 1) return false;
    p = e;
  }
  *pos = p;
  return true;
}

std::optional<size_t> ConsumeTimeOfDay(std::string_view line, size_t pos) {
  size_t p = pos;
  if (!ConsumeTwoDigitRange(line, &p, 0, 23, true) || !ByteAt(line, p, ':')) {
    return std::nullopt;
  }
  ++p;
  if (!ConsumeCanonicalTwoDigitRange(line, &p, 0, 59) ||
      !ByteAt(line, p, ':')) {
    return std::nullopt;
  }
  ++p;
  if (!ConsumeSecondValue(line, &p)) return std::nullopt;
  return p;
}

std::optional<size_t> ConsumePatternTimeOfDay(std::string_view line,
                                              size_t pos) {
  size_t p = pos;
  // Skips at most one leading non-digit. Only the end is returned, so that byte stays inside the
  // span that starts at `pos`.
  if (p < line.size() && !IsAsciiDigit(At(line, p))) ++p;
  std::optional<size_t> end = ConsumeTimeOfDay(line, p);
  // A further digit refuses the match: in "12:30:455" the seconds take "45" and the last "5"
  // remains.
  if (!end.has_value() || DigitAt(line, *end)) return std::nullopt;
  return end;
}

std::optional<size_t> ConsumeTimestampISO8601(std::string_view line,
                                              size_t pos) {
  size_t p = pos;
  if (!ConsumeOneOrTwoYearChunks(line, &p) || !ByteAt(line, p, '-')) {
    return std::nullopt;
  }
  ++p;
  if (!ConsumeTwoDigitRange(line, &p, 1, 12, true) || !ByteAt(line, p, '-')) {
    return std::nullopt;
  }
  ++p;
  if (!ConsumeTwoDigitRange(line, &p, 1, 31, true) ||
      !(ByteAt(line, p, 'T') || ByteAt(line, p, ' '))) {
    return std::nullopt;
  }
  ++p;
  if (!ConsumeTwoDigitRange(line, &p, 0, 23, true)) return std::nullopt;
  if (ByteAt(line, p, ':')) ++p;
  if (!ConsumeCanonicalTwoDigitRange(line, &p, 0, 59)) return std::nullopt;
  // Seconds may be missing, but once a colon or digit follows the minutes they must parse. The
  // test also proves that `p` is in range for the direct read below.
  if (ByteAt(line, p, ':') || DigitAt(line, p)) {
    if (line[p] == ':') ++p;
    if (!ConsumeSecondValue(line, &p)) return std::nullopt;
  }
  if (ByteAt(line, p, '+') || ByteAt(line, p, '-')) {
    ++p;
    // After a sign the zone needs hours and two-digit minutes, so "+0200" and "+02:00" pass and
    // "+02" fails.
    if (!ConsumeTwoDigitRange(line, &p, 0, 23, true)) return std::nullopt;
    if (ByteAt(line, p, ':')) ++p;
    if (!ConsumeCanonicalTwoDigitRange(line, &p, 0, 59)) return std::nullopt;
  } else if (ByteAt(line, p, 'Z')) {
    ++p;
  }
  if (p == pos) return std::nullopt;
  return p;
}

std::optional<size_t> ConsumeCanonicalHTTPDate(std::string_view line,
                                               size_t pos) {
  // The fixed form "10/Oct/2000:13:55:36 -0700" is 26 bytes long. Testing `pos` first keeps the
  // unsigned subtraction from wrapping.
  if (pos > line.size() || line.size() - pos < 26) return std::nullopt;
  size_t p = pos;
  if (!ConsumeCanonicalTwoDigitRange(line, &p, 1, 31) ||
      !ByteAt(line, p, '/') || !IsCanonicalMonthAbbrev(line.substr(p + 1, 3)) ||
      !ByteAt(line, p + 4, '/')) {
    return std::nullopt;
  }
  // Steps over the slash, three letters and second slash just checked.
  p += 5;
  for (size_t k = 0; k < 4; ++k) {
    if (!DigitAt(line, p + k)) return std::nullopt;
  }
  p += 4;
  if (!ByteAt(line, p, ':')) return std::nullopt;
  ++p;
  if (!ConsumeCanonicalTwoDigitRange(line, &p, 0, 23) || !ByteAt(line, p, ':'))
    return std::nullopt;
  ++p;
  if (!ConsumeCanonicalTwoDigitRange(line, &p, 0, 59) || !ByteAt(line, p, ':'))
    return std::nullopt;
  ++p;
  if (!ConsumeCanonicalTwoDigitRange(line, &p, 0, 60) || !ByteAt(line, p, ' '))
    return std::nullopt;
  ++p;
  if (!ByteAt(line, p, '+') && !ByteAt(line, p, '-')) return std::nullopt;
  ++p;
  for (size_t k = 0; k < 4; ++k) {
    if (!DigitAt(line, p + k)) return std::nullopt;
  }
  return p + 4;
}

// Tries the fixed-width form first, then a looser one that allows a one-digit day or hour, a
// two-digit year, fractional seconds and a zone without a sign.
std::optional<size_t> ConsumeHTTPDate(std::string_view line, size_t pos) {
  if (std::optional<size_t> end = ConsumeCanonicalHTTPDate(line, pos)) {
    return end;
  }
  size_t p = pos;
  if (!ConsumeTwoDigitRange(line, &p, 1, 31, true) || !ByteAt(line, p, '/')) {
    return std::nullopt;
  }
  ++p;
  size_t m = p;
  // Bytes from 0x80 up are gathered too, so a non-ASCII letter does not cut the name short before
  // IsMonthName compares it whole.
  while (m < line.size() && (IsAsciiLetter(At(line, m)) || At(line, m) >= 0x80))
    ++m;
  if (!IsMonthName(line.substr(p, m - p)) || !ByteAt(line, m, '/')) {
    return std::nullopt;
  }
  p = m + 1;
  if (!ConsumeOneOrTwoYearChunks(line, &p) || !ByteAt(line, p, ':')) {
    return std::nullopt;
  }
  std::optional<size_t> t = ConsumeTimeOfDay(line, p + 1);
  if (!t.has_value() || !ByteAt(line, *t, ' ')) return std::nullopt;
  p = *t + 1;
  if (ByteAt(line, p, '+') || ByteAt(line, p, '-')) ++p;
  const size_t z = DigitRunEnd(line, p);
  if (z == p) return std::nullopt;
  return z;
}

// Accepts an optional sign, digits and an optional fraction, and must use up the whole text. "+1",
// "1.5" and ".5" pass, while "5.", "-.5" and the empty string fail.
bool IsApacheNumber(std::string_view t) {
  size_t i = 0;
  const bool sign = !t.empty() && (t[0] == '+' || t[0] == '-');
  if (sign) i = 1;
  const size_t digits = DigitRunEnd(t, i) - i;
  i += digits;
  // Without leading digits the text must start with "." and have no sign.
  if (digits == 0 && (sign || !ByteAt(t, i, '.'))) return false;
  if (i == t.size()) return digits > 0;
  if (t[i] != '.') return false;
  const size_t frac = DigitRunEnd(t, i + 1) - (i + 1);
  return frac > 0 && i + 1 + frac == t.size();
}

bool IsCanonicalMonthAbbrev(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kAbbrevs = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun",
      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (text.size() != 3) return false;
  for (std::string_view a : kAbbrevs) {
    if (a == text) return true;
  }
  return false;
}

// Tests three spellings in one pass: as given, all upper case, and first letter upper case. For a
// lower-case `level` of "warn" that admits "warn", "WARN" and "Warn" but not "wArn".
bool MatchesLogLevelCase(std::string_view level, std::string_view candidate) {
  if (level.size() != candidate.size()) return false;
  bool lower = true, upper = true, title = true;
  for (size_t i = 0; i < level.size(); ++i) {
    const char l = level[i];
    const char u = l >= 'a' && l <= 'z' ? static_cast<char>(l - 'a' + 'A') : l;
    lower = lower && candidate[i] == l;
    upper = upper && candidate[i] == u;
    title = title && candidate[i] == (i == 0 ? u : l);
  }
  return lower || upper || title;
}

// Compares the whole candidate, so a longer word that merely starts with a level does not match
// that level.
bool IsLogLevelWord(std::string_view candidate) {
  for (std::string_view level : kLogLevelWords) {
    if (MatchesLogLevelCase(level, candidate)) return true;
  }
  return false;
}

}  // namespace quorvane::grok::match
