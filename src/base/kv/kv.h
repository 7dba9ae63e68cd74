#pragma once

// Splitting text at the matches of a regular expression as Go's
// regexp.Split does, and the key=value splitting built on it.
//
// Matches are found left to right, leftmost-first, without overlap; an
// empty match right after the previous match is not a match, and after an
// empty match the search moves on by one character, so a pattern that
// matches the empty text still reaches the end.
//
// Thread-safety: pure functions; an RE2 may be used by any number of
// threads at once.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}  // namespace re2

namespace quorvane::base::kv {

// Go's (*Regexp).Split(s, n): the texts between the matches of `re`, empty
// ones included. n < 0 splits at every match; n > 0 gives at most n parts,
// the last holding the unsplit rest; n == 0 gives none. An empty text
// gives one empty part (none for an empty expression).
std::vector<std::string_view> RegexpSplit(const re2::RE2& re,
                                          std::string_view s, int n);

struct KVSplitOptions {
  // Runes removed from both ends of each key, and of each value.
  std::string_view trim_key;
  std::string_view trim_value;
  // Put before each key that is kept.
  std::string_view prefix;
};

// Splits `text` into segments at every match of `field_re`, each segment
// at the first match of `value_re` into key and value, and keeps the pairs
// whose trimmed, non-empty key is in `include_keys`. Segments without a
// value match are left out. Keys are `prefix` + key; a later segment with
// the same key replaces an earlier one. An empty text gives no pairs.
std::map<std::string, std::string> KVSplit(
    std::string_view text,
    const std::set<std::string, std::less<>>& include_keys,
    const re2::RE2& field_re, const re2::RE2& value_re,
    const KVSplitOptions& opts);

}  // namespace quorvane::base::kv
