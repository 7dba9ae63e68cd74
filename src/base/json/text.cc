/*
 * Scans JSON bytes in place, along a strict path and a loose one. The strict path, ValidText, is a
 * single loop that keeps a stack of open containers and fails at the first byte out of form. The
 * loose path goes through ValueAt, which finds where one value ends and hands back a slice of the
 * text; the iteration templates call it for each child, and FindMember, FindElement and Query are
 * built on those. Slices become strings or doubles in StringValue, AppendUnescaped and
 * NumberValue. ValidatedValue sits between the paths and relies on ValidText having accepted the
 * same text first.
 */
#include "src/base/json/text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "src/base/hex.h"
#include "src/base/strconv.h"
#include "src/base/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvane::base::json {

namespace ti = text_internal;

namespace {

inline bool IsSpaceByte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The first offset from `pos` holding a quote or a backslash; with
// `controls`, also a byte below 0x20. The text's size when there is none.
template <bool controls>
size_t FindStringStop(std::string_view t, size_t pos) {
  const char* p = t.data();
  const size_t n = t.size();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below = _mm_set1_epi8(0x1F);
  // Blocks are loaded while 16 whole bytes remain, so no load passes the end of the text. With 20
  // bytes from offset 0, one block is tested here and offsets 16 to 19 go to the byte loop below.
  while (pos + 16 <= n) {
    const __m128i x =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos));
    __m128i hit =
        _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash));
    // SSE2 orders bytes as signed, which would put 0x80 and up below 0x20. The unsigned minimum
    // avoids that: 0x0A stays 0x0A and hits, 0xC3 becomes 0x1F and does not.
    if constexpr (controls) {
      // x <= 0x1F as unsigned bytes.
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_min_epu8(x, below), x));
    }
    // Bit k of the mask stands for byte k of the block, so the lowest set bit is the earliest hit:
    // a quote at byte 5 gives 0x20, and 5 trailing zeros. Counting zeros of 0 is undefined, hence
    // the test first.
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return pos + static_cast<size_t>(__builtin_ctz(mask));
    pos += 16;
  }
#endif
  for (; pos < n; ++pos) {
    const char c = p[pos];
    if (c == '"' || c == '\\') return pos;
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and would pass
    // for control bytes.
    if (controls && static_cast<unsigned char>(c) < 0x20) return pos;
  }
  // Also the answer when `pos` starts beyond the end, which StringEnd relies on after stepping
  // over a backslash that is the last byte.
  return n;
}

// The first offset from `pos` holding a quote or a bracket.
size_t FindStructural(std::string_view t, size_t pos) {
  const char* p = t.data();
  const size_t n = t.size();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  // Bit 5 is all that tells '{' from '[' and '}' from ']'; no other byte
  // becomes a bracket when it is cleared.
  const __m128i fold = _mm_set1_epi8(static_cast<char>(~0x20));
  const __m128i open = _mm_set1_epi8('[');
  const __m128i close = _mm_set1_epi8(']');
  while (pos + 16 <= n) {
    const __m128i x =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos));
    // 0x7B and 0x7D fold to 0x5B and 0x5D, so two compares cover four brackets. The quote is
    // compared with the unfolded bytes, because folding would turn 0x22 into 0x02.
    const __m128i folded = _mm_and_si128(x, fold);
    const __m128i hit = _mm_or_si128(
        _mm_cmpeq_epi8(x, quote), _mm_or_si128(_mm_cmpeq_epi8(folded, open),
                                               _mm_cmpeq_epi8(folded, close)));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return pos + static_cast<size_t>(__builtin_ctz(mask));
    pos += 16;
  }
#endif
  for (; pos < n; ++pos) {
    const char c = p[pos];
    if (c == '"' || c == '[' || c == ']' || c == '{' || c == '}') return pos;
  }
  return n;
}

