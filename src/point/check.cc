/*
 * Repairs a point in one pass: the name first, then the count limits, then a walk that gives each
 * KV a keep or drop verdict, then compaction, and last the missing required keys. Warnings gather
 * in `warns_` and are appended to the point at the end, while `settled_` is cleared wherever a
 * second pass would still have something to do or say. The walk relies on the list keeping its
 * length until all verdicts are in. `LeavesUnchanged` predicts the outcome without touching the
 * point, so its conditions must follow those of `CheckTag`, `CheckField` and `KeyMiss`: a rule
 * added there needs its counterpart here.
 */
#include "src/point/check.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "src/base/pool.h"
#include "src/base/strconv.h"
#include "src/base/utf8.h"

namespace quorvane::point {
namespace {

// Below this many KVs the per-KV duplicate count is cheaper than a set.
constexpr size_t kMinKeysForSet = 16;
// Size classes of the pooled key sets: 16, 32, ..., 2048.
constexpr size_t kNumSetClasses = 8;
// 16 << 7 = 2048 keys, the longest list served from a pool.
constexpr size_t kMaxSetClass = size_t{16} << (kNumSetClasses - 1);

// A set of key texts for the duplicate pre-test: open addressing over a
// fixed table of views, so inserting allocates nothing. The views refer to
// the keys of the list under test and are dropped by `Clear`.
class KeySet {
 public:
  // REQUIRES: `capacity` is a power of two.
  explicit KeySet(size_t capacity) : slots_(capacity * 2) {}

  // The table has two slots per key of capacity, so at least half of them stay free and a probe
  // for an absent key ends at a free slot.
  size_t capacity() const { return slots_.size() / 2; }

  // False when `key` is present already. REQUIRES: fewer than capacity()
  // keys inserted since the last Clear.
  bool Insert(std::string_view key) {
    // The mask replaces a modulo and works only because the slot count is a power of two.
    const size_t mask = slots_.size() - 1;
    size_t i = std::hash<std::string_view>()(key) & mask;
    while (slots_[i].used) {
      if (slots_[i].key == key) return false;
      // Linear probing: a taken slot with another key sends the search to the next one, wrapping
      // to slot 0 at the end of the table.
      i = (i + 1) & mask;
    }
    slots_[i] = Slot{key, true};
    // Recorded so that `Clear` can find this slot again without scanning the table.
    used_.push_back(static_cast<uint32_t>(i));
    return true;
  }

  void Clear() {
    // Costs one step per inserted key, not per slot: after 20 keys in the 32-key class, 20 of its
    // 64 slots are reset.
    for (uint32_t i : used_) slots_[i] = Slot{};
    used_.clear();
  }

