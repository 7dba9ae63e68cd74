#include "src/ptinput/funcs/sql_obfuscate.h"

#include <fmt/format.h>

#include <cctype>

#include "src/base/error.h"

namespace quorvane::ptinput::funcs {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
         c == '\v';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) ||
         c == '_' || c == '$' || c == '@' || c == '#' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (x != b[i]) return false;
  }
  return true;
}

// The end of a quoted run that starts at `i` (the quote): a doubled quote
// and a backslash escape stay inside; an unclosed run ends at the end.
size_t QuotedEnd(std::string_view s, size_t i) {
  const char q = s[i];
  for (size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] == '\\' && q != '`') {
      ++j;
      continue;
    }
    if (s[j] == q) {
      if (j + 1 < s.size() && s[j + 1] == q) {
        ++j;
        continue;
      }
      return j + 1;
    }
  }
  return s.size();
}

// The end of a number starting at `i`: decimal digits with an optional
// fraction and exponent, or a 0x hexadecimal number.
size_t NumberEnd(std::string_view s, size_t i) {
  size_t j = i;
  if (s[j] == '0' && j + 1 < s.size() && (s[j + 1] == 'x' || s[j + 1] == 'X')) {
    j += 2;
    while (j < s.size() && std::isxdigit(static_cast<unsigned char>(s[j]))) ++j;
    return j;
  }
  while (j < s.size() && IsDigit(s[j])) ++j;
  if (j < s.size() && s[j] == '.') {
    ++j;
    while (j < s.size() && IsDigit(s[j])) ++j;
  }
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    size_t k = j + 1;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (k < s.size() && IsDigit(s[k])) {
      while (k < s.size() && IsDigit(s[k])) ++k;
      j = k;
    }
  }
  return j;
}

// Keywords after which a sign belongs to a number ("LIMIT -1").
bool TakesOperand(std::string_view word) {
  static constexpr std::string_view kWords[] = {
      "AND",   "BETWEEN", "BY",     "CASE", "ELSE",  "IN",    "IS",
      "LIKE",  "LIMIT",   "NOT",    "OR",   "RETURN", "SELECT", "SET",
      "THEN",  "VALUES",  "WHEN",   "WHERE", "OFFSET", "HAVING", "ON"};
  for (std::string_view k : kWords) {
    if (EqualFold(word, k)) return true;
  }
  return false;
}

}  // namespace

base::Result<std::string> ObfuscateSQL(std::string_view s) {
  if (s.size() > kMaxSQLStatement) {
    return base::Error::New(
        fmt::format("statement of {} bytes is longer than the limit of {}",
                    s.size(), kMaxSQLStatement));
  }
  std::string out;
  out.reserve(s.size());
  // Whether the last thing written can be followed by a signed number
  // (an operator, '(', ',' or the start): then "-5" is one literal.
  bool operand_expected = true;
  bool pending_space = false;
  auto emit = [&](std::string_view tok, bool operand_next) {
    if (pending_space && !out.empty()) out.push_back(' ');
    pending_space = false;
    out.append(tok);
    operand_expected = operand_next;
  };
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (IsSpace(c)) {
      pending_space = true;
      ++i;
      continue;
    }
    // Comments.
    if ((c == '-' && i + 1 < s.size() && s[i + 1] == '-') ||
        (c == '#' && (i + 1 == s.size() || !IsWordByte(s[i + 1])))) {
      const size_t nl = s.find('\n', i);
      i = nl == std::string_view::npos ? s.size() : nl;
      pending_space = true;
      continue;
    }
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      const size_t end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? s.size() : end + 2;
      pending_space = true;
      continue;
    }
    // Quoted texts are values; double-quoted and back-quoted names stay.
    if (c == '\'') {
      i = QuotedEnd(s, i);
      emit("?", false);
      continue;
    }
    if (c == '"' || c == '`') {
      const size_t end = QuotedEnd(s, i);
      emit(s.substr(i, end - i), false);
      i = end;
      continue;
    }
    // Dollar-quoted text: $$...$$ or $tag$...$tag$.
    if (c == '$') {
      size_t j = i + 1;
      while (j < s.size() && (IsWordByte(s[j]) && s[j] != '$')) ++j;
      if (j < s.size() && s[j] == '$' &&
          (j == i + 1 || !IsDigit(s[i + 1]))) {
        const std::string_view tag = s.substr(i, j - i + 1);
        const size_t end = s.find(tag, j + 1);
        i = end == std::string_view::npos ? s.size() : end + tag.size();
        emit("?", false);
        continue;
      }
    }
    if (IsDigit(c) || (c == '.' && i + 1 < s.size() && IsDigit(s[i + 1]))) {
      i = NumberEnd(s, i);
      emit("?", false);
      continue;
    }
    if ((c == '-' || c == '+') && operand_expected && i + 1 < s.size() &&
        (IsDigit(s[i + 1]) ||
         (s[i + 1] == '.' && i + 2 < s.size() && IsDigit(s[i + 2])))) {
      i = NumberEnd(s, i + 1);
      emit("?", false);
      continue;
    }
    if (IsWordByte(c)) {
      size_t j = i;
      while (j < s.size() && IsWordByte(s[j])) ++j;
      // A dotted name ("t.col") stays one word.
      const std::string_view word = s.substr(i, j - i);
      if (EqualFold(word, "NULL") || EqualFold(word, "TRUE") ||
          EqualFold(word, "FALSE")) {
        emit("?", false);
      } else {
        emit(word, TakesOperand(word));
      }
      i = j;
      continue;
    }
    // Operators and punctuation, one byte each.
    emit(s.substr(i, 1), c != ')');
    ++i;
  }
  if (out.empty()) return base::Error::New("result is empty");
  return out;
}

}  // namespace quorvane::ptinput::funcs
