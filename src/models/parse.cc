// The line-protocol parser: splits a buffer into lines and each line into
// its key, fields and timestamp sections, validating as it goes. Points are
// views into the buffer; only a key whose tags are out of order is copied.

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "src/base/strconv.h"
#include "src/models/points.h"
#include "src/models/scan.h"

namespace quorvane::models {
namespace {

constexpr size_t npos = std::string_view::npos;

// Upper bound on the points reserved up front: a payload of blank lines
// must not make the parser allocate in proportion to its newline count.
constexpr size_t kMaxReservedPoints = 4096;

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Byte classes that let the scanners pass runs of ordinary bytes quickly.
struct ByteTable {
  bool v[256] = {};
  constexpr ByteTable(std::string_view bytes) {
    for (char c : bytes) v[static_cast<unsigned char>(c)] = true;
  }
  constexpr bool operator()(char c) const {
    return v[static_cast<unsigned char>(c)];
  }
};
// Bytes that matter to line splitting and to the fields section.
constexpr ByteTable kKeySpecial(std::string_view("\\ \n", 3));
constexpr ByteTable kTagSpecial(std::string_view(" ,=", 3));
constexpr ByteTable kLineSpecial(std::string_view("\\ =,[]\"\n", 8));
constexpr ByteTable kFieldSpecial(std::string_view("\\\"=, ", 5));
constexpr ByteTable kMeasurementSpecial(std::string_view("\\ \n,", 4));

// The first offset at or after `i` whose byte is one of `Cs` (the bytes of
// `table`), or the buffer's length. Sixteen bytes are tested at a time
// where SSE2 is there: measurements, tag sets and string values run for
// dozens of bytes between the bytes that matter.
template <char... Cs>
inline size_t NextSpecial(std::string_view buf, size_t i,
                          const ByteTable& table) {
  const size_t n = buf.size();
#ifdef __SSE2__
  const char* p = buf.data();
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i hit = _mm_setzero_si128();
    ((hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(Cs)))), ...);
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i < n && !table(buf[i])) ++i;
  return i;
}

// The end position of the line starting at `i`: the offset of the newline
// that ends it (excluded), one past a bracket that ends it (included), or
// the buffer's length. A newline inside a quoted value does not end a line.
// `*bracket` tells whether a nested "[" or a stray "]" ended it.
size_t ScanLine(std::string_view buf, size_t i, bool* bracket) {
  *bracket = false;
  const size_t n = buf.size();
  // Until the first space only escapes and newlines matter.
  while (i < n) {
    i = NextSpecial<'\\', ' ', '\n'>(buf, i, kKeySpecial);
    if (i >= n) return n;
    char c = buf[i];
    if (c == '\\' && i + 2 < n) {
      i += 2;
      continue;
    }
    if (c == '\n') return i;
    if (c == ' ') break;
    ++i;
  }
  bool quoted = false;
  int depth = 0;
  size_t equals = 0;
  size_t commas = 0;
  while (i < n) {
    i = NextSpecial<'\\', ' ', '=', ',', '[', ']', '"', '\n'>(buf, i,
                                                              kLineSpecial);
    if (i >= n) break;
    char c = buf[i];
    if (c == '\\' && i + 2 < n) {
      i += 2;
      continue;
    }
    if (!quoted) {
      if (c == '=') {
        ++equals;
      } else if (c == ',') {
        if (depth == 0) ++commas;
      } else if (c == '[' && equals > commas) {
        if (++depth == 2) {
          *bracket = true;
          return i + 1;
        }
      } else if (c == ']' && equals > commas) {
        // Brackets count inside values only: a field key may hold them,
        // and the writer puts keys in any order.
        if (--depth < 0) {
          *bracket = true;
          return i + 1;
        }
      }
    }
    if (c == '"' && equals > commas) quoted = !quoted;
    if (c == '\n' && !quoted) return i;
    ++i;
  }
  return n;
}

// Tag extents within a line: start, end of the key ("=") and end of the
// tag text (the comma or space after the value).
struct TagSpan {
  size_t start;
  size_t key_end;
  size_t end;
};

struct KeyScan {
  size_t end = 0;  // offset of the space that ends the key section
  std::string_view key;
  std::shared_ptr<const std::string> owner;
};

