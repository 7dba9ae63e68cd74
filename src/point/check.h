#pragma once

// The point checker: makes a point fit the limits and switches of a `Cfg`,
// repairing what it can, dropping what it cannot, adding missing required
// keys, and recording each of these as a `Warn` on the point. It never
// fails.
//
// Truncated texts (names, keys, tag values, text field values) are cut at
// the byte limit, moved back to the start of a UTF-8 character that the
// limit would split, so peers never get broken text; byte-string values are
// cut at the byte limit exactly.
//
// Thread-safety: a `Checker` belongs to one thread; the key-set pools it
// uses are process-wide and thread-safe.

#include <string>
#include <string_view>
#include <vector>

#include "src/point/kvs.h"
#include "src/point/option.h"
#include "src/point/point.h"

namespace quorvane::point {

inline constexpr std::string_view kDefaultMeasurementName = "__default";

class Checker {
 public:
  // REQUIRES: `cfg` outlives the checker.
  explicit Checker(const Cfg& cfg) : cfg_(cfg) {}

  // Checks `pt` in place: its name, its KV list, and its warnings (the new
  // ones appended after those it holds). The checker's own warning list is
  // emptied first. `keys_unique` tells that no two KVs share a key, which
  // spares the duplicate search (a repair never makes a duplicate).
  void Check(Point& pt, bool keys_unique = false);

  // The warnings of the last check, in the order they arose.
  const std::vector<point::Warn>& warns() const { return warns_; }

  // True when checking the last checked point again under the same settings
  // would change nothing and warn nothing, so a caller may skip the repeat.
  // A few repairs leave work for a second pass: a tag value cut before a
  // backslash, a required KV added (it has not been checked itself), and a
  // field without a value (warned about on every pass).
  bool settled() const { return settled_; }

  // True when `Check` would leave `pt`'s name and list as they are (it may
  // still warn); `*silent`, when given, tells whether it would not warn
  // either, so that a check would do nothing at all. REQUIRES: the keys of
  // `pt` are unique.
  bool LeavesUnchanged(const Point& pt, bool* silent = nullptr) const;

  // True when checks under `a` and under `b` do the same: the limits,
  // switches and key lists the checker reads are equal.
  static bool SameRules(const Cfg& a, const Cfg& b);

  // The number of bytes of `s` to keep under a byte limit: at most `limit`,
  // moved back to a character boundary when the cut would split a valid
  // UTF-8 sequence. REQUIRES: limit < s.size().
  static size_t TextCut(std::string_view s, size_t limit);

 private:
  enum class Verdict { kKeep, kDrop };

  void AddWarn(std::string type, std::string msg);
  std::string CheckMeasurement(std::string name);
  void CheckKVs(KVs& kvs, bool keys_unique);
  bool CanSkipKeyConflicts(const KVs& kvs) const;
  // Gives `kv` its repaired `key`, or warns that another KV of `kvs`
  // already holds it ("<kind> key %q exist after <repair>") and returns
  // false so the caller drops `kv`.
  bool TakeKey(const KVs& kvs, Field& kv, std::string key,
               std::string_view kind, std::string_view repair);
  Verdict CheckTag(KVs& kvs, Field& kv);
  Verdict CheckField(KVs& kvs, Field& kv);
  bool KeyDisabled(std::string_view key);
  bool KeyConflict(const KVs& kvs, std::string_view key);
  void KeyMiss(KVs& kvs);

  const Cfg& cfg_;
  std::vector<point::Warn> warns_;
  bool skip_conflict_check_ = false;
  bool settled_ = true;
};

}  // namespace quorvane::point