// The end of the container opening at `pos`, or npos when it nests deeper
// than `max_depth`. A container left open ends with the text. Strings are
// passed over; every other byte is not looked at.
size_t ContainerEnd(std::string_view t, size_t pos, int max_depth) {
  // `pos` must be on an opening bracket, so depth is at least 1 before a closing one is met. All
  // brackets share one count and their kinds are not matched. `{"a":[1]}` counts 1, 2, 1, 0 and
  // ends at offset 9.
  int depth = 0;
  while (true) {
    pos = FindStructural(t, pos);
    if (pos >= t.size()) return t.size();
    const char c = t[pos];
    if (c == '"') {
      bool closed = false;
      // Brackets inside a string must not count. An unclosed string moves `pos` to the end of the
      // text, and the next search then ends the container there.
      pos = ti::StringEnd(t, pos, &closed);
      continue;
    }
    if (c == '[' || c == '{') {
      if (++depth > max_depth) return std::string_view::npos;
    } else if (--depth == 0) {
      return pos + 1;
    }
    ++pos;
  }
}

// The end of the number whose text starts at `pos`, read loosely.
size_t LooseNumberEnd(std::string_view t, size_t pos) {
  // Takes the whole run of bytes that can occur in a number, without checking their order: `1-2`
  // is one run, `12,3` stops at offset 2. NumberValue leaves the judgement to ParseFloat.
  while (pos < t.size()) {
    const char c = t[pos];
    if (!IsDigit(c) && c != '-' && c != '+' && c != '.' && c != 'e' &&
        c != 'E') {
      break;
    }
    ++pos;
  }
  return pos;
}

bool HasWord(std::string_view t, size_t pos, std::string_view word) {
  // `pos` must not exceed the text's size, or the unsigned subtraction wraps. What follows the
  // word is not examined: `truex` matches `true`, and it is for the caller to object to the `x`.
  return t.size() - pos >= word.size() &&
         std::memcmp(t.data() + pos, word.data(), word.size()) == 0;
}

// ---- Validation.

// Reads a string from the quote at `*pos`; false when it is not valid.
inline bool ValidString(std::string_view t, size_t* pos) {
  // Works on a copy, so `*pos` moves only when the whole string is valid. The caller has already
  // checked that a quote stands at `*pos`.
  size_t p = *pos + 1;
  while (true) {
    p = FindStringStop<true>(t, p);
    if (p >= t.size()) return false;
    const char c = t[p];
    if (c == '"') {
      *pos = p + 1;
      return true;
    }
    if (c != '\\') return false;  // a control byte
    if (++p >= t.size()) return false;
    switch (t[p]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++p;
        break;
      case 'u':
        // `p` is on the `u`, so five bytes are needed: it and four hex digits. Surrogates are not
        // checked for pairing here.
        if (t.size() - p < 5) return false;
        for (size_t i = 1; i <= 4; ++i) {
          if (HexDigitValue(t[p + i]) < 0) return false;
        }
        p += 5;
        break;
      default:
        return false;
    }
  }
}

// Reads a number from `*pos`: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
inline bool ValidNumber(std::string_view t, size_t* pos) {
  size_t p = *pos;
  const size_t n = t.size();
  if (p < n && t[p] == '-') ++p;
  // Also turns away every byte that starts no value at all, since ValidText sends those here by
  // default.
  if (p >= n || !IsDigit(t[p])) return false;
  // Nothing more is read after a leading zero. For `01` this succeeds with the position on the
  // `1`, and ValidText then fails because neither a separator nor the end follows.
  if (t[p] == '0') {
    ++p;
  } else {
    while (p < n && IsDigit(t[p])) ++p;
  }
  if (p < n && t[p] == '.') {
    ++p;
    if (p >= n || !IsDigit(t[p])) return false;
    while (p < n && IsDigit(t[p])) ++p;
  }
  if (p < n && (t[p] == 'e' || t[p] == 'E')) {
    ++p;
    if (p < n && (t[p] == '+' || t[p] == '-')) ++p;
    if (p >= n || !IsDigit(t[p])) return false;
    while (p < n && IsDigit(t[p])) ++p;
  }
  *pos = p;
  return true;
}