 private:
  // A flag of its own marks a taken slot, because the empty text is a possible key and so cannot
  // stand for a free one.
  struct Slot {
    std::string_view key;
    bool used = false;
  };
  std::vector<Slot> slots_;
  std::vector<uint32_t> used_;
};

// The pool of the sets that hold 16 << `cls` keys. REQUIRES: `cls` < kNumSetClasses, as the index
// is not checked. The first call builds all pools, and the language runs that initialization once
// even when threads race for it.
base::Pool<KeySet>& KeySetPool(size_t cls) {
  // Never destroyed: checks may run during process exit.
  static auto* pools = [] {
    auto* p =
        new std::array<std::unique_ptr<base::Pool<KeySet>>, kNumSetClasses>();
    for (size_t i = 0; i < kNumSetClasses; ++i) {
      const size_t capacity = size_t{16} << i;
      (*p)[i] = std::make_unique<base::Pool<KeySet>>(
          [capacity] {
            auto set = std::make_unique<KeySet>(capacity);
            return set;
          },
          [](KeySet& s) { s.Clear(); });
    }
    return p;
  }();
  return *(*pools)[cls];
}

// True when AdjustKV would change `s`.
bool NeedsAdjust(std::string_view s) {
  // A backslash counts only as the last byte, a newline anywhere: `a\b` needs no repair, `ab\`
  // does.
  return (!s.empty() && s.back() == '\\') ||
         s.find('\n') != std::string_view::npos;
}

// Removes trailing backslashes, then turns newlines into spaces.
std::string AdjustKV(std::string_view s) {
  while (!s.empty() && s.back() == '\\') s.remove_suffix(1);
  // Stripping has ended before newlines turn into spaces, so a backslash followed by a final
  // newline stays: it becomes a backslash and a space. The result therefore never needs a second
  // repair. A text of backslashes alone comes out empty.
  std::string out(s);
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

// Whether any byte of the word `w` is zero.
constexpr bool HasZeroByte(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  // Subtracting 1 from a zero byte borrows and sets its top bit (0x00 becomes 0xFF), and `~w`
  // rules out bytes whose top bit was set already. The borrow can also mark a 0x01 byte above a
  // zero one, but then the word does hold a zero, so the yes or no answer stays exact.
  return ((w - kOnes) & ~w & (kOnes << 7)) != 0;
}

// NeedsAdjust, or with `dots` also a dot, eight bytes at a time: keys and
// tag values are a few bytes, where a library search costs more in the
// call than in the search.
bool NeedsAdjustOrDot(std::string_view s, bool dots) {
  if (!s.empty() && s.back() == '\\') return true;
  constexpr uint64_t kOnes = 0x0101010101010101;
  const auto hit = [dots](uint64_t w) {
    // XOR with a word of eight equal bytes turns just the matching bytes into zero, which reduces
    // the search for a character to the search for a zero byte.
    return HasZeroByte(w ^ (kOnes * '\n')) ||
           (dots && HasZeroByte(w ^ (kOnes * '.')));
  };
  const size_t n = s.size();
  // Shorter texts go byte by byte, since an eight-byte read would run past their end.
  if (n < 8) {
    for (char c : s) {
      if (c == '\n' || (dots && c == '.')) return true;
    }
    return false;
  }
  uint64_t w;
  // Reads whole words only. With n = 13 this covers bytes 0 to 7, and the read after the loop
  // covers 5 to 12; with n = 16 that read repeats the second word, which changes nothing.
  for (size_t i = 0; i + 8 <= n; i += 8) {
    // memcpy, because the text may start at any address and a cast would need an aligned one.
    std::memcpy(&w, s.data() + i, 8);
    if (hit(w)) return true;
  }
  // The last eight bytes, overlapping what was read.
  std::memcpy(&w, s.data() + n - 8, 8);
  return hit(w);
}

// A limit of zero or less means no limit, so the sign is tested before the cast to unsigned. A
// length equal to the limit passes.
bool Exceeds(int64_t limit, size_t len) {
  return limit > 0 && len > static_cast<uint64_t>(limit);
}

// The text of a default value for the `add_required_kv` warning. Every kind comes out quoted,
// numbers and booleans too, so an integer 5 reads "5".
std::string QuoteValue(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return base::Quote(*s);
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // bool is an integral type as well, so its branch has to come before the integral one.
        if constexpr (std::is_same_v<T, bool>) {
          return base::Quote(x ? "true" : "false");
        } else if constexpr (std::is_integral_v<T>) {
          return base::Quote(fmt::format("{}", x));
        } else if constexpr (std::is_floating_point_v<T>) {
          return base::Quote(base::FormatFloatV(static_cast<double>(x)));
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return base::Quote(x.data);
        } else {
          // A kind without a text form of its own is shown by its type name.
          return base::Quote(TypeName(Value(x)));
        }
      },
      v.variant());
}

}  // namespace

// Works back from the cut. With "éé" (four bytes) and limit 3, byte 3 is a continuation byte and
// byte 2 leads a character of width 2; that reaches past the cut, so 2 bytes are kept. The result
// can be 0 when the first character alone is wider than the limit.
size_t Checker::TextCut(std::string_view s, size_t limit) {
  // Keeps `s[limit]` below in range.
  if (limit >= s.size()) return s.size();
  const auto is_cont = [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
  };
  // The byte after the cut starts a character, so the cut already lies on a boundary.
  if (!is_cont(s[limit])) return limit;
  // Find the lead byte of the character the cut falls into; keep the byte
  // count when the text around the cut is not valid UTF-8.
  for (size_t back = 1; back <= 3 && back <= limit; ++back) {
    // Three steps back are enough, because a UTF-8 character has at most four bytes.
    const size_t start = limit - back;
    if (is_cont(s[start])) continue;
    const base::DecodedRune r = base::DecodeRune(s.substr(start));
    // A width of at most `back` means that what was decoded ends at or before the cut, so nothing
    // is split and the limit stands.
    return r.width > back ? start : limit;
  }
  return limit;
}

