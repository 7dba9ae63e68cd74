/*
 * Builds, searches, edits and prints lists of key/value records. New values pass through NewKV,
 * which converts the value and then runs the options on the finished record; the Add family
 * appends the result if the key is free, and the Set family goes through SetKV, which overwrites
 * the first match. Tags and fields share one list and one key space and differ by the is_tag mark,
 * which the filters, counts and trims go by. Lookups are linear scans from the front, so list
 * order decides which of several equal keys is found.
 */
#include "src/point/kvs.h"

#include <algorithm>

namespace quorvane::point {
namespace {

// The case numbers are the positions of the alternatives in Field::Val, so they must change
// together with that variant. Index 0 is the empty state and gives X.
KeyType KindOf(const Field::Val& v) {
  switch (v.index()) {
    case 1:
      return KeyType::I;
    case 2:
      return KeyType::U;
    case 3:
      return KeyType::F;
    case 4:
      return KeyType::B;
    case 5:
      return KeyType::D;
    case 6:
      return KeyType::S;
    case 7:
      return KeyType::A;
    default:
      return KeyType::X;
  }
}

void ApplyOptions(Field& f, std::initializer_list<KVOption> opts) {
  for (const KVOption& opt : opts) {
    // An empty std::function throws when called, so a null option is skipped here.
    if (opt) opt(f);
  }
}

std::vector<std::string> Texts(const KVs& kvs) {
  std::vector<std::string> out;
  out.reserve(kvs.size());
  for (const Field& f : kvs) out.push_back(f.String());
  return out;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\n';
    out += parts[i];
  }
  return out;
}

}  // namespace

KVOption WithKVTagSet(bool on) {
  return [on](Field& f) {
    // Looks at the value already in the record, which is why options run after it is set. On a
    // value that is not text the mark stays as it was, even for on == false.
    if (std::holds_alternative<Field_S>(f.val)) f.is_tag = on;
  };
}

KVOption WithKVUnit(std::string unit) {
  return [unit = std::move(unit)](Field& f) { f.unit = unit; };
}

KVOption WithKVDesc(std::string desc) {
  return [desc = std::move(desc)](Field& f) { f.description = desc; };
}

Value Raw(const Field& f, ValSettings s) {
  return std::visit(
      [s](const auto& x) -> Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Field_I>) {
          return x.i;
        } else if constexpr (std::is_same_v<T, Field_U>) {
          return x.u;
        } else if constexpr (std::is_same_v<T, Field_F>) {
          return x.f;
        } else if constexpr (std::is_same_v<T, Field_B>) {
          return x.b;
        } else if constexpr (std::is_same_v<T, Field_D>) {
          // Absent bytes read as empty bytes, so a caller cannot tell the two apart from the
          // result.
          return Bytes{x.d.value_or(std::string())};
        } else if constexpr (std::is_same_v<T, Field_S>) {
          return x.s;
        } else if constexpr (std::is_same_v<T, Field_A>) {
          auto v = AnyRaw(x.a ? &*x.a : nullptr, s);
          // A failed unpack turns into a null value, the same result as a field without a value.
          // InfluxFields calls AnyRaw itself because it has to tell failure apart.
          return v.ok() ? std::move(v).value() : Value();
        } else {
          return Value();
        }
      },
      f.val);
}

std::string_view TagText(const Field& f) {
  const auto* s = std::get_if<Field_S>(&f.val);
  return s ? std::string_view(s->s) : std::string_view();
}

Field NewKV(std::string key, Value v, std::initializer_list<KVOption> opts,
            ValSettings s) {
  Field f;
  f.key = std::move(key);
  f.val = NewVal(std::move(v), s);
  ApplyOptions(f, opts);
  return f;
}

KVs NewKVs(const Dict& fields, ValSettings s) {
  KVs out;
  out.reserve(fields.size());
  for (const auto& [k, v] : fields) out.push_back(NewKV(k, v, {}, s));
  return out;
}

