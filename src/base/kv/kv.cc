/*
 * Cuts text at regular expression matches and builds a key/value map from the pieces. AllMatches
 * reports byte offsets, RegexpSplit turns them into parts, and KVSplit splits twice: the text into
 * segments, then each segment into at most two parts. Parts are views into the input, which must
 * outlive them; the map holds copies.
 */
#include "src/base/kv/kv.h"

#include <re2/re2.h>

#include <utility>

#include "src/base/strings.h"
#include "src/base/utf8.h"

namespace quorvane::base::kv {

namespace {

// Calls `deliver(begin, end)` for each of at most `n` (all when negative)
// successive matches of `re` in `s`, as Go's allMatches finds them.
template <typename F>
void AllMatches(const re2::RE2& re, std::string_view s, int n, F&& deliver) {
  const re2::StringPiece text(s.data(), s.size());
  const size_t end = s.size();
  size_t pos = 0;
  ptrdiff_t prev_end = -1;
  int found = 0;
  re2::StringPiece m;
  while ((n < 0 || found < n) && pos <= end) {
    // Passing the whole text with a start offset, not a substring, lets ^ and \b see what comes
    // before pos.
    if (!re.Match(text, pos, end, re2::RE2::UNANCHORED, &m, 1)) break;
    const size_t mb = static_cast<size_t>(m.data() - s.data());
    const size_t me = mb + m.size();
    bool accept = true;
    // An empty match beyond pos takes the other branch and is found again next round, where
    // prev_end rejects it: `$` in "ab" matches at 2, then again at 2, and the search ends.
    if (me == pos) {
      // An empty match: not right after the previous match, and the search
      // moves on by one character (past the end when there is none).
      if (static_cast<ptrdiff_t>(mb) == prev_end) accept = false;
      const size_t width = DecodeRune(s.substr(pos)).width;
      pos = width > 0 ? pos + width : end + 1;
    } else {
      pos = me;
    }
    prev_end = static_cast<ptrdiff_t>(me);
    if (accept) {
      deliver(mb, me);
      ++found;
    }
  }
}

}  // namespace

std::vector<std::string_view> RegexpSplit(const re2::RE2& re,
                                          std::string_view s, int n) {
  std::vector<std::string_view> parts;
  if (n == 0) return parts;
  if (!re.pattern().empty() && s.empty()) {
    parts.emplace_back(s);
    return parts;
  }
  size_t beg = 0;
  size_t last_start = 0;
  bool stopped = false;
  AllMatches(re, s, n, [&](size_t mb, size_t me) {
    if (stopped || (n > 0 && parts.size() == static_cast<size_t>(n - 1))) {
      stopped = true;
      return;
    }
    last_start = mb;
    // An empty match at offset 0 would only add an empty first part, so it is skipped.
    if (me != 0) parts.push_back(s.substr(beg, mb - beg));
    beg = me;
  });
  // A last match starting at the very end is empty and leaves no rest: "x*" on "ab" gives "a" and
  // "b", without a trailing "".
  if (last_start != s.size()) parts.push_back(s.substr(beg));
  return parts;
}

std::map<std::string, std::string> KVSplit(
    std::string_view text,
    const std::set<std::string, std::less<>>& include_keys,
    const re2::RE2& field_re, const re2::RE2& value_re,
    const KVSplitOptions& opts) {
  std::map<std::string, std::string> out;
  if (text.empty()) return out;
  for (std::string_view field : RegexpSplit(field_re, text, -1)) {
    const std::vector<std::string_view> kv = RegexpSplit(value_re, field, 2);
    if (kv.size() != 2) continue;
    const std::string_view key = Trim(kv[0], opts.trim_key);
    if (key.empty() || include_keys.find(key) == include_keys.end()) continue;
    const std::string_view value = Trim(kv[1], opts.trim_value);
    std::string name;
    name.reserve(opts.prefix.size() + key.size());
    name.append(opts.prefix).append(key);
    out.insert_or_assign(std::move(name), std::string(value));
  }
  return out;
}

}  // namespace quorvane::base::kv