void Checker::AddWarn(std::string type, std::string msg) {
  warns_.push_back(point::Warn{std::move(type), std::move(msg)});
}

void Checker::Check(Point& pt, bool keys_unique) {
  // The state of an earlier check goes first, which lets one checker serve many points.
  warns_.clear();
  settled_ = true;
  point::PBPoint& pb = pt.PBPoint();
  pb.name = CheckMeasurement(std::move(pb.name));
  CheckKVs(pb.fields, keys_unique);
  // Copied, not moved, because `warns()` hands out this list after the check.
  pb.warns.insert(pb.warns.end(), warns_.begin(), warns_.end());
}

// The default name is put in before the length test, so it obeys the limit like a given name and
// can earn a second warning.
std::string Checker::CheckMeasurement(std::string name) {
  if (name.empty()) {
    AddWarn("invalid_measurement",
            fmt::format("empty measurement, use {}", kDefaultMeasurementName));
    name = kDefaultMeasurementName;
  }
  if (Exceeds(cfg_.max_measurement_len, name.size())) {
    AddWarn("invalid_measurement",
            fmt::format("exceed max measurement length({}), got length {}, "
                        "trimmed",
                        cfg_.max_measurement_len, name.size()));
    name.resize(TextCut(name, static_cast<size_t>(cfg_.max_measurement_len)));
  }
  return name;
}

// True is a proof that all keys differ; false only means that each KV must be tested, either
// because the list is too short to be worth a set or because a repeat was found.
bool Checker::CanSkipKeyConflicts(const KVs& kvs) const {
  if (kvs.size() < kMinKeysForSet) return false;
  // Finds the smallest class that holds the list: 20 KVs stop at class 1, with room for 32. The
  // last class ends the search for longer lists, which do not use it.
  size_t cls = 0;
  while (cls + 1 < kNumSetClasses && (size_t{16} << cls) < kvs.size()) ++cls;
  const bool pooled = kvs.size() <= kMaxSetClass;
  if (pooled) {
    base::Pool<KeySet>::Lease set = KeySetPool(cls).Get();
    for (const Field& kv : kvs) {
      // One repeat settles the question. Which keys repeat is left to `KeyConflict`, which has to
      // warn for each of them.
      if (!set->Insert(kv.key)) return false;
    }
    return true;
  }
  // Longer lists: a set of the largest class that goes to no pool, grown
  // as the keys come (its table doubles past the class size).
  std::unordered_set<std::string_view> set;
  set.reserve(kMaxSetClass);
  for (const Field& kv : kvs) {
    if (!set.insert(kv.key).second) return false;
  }
  return true;
}

void Checker::CheckKVs(KVs& kvs, bool keys_unique) {
  // Both counts are taken before any trimming, so the warnings report what the point came with.
  const size_t tags = TagCount(kvs);
  const size_t fields = kvs.size() - tags;
  if (Exceeds(cfg_.max_fields, fields)) {
    AddWarn("exceed_max_fields",
            fmt::format("exceed max field count({}), got {} fields, extra "
                        "fields deleted",
                        cfg_.max_fields, fields));
    TrimFields(kvs, static_cast<size_t>(cfg_.max_fields));
  }
  if (Exceeds(cfg_.max_tags, tags)) {
    AddWarn("exceed_max_fields",
            fmt::format("exceed max tag count({}), got {} tags, extra tags "
                        "deleted",
                        cfg_.max_tags, tags));
    TrimTags(kvs, static_cast<size_t>(cfg_.max_tags));
  }

  // Decided after the trimming, which may have removed a repeat. It stays valid during the walk
  // although keys change, because `TakeKey` refuses any key the list already holds.
  skip_conflict_check_ = keys_unique || CanSkipKeyConflicts(kvs);

  // Walk in place: dropped KVs stay in the list (with the key they hold)
  // until the walk ends, because every collision test sees them.
  // The verdicts, on the stack for the usual handful of KVs.
  constexpr size_t kInline = 64;
  // Left uninitialized: the walk writes one verdict for each KV before the compaction reads it.
  uint8_t inline_keep[kInline];
  std::vector<uint8_t> heap_keep;
  uint8_t* keep = inline_keep;
  if (kvs.size() > kInline) {
    heap_keep.resize(kvs.size());
    keep = heap_keep.data();
  }
  for (size_t i = 0; i < kvs.size(); ++i) {
    // This reference stays good because nothing is added to or erased from the list during the
    // walk.
    Field& kv = kvs[i];
    const Verdict v = kv.is_tag ? CheckTag(kvs, kv) : CheckField(kvs, kv);
    keep[i] = v == Verdict::kKeep;
  }
  size_t out = 0;
  for (size_t i = 0; i < kvs.size(); ++i) {
    if (!keep[i]) continue;
    // Closes the gaps and keeps the order. With verdicts keep, drop, keep, the third KV moves to
    // index 1 and the list shrinks to 2. The test spares the moves of a KV onto itself.
    if (out != i) kvs[out] = std::move(kvs[i]);
    ++out;
  }
  kvs.resize(out);

  // Comes after the compaction, so that a dropped KV does not count as a required key that is
  // present.
  KeyMiss(kvs);
}

