/*
 * Adds and removes the backslash escapes of line-protocol names, with both directions sharing one
 * set of escapable bytes.
 */
#include "src/escape/bytes.h"

namespace quorvane::escape {
namespace {

constexpr bool IsEscapable(char c) {
  return c == ',' || c == '"' || c == ' ' || c == '=';
}

}  // namespace

bool IsEscaped(std::string_view b) {
  // A final backslash has nothing to escape and ends the search. Resuming at i + 1 lets the second
  // backslash of a pair count.
  for (size_t i = b.find('\\'); i != std::string_view::npos && i + 1 < b.size();
       i = b.find('\\', i + 1)) {
    if (IsEscapable(b[i + 1])) return true;
  }
  return false;
}

void AppendUnescaped(std::string* dst, std::string_view b) {
  dst->reserve(dst->size() + b.size());
  size_t i = 0;
  while (i < b.size()) {
    // Skipping both bytes keeps an unescaped byte from being examined again.
    if (b[i] == '\\' && i + 1 < b.size() && IsEscapable(b[i + 1])) {
      dst->push_back(b[i + 1]);
      i += 2;
      continue;
    }
    dst->push_back(b[i]);
    ++i;
  }
}

std::string Unescape(std::string_view b) {
  // Without a backslash there is nothing to undo, so the text is copied whole.
  if (b.find('\\') == std::string_view::npos) return std::string(b);
  std::string out;
  AppendUnescaped(&out, b);
  return out;
}

std::string String(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (IsEscapable(c)) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace quorvane::escape