// The open containers of a validation, one flag each (object or array).
class OpenStack {
 public:
  // A negative limit counts as 0 instead of converting to a huge size. At 0 every container is
  // refused, while plain values still pass.
  explicit OpenStack(int max_depth)
      : limit_(max_depth < 0 ? 0 : static_cast<size_t>(max_depth)) {}

  // Refuses, leaving the stack as it was, once the limit is reached.
  bool Push(bool object) {
    if (size_ >= limit_) return false;
    // The first 256 levels live in the object itself, so only deeper nesting allocates.
    if (size_ < kInline) {
      inline_[size_] = object;
    } else {
      heap_.push_back(object);
    }
    ++size_;
    return true;
  }
  void Pop() {
    // After the decrement, size_ is the index of the flag being removed, and indexes from 256 up
    // are in heap_. Going from 257 to 256 pops heap_; going from 256 to 255 leaves it alone. The
    // stack must not be empty.
    --size_;
    if (size_ >= kInline) heap_.pop_back();
  }
  bool empty() const { return size_ == 0; }
  bool top_is_object() const {
    // The top flag is at size_ - 1, so a size of exactly 256 is still inline. Requires a non-empty
    // stack; ValidText tests empty() first.
    return size_ <= kInline ? inline_[size_ - 1] : heap_.back();
  }

 private:
  static constexpr size_t kInline = 256;
  size_t limit_;
  size_t size_ = 0;
  // Left uninitialized; entries are read only below size_, after Push has set them.
  bool inline_[kInline];
  std::vector<bool> heap_;
};

}  // namespace

namespace text_internal {

size_t SkipSpace(std::string_view text, size_t pos) {
  while (pos < text.size() && IsSpaceByte(text[pos])) ++pos;
  return pos;
}

size_t StringEnd(std::string_view text, size_t pos, bool* closed) {
  size_t p = pos + 1;
  while (true) {
    // Control bytes are let through here, unlike in ValidString, because loose reading only needs
    // to know where the string ends.
    p = FindStringStop<false>(text, p);
    if (p >= text.size()) break;
    if (text[p] == '"') {
      *closed = true;
      return p + 1;
    }
    p += 2;  // a backslash and the byte it escapes
  }
  *closed = false;
  return text.size();
}

RawValue ValueAt(std::string_view text, size_t pos, int max_depth,
                 size_t* end) {
  // Each early return hands back this absent value and leaves `*end` untouched, so callers must
  // test exists() before using `*end`.
  RawValue v;
  if (pos >= text.size()) return v;
  size_t e = pos;
  switch (text[pos]) {
    case '"': {
      bool closed = false;
      e = StringEnd(text, pos, &closed);
      v.kind = TextKind::kString;
      break;
    }
    case '{':
    case '[':
      e = ContainerEnd(text, pos, max_depth);
      if (e == std::string_view::npos) return v;
      v.kind = text[pos] == '{' ? TextKind::kObject : TextKind::kArray;
      break;
    case 't':
      if (!HasWord(text, pos, "true")) return v;
      e = pos + 4;
      v.kind = TextKind::kTrue;
      break;
    case 'f':
      if (!HasWord(text, pos, "false")) return v;
      e = pos + 5;
      v.kind = TextKind::kFalse;
      break;
    case 'n':
      if (!HasWord(text, pos, "null")) return v;
      e = pos + 4;
      v.kind = TextKind::kNull;
      break;
    default:
      // A number must start with a minus or a digit, though LooseNumberEnd would also run over
      // `+`, `.` and `e`.
      if (text[pos] != '-' && !IsDigit(text[pos])) return v;
      e = LooseNumberEnd(text, pos);
      v.kind = TextKind::kNumber;
      break;
  }
  v.raw = text.substr(pos, e - pos);
  *end = e;
  return v;
}

}  // namespace text_internal

