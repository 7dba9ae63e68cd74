/*
 * Finds where the pieces of a line end, and turns text into its escaped form and back. The Scan
 * functions return the end of the buffer when they meet no stop byte, whereas the Next functions
 * return npos, so callers test for the two differently. Measurements and tags share one pair of
 * helpers and differ in the byte set, while string fields have their own pair because there the
 * backslash itself is escaped.
 */
#include "src/models/scan.h"

#include <fmt/format.h>

namespace quorvane::models {
namespace {

// Every non-overlapping `\c` becomes `c`, left to right.
void UnescapeByte(std::string* s, char c) {
  const char pair[2] = {'\\', c};
  std::string_view needle(pair, 2);
  size_t pos = s->find(needle);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(s->size());
  size_t from = 0;
  while (pos != std::string::npos) {
    out.append(*s, from, pos - from);
    out.push_back(c);
    // Going on behind the pair keeps the new byte out of the next match: two backslashes and a
    // comma give one backslash and a comma.
    from = pos + 2;
    pos = s->find(needle, from);
  }
  out.append(*s, from, std::string::npos);
  *s = std::move(out);
}

std::string EscapeBytes(std::string_view in, std::string_view set) {
  std::string out;
  out.reserve(in.size() + 4);
  for (char c : in) {
    if (set.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string UnescapeBytes(std::string_view in, std::string_view set) {
  std::string out(in);
  if (in.find('\\') == std::string_view::npos) return out;
  for (char c : set) UnescapeByte(&out, c);
  return out;
}

}  // namespace

size_t SkipWhitespace(std::string_view buf, size_t i) {
  while (i < buf.size() && IsWhitespace(buf[i])) ++i;
  return i;
}

size_t ScanTo(std::string_view buf, size_t i, char stop) {
  for (; i < buf.size(); ++i) {
    // Just the one byte before is looked at, even when it lies before the starting offset, so a
    // stop byte after two backslashes still counts as escaped.
    if (buf[i] == stop && (i == 0 || buf[i - 1] != '\\')) break;
  }
  return i;
}

size_t ScanToSpaceOr(std::string_view buf, size_t i, char stop) {
  for (; i < buf.size(); ++i) {
    if ((buf[i] == stop || buf[i] == ' ') && (i == 0 || buf[i - 1] != '\\')) {
      break;
    }
  }
  return i;
}

size_t ScanFieldValue(std::string_view buf, size_t i) {
  bool quoted = false;
  bool in_array = false;
  while (i < buf.size()) {
    char c = buf[i];
    if (c != '\\' && c != '[' && c != ']' && c != '"' && c != ',') {
      ++i;
      continue;
    }
    if (c == '\\' && i + 1 < buf.size() &&
        (buf[i + 1] == '"' || buf[i + 1] == '\\')) {
      i += 2;
      continue;
    }
    if (!quoted) {
      // This is a flag, not a depth: in [[1],2] the first closing bracket clears it, and the value
      // ends at the comma at offset 4.
      if (c == '[') in_array = true;
      if (c == ']') in_array = false;
    }
    if (c == '"') quoted = !quoted;
    if (c == ',' && !quoted && !in_array) break;
    ++i;
  }
  return i;
}

size_t NextUnescapedChar(std::string_view text, char c) {
  size_t run = 0;  // backslashes directly before the current byte
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == c && run % 2 == 0) return i;
    run = text[i] == '\\' ? run + 1 : 0;
  }
  return std::string_view::npos;
}

size_t NextUnnestedChar(std::string_view text, char c) {
  size_t i = 0;
  for (;;) {
    if (i < text.size() && text[i] == '\\') i += 2;
    if (i < text.size() && text[i] == '"') {
      size_t q = NextUnescapedChar(text.substr(i + 1), '"');
      if (q == std::string_view::npos) return std::string_view::npos;
      // q counts from the byte after the opening quote, so adding 2 steps over both quotes: for
      // "a,b",c q is 3 and i goes from 0 to 5, the outer comma.
      i += q + 2;
    }
    if (i >= text.size()) return std::string_view::npos;
    if (text[i] == c) return i;
    ++i;
  }
}

base::Error InvalidFieldValueError(std::string_view key) {
  return base::Error::New(fmt::format("invalid value: field-key={}", key));
}

base::Error WalkFields(
    std::string_view fields,
    const std::function<bool(std::string_view, std::string_view)>& fn) {
  return WalkFieldsWith(fields, fn);
}

std::string EscapeMeasurement(std::string_view in) {
  return EscapeBytes(in, ", ");
}
std::string UnescapeMeasurement(std::string_view in) {
  return UnescapeBytes(in, ", ");
}
std::string EscapeTag(std::string_view in) { return EscapeBytes(in, ", ="); }
std::string UnescapeTag(std::string_view in) {
  return UnescapeBytes(in, ", =");
}

std::string EscapeStringField(std::string_view in) {
  std::string out;
  AppendEscapedStringField(&out, in);
  return out;
}

void AppendEscapedStringField(std::string* out, std::string_view in) {
  out->reserve(out->size() + in.size() + 2);
  for (char c : in) {
    if (c == '"' || c == '\\') out->push_back('\\');
    out->push_back(c);
  }
}

// Both escapes are undone in one pass because they share the backslash: two backslashes and a
// quote become one backslash and a quote, where a second pass for quotes would consume the
// remaining backslash too.
std::string UnescapeStringField(std::string_view in) {
  if (in.find('\\') == std::string_view::npos) return std::string(in);
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    if (in[i] == '\\' && i + 1 < in.size() &&
        (in[i + 1] == '\\' || in[i + 1] == '"')) {
      out.push_back(in[i + 1]);
      i += 2;
      continue;
    }
    out.push_back(in[i]);
    ++i;
  }
  return out;
}

}  // namespace quorvane::models