// Refuses a key that repeats a tag key; a key whose tags are out of order
// becomes an owned copy with them sorted (`out->key` and `out->owner`).
base::Error OrderTags(std::string_view buf, size_t start,
                      size_t measurement_end, std::vector<TagSpan>* tags,
                      KeyScan* out) {
  if (tags->size() < 2) return {};

  auto key_of = [buf](const TagSpan& t) {
    return buf.substr(t.start, t.key_end - t.start);
  };
  bool sorted = true;
  for (size_t k = 0; k + 1 < tags->size(); ++k) {
    int cmp = key_of((*tags)[k]).compare(key_of((*tags)[k + 1]));
    if (cmp > 0) {
      sorted = false;
      break;
    }
    if (cmp == 0) return ErrDuplicateTags;
  }
  if (sorted) return {};
  auto less = [&](const TagSpan& a, const TagSpan& b) {
    return key_of(a) < key_of(b);
  };
  // Insertion sort for the usual handful of tags; a key may hold thousands,
  // and equal keys are refused below, so any order among them will do.
  if (tags->size() <= 32) {
    for (size_t k = 1; k < tags->size(); ++k) {
      TagSpan t = (*tags)[k];
      size_t j = k;
      for (; j > 0 && less(t, (*tags)[j - 1]); --j) (*tags)[j] = (*tags)[j - 1];
      (*tags)[j] = t;
    }
  } else {
    std::sort(tags->begin(), tags->end(), less);
  }
  for (size_t k = 0; k + 1 < tags->size(); ++k) {
    if (key_of((*tags)[k]) == key_of((*tags)[k + 1])) return ErrDuplicateTags;
  }
  std::string key;
  key.reserve(out->key.size());
  key.append(buf.substr(start, measurement_end - start));
  for (const TagSpan& t : *tags) {
    key.push_back(',');
    key.append(buf.substr(t.start, t.end - t.start));
  }
  out->owner = std::make_shared<const std::string>(std::move(key));
  out->key = *out->owner;
  return {};
}

base::Error ScanKey(std::string_view buf, std::vector<TagSpan>* tags,
                    KeyScan* out) {
  const size_t n = buf.size();
  const size_t start = SkipWhitespace(buf, 0);
  size_t i = start;
  if (i >= n || buf[i] == ',') return ErrMissingMeasurement;
  bool has_tags = false;
  for (;;) {
    i = NextSpecial<'\\', ' ', '\n', ','>(buf, i, kMeasurementSpecial);
    if (i >= n) return ErrMissingFields;
    char c = buf[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == ',') {
      has_tags = true;
      break;
    }
    if (c == ' ') break;
    ++i;
  }
  const size_t measurement_end = i;
  tags->clear();
  if (has_tags) {
    ++i;
    for (;;) {
      TagSpan span{i, 0, 0};
      if (i >= n || buf[i] == ' ' || buf[i] == ',' || buf[i] == '=') {
        return ErrMissingTagKey;
      }
      for (;;) {
        i = NextSpecial<' ', ',', '='>(buf, i, kTagSpecial);
        if (i >= n) return ErrMissingTagValue;
        char c = buf[i];
        bool escaped = buf[i - 1] == '\\';
        if (!escaped && (c == ' ' || c == ',')) return ErrMissingTagValue;
        if (!escaped && c == '=') break;
        ++i;
      }
      span.key_end = i;
      ++i;
      // The value's first byte takes no equals-sign test ("t==x" is "=x").
      if (i >= n || buf[i] == ',' || buf[i] == ' ') return ErrMissingTagValue;
      ++i;
      bool last = false;
      for (;;) {
        i = NextSpecial<' ', ',', '='>(buf, i, kTagSpecial);
        if (i >= n) return ErrMissingFields;
        char c = buf[i];
        bool escaped = buf[i - 1] == '\\';
        if (!escaped && c == '=') return ErrInvalidTagFormat;
        if (!escaped && c == ',') break;
        if (!escaped && c == ' ') {
          last = true;
          break;
        }
        ++i;
      }
      span.end = i;
      tags->push_back(span);
      if (last) break;
      ++i;
    }
  }
  out->end = i;
  out->key = buf.substr(start, i - start);
  out->owner = nullptr;
  return OrderTags(buf, start, measurement_end, tags, out);
}

// A timestamp of decimal digits after an optional "-" that fits in 64 bits;
// false for anything else, which the full parser then reads (and names the
// fault of).
bool ParseDigits(std::string_view s, int64_t* out) {
  const bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');  // 19 digits fit in 64 bits
  }
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (v > limit) return false;
  *out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// Scans a number value from its first byte; returns the offset after it.