std::string_view TextKindName(TextKind kind) {
  switch (kind) {
    case TextKind::kNone:
      return "none";
    case TextKind::kNull:
      return "null";
    case TextKind::kFalse:
    case TextKind::kTrue:
      return "bool";
    case TextKind::kNumber:
      return "number";
    case TextKind::kString:
      return "string";
    case TextKind::kArray:
      return "array";
    case TextKind::kObject:
      return "object";
  }
  return "none";
}

bool ValidText(std::string_view t, int max_depth) {
  // Holding the open containers here instead of recursing keeps call stack use independent of
  // nesting. Each outer pass reads one value or opens one container. `{"a":[1]}` pushes an object,
  // reads the key, pushes an array and reads 1; the inner loop then pops twice and finds the stack
  // empty at the end.
  OpenStack open(max_depth);
  size_t p = ti::SkipSpace(t, 0);
  const size_t n = t.size();
  while (true) {
    // A value is expected at p.
    if (p >= n) return false;
    switch (t[p]) {
      case '{':
        if (!open.Push(true)) return false;
        p = ti::SkipSpace(t, p + 1);
        // An empty object is a finished value, so it leaves the switch for the inner loop instead
        // of waiting for a key.
        if (p < n && t[p] == '}') {
          open.Pop();
          ++p;
          break;
        }
        if (p >= n || t[p] != '"' || !ValidString(t, &p)) return false;
        p = ti::SkipSpace(t, p);
        if (p >= n || t[p] != ':') return false;
        p = ti::SkipSpace(t, p + 1);
        continue;
      case '[':
        if (!open.Push(false)) return false;
        p = ti::SkipSpace(t, p + 1);
        if (p < n && t[p] == ']') {
          open.Pop();
          ++p;
          break;
        }
        continue;
      case '"':
        if (!ValidString(t, &p)) return false;
        break;
      case 't':
        if (!HasWord(t, p, "true")) return false;
        p += 4;
        break;
      case 'f':
        if (!HasWord(t, p, "false")) return false;
        p += 5;
        break;
      case 'n':
        if (!HasWord(t, p, "null")) return false;
        p += 4;
        break;
      default:
        if (!ValidNumber(t, &p)) return false;
        break;
    }
    // After a value: close containers, or go on to the next member or
    // element.
    while (true) {
      p = ti::SkipSpace(t, p);
      // Tested before the end-of-text check, because running out of text is right only when
      // nothing is open. Bytes left over, as in `1 2`, make the text invalid.
      if (open.empty()) return p == n;
      if (p >= n) return false;
      const char c = t[p];
      if (open.top_is_object()) {
        if (c == '}') {
          open.Pop();
          ++p;
          continue;
        }
        if (c != ',') return false;
        p = ti::SkipSpace(t, p + 1);
        // A key must follow the comma, which rules out `{"a":1,}`.
        if (p >= n || t[p] != '"' || !ValidString(t, &p)) return false;
        p = ti::SkipSpace(t, p);
        if (p >= n || t[p] != ':') return false;
        p = ti::SkipSpace(t, p + 1);
        break;
      }
      if (c == ']') {
        open.Pop();
        ++p;
        continue;
      }
      if (c != ',') return false;
      // Back in the outer loop a value is required, so the bracket in `[1,]` reaches ValidNumber
      // and fails.
      p = ti::SkipSpace(t, p + 1);
      break;
    }
  }
}

RawValue FirstValue(std::string_view text, int max_depth) {
  size_t end = 0;
  return ti::ValueAt(text, ti::SkipSpace(text, 0), max_depth, &end);
}