bool Checker::TakeKey(const KVs& kvs, Field& kv, std::string key,
                      std::string_view kind, std::string_view repair) {
  // The search covers the whole list, `kv` included. It cannot match itself: callers come here
  // only when the repair changed the key, and `kv` still holds the old one.
  if (Has(kvs, key)) {
    // Fields get this warning type as well; only `kind` in the message tells them from tags.
    AddWarn("invalid_tag_key", fmt::format("{} key {} exist after {}", kind,
                                           base::Quote(key), repair));
    return false;
  }
  kv.key = std::move(key);
  return true;
}

// Each step reads the key the previous one left, so repairs add up: "c.d\n" becomes "c.d " and
// then "c_d ". Disabled and repeated keys are looked up last, on the repaired key, so a key that
// turns into a disabled one is dropped too. Reordering the steps changes which warnings arise and
// what they quote.
Checker::Verdict Checker::CheckTag(KVs& kvs, Field& kv) {
  // 1. Key length.
  if (Exceeds(cfg_.max_tag_key_len, kv.key.size())) {
    AddWarn("exceed_max_tag_key_len",
            fmt::format("exceed max tag key length({}), got {}, key truncated",
                        cfg_.max_tag_key_len, kv.key.size()));
    // Built as a copy, because the old key must stay in the list while `TakeKey` searches and
    // remains there if the tag is dropped.
    std::string cut = kv.key.substr(
        0, TextCut(kv.key, static_cast<size_t>(cfg_.max_tag_key_len)));
    if (!TakeKey(kvs, kv, std::move(cut), "tag", "truncate")) {
      return Verdict::kDrop;
    }
  }

  // 2. Key characters.
  if (NeedsAdjust(kv.key)) {
    std::string adjusted = AdjustKV(kv.key);
    AddWarn("invalid_tag_key",
            fmt::format("invalid tag key {}, replace \\ or \\n with ''",
                        base::Quote(kv.key)));
    if (!TakeKey(kvs, kv, std::move(adjusted), "tag", "adjust")) {
      return Verdict::kDrop;
    }
  }

  // 3. Dots.
  if (!cfg_.enable_dot_in_key && kv.key.find('.') != std::string::npos) {
    AddWarn("invalid_tag_key",
            fmt::format("invalid tag key `{}': found `.'", kv.key));
    std::string replaced = kv.key;
    std::replace(replaced.begin(), replaced.end(), '.', '_');
    if (!TakeKey(kvs, kv, std::move(replaced), "tag", "adjust")) {
      return Verdict::kDrop;
    }
  }

  // 4, 5. Disabled and repeated keys.
  if (KeyDisabled(kv.key)) return Verdict::kDrop;
  // Comes after the disabled test, so a disabled key that occurs twice is reported as disabled and
  // not as a conflict.
  if (KeyConflict(kvs, kv.key)) return Verdict::kDrop;

  // A tag is expected to hold text; one that does not (possible in decoded
  // records) is kept as it is, with nothing to repair in its value.
  auto* text = std::get_if<Field_S>(&kv.val);
  if (text == nullptr) return Verdict::kKeep;

  // 6. Value characters.
  if (NeedsAdjust(text->s)) {
    // Done before the length test, so stripped backslashes do not count: under a limit of 3,
    // `abc\` becomes "abc" and is not truncated.
    std::string adjusted = AdjustKV(text->s);
    AddWarn("found_new_line_or_tail_espace",
            fmt::format("invalid tag value {}, found \\n or tail \\",
                        base::Quote(text->s)));
    text->s = std::move(adjusted);
  }

  // 7. Value length.
  if (Exceeds(cfg_.max_tag_val_len, text->s.size())) {
    AddWarn("exceed_max_tag_value_len",
            fmt::format("exceed max tag value length({}), got {}, value "
                        "truncated",
                        cfg_.max_tag_val_len, text->s.size()));
    // `Exceeds` has shown the limit to be positive and below the size, which makes the cast valid
    // and meets what `TextCut` requires.
    text->s.resize(TextCut(text->s, static_cast<size_t>(cfg_.max_tag_val_len)));
    // The cut may end the value in a backslash, which the next pass strips.
    if (!text->s.empty() && text->s.back() == '\\') settled_ = false;
  }
  return Verdict::kKeep;
}

