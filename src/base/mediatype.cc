/*
 * Splits a header value at its first semicolon, checks the part before it as a token or
 * token/token, then eats the remainder one parameter at a time. The Consume helpers take a view,
 * return what they matched at its front and hand back the unread tail through `rest`, which the
 * next step continues from. Those tails point into the text being parsed, so that text must stay
 * unchanged meanwhile; the returned MediaType owns its strings.
 */
#include "src/base/mediatype.h"

#include <cstring>

#include "src/base/strings.h"

namespace quorvane::base {
namespace {

bool IsTSpecial(char c) {
  // strchr also finds the terminating zero of its list, so without the second test a zero byte
  // would count as special.
  return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr && c != 0;
}

bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !IsTSpecial(c);
}

std::string_view TrimLeftBlank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  return s;
}

// The leading token of `v` and what follows it.
std::string_view ConsumeToken(std::string_view v, std::string_view* rest) {
  // With no token character at the front the result is empty and `*rest` is all of `v`, which
  // callers use to detect a missing token.
  size_t i = 0;
  while (i < v.size() && IsTokenChar(v[i])) ++i;
  *rest = v.substr(i);
  return v.substr(0, i);
}

// A token or a quoted string; an empty value with `*rest == v` means none.
std::string ConsumeValue(std::string_view v, std::string_view* rest) {
  if (v.empty() || v.front() != '"') return std::string(ConsumeToken(v, rest));
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '"') {
      *rest = v.substr(i + 1);
      return out;
    }
    // A backslash escapes only a special character: "a\"b" yields a"b, while "C:\dir" keeps its
    // backslash because d is not special.
    if (c == '\\' && i + 1 < v.size() && IsTSpecial(v[i + 1])) {
      out.push_back(v[++i]);
      continue;
    }
    // A raw line break ends the scan just as a missing closing quote does: the text gathered so
    // far is dropped and nothing counts as consumed.
    if (c == '\r' || c == '\n') break;
    out.push_back(c);
  }
  *rest = v;
  return "";
}

// One "; name=value"; an empty name means none was found at `v`.
bool ConsumeParam(std::string_view v, std::string* name, std::string* value,
                  std::string_view* rest) {
  std::string_view r = TrimLeftBlank(v);
  if (r.empty() || r.front() != ';') return false;
  r = TrimLeftBlank(r.substr(1));
  std::string_view after;
  const std::string_view param = ConsumeToken(r, &after);
  if (param.empty()) return false;
  r = TrimLeftBlank(after);
  if (r.empty() || r.front() != '=') return false;
  r = TrimLeftBlank(r.substr(1));
  std::string_view after_value;
  std::string val = ConsumeValue(r, &after_value);
  // Tells a="" from a= with nothing after it: both give an empty value, but the quoted one has
  // moved past its quotes and is accepted. The outputs are written only after this last check.
  if (val.empty() && after_value == r) return false;
  *name = ToLower(param);
  *value = std::move(val);
  *rest = after_value;
  return true;
}

}  // namespace

Result<MediaType> ParseMediaType(std::string_view value) {
  const size_t semi = value.find(';');
  MediaType mt;
  mt.type = ToLower(TrimSpace(value.substr(0, semi)));
  {
    std::string_view rest;
    if (ConsumeToken(mt.type, &rest).empty()) {
      return Error::New("mime: no media type");
    }
    // The subtype is optional: a lone token such as "attachment" leaves nothing here and is
    // accepted.
    if (!rest.empty()) {
      if (rest.front() != '/') {
        return Error::New("mime: expected slash after first token");
      }
      std::string_view after;
      if (ConsumeToken(rest.substr(1), &after).empty()) {
        return Error::New("mime: expected token after slash");
      }
      if (!after.empty()) {
        return Error::New("mime: unexpected content after media subtype");
      }
    }
  }
  std::string_view v =
      semi == std::string_view::npos ? std::string_view() : value.substr(semi);
  for (;;) {
    v = TrimLeftBlank(v);
    if (v.empty()) break;
    std::string name;
    std::string val;
    std::string_view rest;
    // On failure `v` is untouched, so the test below sees the whole remainder: ";" ends the loop,
    // ";;" is an error.
    if (!ConsumeParam(v, &name, &val, &rest)) {
      // A lone trailing semicolon is tolerated.
      if (TrimSpace(v) == ";") break;
      return Error::New("mime: invalid media parameter");
    }
    // Names arrive lower-cased, so a=1 and A=2 clash. Without this check emplace would silently
    // keep the first value.
    if (mt.params.count(name) != 0) {
      return Error::New("mime: duplicate parameter name");
    }
    mt.params.emplace(std::move(name), std::move(val));
    v = rest;
  }
  return mt;
}

}  // namespace quorvane::base
