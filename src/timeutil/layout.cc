/*
 * Parses and formats times by layouts that spell out a reference time, such as "2006-01-02
 * 15:04:05". NextStdChunk splits a layout into literal text, one element and the rest; Parse and
 * AppendFormat both loop over it until no element is left. Parse gathers fields in whatever order
 * the layout has them, and only afterwards settles AM/PM, day of year, defaults and offset. On
 * failure it leaves views in a Failure, which ParseInLocation turns into a message and
 * TryParseInLocation drops. The name tables are the only shared state, and they are constant.
 */
#include "src/timeutil/layout.h"

#include <array>
#include <cstdint>

#include "src/base/hex.h"

namespace quorvane::timeutil {
namespace {

// Index 0 is January, so parsing adds one to the index found and formatting subtracts one.
constexpr std::array<std::string_view, 12> kLongMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 12> kShortMonths = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun",
    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Index 0 is Sunday, and weekday numbers index this table directly.
constexpr std::array<std::string_view, 7> kLongDays = {
    "Sunday",   "Monday", "Tuesday", "Wednesday",
    "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 7> kShortDays = {
    "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// The spelling in a layout picks both the field and its padding: "Under" kinds pad with spaces,
// "Zero" kinds with zeros. kNone means the layout holds no further element.
enum class Std {
  kNone,
  kLongMonth,              // January
  kMonth,                  // Jan
  kNumMonth,               // 1
  kZeroMonth,              // 01
  kLongWeekDay,            // Monday
  kWeekDay,                // Mon
  kDay,                    // 2
  kUnderDay,               // _2
  kZeroDay,                // 02
  kUnderYearDay,           // __2
  kZeroYearDay,            // 002
  kHour,                   // 15
  kHour12,                 // 3
  kZeroHour12,             // 03
  kMinute,                 // 4
  kZeroMinute,             // 04
  kSecond,                 // 5
  kZeroSecond,             // 05
  kLongYear,               // 2006
  kYear,                   // 06
  kPM,                     // PM
  kpm,                     // pm
  kTZ,                     // MST
  kISO8601TZ,              // Z0700
  kISO8601SecondsTZ,       // Z070000
  kISO8601ShortTZ,         // Z07
  kISO8601ColonTZ,         // Z07:00
  kISO8601ColonSecondsTZ,  // Z07:00:00
  kNumTZ,                  // -0700
  kNumSecondsTz,           // -070000
  kNumShortTZ,             // -07
  kNumColonTZ,             // -07:00
  kNumColonSecondsTZ,      // -07:00:00
  kFracSecond0,            // .0, .00, ... (fixed digits)
  kFracSecond9,            // .9, .99, ... (trailing zeros dropped)
};

// One element of a layout and the literal text before it.
struct Chunk {
  // The views point into the layout, so a Chunk is valid only as long as that text.
  std::string_view prefix;
  Std std = Std::kNone;
  std::string_view text;  // the element as the layout spells it
  std::string_view suffix;
  // Counts the digits without the separator, and stays 0 for elements that are not fractions.
  int digits = 0;  // fraction digits
  char sep = '.';  // fraction separator
};

// Keeps "Jan" and "Mon" literal when they begin a longer lowercase word, such as "Month".
bool StartsWithLower(std::string_view s) {
  return !s.empty() && s[0] >= 'a' && s[0] <= 'z';
}

// False past the end, so callers can probe any index without a length check.
bool IsDigitAt(std::string_view s, size_t i) {
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// The three parts together cover the layout: "2006-01" with i = 0 and len = 4 gives "", "2006" and
// "-01".
Chunk MakeChunk(std::string_view layout, size_t i, size_t len, Std std) {
  Chunk c;
  c.prefix = layout.substr(0, i);
  c.std = std;
  c.text = layout.substr(i, len);
  c.suffix = layout.substr(i + len);
  return c;
}

// The first element of `layout`. Longer spellings win where they overlap.
Chunk NextStdChunk(std::string_view layout) {
  const size_t n = layout.size();
  // substr stops at the end of the layout, so a word longer than what is left just does not match.
  auto at = [&](size_t i, std::string_view word) {
    return layout.substr(i, word.size()) == word;
  };
  for (size_t i = 0; i < n; ++i) {
    switch (layout[i]) {
      case 'J':
        if (at(i, "Jan")) {
          if (at(i, "January")) return MakeChunk(layout, i, 7, Std::kLongMonth);
          if (!StartsWithLower(layout.substr(i + 3))) {
            return MakeChunk(layout, i, 3, Std::kMonth);
          }
        }
        break;
      case 'M':
        if (at(i, "Mon")) {
          if (at(i, "Monday")) {
            return MakeChunk(layout, i, 6, Std::kLongWeekDay);
          }
          if (!StartsWithLower(layout.substr(i + 3))) {
            return MakeChunk(layout, i, 3, Std::kWeekDay);
          }
        }
        if (at(i, "MST")) return MakeChunk(layout, i, 3, Std::kTZ);
        break;
      case '0':
        // The second digit minus one indexes the table: "05" gives index 4, kZeroSecond.
        if (i + 1 < n && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          static constexpr Std kZero[] = {Std::kZeroMonth,  Std::kZeroDay,
                                          Std::kZeroHour12, Std::kZeroMinute,
                                          Std::kZeroSecond, Std::kYear};
          return MakeChunk(layout, i, 2, kZero[layout[i + 1] - '1']);
        }
        // Reached because the second character is 0, outside the range tested above.
        if (at(i, "002")) return MakeChunk(layout, i, 3, Std::kZeroYearDay);
        break;
      case '1':
        // "15" must be tried before "1", or the hour would read as a month followed by a literal
        // 5.
        if (i + 1 < n && layout[i + 1] == '5') {
          return MakeChunk(layout, i, 2, Std::kHour);
        }
        return MakeChunk(layout, i, 1, Std::kNumMonth);
      case '2':
        if (at(i, "2006")) return MakeChunk(layout, i, 4, Std::kLongYear);
        return MakeChunk(layout, i, 1, Std::kDay);
      case '_':
        if (i + 1 < n && layout[i + 1] == '2') {
          // "_2006" is a literal underscore before the year.
          if (at(i + 1, "2006")) {
            return MakeChunk(layout, i + 1, 4, Std::kLongYear);
          }
          return MakeChunk(layout, i, 2, Std::kUnderDay);
        }
        // Matches at the first of the two underscores; one step further on, the same text would
        // read as "_2".
        if (at(i, "__2")) return MakeChunk(layout, i, 3, Std::kUnderYearDay);
        break;
      case '3':
        return MakeChunk(layout, i, 1, Std::kHour12);
      case '4':
        return MakeChunk(layout, i, 1, Std::kMinute);
      case '5':
        return MakeChunk(layout, i, 1, Std::kSecond);
      case 'P':
        if (i + 1 < n && layout[i + 1] == 'M') {
          return MakeChunk(layout, i, 2, Std::kPM);
        }
        break;
      case 'p':
        if (i + 1 < n && layout[i + 1] == 'm') {
          return MakeChunk(layout, i, 2, Std::kpm);
        }
        break;
      case '-':
        // The longer forms come first because the shorter ones are prefixes of them: testing
        // "-0700" early would leave the last "00" of "-070000" as literal text.
        if (at(i, "-070000"))
          return MakeChunk(layout, i, 7, Std::kNumSecondsTz);
        if (at(i, "-07:00:00")) {
          return MakeChunk(layout, i, 9, Std::kNumColonSecondsTZ);
        }
        if (at(i, "-0700")) return MakeChunk(layout, i, 5, Std::kNumTZ);
        if (at(i, "-07:00")) return MakeChunk(layout, i, 6, Std::kNumColonTZ);
        if (at(i, "-07")) return MakeChunk(layout, i, 3, Std::kNumShortTZ);
        break;
      case 'Z':
        // The same order as for the minus forms. These differ in that a zero offset is written,
        // and can be read, as "Z".
        if (at(i, "Z070000")) {
          return MakeChunk(layout, i, 7, Std::kISO8601SecondsTZ);
        }
        if (at(i, "Z07:00:00")) {
          return MakeChunk(layout, i, 9, Std::kISO8601ColonSecondsTZ);
        }
        if (at(i, "Z0700")) return MakeChunk(layout, i, 5, Std::kISO8601TZ);
        if (at(i, "Z07:00")) {
          return MakeChunk(layout, i, 6, Std::kISO8601ColonTZ);
        }
        if (at(i, "Z07")) return MakeChunk(layout, i, 3, Std::kISO8601ShortTZ);
        break;
      case '.':
      case ',':
        // The run must repeat one digit. ".000" gives three digits, while in ".05" the run ends
        // before another digit, so the point stays literal and "05" is found next as seconds.
        if (i + 1 < n && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          const char ch = layout[i + 1];
          size_t j = i + 1;
          while (j < n && layout[j] == ch) ++j;
          // Only a run of digits that ends the number is a fraction.
          if (!IsDigitAt(layout, j)) {
            Chunk c =
                MakeChunk(layout, i, j - i,
                          ch == '0' ? Std::kFracSecond0 : Std::kFracSecond9);
            c.digits = static_cast<int>(j - (i + 1));
            // Kept so that formatting writes back the comma or point of the layout.
            c.sep = layout[i];
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  // No element found: the whole layout is literal, and std stays kNone, which ends the callers'
  // loops.
  Chunk c;
  c.prefix = layout;
  return c;
}

bool IsFraction(Std s) {
  return s == Std::kFracSecond0 || s == Std::kFracSecond9;
}

// Leading decimal digits as an unsigned number; false on overflow.
bool LeadingInt(std::string_view s, uint64_t* x, size_t* used) {
  // Succeeds with used = 0 when there is no digit, so callers have to look at used. The outputs
  // are written only on success.
  uint64_t v = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Guards the multiplication; the second test then refuses results above 2^63.
    if (v > (uint64_t{1} << 63) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > (uint64_t{1} << 63)) return false;
  }
  *x = v;
  *used = i;
  return true;
}

// A signed decimal number that is the whole text.
bool Atoi(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t q;
  size_t used;
  // Text left over after the digits makes the number invalid.
  if (!LeadingInt(s, &q, &used) || used != s.size()) return false;
  // q is at most 2^63; its negation is the most negative value.
  *out = neg ? static_cast<int64_t>(0 - q) : static_cast<int64_t>(q);
  return true;
}

// One or two digits; exactly two when `fixed`.
bool GetNum(std::string_view* s, bool fixed, int64_t* out) {
  // Takes a second digit whenever there is one: "7:" gives 7, "123" gives 12 and leaves "3". On
  // failure the text is not advanced.
  if (!IsDigitAt(*s, 0)) return false;
  if (!IsDigitAt(*s, 1)) {
    if (fixed) return false;
    *out = (*s)[0] - '0';
    s->remove_prefix(1);
    return true;
  }
  *out = ((*s)[0] - '0') * 10 + ((*s)[1] - '0');
  s->remove_prefix(2);
  return true;
}

// One to three digits; exactly three when `fixed`.
bool GetNum3(std::string_view* s, bool fixed, int64_t* out) {
  int64_t n = 0;
  size_t i = 0;
  for (; i < 3 && IsDigitAt(*s, i); ++i) n = n * 10 + ((*s)[i] - '0');
  // With `fixed`, "66" is refused and "066" accepted; the text advances only on success.
  if (i == 0 || (fixed && i != 3)) return false;
  *out = n;
  s->remove_prefix(i);
  return true;
}

// Folds ASCII letters only, by adding 32 ('A' is 65, 'a' is 97); other bytes must be equal.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Tries the names in table order, ignoring case, and removes the one that matches. Only the name
// is consumed: "March" against the short table leaves "ch", which the rest of the layout then has
// to match.
template <size_t N>
bool LookupName(const std::array<std::string_view, N>& table,
                std::string_view* s, int64_t* index) {
  for (size_t i = 0; i < N; ++i) {
    const std::string_view name = table[i];
    if (s->size() >= name.size() &&
        EqualFold(s->substr(0, name.size()), name)) {
      *index = static_cast<int64_t>(i);
      s->remove_prefix(name.size());
      return true;
    }
  }
  return false;
}

std::string_view CutSpace(std::string_view s) {
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  return s;
}

// Matches the literal `prefix`; a space matches any run of spaces.
bool Skip(std::string_view* value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      // A space in the layout needs at least one space in the value, unless the value has ended,
      // so trailing layout spaces may be absent from the text.
      if (!value->empty() && (*value)[0] != ' ') return false;
      prefix = CutSpace(prefix);
      *value = CutSpace(*value);
      continue;
    }
    // The value has already advanced to the mismatch, and Parse reports that remainder as the part
    // it could not read.
    if (value->empty() || (*value)[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value->remove_prefix(1);
  }
  return true;
}

// A sign and at most 24 hours, as in "+3" or "-10"; its length or 0.
size_t SignedOffsetLen(std::string_view s) {
  if (s.empty() || (s[0] != '-' && s[0] != '+')) return 0;
  uint64_t x;
  size_t used;
  // A bare sign has used = 0 and gives no length; 24 is still accepted and 25 is not.
  if (!LeadingInt(s.substr(1), &x, &used) || used == 0 || x > 24) return 0;
  return 1 + used;
}

// The length of a zone abbreviation at the start of `s`, or 0.
size_t ZoneAbbrLen(std::string_view s) {
  if (s.size() < 3) return 0;
  // These two contain lowercase letters, so the count of capitals below would not accept them.
  if (s.substr(0, 4) == "ChST" || s.substr(0, 4) == "MeST") return 4;
  if (s.substr(0, 3) == "GMT") {
    if (s.size() == 3) return 3;
    // "GMT+8" has length 3 + 2 = 5; if no offset follows, 0 is added and "GMT" stands alone.
    return 3 + SignedOffsetLen(s.substr(3));
  }
  if (s[0] == '+' || s[0] == '-') return SignedOffsetLen(s);
  size_t upper = 0;
  // Counting goes to six, not five, so that a longer run of capitals lands in the default case
  // instead of being cut to five letters.
  while (upper < 6 && upper < s.size() && s[upper] >= 'A' && s[upper] <= 'Z') {
    ++upper;
  }
  switch (upper) {
    case 3:
      return 3;
    case 4:
      // Four letters must end in T, with WITA as the exception; three capitals are taken whatever
      // they are.
      return s[3] == 'T' || s.substr(0, 4) == "WITA" ? 4 : 0;
    case 5:
      return s[4] == 'T' ? 5 : 0;
    default:
      return 0;
  }
}

// A fraction: `s` starts with the separator, `n` bytes in all.
bool ParseNanos(std::string_view s, size_t n, int64_t* ns, bool* range) {
  if (s[0] != '.' && s[0] != ',') return false;
  // Ten bytes are the separator and nine digits. Further digits are cut off without rounding,
  // though the caller still removes them from the text.
  if (n > 10) n = 10;
  int64_t v;
  if (!Atoi(s.substr(1, n - 1), &v)) return false;
  // Atoi accepts a sign, so a minus right after the separator can arrive here and is reported as
  // out of range.
  if (v < 0) {
    *range = true;
    return true;
  }
  // Scales to nanoseconds: ".5" has n = 2, so 5 is multiplied by ten eight times, giving
  // 500000000.
  for (size_t i = n; i < 10; ++i) v *= 10;
  *ns = v;
  return true;
}

// What went wrong, kept as positions until a caller wants the text.
struct Failure {
  // These views point into the caller's layout and value or at string literals, so the message
  // must be built while those texts are alive.
  std::string_view layout_elem;
  std::string_view value_elem;
  std::string_view message;  // "" for "cannot parse ... as ..."
  std::string_view message_arg;
  bool quote_arg = false;
};

// Writes *out only on success; on false, *fail says why.
bool Parse(std::string_view layout, std::string_view value, const Zone& zone,
           Time* out, Failure* fail) {
  // Month, day and day of year use -1 for "not given", because the steps after the loop treat
  // absent and given fields differently. The other fields start at zero, so a layout without a
  // year yields year 0.
  int64_t year = 0, month = -1, day = -1, yday = -1;
  int64_t hour = 0, min = 0, sec = 0, nsec = 0;
  bool am = false, pm = false, utc = false;
  int64_t zone_offset = -1;
  std::string_view zone_name;

  while (true) {
    const Chunk c = NextStdChunk(layout);
    if (!Skip(&value, c.prefix)) {
      fail->layout_elem = c.prefix;
      fail->value_elem = value;
      return false;
    }
    // The last literal has matched, so anything still in the value is extra text.
    if (c.std == Std::kNone) {
      if (!value.empty()) {
        fail->message = ": extra text: ";
        fail->message_arg = value;
        fail->quote_arg = true;
        return false;
      }
      break;
    }
    layout = c.suffix;
    // The cases below consume value even when they fail, so the error quotes this copy.
    const std::string_view hold = value;
    // Names a field that was read but is too large or too small; ok = false means it could not be
    // read at all.
    std::string_view range;
    bool ok = true;
    switch (c.std) {
      case Std::kYear:
        if (value.size() < 2) {
          ok = false;
          break;
        }
        ok = Atoi(value.substr(0, 2), &year);
        value.remove_prefix(2);
        // Two-digit years pivot at 69: "69" is 1969 and "68" is 2068.
        if (ok) year += year >= 69 ? 1900 : 2000;
        break;
      case Std::kLongYear:
        // Atoi would take a sign, so the digit test keeps "-123" from passing as a four-character
        // year.
        if (value.size() < 4 || !IsDigitAt(value, 0)) {
          ok = false;
          break;
        }
        ok = Atoi(value.substr(0, 4), &year);
        value.remove_prefix(4);
        break;
      case Std::kMonth:
        ok = LookupName(kShortMonths, &value, &month);
        // Turns the table index into 1 to 12. After a failed lookup the value does not matter,
        // since ok ends the parse below.
        ++month;
        break;
      case Std::kLongMonth:
        ok = LookupName(kLongMonths, &value, &month);
        ++month;
        break;
      case Std::kNumMonth:
      case Std::kZeroMonth:
        ok = GetNum(&value, c.std == Std::kZeroMonth, &month);
        if (ok && (month <= 0 || month > 12)) range = "month";
        break;
      // The weekday has to be a known name but is not compared with the date.
      case Std::kWeekDay: {
        int64_t ignored;
        ok = LookupName(kShortDays, &value, &ignored);
        break;
      }
      case Std::kLongWeekDay: {
        int64_t ignored;
        ok = LookupName(kLongDays, &value, &ignored);
        break;
      }
      case Std::kDay:
      case Std::kUnderDay:
      case Std::kZeroDay:
        // Removes a single padding space. After a literal space in the layout there is usually
        // none left, since Skip takes the whole run.
        if (c.std == Std::kUnderDay && !value.empty() && value[0] == ' ') {
          value.remove_prefix(1);
        }
        // Any one- or two-digit day; checked against the month at the end.
        ok = GetNum(&value, c.std == Std::kZeroDay, &day);
        break;
      case Std::kUnderYearDay:
      case Std::kZeroYearDay:
        // Up to two padding spaces, for a one-digit day in a three-column field.
        for (int i = 0; i < 2; ++i) {
          if (c.std == Std::kUnderYearDay && !value.empty() &&
              value[0] == ' ') {
            value.remove_prefix(1);
          }
        }
        ok = GetNum3(&value, c.std == Std::kZeroYearDay, &yday);
        break;
      case Std::kHour:
        ok = GetNum(&value, false, &hour);
        if (ok && (hour < 0 || hour >= 24)) range = "hour";
        break;
      case Std::kHour12:
      case Std::kZeroHour12:
        ok = GetNum(&value, c.std == Std::kZeroHour12, &hour);
        // Hour 0 is accepted along with 1 to 12; the AM/PM step after the loop settles the 24-hour
        // value.
        if (ok && (hour < 0 || hour > 12)) range = "hour";
        break;
      case Std::kMinute:
      case Std::kZeroMinute:
        ok = GetNum(&value, c.std == Std::kZeroMinute, &min);
        if (ok && (min < 0 || min >= 60)) range = "minute";
        break;
      case Std::kSecond:
      case Std::kZeroSecond: {
        ok = GetNum(&value, c.std == Std::kZeroSecond, &sec);
        if (!ok) break;
        if (sec < 0 || sec >= 60) {
          range = "second";
          break;
        }
        // A fraction in the text where the layout has none right here.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') &&
            IsDigitAt(value, 1)) {
          // When the layout's next element is a fraction, the digits are left for it. Otherwise
          // they are taken here, so "05" reads "02.5" as 2 seconds and 500000000 nanoseconds.
          if (IsFraction(NextStdChunk(layout).std)) break;
          size_t n = 2;
          while (IsDigitAt(value, n)) ++n;
          bool bad_range = false;
          ok = ParseNanos(value, n, &nsec, &bad_range);
          if (bad_range) range = "fractional second";
          value.remove_prefix(n);
        }
        break;
      }
      case Std::kPM:
      case Std::kpm: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        const std::string_view p = value.substr(0, 2);
        value.remove_prefix(2);
        // The case of the layout element decides: "PM" takes only "PM" or "AM", "pm" only the
        // lowercase pair.
        const bool upper = c.std == Std::kPM;
        if (p == (upper ? "PM" : "pm")) {
          // Only noted here, because the hour may come later in the layout.
          pm = true;
        } else if (p == (upper ? "AM" : "am")) {
          am = true;
        } else {
          ok = false;
        }
        break;
      }
      case Std::kISO8601TZ:
      case Std::kISO8601ShortTZ:
      case Std::kISO8601ColonTZ:
      case Std::kISO8601SecondsTZ:
      case Std::kISO8601ColonSecondsTZ:
        // Without a "Z", these elements are read as a signed number exactly like the minus forms.
        if (!value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          utc = true;
          break;
        }
        [[fallthrough]];
      case Std::kNumTZ:
      case Std::kNumShortTZ:
      case Std::kNumColonTZ:
      case Std::kNumSecondsTz:
      case Std::kNumColonSecondsTZ: {
        // Forms without seconds leave ss at "00", so one conversion below serves every form.
        std::string_view hh, mm, ss = "00";
        char sign;
        if (c.std == Std::kISO8601ColonTZ || c.std == Std::kNumColonTZ) {
          // The length test covers the fixed positions read next, up to the last minute digit.
          if (value.size() < 6 || value[3] != ':') {
            ok = false;
            break;
          }
          sign = value[0];
          hh = value.substr(1, 2);
          mm = value.substr(4, 2);
          value.remove_prefix(6);
        } else if (c.std == Std::kNumShortTZ || c.std == Std::kISO8601ShortTZ) {
          if (value.size() < 3) {
            ok = false;
            break;
          }
          sign = value[0];
          hh = value.substr(1, 2);
          mm = "00";
          value.remove_prefix(3);
        } else if (c.std == Std::kISO8601ColonSecondsTZ ||
                   c.std == Std::kNumColonSecondsTZ) {
          if (value.size() < 9 || value[3] != ':' || value[6] != ':') {
            ok = false;
            break;
          }
          sign = value[0];
          hh = value.substr(1, 2);
          mm = value.substr(4, 2);
          ss = value.substr(7, 2);
          value.remove_prefix(9);
        } else if (c.std == Std::kISO8601SecondsTZ ||
                   c.std == Std::kNumSecondsTz) {
          if (value.size() < 7) {
            ok = false;
            break;
          }
          sign = value[0];
          hh = value.substr(1, 2);
          mm = value.substr(3, 2);
          ss = value.substr(5, 2);
          value.remove_prefix(7);
        } else {
          if (value.size() < 5) {
            ok = false;
            break;
          }
          sign = value[0];
          hh = value.substr(1, 2);
          mm = value.substr(3, 2);
          value.remove_prefix(5);
        }
        int64_t h = 0, m = 0, s = 0;
        ok = GetNum(&hh, true, &h) && GetNum(&mm, true, &m) &&
             GetNum(&ss, true, &s);
        // For "-07:30" this is (7 * 60 + 30) * 60 = 27000, then negated to -27000.
        zone_offset = (h * 60 + m) * 60 + s;
        if (sign == '-') {
          zone_offset = -zone_offset;
        } else if (sign != '+') {
          ok = false;
        }
        break;
      }
      case Std::kTZ: {
        if (value.substr(0, 3) == "UTC") {
          utc = true;
          value.remove_prefix(3);
          break;
        }
        const size_t n = ZoneAbbrLen(value);
        if (n == 0) {
          ok = false;
          break;
        }
        // Only the name is kept. Its offset is looked up after the loop, because that needs the
        // complete date and time.
        zone_name = value.substr(0, n);
        value.remove_prefix(n);
        break;
      }
      case Std::kFracSecond0: {
        // One byte for the separator plus exactly as many digits as the layout shows; a shorter
        // text is refused.
        const size_t ndigit = 1 + static_cast<size_t>(c.digits);
        if (value.size() < ndigit) {
          ok = false;
          break;
        }
        bool bad_range = false;
        ok = ParseNanos(value, ndigit, &nsec, &bad_range);
        if (bad_range) range = "fractional second";
        value.remove_prefix(ndigit);
        break;
      }
      case Std::kFracSecond9: {
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') ||
            !IsDigitAt(value, 1)) {
          break;  // the fraction is left out
        }
        size_t i = 0;
        while (IsDigitAt(value, i + 1)) ++i;
        bool bad_range = false;
        ok = ParseNanos(value, 1 + i, &nsec, &bad_range);
        if (bad_range) range = "fractional second";
        value.remove_prefix(1 + i);
        break;
      }
      case Std::kNone:
        break;
    }
    // Tested before ok, so a field out of range gets its own message instead of "cannot parse".
    if (!range.empty()) {
      fail->message = range;
      fail->message_arg = " out of range";
      return false;
    }
    if (!ok) {
      fail->layout_elem = c.text;
      fail->value_elem = hold;
      return false;
    }
  }

  // 1 PM becomes 13, 12 PM stays 12 and 12 AM becomes 0. An hour already at 12 or more is left
  // alone under PM.
  if (pm && hour < 12) {
    hour += 12;
  } else if (am && hour == 12) {
    hour = 0;
  }

  if (yday >= 0) {
    int64_t d = 0;
    int64_t m = 0;
    if (IsLeap(year)) {
      // Day 60 of a leap year is 29 February. Later days move down by one so that the common-year
      // month table fits them.
      if (yday == 31 + 29) {
        m = 2;
        d = 29;
      } else if (yday > 31 + 29) {
        --yday;
      }
    }
    // Day 366 of a leap year is 365 by now and passes; in a common year it is refused.
    if (yday < 1 || yday > 365) {
      fail->message = ": day-of-year out of range";
      return false;
    }
    if (m == 0) {
      // Dividing by 31 gives the right month or the one before it, so one step up is enough. Day
      // 61 of a leap year arrives as 60: m = 59 / 31 + 1 = 2, 59 days precede March, so m = 3 and
      // d = 1. The test m < 12 avoids asking for a month 13.
      m = (yday - 1) / 31 + 1;
      if (m < 12 && DaysBeforeMonth(static_cast<int>(m) + 1) < yday) ++m;
      d = yday - DaysBeforeMonth(static_cast<int>(m));
    }
    // A month or day that was also given must agree with the day of year rather than be overridden
    // by it.
    if (month >= 0 && month != m) {
      fail->message = ": day-of-year does not match month";
      return false;
    }
    month = m;
    if (day >= 0 && day != d) {
      fail->message = ": day-of-year does not match day";
      return false;
    }
    day = d;
  } else {
    // A missing month or day counts as the first, so a layout with only a time yields 1 January.
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }

  // Checked only now because the month and year may follow the day in the layout, and February
  // needs the year.
  if (day < 1 || day > DaysIn(static_cast<int>(month), year)) {
    fail->message = ": day out of range";
    return false;
  }

  // The text's own zone comes before the caller's: a UTC mark first, then a numeric offset, then
  // an abbreviation, and `zone` only when none of these applies.
  if (utc) {
    *out = Date(year, month, day, hour, min, sec, nsec, Zone::UTC());
    return true;
  }
  if (zone_offset != -1) {
    Time t = Date(year, month, day, hour, min, sec, nsec, Zone::UTC());
    // The fields were read as if in UTC, so the offset is subtracted: 17:05:02 at +28800 becomes
    // 09:05:02. Unsigned arithmetic makes an extreme value wrap instead of being undefined.
    t.sec = static_cast<int64_t>(static_cast<uint64_t>(t.sec) -
                                 static_cast<uint64_t>(zone_offset));
    *out = t;
    return true;
  }
  if (!zone_name.empty()) {
    Time t = Date(year, month, day, hour, min, sec, nsec, Zone::UTC());
    int64_t offset = 0;
    // The lookup gets the local reading taken as UTC, since the true instant is not known yet. The
    // zone's own answer comes first; otherwise "GMT+8" gives 8 * 3600 = 28800, and an unknown name
    // keeps offset 0.
    if (std::optional<int32_t> known = zone.AbbrOffset(zone_name, t.sec)) {
      offset = *known;
    } else if (zone_name.size() > 3 && zone_name.substr(0, 3) == "GMT") {
      int64_t hours = 0;
      if (Atoi(zone_name.substr(3), &hours)) offset = hours * 3600;
    }
    t.sec = static_cast<int64_t>(static_cast<uint64_t>(t.sec) -
                                 static_cast<uint64_t>(offset));
    *out = t;
    return true;
  }
  *out = Date(year, month, day, hour, min, sec, nsec, zone);
  return true;
}

// Pads with zeros to `width` digits, not counting the sign: -5 at width 2 is "-05".
void AppendInt(std::string* out, int64_t x, int width) {
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    out->push_back('-');
    // Negating the unsigned copy also works for INT64_MIN, whose magnitude has no signed form.
    u = 0 - u;
  }
  char buf[20];
  int n = 0;
  // Digits come out lowest first and are copied back in reverse. The body runs at least once, so 0
  // prints as "0".
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  for (int w = n; w < width; ++w) out->push_back('0');
  while (n > 0) out->push_back(buf[--n]);
}

void AppendNanos(std::string* out, int32_t nsec, const Chunk& c) {
  char buf[9];
  int32_t v = nsec;
  // Fills nine places with leading zeros, so 5000000 becomes "005000000" and three digits of it
  // print ".005".
  for (int i = 8; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  // Digits past the requested count are cut, not rounded, and no more than nine are written.
  size_t n = c.digits < 9 ? static_cast<size_t>(c.digits) : 9;
  if (c.std == Std::kFracSecond9) {
    // Trailing zeros go, and the separator with them when nothing is left.
    while (n > 0 && buf[n - 1] == '0') --n;
    if (n == 0) return;
  }
  out->push_back(c.sep);
  out->append(buf, n);
}

// The elements that print "Z" for a zero offset; the minus forms print a signed zero instead.
bool IsISOZone(Std s) {
  return s == Std::kISO8601TZ || s == Std::kISO8601ColonTZ ||
         s == Std::kISO8601SecondsTZ || s == Std::kISO8601ShortTZ ||
         s == Std::kISO8601ColonSecondsTZ;
}

}  // namespace

// The month must be 1 to 12; the index is not checked.
std::string_view LongMonthName(int month) { return kLongMonths[month - 1]; }
// The weekday must be 0 (Sunday) to 6; the index is not checked.
std::string_view LongWeekdayName(int weekday) { return kLongDays[weekday]; }

// Control bytes and bytes from 0x80 up become \x and the hex byte, so a UTF-8 character shows as
// several escapes. Quotes and backslashes get a backslash in front.
void AppendTimeQuote(std::string* out, std::string_view s) {
  out->push_back('"');
  // Unsigned, because with a signed char the test against 0x80 would miss the high bytes.
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out->append("\\x");
      base::AppendHexByte(out, c);
      continue;
    }
    if (c == '"' || c == '\\') out->push_back('\\');
    out->push_back(static_cast<char>(c));
  }
  out->push_back('"');
}

bool TryParseInLocation(std::string_view layout, std::string_view value,
                        const Zone& zone, Time* out) {
  Failure ignored;
  // The failure holds only views, so a refused attempt builds no message text.
  return Parse(layout, value, zone, out, &ignored);
}

base::Result<Time> ParseInLocation(std::string_view layout,
                                   std::string_view value, const Zone& zone) {
  Failure fail;
  Time t;
  if (Parse(layout, value, zone, &t, &fail)) return t;
  std::string msg = "parsing time ";
  AppendTimeQuote(&msg, value);
  // An empty message means a mismatch, reported with the full layout and the two parts that did
  // not fit.
  if (fail.message.empty()) {
    msg += " as ";
    AppendTimeQuote(&msg, layout);
    msg += ": cannot parse ";
    AppendTimeQuote(&msg, fail.value_elem);
    msg += " as ";
    AppendTimeQuote(&msg, fail.layout_elem);
  } else if (!fail.message_arg.empty() && !fail.quote_arg) {
    // "<element> out of range"
    msg += ": ";
    // Gives, for instance, `parsing time "2021-13-01": month out of range`.
    msg += fail.message;
    msg += fail.message_arg;
  } else {
    // These messages carry their own leading colon; extra text is added in quotes.
    msg += fail.message;
    if (fail.quote_arg) AppendTimeQuote(&msg, fail.message_arg);
  }
  return base::Error::New(std::move(msg));
}

void AppendFormat(std::string* out, std::string_view layout, Time t,
                  const Zone& zone) {
  // One lookup for the instant serves both the calendar fields and the zone elements, so they
  // cannot disagree.
  const Zone::Period period = zone.Lookup(t.sec);
  const CivilTime ct = CivilFromTime(t, period.offset);
  const CivilDate& d = ct.date;
  while (!layout.empty()) {
    const Chunk c = NextStdChunk(layout);
    out->append(c.prefix);
    // The literal is written before this test, so text after the last element is not lost.
    if (c.std == Std::kNone) break;
    layout = c.suffix;
    switch (c.std) {
      case Std::kYear:
        // The sign is dropped first, so year -5 prints as "05".
        AppendInt(out, (d.year < 0 ? -d.year : d.year) % 100, 2);
        break;
      case Std::kLongYear:
        AppendInt(out, d.year, 4);
        break;
      case Std::kMonth:
        out->append(kShortMonths[d.month - 1]);
        break;
      case Std::kLongMonth:
        out->append(kLongMonths[d.month - 1]);
        break;
      case Std::kNumMonth:
        AppendInt(out, d.month, 0);
        break;
      case Std::kZeroMonth:
        AppendInt(out, d.month, 2);
        break;
      case Std::kWeekDay:
        out->append(kShortDays[d.weekday]);
        break;
      case Std::kLongWeekDay:
        out->append(kLongDays[d.weekday]);
        break;
      case Std::kDay:
        AppendInt(out, d.day, 0);
        break;
      case Std::kUnderDay:
        if (d.day < 10) out->push_back(' ');
        AppendInt(out, d.day, 0);
        break;
      case Std::kZeroDay:
        AppendInt(out, d.day, 2);
        break;
      case Std::kUnderYearDay:
        // Fills three columns: 7 gets two spaces and 42 gets one.
        if (d.yday < 100) {
          out->push_back(' ');
          if (d.yday < 10) out->push_back(' ');
        }
        AppendInt(out, d.yday, 0);
        break;
      case Std::kZeroYearDay:
        AppendInt(out, d.yday, 3);
        break;
      case Std::kHour:
        AppendInt(out, ct.hour, 2);
        break;
      case Std::kHour12:
      case Std::kZeroHour12: {
        // Hours 0 and 12 both print as 12, and 13 prints as 1.
        const int hr = ct.hour % 12 == 0 ? 12 : ct.hour % 12;
        AppendInt(out, hr, c.std == Std::kZeroHour12 ? 2 : 0);
        break;
      }
      case Std::kMinute:
        AppendInt(out, ct.minute, 0);
        break;
      case Std::kZeroMinute:
        AppendInt(out, ct.minute, 2);
        break;
      case Std::kSecond:
        AppendInt(out, ct.second, 0);
        break;
      case Std::kZeroSecond:
        AppendInt(out, ct.second, 2);
        break;
      case Std::kPM:
        out->append(ct.hour >= 12 ? "PM" : "AM");
        break;
      case Std::kpm:
        out->append(ct.hour >= 12 ? "pm" : "am");
        break;
      case Std::kISO8601TZ:
      case Std::kISO8601ColonTZ:
      case Std::kISO8601SecondsTZ:
      case Std::kISO8601ShortTZ:
      case Std::kISO8601ColonSecondsTZ:
      case Std::kNumTZ:
      case Std::kNumColonTZ:
      case Std::kNumSecondsTz:
      case Std::kNumShortTZ:
      case Std::kNumColonSecondsTZ: {
        if (period.offset == 0 && IsISOZone(c.std)) {
          out->push_back('Z');
          break;
        }
        // An offset of -27000 seconds is -450 minutes: the sign is written first, then 450 / 60 =
        // 7 and 450 % 60 = 30 give "-0730".
        int zone_min = period.offset / 60;
        int abs_offset = period.offset;
        if (zone_min < 0) {
          out->push_back('-');
          zone_min = -zone_min;
          abs_offset = -abs_offset;
        } else {
          out->push_back('+');
        }
        AppendInt(out, zone_min / 60, 2);
        const bool colon = c.std == Std::kISO8601ColonTZ ||
                           c.std == Std::kNumColonTZ ||
                           c.std == Std::kISO8601ColonSecondsTZ ||
                           c.std == Std::kNumColonSecondsTZ;
        if (colon) out->push_back(':');
        // The short forms stop after the hours, so the minutes of an offset are not shown.
        if (c.std != Std::kNumShortTZ && c.std != Std::kISO8601ShortTZ) {
          AppendInt(out, zone_min % 60, 2);
        }
        if (c.std == Std::kISO8601SecondsTZ || c.std == Std::kNumSecondsTz ||
            c.std == Std::kNumColonSecondsTZ ||
            c.std == Std::kISO8601ColonSecondsTZ) {
          if (colon) out->push_back(':');
          AppendInt(out, abs_offset % 60, 2);
        }
        break;
      }
      case Std::kTZ: {
        // A period without an abbreviation prints a signed hour and minute offset in its place.
        if (!period.abbr.empty()) {
          out->append(period.abbr);
          break;
        }
        int zone_min = period.offset / 60;
        if (zone_min < 0) {
          out->push_back('-');
          zone_min = -zone_min;
        } else {
          out->push_back('+');
        }
        AppendInt(out, zone_min / 60, 2);
        AppendInt(out, zone_min % 60, 2);
        break;
      }
      case Std::kFracSecond0:
      case Std::kFracSecond9:
        // Nanoseconds come straight from the time, since whole-second offsets do not change them.
        AppendNanos(out, t.nsec, c);
        break;
      case Std::kNone:
        break;
    }
  }
}

std::string Format(std::string_view layout, Time t, const Zone& zone) {
  std::string out;
  AppendFormat(&out, layout, t, zone);
  return out;
}

}  // namespace quorvane::timeutil