// Follows the steps of `CheckTag`, except that dots go before newlines and backslashes, so the dot
// warning may still carry a raw newline. Past the key, the kind of the value decides: it may be
// cut, converted or dropped.
Checker::Verdict Checker::CheckField(KVs& kvs, Field& kv) {
  // 1. Key length.
  if (Exceeds(cfg_.max_field_key_len, kv.key.size())) {
    AddWarn("exceed_max_field_key_len",
            fmt::format("exceed max field key length({}), got length {}, key "
                        "truncated",
                        cfg_.max_field_key_len, kv.key.size()));
    std::string cut = kv.key.substr(
        0, TextCut(kv.key, static_cast<size_t>(cfg_.max_field_key_len)));
    if (!TakeKey(kvs, kv, std::move(cut), "field", "truncate")) {
      return Verdict::kDrop;
    }
  }

  // 2. Dots.
  if (!cfg_.enable_dot_in_key && kv.key.find('.') != std::string::npos) {
    AddWarn("dot_in_key",
            fmt::format("invalid field key `{}': found `.'", kv.key));
    std::string replaced = kv.key;
    std::replace(replaced.begin(), replaced.end(), '.', '_');
    if (!TakeKey(kvs, kv, std::move(replaced), "field", "adjust")) {
      return Verdict::kDrop;
    }
  }

  // 3. Key characters.
  if (NeedsAdjust(kv.key)) {
    std::string adjusted = AdjustKV(kv.key);
    AddWarn("found_new_line_or_tail_espace",
            fmt::format("invalid field key {}: found \\n, replaced with ' '",
                        base::Quote(kv.key)));
    if (!TakeKey(kvs, kv, std::move(adjusted), "field", "adjust")) {
      return Verdict::kDrop;
    }
  }

  // 4, 5. Disabled and repeated keys.
  if (KeyDisabled(kv.key)) return Verdict::kDrop;
  if (KeyConflict(kvs, kv.key)) return Verdict::kDrop;

  // 6. No value.
  if (kv.val.index() == 0) {
    // The field stays and would be warned about again on the next pass, so the point does not
    // count as settled.
    settled_ = false;
    AddWarn("nil_field", fmt::format("nil field({})", kv.key));
    return Verdict::kKeep;
  }

  // 7. By kind of value.
  if (auto* s = std::get_if<Field_S>(&kv.val)) {
    // The switch drops text and byte-string fields alike; tags are not subject to it.
    if (!cfg_.enable_str_field) {
      AddWarn("invalid_field_value_type",
              fmt::format("field({}) dropped with string value, when "
                          "[DisableStringField] enabled",
                          kv.key));
      return Verdict::kDrop;
    }
    if (Exceeds(cfg_.max_field_val_len, s->s.size())) {
      AddWarn("exceed_max_field_value_len",
              fmt::format("field ({}) exceed max field value length({}), got "
                          "{}, value truncated",
                          kv.key, cfg_.max_field_val_len, s->s.size()));
      s->s.resize(TextCut(s->s, static_cast<size_t>(cfg_.max_field_val_len)));
    }
    return Verdict::kKeep;
  }
  if (auto* d = std::get_if<Field_D>(&kv.val)) {
    if (!cfg_.enable_str_field) {
      AddWarn("invalid_field_value_type",
              fmt::format("field({}) dropped with string value, when "
                          "[DisableStringField] enabled",
                          kv.key));
      return Verdict::kDrop;
    }
    // A missing byte string counts as length 0, which exceeds no limit, so the resize below runs
    // only when there is one.
    const size_t len = d->d ? d->d->size() : 0;
    if (Exceeds(cfg_.max_field_val_len, len)) {
      AddWarn("exceed_max_field_value_len",
              fmt::format("field ({}) exceed max field value length({}), got "
                          "{}, value truncated",
                          kv.key, cfg_.max_field_val_len, len));
      // Bytes are not text: cut at the byte count.
      d->d->resize(static_cast<size_t>(cfg_.max_field_val_len));
    }
    return Verdict::kKeep;
  }
  if (auto* f = std::get_if<Field_F>(&kv.val)) {
    // NaN is not infinite and passes through unchanged, without a warning.
    if (std::isinf(f->f) && f->f > 0) {
      // The largest uint64, 2^64 - 1, has no exact double; this is the value it rounds to.
      f->f = 18446744073709551616.0;  // 2^64
      AddWarn("convert_inf_to_max_value",
              fmt::format("+inf value from {} convert to max-uint64",
                          base::Quote(kv.key)));
    } else if (std::isinf(f->f)) {
      f->f = -9223372036854775808.0;  // -2^63
      AddWarn("convert_inf_to_min_value",
              fmt::format("-inf value from {} convert to min-int64",
                          base::Quote(kv.key)));
    }
    return Verdict::kKeep;
  }
  if (auto* u = std::get_if<Field_U>(&kv.val)) {
    if (cfg_.enable_u64_field) return Verdict::kKeep;
    constexpr uint64_t kMaxInt64 =
        static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (u->u > kMaxInt64) {
      AddWarn("exceed_max_field_value_int",
              fmt::format("too large int field: key={}, value={}(> {})", kv.key,
                          u->u, kMaxInt64));
      return Verdict::kDrop;
    }
    // Turns the unsigned value into a signed one of the same number, without a warning. The
    // assignment replaces the object `u` points to, so `u` must not be used after it.
    kv.val = Field_I{static_cast<int64_t>(u->u)};
    return Verdict::kKeep;
  }
  // I, B and A values stay as they are.
  return Verdict::kKeep;
}

