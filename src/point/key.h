#pragma once

// Key descriptors (`Key`), key sets (`Keys`) and the built-in keys.
//
// Thread-safety: a `Keys` set is not synchronised (its hash is computed
// lazily); the built-in keys are constant and may be read from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/point/point_pb.h"
#include "src/point/val.h"

namespace quorvane::point {

// A key text with the kind of its value and an optional default.
class Key {
 public:
  Key() = default;
  Key(std::string key, KeyType t, std::optional<Value> def = std::nullopt)
      : key_(std::move(key)), t_(t), def_(std::move(def)) {}

  const std::string& GetKey() const { return key_; }
  KeyType Type() const { return t_; }
  // The default value; nullptr when the key has none.
  const Value* Default() const { return def_ ? &*def_ : nullptr; }

 private:
  std::string key_;
  KeyType t_ = KeyType::X;
  std::optional<Value> def_;
};

Key NewKey(std::string key, KeyType t, std::optional<Value> def = std::nullopt);

// An ordered set of keys with a lazily computed, kept hash of the key texts.
class Keys {
 public:
  Keys() = default;
  explicit Keys(std::vector<Key> arr) : arr_(std::move(arr)) {}

  size_t Len() const { return arr_.size(); }
  bool Less(size_t i, size_t j) const {
    return arr_[i].GetKey() < arr_[j].GetKey();
  }
  void Swap(size_t i, size_t j) { std::swap(arr_[i], arr_[j]); }
  // Sorts by key text, byte-wise.
  void Sort();

  bool Has(std::string_view key) const;
  // Appends `k` when no key of its text is in the set.
  void Add(Key k);
  // Removes every key of that text.
  void Del(std::string_view key);

  // 64-bit FNV-1a of the key texts concatenated in sorted order. Sorts the
  // set on first use after a change and keeps the hash until the next one.
  uint64_t Hash();
  bool hashed() const { return hashed_; }

  // One "% 4s: %q" line per key (kind name, key text), then
  // "-----\nhashed: <bool>".
  std::string Pretty() const;

  const std::vector<Key>& arr() const { return arr_; }

 private:
  bool hashed_ = false;
  uint64_t hash_ = 0;
  std::vector<Key> arr_;
};

// The built-in keys.
const Key& KeyTime();         // time, I
const Key& KeyMeasurement();  // measurement, S
const Key& KeySource();       // source, S
const Key& KeyClass();        // class, S
const Key& KeyDate();         // date, I
const Key& KeyName();         // name, S, default "default"
const Key& KeyStatus();       // status, S, default "info"

// All seven, in the order above.
std::span<const Key> BuiltinKeys();

// Category key tables (see category.h for the lookup by category).
std::span<const Key> RequiredLoggingKeys();  // status
std::span<const Key> RequiredObjectKeys();   // name
std::span<const Key> DisabledLoggingKeys();  // source, date
std::span<const Key> DisabledObjectKeys();   // class, date

}  // namespace quorvane::point