base::Result<size_t> ScanNumber(std::string_view buf, size_t i) {
  const size_t n = buf.size();
  const size_t start = i;
  if (i < n && buf[i] == '-') {
    ++i;
    if (i == n) return ErrInvalidNumber;
  }
  bool decimal = false;
  bool is_int = false;
  bool is_uint = false;
  bool scientific = false;
  while (i < n) {
    char c = buf[i];
    if (c == ',' || c == ' ') break;
    if (c == 'i' && i > start && !is_int && !is_uint) {
      is_int = true;
      ++i;
      continue;
    }
    if (c == 'u' && i > start && !is_int && !is_uint) {
      is_uint = true;
      ++i;
      continue;
    }
    if (c == '.') {
      if (decimal) return ErrInvalidNumber;
      decimal = true;
    }
    if ((c == 'e' || c == 'E') && i > start) {
      scientific = true;
      ++i;
      continue;
    }
    if ((c == '+' || c == '-') && (buf[i - 1] == 'e' || buf[i - 1] == 'E')) {
      ++i;
      continue;
    }
    if (!IsDigit(c) && c != '.') return ErrInvalidNumber;  // "NaN" included
    ++i;
  }
  if ((is_int || is_uint) && (decimal || scientific)) return ErrInvalidNumber;
  size_t digits = i - start;
  if (is_int) --digits;
  if (decimal) --digits;
  if (buf[start] == '-') --digits;
  if (digits == 0) return ErrInvalidNumber;

  if (is_int) {
    if (buf[i - 1] != 'i') return ErrInvalidNumber;
    std::string_view text = buf.substr(start, i - 1 - start);
    if (text.size() >= 19) {
      if (auto r = base::ParseInt(text); !r.ok()) {
        return base::Error::Wrap(fmt::format("unable to parse integer {}: {}",
                                             text, r.error().message()),
                                 r.error());
      }
    }
  } else if (is_uint) {
    if (!UintSupportEnabled()) return ErrInvalidNumber;
    if (buf[i - 1] != 'u' || buf[start] == '-') return ErrInvalidNumber;
    std::string_view text = buf.substr(start, i - 1 - start);
    if (text.size() >= 20) {
      if (auto r = base::ParseUint(text); !r.ok()) {
        return base::Error::Wrap(fmt::format("unable to parse unsigned {}: {}",
                                             text, r.error().message()),
                                 r.error());
      }
    }
  } else if (scientific || i - start >= 25) {
    if (!base::ParseFloat(buf.substr(start, i - start)).ok()) {
      return ErrInvalidFloat;
    }
  }
  return i;
}

base::Result<size_t> ScanBoolean(std::string_view buf, size_t i) {
  const size_t n = buf.size();
  const size_t start = i;
  if (i >= n) return ErrInvalidBoolean;
  char c = buf[i];
  if (c != 't' && c != 'f' && c != 'T' && c != 'F') return ErrInvalidBoolean;
  while (i < n && buf[i] != ',' && buf[i] != ' ') ++i;
  std::string_view v = buf.substr(start, i - start);
  if (v.size() == 1 || v == "true" || v == "True" || v == "TRUE" ||
      v == "false" || v == "False" || v == "FALSE") {
    return i;
  }
  return ErrInvalidBoolean;
}

// A value that ends in a binary "b" or an array "]" must end there: bytes
// after it would make the value unreadable and the field would be lost
// without a word.
base::Error CheckValueTail(std::string_view buf, size_t i, const char* what) {
  if (i >= buf.size() || buf[i] == ',' || buf[i] == ' ') return {};
  return base::Error::New(
      fmt::format("invalid {}, got tail char `{}'", what, buf[i]));
}