// Returns false at the first thing `Check` would repair, drop or add. Repeated keys are not
// searched for, which is why the caller has to vouch for unique ones.
bool Checker::LeavesUnchanged(const Point& pt, bool* silent) const {
  // Set before any return, so every false result also reports "not silent".
  if (silent != nullptr) *silent = false;
  const point::PBPoint& pb = pt.PBPoint();
  if (pb.name.empty() || Exceeds(cfg_.max_measurement_len, pb.name.size())) {
    return false;
  }
  const KVs& kvs = pb.fields;
  const size_t tags = TagCount(kvs);
  if (Exceeds(cfg_.max_fields, kvs.size() - tags) ||
      Exceeds(cfg_.max_tags, tags)) {
    return false;
  }
  const auto disabled = [this](std::string_view key) {
    for (const Key& k : cfg_.disabled_keys) {
      if (k.GetKey() == key) return true;
    }
    return false;
  };
  bool valueless = false;
  for (const Field& kv : kvs) {
    const int64_t key_limit =
        kv.is_tag ? cfg_.max_tag_key_len : cfg_.max_field_key_len;
    // An empty key counts as a change because `KeyDisabled` makes the walk drop it.
    if (kv.key.empty() || Exceeds(key_limit, kv.key.size()) ||
        NeedsAdjustOrDot(kv.key, !cfg_.enable_dot_in_key) || disabled(kv.key)) {
      return false;
    }
    if (kv.is_tag) {
      // A tag without text is passed over even when it has no value at all, since `CheckTag` keeps
      // it without a warning.
      if (const auto* text = std::get_if<Field_S>(&kv.val)) {
        if (NeedsAdjustOrDot(text->s, false) ||
            Exceeds(cfg_.max_tag_val_len, text->s.size())) {
          return false;
        }
      }
      continue;
    }
    if (const auto* s = std::get_if<Field_S>(&kv.val)) {
      if (!cfg_.enable_str_field ||
          Exceeds(cfg_.max_field_val_len, s->s.size())) {
        return false;
      }
    } else if (const auto* d = std::get_if<Field_D>(&kv.val)) {
      if (!cfg_.enable_str_field ||
          Exceeds(cfg_.max_field_val_len, d->d ? d->d->size() : 0)) {
        return false;
      }
    } else if (const auto* f = std::get_if<Field_F>(&kv.val)) {
      if (std::isinf(f->f)) return false;
    } else if (std::holds_alternative<Field_U>(kv.val)) {
      // Any unsigned value counts, however small: one that fits is still converted to a signed
      // one.
      if (!cfg_.enable_u64_field) return false;
    } else if (kv.val.index() == 0) {
      valueless = true;  // kept, but warned about
    }
  }
  for (const Key& k : cfg_.required_keys) {
    // A required key without a default is never added, so its absence changes nothing.
    if (k.Default() != nullptr && !Has(kvs, k.GetKey())) return false;
  }
  // Apart from the field without a value, each warning `Check` can give comes with a change, and
  // those have all returned false above.
  if (silent != nullptr) *silent = !valueless;
  return true;
}