KVs NewTags(const std::map<std::string, std::string, std::less<>>& tags) {
  KVs out;
  out.reserve(tags.size());
  for (const auto& [k, v] : tags) {
    out.push_back(NewKV(k, Value(v), {WithKVTagSet(true)}));
  }
  return out;
}

void SortKVs(KVs& kvs) {
  // Stability matters for repeated keys: the one that came first stays first, so Get finds the
  // same record before and after sorting.
  std::stable_sort(kvs.begin(), kvs.end(), [](const Field& a, const Field& b) {
    return a.key < b.key;
  });
}

bool Has(const KVs& kvs, std::string_view key) {
  return Get(kvs, key) != nullptr;
}

const Field* Get(const KVs& kvs, std::string_view key) {
  for (const Field& f : kvs) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

Field* Get(KVs& kvs, std::string_view key) {
  for (Field& f : kvs) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

std::string_view GetTag(const KVs& kvs, std::string_view key) {
  for (const Field& f : kvs) {
    // Fields of the same key are passed over, so a tag further back is still found. The search
    // ends at the first tag even when its value is not text and the result is empty.
    if (f.is_tag && f.key == key) return TagText(f);
  }
  return {};
}

KVs Tags(const KVs& kvs) {
  KVs out;
  for (const Field& f : kvs) {
    if (f.is_tag) out.push_back(f);
  }
  return out;
}

KVs Fields(const KVs& kvs) {
  KVs out;
  for (const Field& f : kvs) {
    if (!f.is_tag) out.push_back(f);
  }
  return out;
}

size_t TagCount(const KVs& kvs) {
  return static_cast<size_t>(std::count_if(
      kvs.begin(), kvs.end(), [](const Field& f) { return f.is_tag; }));
}

size_t FieldCount(const KVs& kvs) { return kvs.size() - TagCount(kvs); }

std::map<std::string, Value, std::less<>> InfluxFields(const KVs& kvs,
                                                       ValSettings s) {
  std::map<std::string, Value, std::less<>> out;
  for (const Field& f : kvs) {
    if (f.is_tag || f.val.index() == 0) continue;
    if (const auto* a = std::get_if<Field_A>(&f.val)) {
      // A field whose Any does not unpack is left out.
      auto v = AnyRaw(a->a ? &*a->a : nullptr, s);
      // Skipping leaves an entry from an earlier field of the same key in place, where a null
      // would have overwritten it.
      if (!v.ok()) continue;
      out.insert_or_assign(f.key, std::move(v).value());
      continue;
    }
    Value v = Raw(f, s);
    out.insert_or_assign(f.key, std::move(v));
  }
  return out;
}

Keys KeysOf(const KVs& kvs) {
  std::vector<Key> arr;
  // Two extra places for measurement and time, which go in front.
  arr.reserve(kvs.size() + 2);
  arr.push_back(KeyMeasurement());
  arr.push_back(KeyTime());
  for (const Field& f : kvs) {
    if (f.val.index() == 0) continue;
    arr.push_back(NewKey(f.key, KindOf(f.val)));
  }
  return Keys(std::move(arr));
}

std::string Pretty(const KVs& kvs) {
  std::vector<std::string> texts = Texts(kvs);
  std::sort(texts.begin(), texts.end());
  return Join(texts);
}

std::string PrettySorted(const KVs& kvs) { return Pretty(kvs); }

std::string RawPretty(const KVs& kvs) { return Join(Texts(kvs)); }

void Add(KVs& kvs, std::string key, Value v,
         std::initializer_list<KVOption> opts, ValSettings s) {
  // Checked before the record is built, so a present key costs no conversion and its options are
  // not run.
  if (Has(kvs, key)) return;
  kvs.push_back(NewKV(std::move(key), std::move(v), opts, s));
}

void AddTag(KVs& kvs, std::string key, std::string text) {
  Add(kvs, std::move(key), Value(std::move(text)), {WithKVTagSet(true)});
}

void AddKV(KVs& kvs, Field kv) {
  if (Has(kvs, kv.key)) return;
  kvs.push_back(std::move(kv));
}

void Set(KVs& kvs, std::string key, Value v,
         std::initializer_list<KVOption> opts, ValSettings s) {
  SetKV(kvs, NewKV(std::move(key), std::move(v), opts, s));
}

void SetTag(KVs& kvs, std::string key, std::string text) {
  Set(kvs, std::move(key), Value(std::move(text)), {WithKVTagSet(true)});
}

void SetKV(KVs& kvs, Field kv) {
  // The whole record is replaced, including tag mark, type, unit and description; nothing of the
  // old one is merged in.
  if (Field* f = Get(kvs, kv.key)) {
    *f = std::move(kv);
    return;
  }
  kvs.push_back(std::move(kv));
}

void Del(KVs& kvs, std::string_view key) {
  size_t n = kvs.size();
  size_t j = 0;
  // The live entries are [0, n). A match is filled from the end and n shrinks, which avoids
  // shifting the tail but gives up the order: deleting "a" from {a, b, a, c} moves c to the front,
  // then drops the second a as the last entry, leaving {c, b}.
  while (j < n) {
    if (kvs[j].key == key) {
      // When the match is itself the last live entry there is nothing to move, and the test avoids
      // a self-move.
      if (j != n - 1) kvs[j] = std::move(kvs[n - 1]);
      --n;
      // j stays put because the entry just moved in may have the same key and must be checked too.
      continue;
    }
    ++j;
  }
  kvs.resize(n);
}

void TrimFields(KVs& kvs, size_t n) {
  // With n at or above the full size there cannot be more than n fields, so the scan is skipped.
  if (n >= kvs.size()) return;
  size_t fields = 0;
  // The count is captured by reference because the algorithm may copy the predicate, and the
  // copies must share one count. Kept records stay in their order.
  auto it =
      std::remove_if(kvs.begin(), kvs.end(), [&fields, n](const Field& f) {
        if (f.is_tag) return false;
        // Compares before counting: with n = 2 the fields are numbered 0, 1, 2 and the third is
        // the first to go.
        return fields++ >= n;
      });
  kvs.erase(it, kvs.end());
}

void TrimTags(KVs& kvs, size_t n) {
  size_t tags = 0;
  // Mirrors TrimFields with the roles swapped; the count is again shared by reference.
  auto it = std::remove_if(kvs.begin(), kvs.end(), [&tags, n](const Field& f) {
    if (!f.is_tag) return false;
    return tags++ >= n;
  });
  kvs.erase(it, kvs.end());
}

void ResetKVs(KVs& kvs) {
  for (Field& f : kvs) {
    f.key.clear();
    // Drops the value together with its kind. The number of records in the list does not change.
    f.val = std::monostate{};
    f.is_tag = false;
    f.type = MetricType::UNSPECIFIED;
    f.unit.clear();
    f.description.clear();
  }
}

void ResetFullKVs(KVs& kvs) {
  for (Field& f : kvs) {
    f.key.clear();
    f.is_tag = false;
    f.type = MetricType::UNSPECIFIED;
    f.unit.clear();
    f.description.clear();
    // Works inside the active alternative instead of assigning a new one, so the variant index
    // survives. Optional bytes or an Any that are absent stay absent.
    std::visit(
        [](auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, Field_I>) {
            x.i = 0;
          } else if constexpr (std::is_same_v<T, Field_U>) {
            x.u = 0;
          } else if constexpr (std::is_same_v<T, Field_F>) {
            x.f = 0;
          } else if constexpr (std::is_same_v<T, Field_B>) {
            x.b = false;
          } else if constexpr (std::is_same_v<T, Field_D>) {
            if (x.d) x.d->clear();
          } else if constexpr (std::is_same_v<T, Field_S>) {
            x.s.clear();
          } else if constexpr (std::is_same_v<T, Field_A>) {
            if (x.a) {
              x.a->type_url.clear();
              x.a->value.clear();
            }
          }
        },
        f.val);
  }
}

}  // namespace quorvane::point
