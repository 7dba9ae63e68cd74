/*
 * Expands strftime-style format strings for one instant in one zone. AppendStrftime looks the zone
 * up once and gathers the fields, then Format copies literal text and parses flags and width, and
 * Convert turns one letter into output through PutText or PutNumber. Composite conversions call
 * back into Format with a fixed expansion and a greater depth, then pad and recase the finished
 * text as a unit. Nothing here fails: what cannot be converted is copied through unchanged.
 */
#include "src/timeutil/strftime.h"

#include <cstdint>

#include "src/timeutil/layout.h"

namespace quorvane::timeutil {
namespace {

// The fields of one instant shown in one zone.
struct Fields {
  CivilTime ct;
  // Printed by %s as is, without the zone offset that is already applied to ct.
  int64_t unix_sec = 0;
  int32_t offset = 0;
  // Only a view, so the text it refers to has to stay alive until formatting ends.
  std::string_view abbr;
};

// Built afresh for each % sequence, so flags never carry over to the next one.
struct Spec {
  char pad = 0;  // 0: the conversion's own; '-' none; '_' space; '0' zero
  bool upper = false;
  bool swap = false;
  // -1 means no width was written, which lets PutNumber fall back to the conversion's own.
  int width = -1;
};

// Works on ASCII letters by their fixed distance of 32, independent of the process locale; other
// bytes pass unchanged.
char Upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}
char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// A text result: case flags, then padding to the width (spaces unless the
// 0 flag asks for zeros).
void PutText(std::string* out, std::string_view s, const Spec& spec,
             bool swap_lowers) {
  const int len = static_cast<int>(s.size());
  // Width is a minimum and never shortens the text. With %05p in the morning, AM has length 2, so
  // three zeros precede it: 000AM.
  if (spec.pad != '-' && spec.width > len) {
    out->append(static_cast<size_t>(spec.width - len),
                spec.pad == '0' ? '0' : ' ');
  }
  for (char c : s) {
    // The ^ flag wins when # is given too. swap_lowers picks the direction of #, lower case for %p
    // and %Z.
    if (spec.upper) {
      c = Upper(c);
    } else if (spec.swap) {
      c = swap_lowers ? Lower(c) : Upper(c);
    }
    out->push_back(c);
  }
}

// A number: at least `width` characters (the spec's width, else the
// conversion's own), padded with `pad` unless the spec says otherwise; the
// sign stands before zeros and after spaces.
void PutNumber(std::string* out, int64_t v, const Spec& spec, int width,
               char pad) {
  if (spec.width >= 0) width = spec.width;
  // Placed after the explicit width so that - cancels both widths: day 7 gives 07 for %d, 00007
  // for %5d and 7 for %-5d.
  if (spec.pad == '-') width = 0;
  if (spec.pad == '_') pad = ' ';
  if (spec.pad == '0') pad = '0';
  uint64_t u = static_cast<uint64_t>(v);
  const bool neg = v < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude has no
  // signed form.
  if (neg) u = 0 - u;
  char buf[24];
  int n = 0;
  // Digits come out lowest first and are written back in reverse; the do loop makes zero yield one
  // digit.
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  const int len = n + (neg ? 1 : 0);
  const int fill = width > len ? width - len : 0;
  // The sign counts towards the width. For -1 in width 4 the fill is 2, giving two spaces then -1,
  // or -001 with zeros.
  if (pad == ' ') out->append(static_cast<size_t>(fill), ' ');
  if (neg) out->push_back('-');
  if (pad != ' ') out->append(static_cast<size_t>(fill), '0');
  while (n > 0) out->push_back(buf[--n]);
}

// ISO 8601 week-based year and week of the date.
void IsoWeek(const CivilDate& d, int64_t* iso_year, int* week) {
  // Monday-based weekday 0..6 and 0-based day of the year.
  const int wday = (d.weekday + 6) % 7;
  const int yday = d.yday - 1;
  // The Thursday of this week decides the year.
  int64_t year = d.year;
  // May fall outside the year at either end. Friday 2021-01-01 has wday 4 and yday 0, so this is
  // -1; adding the 366 days of 2020 gives 365, and 365 / 7 + 1 is week 53 of 2020. Monday
  // 2024-12-30 gives 367, which becomes 1, week 1 of 2025.
  int thursday = yday - wday + 3;
  const int year_days = IsLeap(year) ? 366 : 365;
  if (thursday < 0) {
    --year;
    thursday += IsLeap(year) ? 366 : 365;
  } else if (thursday >= year_days) {
    thursday -= year_days;
    ++year;
  }
  *iso_year = year;
  *week = thursday / 7 + 1;
}

// Declared ahead because Format, Convert and PutComposite call one another.
void Format(std::string* out, std::string_view format, const Fields& f,
            int depth);

// A composite conversion: its expansion, then the spec applied to the whole.
void PutComposite(std::string* out, std::string_view expansion, const Fields& f,
                  const Spec& spec, int depth) {
  // A separate buffer is needed because the padding depends on the finished length: %12D puts four
  // spaces before 03/07/21. The outer flags do not reach the inner conversions.
  std::string tmp;
  Format(&tmp, expansion, f, depth + 1);
  PutText(out, tmp, spec, false);
}

// One conversion; false when `conv` is not one.
bool Convert(std::string* out, char conv, const Spec& spec, const Fields& f,
             int depth) {
  const CivilDate& d = f.ct.date;
  // Hours 0 and 12 both show as 12, and 13 shows as 1.
  const int hour12 = f.ct.hour % 12 == 0 ? 12 : f.ct.hour % 12;
  switch (conv) {
    case 'a':
      PutText(out, LongWeekdayName(d.weekday).substr(0, 3), spec, false);
      return true;
    case 'A':
      PutText(out, LongWeekdayName(d.weekday), spec, false);
      return true;
    case 'b':
    case 'h':
      PutText(out, LongMonthName(d.month).substr(0, 3), spec, false);
      return true;
    case 'B':
      PutText(out, LongMonthName(d.month), spec, false);
      return true;
    case 'c':
      PutComposite(out, "%a %b %e %H:%M:%S %Y", f, spec, depth);
      return true;
    case 'C':
      PutNumber(out, FloorDiv(d.year, 100), spec, 2, '0');
      return true;
    case 'd':
      PutNumber(out, d.day, spec, 2, '0');
      return true;
    case 'D':
    case 'x':
      PutComposite(out, "%m/%d/%y", f, spec, depth);
      return true;
    case 'e':
      PutNumber(out, d.day, spec, 2, ' ');
      return true;
    case 'f':
      // Drops the nanoseconds below a microsecond. An explicit width replaces the six, so it sets
      // only the padding and does not select fewer digits.
      PutNumber(out, f.ct.nsec / 1000, spec, 6, '0');
      return true;
    case 'F':
      PutComposite(out, "%Y-%m-%d", f, spec, depth);
      return true;
    case 'g':
    case 'G': {
      int64_t iso_year;
      int week;
      IsoWeek(d, &iso_year, &week);
      if (conv == 'g') {
        PutNumber(out, FloorMod(iso_year, 100), spec, 2, '0');
      } else {
        // Padded to four digits, unlike %Y, which has a minimum of one: year 33 gives 0033 here
        // and 33 there.
        PutNumber(out, iso_year, spec, 4, '0');
      }
      return true;
    }
    case 'H':
      PutNumber(out, f.ct.hour, spec, 2, '0');
      return true;
    case 'I':
      PutNumber(out, hour12, spec, 2, '0');
      return true;
    case 'j':
      PutNumber(out, d.yday, spec, 3, '0');
      return true;
    case 'k':
      PutNumber(out, f.ct.hour, spec, 2, ' ');
      return true;
    case 'l':
      PutNumber(out, hour12, spec, 2, ' ');
      return true;
    case 'm':
      PutNumber(out, d.month, spec, 2, '0');
      return true;
    case 'M':
      PutNumber(out, f.ct.minute, spec, 2, '0');
      return true;
    case 'n':
      PutText(out, "\n", spec, false);
      return true;
    case 'p':
      PutText(out, f.ct.hour >= 12 ? "PM" : "AM", spec, true);
      return true;
    case 'P':
      PutText(out, f.ct.hour >= 12 ? "pm" : "am", spec, false);
      return true;
    case 'r':
      PutComposite(out, "%I:%M:%S %p", f, spec, depth);
      return true;
    case 'R':
      PutComposite(out, "%H:%M", f, spec, depth);
      return true;
    case 's':
      PutNumber(out, f.unix_sec, spec, 1, '0');
      return true;
    case 'S':
      PutNumber(out, f.ct.second, spec, 2, '0');
      return true;
    case 't':
      PutText(out, "\t", spec, false);
      return true;
    case 'T':
    case 'X':
      PutComposite(out, "%H:%M:%S", f, spec, depth);
      return true;
    case 'u':
      PutNumber(out, d.weekday == 0 ? 7 : d.weekday, spec, 1, '0');
      return true;
    case 'U':
      // Counts the Sundays reached so far, with days before the first one in week 0. For Sunday
      // 2021-03-07, yday 66, it is (65 + 7 - 0) / 7 = 10.
      PutNumber(out, (d.yday - 1 + 7 - d.weekday) / 7, spec, 2, '0');
      return true;
    case 'V': {
      int64_t iso_year;
      int week;
      IsoWeek(d, &iso_year, &week);
      PutNumber(out, week, spec, 2, '0');
      return true;
    }
    case 'v':
      PutComposite(out, "%e-%b-%Y", f, spec, depth);
      return true;
    case 'w':
      PutNumber(out, d.weekday, spec, 1, '0');
      return true;
    case 'W':
      // The same count with Mondays: that Sunday is 6 days after its Monday, so (65 + 7 - 6) / 7 =
      // 9.
      PutNumber(out, (d.yday - 1 + 7 - (d.weekday + 6) % 7) / 7, spec, 2, '0');
      return true;
    case 'y':
      PutNumber(out, FloorMod(d.year, 100), spec, 2, '0');
      return true;
    case 'Y':
      PutNumber(out, d.year, spec, 1, '0');
      return true;
    case 'z':
    case ':': {
      // ':' stands for "%:z", checked by the caller.
      int32_t off = f.offset;
      std::string tmp;
      tmp.push_back(off < 0 ? '-' : '+');
      // The sign is written first, then the digits are taken from the magnitude, as a negative
      // remainder would not give digit characters. -12600 becomes 3 and 30, so -0330; seconds of
      // the offset are dropped.
      if (off < 0) off = -off;
      const int hh = off / 3600;
      const int mm = off / 60 % 60;
      tmp.push_back(static_cast<char>('0' + hh / 10));
      tmp.push_back(static_cast<char>('0' + hh % 10));
      if (conv == ':') tmp.push_back(':');
      tmp.push_back(static_cast<char>('0' + mm / 10));
      tmp.push_back(static_cast<char>('0' + mm % 10));
      PutText(out, tmp, spec, false);
      return true;
    }
    case 'Z':
      PutText(out, f.abbr, spec, true);
      return true;
    case '+':
      PutComposite(out, "%a %b %e %H:%M:%S %Z %Y", f, spec, depth);
      return true;
    case '%':
      PutText(out, "%", spec, false);
      return true;
    default:
      return false;
  }
}

void Format(std::string* out, std::string_view format, const Fields& f,
            int depth) {
  size_t i = 0;
  while (i < format.size()) {
    const size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out->append(format.substr(i));
      return;
    }
    out->append(format.substr(i, pct - i));
    size_t j = pct + 1;
    Spec spec;
    // Flags may come in any order and repeat, the last padding flag winning. A leading 0 is taken
    // here, which is why a width starts with 1 to 9.
    for (; j < format.size(); ++j) {
      const char c = format[j];
      if (c == '-' || c == '_' || c == '0') {
        spec.pad = c;
      } else if (c == '^') {
        spec.upper = true;
      } else if (c == '#') {
        spec.swap = true;
      } else {
        break;
      }
    }
    bool too_wide = false;
    if (j < format.size() && format[j] >= '1' && format[j] <= '9') {
      int width = 0;
      for (; j < format.size() && format[j] >= '0' && format[j] <= '9'; ++j) {
        // Stops accumulating once past the limit, so a long run of digits cannot overflow, yet the
        // loop still consumes them for the verbatim copy.
        if (width <= kMaxStrftimeWidth) width = width * 10 + (format[j] - '0');
      }
      too_wide = width > kMaxStrftimeWidth;
      spec.width = width;
    }
    // The format ended inside a sequence, as in "100%", so its beginning is copied as text.
    if (j >= format.size()) {
      out->append(format.substr(pct));
      return;
    }
    char conv = format[j];
    size_t end = j + 1;
    if (conv == ':') {
      // Only "%:z" among the colon forms.
      if (end < format.size() && format[end] == 'z') {
        ++end;
      } else {
        // Marks an unsupported colon form. For %:S only %: is copied as the sequence, and S
        // follows as ordinary text.
        conv = 0;
      }
    }
    // The tests before Convert keep it from writing anything for a rejected sequence, and Convert
    // itself writes nothing when it returns false, so the copy never follows partial output. The
    // depth test allows one level of expansion; a composite whose expansion held another composite
    // would show the inner one unexpanded.
    if (too_wide || conv == 0 || depth > 1 ||
        !Convert(out, conv, spec, f, depth)) {
      out->append(format.substr(pct, end - pct));
    }
    i = end;
  }
}

}  // namespace

void AppendStrftime(std::string* out, std::string_view format, Time t,
                    const Zone& zone) {
  // One lookup supplies both offset and abbreviation, so the clock fields, %z and %Z agree even
  // around a zone change. It stays in scope until Format returns, as f.abbr may refer to it.
  const Zone::Period period = zone.Lookup(t.sec);
  Fields f;
  f.ct = CivilFromTime(t, period.offset);
  f.unix_sec = t.sec;
  f.offset = period.offset;
  f.abbr = period.abbr;
  Format(out, format, f, 0);
}

std::string Strftime(std::string_view format, Time t, const Zone& zone) {
  std::string out;
  AppendStrftime(&out, format, t, zone);
  return out;
}

}  // namespace quorvane::timeutil
