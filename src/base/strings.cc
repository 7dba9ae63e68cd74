/*
 * Classifies, trims, lower-cases and splits UTF-8 text, and checks and normalises HTTP header
 * names. The text loops peel one rune at a time off a string_view, and they end because a decoded
 * rune is at least one byte wide. Trimming and splitting copy no text: the results point into the
 * caller's buffer, which must outlive them.
 */
#include "src/base/strings.h"

#include <unicode/uchar.h>

#include "src/base/utf8.h"

namespace quorvane::base {

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range stops at U+200A, so the zero-width space U+200B just past it counts as text.
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsBlank(std::string_view s) {
  while (!s.empty()) {
    // An invalid byte decodes as U+FFFD, which is not white space.
    const DecodedRune d = DecodeRune(s);
    if (!IsSpace(d.rune)) return false;
    s.remove_prefix(d.width);
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (!IsSpace(d.rune)) break;
    s.remove_prefix(d.width);
  }
  while (!s.empty()) {
    const DecodedRune d = DecodeLastRune(s);
    if (!IsSpace(d.rune)) break;
    s.remove_suffix(d.width);
  }
  return s;
}

void AppendLower(std::string* out, std::string_view s) {
  // `s` must not point into `*out`, since reserve may move that buffer. The size is a starting
  // guess: an invalid byte grows into the three bytes of U+FFFD, and appending then makes more
  // room.
  out->reserve(out->size() + s.size());
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      out->push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32)
                                          : static_cast<char>(b));
      s.remove_prefix(1);
      continue;
    }
    const DecodedRune d = DecodeRune(s);
    AppendRune(out,
               static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.rune))));
    s.remove_prefix(d.width);
  }
}

std::string ToLower(std::string_view s) {
  std::string out;
  AppendLower(&out, s);
  return out;
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  if (s.empty() || cutset.empty()) return s;
  auto in_cutset = [cutset](char32_t r) {
    for (std::string_view c = cutset; !c.empty();) {
      const DecodedRune d = DecodeRune(c);
      if (d.rune == r) return true;
      c.remove_prefix(d.width);
    }
    return false;
  };
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (!in_cutset(d.rune)) break;
    s.remove_prefix(d.width);
  }
  // The first loop left either nothing or a text starting with a rune outside the cutset, so this
  // one stops there at the latest.
  while (!s.empty()) {
    const DecodedRune d = DecodeLastRune(s);
    if (!in_cutset(d.rune)) break;
    s.remove_suffix(d.width);
  }
  return s;
}

namespace {

// RFC 7230 token characters.
bool HeaderNameByte(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!HeaderNameByte(c)) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view name) {
  if (!name.empty() && !ValidHeaderName(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // Only '-' arms the next letter: "x-api-KEY" gives "X-Api-Key", while "x_y" gives "X_y".
    upper = c == '-';
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    // Without a further separator the count is huge and substr cuts it at the end of the text.
    // After a trailing separator `start` equals the size, which substr accepts, so ",a," ends in
    // an empty part.
    out.push_back(s.substr(start, at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

}  // namespace quorvane::base