RawValue ValidatedValue(std::string_view text) {
  size_t b = ti::SkipSpace(text, 0);
  size_t e = text.size();
  while (e > b && IsSpaceByte(text[e - 1])) --e;
  RawValue v;
  v.raw = text.substr(b, e - b);
  // Reading the first byte below needs a non-empty slice.
  if (v.raw.empty()) return v;
  // A valid value's first byte tells its kind.
  constexpr std::string_view kFirst = "\"{[tfn";
  // Parallel to kFirst: `f` is at index 4, and so is kFalse. The two must keep the same order.
  constexpr TextKind kKinds[] = {TextKind::kString, TextKind::kObject,
                                 TextKind::kArray,  TextKind::kTrue,
                                 TextKind::kFalse,  TextKind::kNull};
  // In a valid text, a first byte outside kFirst can only begin a number.
  const size_t at = kFirst.find(v.raw[0]);
  v.kind = at == std::string_view::npos ? TextKind::kNumber : kKinds[at];
  return v;
}

RawValue FindMember(const RawValue& object, std::string_view name) {
  RawValue found;
  std::string unescaped;
  // The callback always answers true, so later members overwrite earlier matches. If the object
  // breaks off partway, a match found before that point stands.
  ForEachMember(object, [&](std::string_view key, const RawValue& value) {
    if (key.find('\\') == std::string_view::npos) {
      if (key == name) found = value;
    } else {
      unescaped.clear();
      AppendUnescaped(&unescaped, key);
      if (unescaped == name) found = value;
    }
    return true;
  });
  return found;
}

size_t ElementCount(const RawValue& array) {
  size_t n = 0;
  ForEachElement(array, [&](const RawValue&) {
    ++n;
    return true;
  });
  return n;
}

RawValue FindElement(const RawValue& array, int64_t index) {
  if (array.kind != TextKind::kArray) return {};
  if (index < 0) {
    const auto count = static_cast<int64_t>(ElementCount(array));
    // Checked before adding: with three elements, -1 becomes 2 and -4 is absent. A negative index
    // costs an extra pass over the array to count it.
    if (index < -count) return {};
    index += count;
  }
  RawValue found;
  int64_t i = 0;
  ForEachElement(array, [&](const RawValue& value) {
    // Elements before the wanted one are skipped. An index past the end runs through them all and
    // leaves `found` absent.
    if (i++ < index) return true;
    found = value;
    return false;
  });
  return found;
}

void AppendUnescaped(std::string* out, std::string_view s,
                     bool replace_invalid_utf8) {
  size_t i = 0;
  while (i < s.size()) {
    // Copy the run up to the next backslash (and, when repairing, the next
    // byte above ASCII).
    size_t stop = i;
    if (!replace_invalid_utf8) {
      stop = s.find('\\', i);
      if (stop == std::string_view::npos) stop = s.size();
    } else {
      while (stop < s.size() && s[stop] != '\\' &&
             static_cast<unsigned char>(s[stop]) < 0x80) {
        ++stop;
      }
    }
    out->append(s.data() + i, stop - i);
    i = stop;
    if (i >= s.size()) break;
    if (s[i] != '\\') {
      const DecodedRune r = DecodeRune(s.substr(i));
      // U+FFFD properly encoded takes three bytes in UTF-8, so the width of 1 singles out a byte
      // that failed to decode; a real U+FFFD is copied as it is.
      if (r.rune == kRuneError && r.width == 1) {
        AppendRune(out, kRuneError);
      } else {
        out->append(s.data() + i, r.width);
      }
      i += r.width;
      continue;
    }
    if (i + 1 >= s.size()) break;  // a lone backslash at the end
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'b':
        out->push_back('\b');
        break;
      case 'f':
        out->push_back('\f');
        break;
      case 'n':
        out->push_back('\n');
        break;
      case 'r':
        out->push_back('\r');
        break;
      case 't':
        out->push_back('\t');
        break;
      case 'u': {
        auto hex4 = [&](size_t at, char32_t* r) {
          if (s.size() - at < 4) return false;
          char32_t v = 0;
          for (size_t k = 0; k < 4; ++k) {
            const int h = HexDigitValue(s[at + k]);
            if (h < 0) return false;
            v = (v << 4) | static_cast<char32_t>(h);
          }
          *r = v;
          return true;
        };
        char32_t r = 0;
        if (!hex4(i, &r)) {
          AppendRune(out, kRuneError);
          break;
        }
        i += 4;
        if (r >= 0xD800 && r < 0xDC00) {
          char32_t lo = 0;
          if (s.size() - i >= 6 && s[i] == '\\' && s[i + 1] == 'u' &&
              hex4(i + 2, &lo) && lo >= 0xDC00 && lo < 0xE000) {
            i += 6;
            r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
          } else {
            r = kRuneError;
          }
        }
        AppendRune(out, r);  // a lone low surrogate becomes U+FFFD too
        break;
      }
      default:
        // '"', '\\', '/' stand for themselves; so does any other byte of
        // an invalid escape.
        out->push_back(e);
        break;
    }
  }
}