// Scans the fields section from `i`; sets [*start, *end) and the offsets
// of the "=" that end the field keys.
base::Error ScanFields(std::string_view buf, size_t i, size_t* start_out,
                       size_t* end_out, std::vector<size_t>* separators) {
  separators->clear();
  const size_t n = buf.size();
  const size_t start = SkipWhitespace(buf, i);
  i = start;
  bool quoted = false;
  size_t equals = 0;
  size_t commas = 0;
  while (i < n) {
    i = NextSpecial<'\\', '"', '=', ',', ' '>(buf, i, kFieldSpecial);
    if (i >= n) break;
    char c = buf[i];
    if (c == '\\' && i + 1 < n) {
      i += 2;
      continue;
    }
    if (c == '"' && equals > commas) {
      if (!quoted || i == n - 1) {
        quoted = !quoted;
        ++i;
        continue;
      }
      char next = buf[i + 1];
      if (next == ' ' || next == ',') {
        quoted = false;
        ++i;
        continue;
      }
      if (next == 'b') {
        quoted = false;
        i += 2;
        QV_RETURN_IF_ERROR(CheckValueTail(buf, i, "binary"));
        continue;
      }
      if (next == '"') return ErrUnbalancedQuotes;
      return base::Error::New(
          fmt::format("invalid string, got tail char `{}'", next));
    }
    if (c == '=' && !quoted) {
      // An "=" that opens the section has an empty key, whatever
      // whitespace stood before it.
      if (i == start || ((buf[i - 1] == ' ' || buf[i - 1] == ',') &&
                         (i < 2 || buf[i - 2] != '\\'))) {
        return ErrMissingFieldKey;
      }
      if (i + 1 >= n || buf[i + 1] == ',' || buf[i + 1] == ' ') {
        return ErrMissingFieldValue;
      }
      // After an escaped backslash: the walk that reads the fields takes
      // any "=" after a backslash as part of the key, so the two would
      // split the text differently.
      if (buf[i - 1] == '\\') return ErrInvalidFieldFormat;
      ++equals;
      separators->push_back(i);
      char v = buf[i + 1];
      if (v == '[') {
        size_t close = NextUnnestedChar(buf.substr(i + 2), ']');
        if (close == npos) return ErrMissingClosingBracket;
        i += 2 + close + 1;
        QV_RETURN_IF_ERROR(CheckValueTail(buf, i, "array"));
        continue;
      }
      if (IsDigit(v) || v == '.' || v == '-' || v == 'N' || v == 'n') {
        QV_ASSIGN_OR_RETURN(i, ScanNumber(buf, i + 1));
        continue;
      }
      if (v == '"') {
        ++i;
        continue;
      }
      QV_ASSIGN_OR_RETURN(i, ScanBoolean(buf, i + 1));
      continue;
    }
    if (c == ',' && !quoted) {
      ++commas;
      // Whitespace that opens the section is skipped, so a field key that
      // begins with a tab or NUL would lose it when written first.
      if (i + 1 < n && IsWhitespace(buf[i + 1])) return ErrInvalidFieldFormat;
    } else if (c == ' ' && !quoted) {
      break;
    }
    ++i;
  }
  if (quoted) return ErrUnbalancedQuotes;
  if (equals == 0 || commas != equals - 1) return ErrInvalidFieldFormat;
  *start_out = start;
  *end_out = i;
  return {};
}

// Line-sized buffers a parse reuses from line to line.
struct LineBuffers {
  std::vector<TagSpan> tags;
  std::vector<size_t> separators;
  std::vector<RawKV> field_texts;
  std::vector<RawKV> tag_texts;
  // Whether the line's field and tag texts are wanted.
  bool record = true;
};

// `*out` becomes the parsed line; `text` is what the tag spans of `bufs`
// are offsets into.
void SetParsedLine(std::string_view text, LineBuffers* bufs, KeyScan* key,
                   std::string_view fields, std::string_view ts, Time time,
                   bool unescaped, ParsedLine* out) {
  bufs->tag_texts.clear();
  if (bufs->record) {
    for (const TagSpan& t : bufs->tags) {
      bufs->tag_texts.push_back(
          RawKV{text.substr(t.start, t.key_end - t.start),
                text.substr(t.key_end + 1, t.end - t.key_end - 1)});
    }
  }
  out->field_texts = bufs->field_texts;
  out->tag_texts = bufs->tag_texts;
  out->key = key->key;
  out->key_owner = std::move(key->owner);
  out->fields = fields;
  out->ts = ts;
  out->time = time;
  out->unescaped = unescaped;
}

