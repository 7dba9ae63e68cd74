#pragma once

// Tag pairs and tag lists from which series keys are built.
//
// Thread-safety: value types; not safe for concurrent change.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::models {

struct Tag {
  std::string key;
  std::string value;

  size_t Size() const { return key.size() + value.size(); }
  Tag Clone() const { return *this; }
  // "{key value}".
  std::string String() const;
  friend bool operator==(const Tag&, const Tag&) = default;
};

// A list of tags, kept sorted by key (byte order, shorter first on a common
// prefix) by `Set` and by the point object's AddTag.
class Tags : public std::vector<Tag> {
 public:
  using std::vector<Tag>::vector;

  size_t Size() const;
  Tags Clone() const { return *this; }
  // "[{a 1} {b 2}]".
  std::string String() const;
  // The tag part of a series key: `AppendHashKey` onto an empty buffer.
  std::string HashKey() const;
  // For each tag with a non-empty value, in list order: a comma, the key,
  // "=" and the value; all keys and values escaped when any of them holds a
  // comma, a space or an equals sign.
  void AppendHashKey(std::string* dst) const;
  bool Equal(const Tags& other) const { return *this == other; }
  // The value of the first tag with that key.
  std::optional<std::string_view> Get(std::string_view key) const;
  // The same as text; empty when there is no such tag.
  std::string GetString(std::string_view key) const;
  // Replaces the value of the first tag with that key, or appends the pair
  // and sorts the list.
  void Set(std::string_view key, std::string_view value);
  void SetString(std::string_view key, std::string_view value) {
    Set(key, value);
  }
  // Key to value; a later tag of the same key wins.
  std::map<std::string, std::string> Map() const;
  // Stable sort by key.
  void Sort();

  static bool Less(const Tag& a, const Tag& b) { return a.key < b.key; }
};

}  // namespace quorvane::models