// A setting the checker starts to read must be compared here too, or two differing configurations
// would pass as equal.
bool Checker::SameRules(const Cfg& a, const Cfg& b) {
  const auto same_keys = [](const std::vector<Key>& x,
                            const std::vector<Key>& y) {
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      // Compared position by position, so the same keys in another order count as different. The
      // order shows in the result: missing required keys are appended in list order.
      if (x[i].GetKey() != y[i].GetKey() || x[i].Type() != y[i].Type()) {
        return false;
      }
      const Value* dx = x[i].Default();
      const Value* dy = y[i].Default();
      // Two absent defaults are equal, one absent and one present are not; the values are read
      // only when both exist.
      if ((dx == nullptr) != (dy == nullptr) || (dx && !(*dx == *dy))) {
        return false;
      }
    }
    return true;
  };
  return a.enable_dot_in_key == b.enable_dot_in_key &&
         a.enable_str_field == b.enable_str_field &&
         a.enable_u64_field == b.enable_u64_field && a.max_tags == b.max_tags &&
         a.max_fields == b.max_fields &&
         a.max_tag_key_len == b.max_tag_key_len &&
         a.max_field_key_len == b.max_field_key_len &&
         a.max_tag_val_len == b.max_tag_val_len &&
         a.max_field_val_len == b.max_field_val_len &&
         a.max_measurement_len == b.max_measurement_len &&
         same_keys(a.disabled_keys, b.disabled_keys) &&
         same_keys(a.required_keys, b.required_keys);
}

bool Checker::KeyDisabled(std::string_view key) {
  // Repairs can lead here too: a key of backslashes alone is empty once they are stripped.
  if (key.empty()) {
    AddWarn("tag_disabled", "empty tag key disabled");
    return true;
  }
  for (const Key& k : cfg_.disabled_keys) {
    if (k.GetKey() == key) {
      AddWarn("tag_disabled",
              fmt::format("tag key {} disabled", base::Quote(key)));
      return true;
    }
  }
  return false;
}

// Counts `key` over the whole list, the KV under test included, so a unique key gives 1. Dropped
// KVs are still there, so every copy of a repeated key sees the others and none survives.
bool Checker::KeyConflict(const KVs& kvs, std::string_view key) {
  if (skip_conflict_check_) return false;
  size_t n = 0;
  for (const Field& f : kvs) {
    if (f.key == key) ++n;
  }
  if (n <= 1) return false;
  AddWarn("key_name_conflict", fmt::format("same key ({})", base::Quote(key)));
  return true;
}

void Checker::KeyMiss(KVs& kvs) {
  for (const Key& k : cfg_.required_keys) {
    const Value* def = k.Default();
    // A tag of this name satisfies the requirement as well as a field. The search sees keys added
    // by earlier rounds, so a key required twice is added once.
    if (def == nullptr || Has(kvs, k.GetKey())) continue;
    kvs.push_back(NewKV(k.GetKey(), *def));
    settled_ = false;
    AddWarn("add_required_kv",
            fmt::format("add required key-value {}: {}",
                        base::Quote(k.GetKey()), QuoteValue(*def)));
  }
}

}  // namespace quorvane::point
