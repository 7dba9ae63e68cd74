/*
 * Turns free-form date text into an instant by cutting it into tokens and walking them with a
 * cursor. ParseAny trims and limits the text, then builds a Reader, which tokenizes in its
 * constructor. Read sends bare numbers to ReadNumbersOnly; other texts pass through ReadDate, an
 * optional ReadTime and ReadTrailer, which fill shared fields. Compose then checks the ranges and
 * applies the zone or offset. A step that fails leaves its reason in `why_`, which ParseAny puts
 * into the error.
 */
#include "src/timeutil/dateparse.h"

#include <array>
#include <cstdint>
#include <string>

#include "src/timeutil/layout.h"

namespace quorvane::timeutil {
namespace {

// Digits, letters and blanks group into runs, while punctuation is one byte per token. kEnd is
// what a look past the last token yields.
enum class Kind : uint8_t { kNum, kWord, kSpace, kPunct, kEnd };

// `text` is a view into the caller's string, which must outlive the token; it is empty for kEnd.
struct Tok {
  Kind kind = Kind::kEnd;
  std::string_view text;
};

// More parts than any date has; a text with more is refused.
constexpr size_t kMaxTokens = 48;

// Bytes outside ASCII are not letters, so each byte of a UTF-8 character becomes a punctuation
// token of its own.
bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// The month a word names (full name, three letters or "Sept"), or 0.
int MonthOfWord(std::string_view w) {
  if (w.size() < 3) return 0;
  for (int m = 1; m <= 12; ++m) {
    const std::string_view name = LongMonthName(m);
    // Only these two lengths match, so "Janu" names no month and "Sept" needs its own case below.
    if (EqualFold(w, name) || EqualFold(w, name.substr(0, 3))) return m;
  }
  return EqualFold(w, "sept") ? 9 : 0;
}

bool IsWeekdayWord(std::string_view w) {
  if (w.size() < 3) return false;
  for (int d = 0; d < 7; ++d) {
    const std::string_view name = LongWeekdayName(d);
    if (EqualFold(w, name) || EqualFold(w, name.substr(0, 3))) return true;
  }
  return false;
}

// There is no overflow check: callers pass at most 13 digits, which fit easily in 64 bits.
int64_t DigitsValue(std::string_view digits) {
  int64_t v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

// Fraction digits as nanoseconds; digits past the ninth are dropped.
int64_t FractionNanos(std::string_view digits) {
  int64_t v = 0;
  size_t i = 0;
  // The value is padded to nine digits: "5" gives 500000000 and "123456" gives 123456000.
  for (; i < digits.size() && i < 9; ++i) v = v * 10 + (digits[i] - '0');
  for (; i < 9; ++i) v *= 10;
  return v;
}

// For 0 to 99: 69 becomes 1969 and 68 becomes 2068.
int64_t TwoDigitYear(int64_t y) { return y + (y >= 69 ? 1900 : 2000); }

// Serves a single Read, since neither the cursor nor the fields are reset. Time fields start at
// zero, so a date without a time means midnight.
class Reader {
 public:
  Reader(std::string_view text, const Zone& zone) : zone_(zone) {
    Tokenize(text);
  }

  // False with `why_` set when the text is not a date this reader knows.
  bool Read(Time* out);
  const char* why() const { return why_; }

 private:
  void Tokenize(std::string_view s);
  // Looking past the end gives a kEnd token, so callers can look ahead without checking bounds.
  const Tok& Peek(size_t ahead = 0) const {
    static const Tok kEnd;
    return pos_ + ahead < n_ ? toks_[pos_ + ahead] : kEnd;
  }
  bool PeekPunct(char c, size_t ahead = 0) const {
    const Tok& t = Peek(ahead);
    return t.kind == Kind::kPunct && t.text[0] == c;
  }
  bool PeekNum(size_t min_len, size_t max_len, size_t ahead = 0) const {
    const Tok& t = Peek(ahead);
    return t.kind == Kind::kNum && t.text.size() >= min_len &&
           t.text.size() <= max_len;
  }
  // Keeps only the pointer, so `why` must be a string literal or live as long. Returning false
  // lets callers write `return Fail(...)`.
  bool Fail(const char* why) {
    why_ = why;
    return false;
  }

  bool ReadNumbersOnly(Time* out);
  bool ReadDate();
  bool ReadYear(bool may_be_hour);
  bool ReadTime();
  bool ReadTrailer();
  bool ReadOffset();
  bool Compose(Time* out);

  // Held by reference, so the zone must outlive the reader.
  const Zone& zone_;
  std::array<Tok, kMaxTokens> toks_;
  size_t n_ = 0;
  size_t pos_ = 0;
  // The constructor cannot report failure, so the flag waits for Read.
  bool too_many_ = false;
  const char* why_ = "unrecognised date";

  // Kept apart from `year_` because the year may come after the time, and 0 is itself a readable
  // year.
  bool has_year_ = false;
  int64_t year_ = 0;
  int64_t month_ = 0;
  int64_t day_ = 0;
  int64_t hour_ = 0;
  int64_t minute_ = 0;
  int64_t second_ = 0;
  int64_t nsec_ = 0;
  bool has_offset_ = false;
  int64_t offset_ = 0;
  // Empty until a zone abbreviation has been seen; a second one is refused.
  std::string_view abbr_;
};

void Reader::Tokenize(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Tested before a token is cut, so a text of exactly 48 parts passes and only a 49th sets the
    // flag.
    if (n_ == kMaxTokens) {
      too_many_ = true;
      return;
    }
    const size_t start = i;
    Kind kind;
    if (IsDigit(s[i])) {
      kind = Kind::kNum;
      while (i < s.size() && IsDigit(s[i])) ++i;
    } else if (IsAsciiLetter(s[i])) {
      kind = Kind::kWord;
      while (i < s.size() && IsAsciiLetter(s[i])) ++i;
    } else if (s[i] == ' ' || s[i] == '\t') {
      kind = Kind::kSpace;
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    } else {
      kind = Kind::kPunct;
      ++i;
    }
    toks_[n_++] = Tok{kind, s.substr(start, i - start)};
  }
}

bool Reader::Read(Time* out) {
  if (too_many_) return Fail("too many parts");
  if (n_ == 0) return Fail("empty text");
  // Matches digits alone or digits, a dot and digits. "2021.03.07" has five tokens and so goes on
  // to ReadDate.
  if (toks_[0].kind == Kind::kNum &&
      (n_ == 1 ||
       (n_ == 3 && PeekPunct('.', 1) && toks_[2].kind == Kind::kNum))) {
    return ReadNumbersOnly(out);
  }
  // A leading weekday is checked for spelling and otherwise ignored.
  if (Peek().kind == Kind::kWord && IsWeekdayWord(Peek().text)) {
    ++pos_;
    if (PeekPunct(',')) ++pos_;
    if (Peek().kind == Kind::kSpace) ++pos_;
  }
  if (!ReadDate()) return false;
  // What joins the date and the time.
  const Tok& t = Peek();
  bool need_time = false;
  // "T" and ":" promise a time. A comma or space does not, since a zone or a late year may follow,
  // as in "7 Mar 2021 UTC".
  if (t.kind == Kind::kWord && (t.text == "T" || t.text == "t")) {
    ++pos_;
    need_time = true;
  } else if (PeekPunct(':')) {
    ++pos_;
    need_time = true;
  } else if (PeekPunct(',')) {
    ++pos_;
    if (Peek().kind == Kind::kSpace) ++pos_;
  } else if (t.kind == Kind::kSpace) {
    ++pos_;
  }
  if (PeekNum(1, 2) && PeekPunct(':', 1)) {
    if (!ReadTime()) return false;
  } else if (need_time) {
    return Fail("expected a time");
  }
  if (!ReadTrailer()) return false;
  // Only now can a missing year be judged, because in "Sun Mar 7 09:05:02 2021" the trailer
  // supplies it.
  if (!has_year_) return Fail("no year");
  return Compose(out);
}

bool Reader::ReadNumbersOnly(Time* out) {
  const std::string_view d = toks_[0].text;
  if (n_ == 3) {
    // A fraction is accepted only after 10-digit seconds.
    if (d.size() != 10) return Fail("unrecognised number");
    *out = Time{DigitsValue(d),
                static_cast<int32_t>(FractionNanos(toks_[2].text))};
    return true;
  }
  switch (d.size()) {
    // Ten digits are always seconds, even when they would also read as yyyymmddhh.
    case 10:
      *out = Time{DigitsValue(d), 0};
      return true;
    case 13:
    case 16:
    case 19: {
      // Milliseconds, microseconds or nanoseconds; the largest texts of
      // each pass the signed nanosecond range.
      const uint64_t scale = d.size() == 13   ? 1'000'000
                             : d.size() == 16 ? 1'000
                                              : 1;
      // Nineteen digits can exceed the signed range but not the unsigned one, so the digits after
      // the 13th are added in unsigned arithmetic.
      const uint64_t v = static_cast<uint64_t>(DigitsValue(d.substr(0, 13)));
      uint64_t ns = v;
      for (char c : d.substr(13)) ns = ns * 10 + static_cast<uint64_t>(c - '0');
      // Dividing the limit avoids overflow in `ns * scale`. For 13 digits the largest value
      // accepted is 9223372036854.
      if (ns > static_cast<uint64_t>(INT64_MAX) / scale) {
        return Fail("number out of range");
      }
      *out = Time::FromUnixNano(static_cast<int64_t>(ns * scale));
      return true;
    }
    // Fields sit at fixed positions: 20210307090502 is 2021, 03, 07, 09, 05, 02. With no offset,
    // Compose reads them in the reader's zone.
    case 8:
    case 12:
    case 14:
      has_year_ = true;
      year_ = DigitsValue(d.substr(0, 4));
      month_ = DigitsValue(d.substr(4, 2));
      day_ = DigitsValue(d.substr(6, 2));
      if (d.size() >= 12) {
        hour_ = DigitsValue(d.substr(8, 2));
        minute_ = DigitsValue(d.substr(10, 2));
      }
      if (d.size() == 14) second_ = DigitsValue(d.substr(12, 2));
      return Compose(out);
    default:
      return Fail("unrecognised number");
  }
}

// A year of two or four digits; where a time may stand instead, a number
// followed by ':' is its hour.
bool Reader::ReadYear(bool may_be_hour) {
  // A false return consumes nothing, which lets ReadDate step back over the space and go on.
  if (!(PeekNum(2, 2) || PeekNum(4, 4))) return false;
  if (may_be_hour && PeekPunct(':', 1)) return false;
  const std::string_view y = Peek().text;
  year_ = y.size() == 2 ? TwoDigitYear(DigitsValue(y)) : DigitsValue(y);
  has_year_ = true;
  ++pos_;
  return true;
}

// The first token picks the notation: four digits mean year first, one or two mean a day or month,
// and a word must be a month. On success the cursor stands just after the date.
bool Reader::ReadDate() {
  const Tok& t = Peek();
  if (t.kind == Kind::kNum && t.text.size() == 4) {
    // Year first: Y-M-D with one separator throughout.
    year_ = DigitsValue(t.text);
    has_year_ = true;
    ++pos_;
    const Tok& sep = Peek();
    if (!(PeekPunct('-') || PeekPunct('/') || PeekPunct('.'))) {
      return Fail("expected a separator after the year");
    }
    // Remembered so the second separator must match: "2021-03/07" is refused.
    const char s = sep.text[0];
    ++pos_;
    if (PeekNum(1, 2)) {
      month_ = DigitsValue(Peek().text);
    } else if (Peek().kind == Kind::kWord && MonthOfWord(Peek().text) != 0) {
      month_ = MonthOfWord(Peek().text);
    } else {
      return Fail("expected a month");
    }
    ++pos_;
    if (!PeekPunct(s)) return Fail("expected a day");
    ++pos_;
    if (!PeekNum(1, 2)) return Fail("expected a day");
    day_ = DigitsValue(Peek().text);
    ++pos_;
    return true;
  }
  if (t.kind == Kind::kNum && t.text.size() <= 2) {
    const int64_t first = DigitsValue(t.text);
    ++pos_;
    if (PeekPunct('/') || PeekPunct('-') || PeekPunct('.')) {
      const char s = Peek().text[0];
      ++pos_;
      if (PeekNum(1, 2)) {
        // Numeric with the year last: always month first.
        month_ = first;
        day_ = DigitsValue(Peek().text);
      } else if (Peek().kind == Kind::kWord && MonthOfWord(Peek().text) != 0) {
        day_ = first;
        month_ = MonthOfWord(Peek().text);
      } else {
        return Fail("expected a month");
      }
      ++pos_;
      if (!PeekPunct(s)) return Fail("expected a year");
      ++pos_;
      // A ':' after this year starts the time, as in "27/Feb/2021:14:14:20", so it must not turn
      // the year into an hour.
      if (!ReadYear(false)) return Fail("expected a year");
      return true;
    }
    if (Peek().kind == Kind::kSpace && Peek(1).kind == Kind::kWord &&
        MonthOfWord(Peek(1).text) != 0) {
      day_ = first;
      month_ = MonthOfWord(Peek(1).text);
      pos_ += 2;
      if (PeekPunct('.')) ++pos_;
      if (PeekPunct(',')) ++pos_;
      if (Peek().kind == Kind::kSpace) {
        ++pos_;
        if (!ReadYear(true)) --pos_;  // the space then leads to the time
      }
      // The year may still be unset here; in "7 Mar 09:05 2021" the trailer picks it up.
      return true;
    }
    return Fail("unrecognised date");
  }
  if (t.kind == Kind::kWord && MonthOfWord(t.text) != 0) {
    month_ = MonthOfWord(t.text);
    ++pos_;
    if (PeekPunct('.')) ++pos_;
    if (Peek().kind == Kind::kSpace || PeekPunct('-') || PeekPunct('/')) {
      ++pos_;
    }
    if (!PeekNum(1, 2)) return Fail("expected a day");
    day_ = DigitsValue(Peek().text);
    ++pos_;
    // "7th" is split into a number and a word, so the suffix is a token of its own.
    if (Peek().kind == Kind::kWord) {
      const std::string_view w = Peek().text;
      if (EqualFold(w, "st") || EqualFold(w, "nd") || EqualFold(w, "rd") ||
          EqualFold(w, "th")) {
        ++pos_;
      }
    }
    if (PeekPunct(',')) ++pos_;
    // Only four digits count as a year here, so the 09 of "Mar 7 09:05" stays for the time.
    if (Peek().kind == Kind::kSpace && PeekNum(4, 4, 1) && !PeekPunct(':', 2)) {
      ++pos_;
      // The result can be ignored: the condition above already guarantees success.
      ReadYear(true);
    }
    return true;
  }
  return Fail("unrecognised date");
}

// Read has already seen the hour and the ':', so both are skipped without a check.
bool Reader::ReadTime() {
  hour_ = DigitsValue(Peek().text);
  pos_ += 2;
  if (!PeekNum(2, 2)) return Fail("expected minutes");
  minute_ = DigitsValue(Peek().text);
  ++pos_;
  // Seconds need two digits. In "9:05:2" the second ':' is left over, and the trailer refuses it.
  if (PeekPunct(':') && PeekNum(2, 2, 1)) {
    second_ = DigitsValue(Peek(1).text);
    pos_ += 2;
    if ((PeekPunct('.') || PeekPunct(',')) && Peek(1).kind == Kind::kNum) {
      nsec_ = FractionNanos(Peek(1).text);
      pos_ += 2;
    }
  }
  // A twelve-hour clock's half of the day.
  size_t ahead = Peek().kind == Kind::kSpace ? 1 : 0;
  const Tok& w = Peek(ahead);
  if (w.kind == Kind::kWord &&
      (EqualFold(w.text, "am") || EqualFold(w.text, "pm"))) {
    if (hour_ < 1 || hour_ > 12) return Fail("hour out of range");
    const bool pm = EqualFold(w.text, "pm");
    // 9 PM becomes 21 and 12 PM stays 12, while 12 AM becomes 0.
    if (pm && hour_ < 12) hour_ += 12;
    if (!pm && hour_ == 12) hour_ = 0;
    pos_ += ahead + 1;
  }
  return true;
}

// +h, +hh, +hmm, +hhmm, +hh:mm after a sign.
bool Reader::ReadOffset() {
  const bool neg = Peek().text[0] == '-';
  ++pos_;
  const std::string_view d = Peek().text;
  int64_t h = 0;
  int64_t m = 0;
  if (d.size() <= 2) {
    h = DigitsValue(d);
    ++pos_;
    if (PeekPunct(':') && PeekNum(2, 2, 1)) {
      m = DigitsValue(Peek(1).text);
      pos_ += 2;
    }
  } else if (d.size() <= 4) {
    // Minutes are the last two digits, so "800" is 8:00 and "0530" is 5:30.
    h = DigitsValue(d.substr(0, d.size() - 2));
    m = DigitsValue(d.substr(d.size() - 2));
    ++pos_;
  } else {
    return Fail("bad offset");
  }
  if (h > 23 || m > 59) return Fail("offset out of range");
  if (has_offset_) return Fail("more than one offset");
  has_offset_ = true;
  // The sign covers hours and minutes together: -0330 gives -12600 seconds.
  offset_ = (neg ? -1 : 1) * (h * 3600 + m * 60);
  return true;
}

// Takes zone parts and a late year in any order until the tokens run out. Each round consumes at
// least one token or fails, so the loop ends.
bool Reader::ReadTrailer() {
  while (pos_ < n_) {
    const Tok& t = Peek();
    if (t.kind == Kind::kSpace) {
      ++pos_;
      continue;
    }
    if ((PeekPunct('+') || PeekPunct('-')) && PeekNum(1, 4, 1)) {
      if (!ReadOffset()) return false;
      continue;
    }
    if (t.kind == Kind::kWord) {
      if (t.text == "Z") {
        ++pos_;
        if (has_offset_) return Fail("more than one offset");
        has_offset_ = true;
        offset_ = 0;
        continue;
      }
      if (t.text == "UTC" || t.text == "GMT" || t.text == "UT") {
        ++pos_;
        // Handles "UTC+8", where the number is the offset. A bare "UTC" after an explicit offset
        // changes nothing.
        if ((PeekPunct('+') || PeekPunct('-')) && PeekNum(1, 4, 1)) {
          if (!ReadOffset()) return false;
        } else if (!has_offset_) {
          has_offset_ = true;
          offset_ = 0;
        }
        continue;
      }
      // A zone abbreviation: three to five capitals.
      bool upper = t.text.size() >= 3 && t.text.size() <= 5;
      for (char c : t.text) upper = upper && c >= 'A' && c <= 'Z';
      if (upper && abbr_.empty()) {
        abbr_ = t.text;
        ++pos_;
        continue;
      }
      return Fail("unexpected word");
    }
    // Inside parentheses a word of any length or case is taken as the abbreviation.
    if (PeekPunct('(') && Peek(1).kind == Kind::kWord && PeekPunct(')', 2) &&
        abbr_.empty()) {
      abbr_ = Peek(1).text;
      pos_ += 3;
      continue;
    }
    if (!has_year_ && PeekNum(4, 4)) {
      ReadYear(false);
      continue;
    }
    return Fail("unexpected text");
  }
  return true;
}

bool Reader::Compose(Time* out) {
  // Must come before the day check, because DaysIn indexes a table by month.
  if (month_ < 1 || month_ > 12) return Fail("month out of range");
  if (day_ < 1 || day_ > DaysIn(static_cast<int>(month_), year_)) {
    return Fail("day out of range");
  }
  // Only upper limits are needed, since the fields are built from digits and cannot be negative.
  if (hour_ > 23) return Fail("hour out of range");
  if (minute_ > 59) return Fail("minute out of range");
  if (second_ > 59) return Fail("second out of range");
  if (!has_offset_ && abbr_.empty()) {
    *out = Date(year_, month_, day_, hour_, minute_, second_, nsec_, zone_);
    return true;
  }
  // The fields are first read as UTC, then the offset is subtracted: 09:05 +0800 becomes 01:05
  // UTC.
  Time t =
      Date(year_, month_, day_, hour_, minute_, second_, nsec_, Zone::UTC());
  int64_t offset = offset_;
  // An explicit offset wins; the abbreviation is looked up only when there is none.
  if (!has_offset_) {
    offset = zone_.AbbrOffset(abbr_, t.sec).value_or(0);
  }
  t.sec -= offset;
  *out = t;
  return true;
}

}  // namespace

base::Result<Time> ParseAny(std::string_view text, const Zone& zone) {
  std::string_view s = text;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  const char* why;
  Time t;
  // Measures the text before trimming, so surrounding blanks count towards the limit.
  if (text.size() > kMaxFreeFormLen) {
    why = "text too long";
  } else {
    Reader r(s, zone);
    if (r.Read(&t)) return t;
    // The reason is a string literal, so it stays valid after the reader is gone.
    why = r.why();
  }
  std::string msg = "cannot read date ";
  // Clipped so that an overlong text cannot make the message grow with it.
  AppendTimeQuote(&msg, text.substr(0, kMaxFreeFormLen));
  msg += ": ";
  msg += why;
  return base::Error::New(std::move(msg));
}

}  // namespace quorvane::timeutil