base::Error ParseLine(std::string_view line, Time default_time,
                      std::string_view precision, LineBuffers* bufs,
                      ParsedLine* out) {
  std::vector<TagSpan>* tags = &bufs->tags;
  std::vector<size_t>* separators = &bufs->separators;
  bufs->field_texts.clear();
  KeyScan key;
  QV_RETURN_IF_ERROR(ScanKey(line, tags, &key));
  if (key.key.empty()) return ErrMissingMeasurement;
  if (key.key.size() > kMaxKeyLength) {
    return base::Error::New(fmt::format("max key length exceeded: {} > {}",
                                        key.key.size(), kMaxKeyLength));
  }
  size_t fields_start = 0;
  size_t fields_end = 0;

  QV_RETURN_IF_ERROR(
      ScanFields(line, key.end, &fields_start, &fields_end, separators));
  std::string_view fields =
      line.substr(fields_start, fields_end - fields_start);
  if (fields.empty()) return ErrMissingFields;

  size_t too_long = 0;
  size_t walked = 0;
  bool same_split = true;
  base::Error array_error;
  QV_RETURN_IF_ERROR(WalkFieldsWith(
      fields, [&](std::string_view field_key, std::string_view value) {
        // The walk must split the text where the scan did: the scan
        // passes a backslash pair before "=" and counts quotes only inside
        // values, the walk does neither, and where they differ a field
        // would be misread.
        size_t eq = static_cast<size_t>(field_key.data() - line.data()) +
                    field_key.size();
        if (walked >= separators->size() || (*separators)[walked] != eq) {
          same_split = false;
          return false;
        }
        ++walked;
        if (bufs->record) bufs->field_texts.push_back(RawKV{field_key, value});
        size_t n = key.key.size() + 4 + field_key.size();
        if (n > kMaxKeyLength) {
          too_long = n;
          return false;
        }
        // An array that cannot be read would be dropped without a word
        // later; its sender hears of it here instead.
        if (!value.empty() && value.front() == '[') {
          array_error = FieldIterator::CheckArrayValue(value);
          if (!array_error.ok()) return false;
        }
        return true;
      }));
  if (too_long != 0) {
    return base::Error::New(fmt::format("max key length exceeded: {} > {}",
                                        too_long, kMaxKeyLength));
  }
  if (!same_split) return ErrInvalidFieldFormat;
  if (!array_error.ok()) return array_error;
  if (walked != separators->size()) return ErrInvalidFieldFormat;

  // Timestamp section.
  const size_t n = line.size();
  size_t i = SkipWhitespace(line, fields_end);
  const size_t ts_start = i;
  for (; i < n && line[i] != ' ' && line[i] != '\n'; ++i) {
    if (!IsDigit(line[i]) && !(line[i] == '-' && i == ts_start)) {
      return ErrBadTimestamp;
    }
  }
  std::string_view ts = line.substr(ts_start, i - ts_start);
  Time time;
  if (!ts.empty()) {
    int64_t value = 0;
    if (!ParseDigits(ts, &value)) {
      QV_ASSIGN_OR_RETURN(value, base::ParseInt(ts));
    }
    QV_ASSIGN_OR_RETURN(time, SafeCalcTime(value, precision));
    for (; i < n; ++i) {
      if (line[i] != ' ') return ErrPointIsInvalid;
    }
  } else {
    time = TruncateForPrecision(default_time, precision);
  }
  SetParsedLine(line, bufs, &key, fields, ts, time, /*unescaped=*/false, out);
  return {};
}

// Bytes that end a run in the one-walk reading of a line (see
// ParseCommonLine); each set holds every byte the full grammar treats
// specially at that place.
constexpr ByteTable kCommonMeasurementStop(std::string_view("\\\n, ", 4));
constexpr ByteTable kCommonTagStop(std::string_view("\\\n, =", 5));
constexpr ByteTable kCommonFieldKeyStop(std::string_view("\\\n, =\"[]", 8));
constexpr ByteTable kCommonStringStop(std::string_view("\\\n\"", 3));
constexpr ByteTable kCommonWordStop(std::string_view("\n, ", 3));

// A byte loop: the runs between the bytes that matter in such lines are a
// few bytes long, where testing sixteen at a time measured slower.
inline size_t SkipPlain(std::string_view buf, size_t i, const ByteTable& stop) {
  const size_t n = buf.size();
  while (i < n && !stop(buf[i])) ++i;
  return i;
}

constexpr bool EndsValue(std::string_view buf, size_t i) {
  return i >= buf.size() || buf[i] == ',' || buf[i] == ' ' || buf[i] == '\n';
}

