/*
 * Builds the built-in keys and the category key tables once per process, and does the editing,
 * hashing and printing of key sets. The category tables are copied out of the built-ins through
 * the accessors, so asking for a table first also builds the built-ins. References and spans
 * handed out stay valid for the life of the process. In a key set, Add and Del lower the hashed
 * flag when they change something, and Hash sorts and recomputes while it is down.
 */
#include "src/point/key.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "src/base/hash.h"
#include "src/base/strconv.h"

namespace quorvane::point {
namespace {

// Built on first use (thread-safe), never changed, never destroyed, so no
// start-up or shut-down order matters.
const std::array<Key, 7>& Builtins() {
  // The accessors further down pick entries by index, so this order is fixed: KeyStatus() is entry
  // 6, and a key inserted before it would shift it.
  static const auto* keys = new std::array<Key, 7>{
      Key("time", KeyType::I),
      Key("measurement", KeyType::S),
      Key("source", KeyType::S),
      Key("class", KeyType::S),
      Key("date", KeyType::I),
      Key("name", KeyType::S, Value(std::string("default"))),
      Key("status", KeyType::S, Value(std::string("info"))),
  };
  return *keys;
}

struct CategoryKeys {
  std::array<Key, 1> logging_required;
  std::array<Key, 1> object_required;
  std::array<Key, 2> logging_disabled;
  std::array<Key, 2> object_disabled;
};

const CategoryKeys& TheCategoryKeys() {
  // Filled by position. The last two members have the same type, so swapping their rows would
  // still compile but exchange the tables.
  static const auto* keys = new CategoryKeys{
      {KeyStatus()},
      {KeyName()},
      {KeySource(), KeyDate()},
      {KeyClass(), KeyDate()},
  };
  return *keys;
}

}  // namespace

Key NewKey(std::string key, KeyType t, std::optional<Value> def) {
  return Key(std::move(key), t, std::move(def));
}

void Keys::Sort() {
  std::sort(arr_.begin(), arr_.end(),
            [](const Key& a, const Key& b) { return a.GetKey() < b.GetKey(); });
}

bool Keys::Has(std::string_view key) const {
  return std::any_of(arr_.begin(), arr_.end(),
                     [key](const Key& k) { return k.GetKey() == key; });
}

void Keys::Add(Key k) {
  if (Has(k.GetKey())) return;
  arr_.push_back(std::move(k));
  hashed_ = false;
}

void Keys::Del(std::string_view key) {
  const auto it = std::remove_if(arr_.begin(), arr_.end(), [key](const Key& k) {
    return k.GetKey() == key;
  });
  // Without a match the set is unchanged, so the kept hash still holds.
  if (it == arr_.end()) return;
  arr_.erase(it, arr_.end());
  hashed_ = false;
}

uint64_t Keys::Hash() {
  if (hashed_) return hash_;
  // Sorting first makes insertion order irrelevant: {b, a} and {a, b} both hash the bytes "ab".
  // Kinds and defaults do not enter the hash.
  Sort();
  uint64_t h = base::kFnv1a64Offset;
  for (const Key& k : arr_) h = base::Fnv1a64(k.GetKey(), h);
  hash_ = h;
  hashed_ = true;
  return hash_;
}

std::string Keys::Pretty() const {
  std::string out;
  for (const Key& k : arr_) {
    out += fmt::format("{:>4}: {}", String(k.Type()), base::Quote(k.GetKey()));
    out += '\n';
  }
  out += fmt::format("-----\nhashed: {}", hashed_ ? "true" : "false");
  return out;
}

const Key& KeyTime() { return Builtins()[0]; }
const Key& KeyMeasurement() { return Builtins()[1]; }
const Key& KeySource() { return Builtins()[2]; }
const Key& KeyClass() { return Builtins()[3]; }
const Key& KeyDate() { return Builtins()[4]; }
const Key& KeyName() { return Builtins()[5]; }
const Key& KeyStatus() { return Builtins()[6]; }

std::span<const Key> BuiltinKeys() { return Builtins(); }

std::span<const Key> RequiredLoggingKeys() {
  return TheCategoryKeys().logging_required;
}
std::span<const Key> RequiredObjectKeys() {
  return TheCategoryKeys().object_required;
}
std::span<const Key> DisabledLoggingKeys() {
  return TheCategoryKeys().logging_disabled;
}
std::span<const Key> DisabledObjectKeys() {
  return TheCategoryKeys().object_disabled;
}

}  // namespace quorvane::point