std::string StringValue(const RawValue& value, bool replace_invalid_utf8) {
  std::string out;
  if (value.kind != TextKind::kString || value.raw.empty()) return out;
  std::string_view content = value.raw.substr(1);
  // Drop the closing quote, unless the string was cut short.
  if (!content.empty() && content.back() == '"') {
    // A quote after an odd run of backslashes is escaped, so it belongs to a string that was cut
    // short. Content `a\"` keeps its quote; `a\\"` loses it.
    size_t backslashes = 0;
    for (size_t k = content.size() - 1; k > 0 && content[k - 1] == '\\'; --k) {
      ++backslashes;
    }
    if (backslashes % 2 == 0) content.remove_suffix(1);
  }
  AppendUnescaped(&out, content, replace_invalid_utf8);
  return out;
}

double NumberValue(const RawValue& value) {
  if (value.kind != TextKind::kNumber) return 0;
  Result<double> d = ParseFloat(value.raw);
  if (d.ok()) return *d;
  // The sign comes from the text, since the error carries no number: a range error for `-1e999`
  // gives negative infinity.
  if (Is(d.error(), ErrRange)) {
    const double inf = std::numeric_limits<double>::infinity();
    return !value.raw.empty() && value.raw[0] == '-' ? -inf : inf;
  }
  // Callers cannot tell this from a true 0.
  return 0;
}

RawValue Query(std::string_view text, std::string_view path, int max_depth) {
  if (path.empty()) return {};
  RawValue cur = FirstValue(text, max_depth);
  std::string part;
  size_t i = 0;
  // Each pass takes one part of the path, from `i` to the next unescaped dot, and steps `cur` into
  // it. On `{"nets":[5,6]}`, `nets.1` goes to the array and then to 6.
  while (cur.exists()) {
    part.clear();
    bool escaped_any = false;
    for (; i < path.size() && path[i] != '.'; ++i) {
      // A backslash that ends the path has nothing to escape and is kept as part of the name.
      if (path[i] == '\\' && i + 1 < path.size()) {
        escaped_any = true;
        ++i;
      }
      part.push_back(path[i]);
    }
    // On an object, digits are a name like any other. On an array, a part with an escape is not
    // taken as a position, so `\1` selects nothing there.
    if (cur.kind == TextKind::kObject) {
      cur = FindMember(cur, part);
    } else if (cur.kind == TextKind::kArray && !part.empty() && !escaped_any &&
               part.find_first_not_of("0123456789") == std::string::npos &&
               part.size() <= 18) {
      // Eighteen digits always fit in an int64_t and the part is known to be all digits, so the
      // conversion cannot fail and its result is not checked.
      int64_t index = 0;
      std::from_chars(part.data(), part.data() + part.size(), index);
      cur = FindElement(cur, index);
    } else {
      return {};
    }
    if (i >= path.size()) return cur;
    ++i;                              // the dot
    if (i >= path.size()) return {};  // a path ending in a dot names nothing
  }
  // Reached when a step found nothing, so `cur` is absent.
  return cur;
}

}  // namespace quorvane::base::json