// One walk over a line in the form nearly every sender writes: no
// backslash, no array, a single space between the sections, string values
// without a quote or newline inside, numbers in plain decimal, boolean
// words, and a decimal timestamp or none. `first` is the line's first byte
// that is not whitespace. For such a line it gives exactly what ScanLine
// and ParseLine give (the end offset as ScanLine's); it leaves every other
// line, and every line they refuse, to them (false) so that one grammar
// decides what is malformed and words the error.
bool ParseCommonLine(std::string_view buf, size_t first, Time no_time,
                     std::string_view precision, LineBuffers* bufs,
                     ParsedLine* out, size_t* end_out) {
  const size_t n = buf.size();
  std::vector<TagSpan>* tags = &bufs->tags;
  tags->clear();
  size_t i = SkipPlain(buf, first, kCommonMeasurementStop);
  if (i >= n || i == first || buf[i] == '\\' || buf[i] == '\n') return false;
  const size_t measurement_end = i;
  while (buf[i] == ',') {
    TagSpan span{++i, 0, 0};
    i = SkipPlain(buf, i, kCommonTagStop);
    if (i >= n || i == span.start || buf[i] != '=') return false;
    span.key_end = i++;
    const size_t value = i;
    i = SkipPlain(buf, i, kCommonTagStop);
    if (i >= n || i == value || (buf[i] != ',' && buf[i] != ' ')) return false;
    span.end = i;
    tags->push_back(span);
  }
  KeyScan key;
  key.end = i;
  key.key = buf.substr(first, i - first);
  if (key.key.size() > kMaxKeyLength) return false;
  if (!OrderTags(buf, first, measurement_end, tags, &key).ok()) return false;

  // Fields: key=value pairs joined by single commas.
  const size_t fields_start = ++i;
  if (i >= n || IsWhitespace(buf[i])) return false;
  bufs->field_texts.clear();
  for (;;) {
    const size_t key_start = i;
    i = SkipPlain(buf, i, kCommonFieldKeyStop);
    if (i >= n || i == key_start || buf[i] != '=') return false;
    const std::string_view field_key = buf.substr(key_start, i - key_start);
    if (key.key.size() + 4 + field_key.size() > kMaxKeyLength) return false;
    const size_t value_start = ++i;
    if (i >= n) return false;
    const char v = buf[i];
    if (v == '"') {
      i = SkipPlain(buf, i + 1, kCommonStringStop);
      if (i >= n || buf[i] != '"') return false;
      ++i;
    } else if (IsDigit(v) || v == '-' || v == '.') {
      const bool negative = v == '-';
      i += negative;
      size_t digits = 0;
      size_t dots = 0;
      for (; i < n; ++i) {
        if (IsDigit(buf[i])) {
          ++digits;
        } else if (buf[i] == '.') {
          ++dots;
        } else {
          break;
        }
      }
      if (digits == 0 || dots > 1) return false;
      // Integers that may not fit and long floats are range-checked by the
      // full grammar.
      const size_t len = i - value_start;
      if (i < n && buf[i] == 'i') {
        if (dots != 0 || len >= 19) return false;
        ++i;
      } else if (i < n && buf[i] == 'u') {
        if (dots != 0 || negative || len >= 20 || !UintSupportEnabled()) {
          return false;
        }
        ++i;
      } else if (len >= 25) {
        return false;
      }
    } else if (v == 't' || v == 'f' || v == 'T' || v == 'F') {
      i = SkipPlain(buf, i, kCommonWordStop);
      const std::string_view w = buf.substr(value_start, i - value_start);
      if (w.size() != 1 && w != "true" && w != "True" && w != "TRUE" &&
          w != "false" && w != "False" && w != "FALSE") {
        return false;
      }
    } else {
      return false;
    }
    if (!EndsValue(buf, i)) return false;
    if (bufs->record) {
      bufs->field_texts.push_back(
          RawKV{field_key, buf.substr(value_start, i - value_start)});
    }
    if (i >= n || buf[i] != ',') break;
    ++i;
    if (i < n && IsWhitespace(buf[i])) return false;
  }
  const size_t fields_end = i;

  // Where the full grammar leaves an absent timestamp: at the line's end.
  std::string_view ts = buf.substr(i, 0);
  Time time = no_time;
  if (i < n && buf[i] == ' ') {
    const size_t ts_start = ++i;
    if (i < n && buf[i] == '-') ++i;
    while (i < n && IsDigit(buf[i])) ++i;
    ts = buf.substr(ts_start, i - ts_start);
    while (i < n && buf[i] == ' ') ++i;
    if (i < n && buf[i] != '\n') return false;
    int64_t value = 0;
    if (!ParseDigits(ts, &value)) return false;
    auto t = SafeCalcTime(value, precision);
    if (!t.ok()) return false;
    time = *t;
  }

  SetParsedLine(buf, bufs, &key,
                buf.substr(fields_start, fields_end - fields_start), ts, time,
                /*unescaped=*/true, out);
  *end_out = i;
  return true;
}

}  // namespace

namespace {

base::Error WalkLines(std::string_view buf, Time default_time,
                      std::string_view precision,
                      const std::function<void(ParsedLine&)>& fn, bool record,
                      bool common) {
  const size_t n = buf.size();
  LineBuffers bufs;
  bufs.record = record;
  bufs.tags.reserve(100);
  bufs.separators.reserve(100);
  std::vector<std::string> failures;
  size_t ok = 0;
  ParsedLine parsed;
  const Time no_time = TruncateForPrecision(default_time, precision);
  size_t pos = 1;  // 1-based offset reported for the next data line
  size_t start = 0;
  while (start < n) {
    size_t end;
    size_t first = SkipWhitespace(buf, start);
    if (common && first < n && buf[first] != '#' &&
        ParseCommonLine(buf, first, no_time, precision, &bufs, &parsed, &end)) {
      ++ok;
      fn(parsed);
      start = end + 1;
      pos = end + 2;
      continue;
    }
    if (first < n && buf[first] == '#') {
      // A comment ends at its newline: quotes or brackets inside it must not
      // run it on over the data lines that follow.
      end = buf.find('\n', first);
      if (end == npos) end = n;
      start = end + 1;
      continue;
    }
    // Leading whitespace is not the space that opens the fields section.
    bool bracket = false;
    end = ScanLine(buf, first, &bracket);
    std::string_view line = buf.substr(start, end - start);
    start = end + 1;
    line.remove_prefix(SkipWhitespace(line, 0));
    if (line.empty()) continue;
    if (line.back() == '\n') line.remove_suffix(1);
    base::Error err = ParseLine(line, default_time, precision, &bufs, &parsed);
    if (err.ok() && bracket) {
      // The line was cut short at a bracket that the fields scan read
      // differently; what follows the cut would be lost.
      err = ErrUnbalancedBrackets;
    }
    if (err.ok()) {
      ++ok;
      fn(parsed);
    } else {
      failures.push_back(fmt::format("unable to parse '{}'(pos: {}): {}", line,
                                     pos, err.message()));
    }
    pos = end + 2;
  }
  if (failures.empty()) return {};
  std::string text;
  for (const std::string& f : failures) {
    text += f;
    text.push_back('\n');
  }
  text += fmt::format("with {} point parse ok, {} points failed", ok,
                      failures.size());
  return base::Error::New(std::move(text));
}

}  // namespace

base::Error ForEachParsedLine(std::string_view buf, Time default_time,
                              std::string_view precision,
                              const std::function<void(ParsedLine&)>& fn) {
  return WalkLines(buf, default_time, precision, fn, /*record=*/true,
                   /*common=*/true);
}

base::Error ForEachParsedLineFullGrammar(
    std::string_view buf, Time default_time, std::string_view precision,
    const std::function<void(ParsedLine&)>& fn) {
  return WalkLines(buf, default_time, precision, fn, /*record=*/true,
                   /*common=*/false);
}

ParsedPoints ParsePointsWithPrecision(std::string_view buf, Time default_time,
                                      std::string_view precision) {
  ParsedPoints out;
  const size_t n = buf.size();
  size_t newlines = 0;
  for (const char* p = buf.data();
       n > 0 && (p = static_cast<const char*>(
                     std::memchr(p, '\n', buf.data() + n - p))) != nullptr;
       ++p) {
    ++newlines;
  }
  out.points.reserve(std::min(newlines + 1, kMaxReservedPoints));
  out.error = WalkLines(
      buf, default_time, precision,
      [&out](ParsedLine& line) {
        out.points.push_back(
            Point::FromParsed(line.key, std::move(line.key_owner), line.fields,
                              line.ts, line.time));
      },
      /*record=*/false, /*common=*/true);
  return out;
}

}  // namespace quorvane::models
