#pragma once

// One catalogue of kinds: a constant row per kind, checked at compile time,
// described at run time for lookup and for the console.
//
// A side (sources, destinations) writes its rows as constants, checks them
// with `UniqueTypes` and `WellFormedRows` in a static_assert, and builds its
// `Catalogue` from them once. `row_of` projects a side's own element (a row,
// or a larger constant that holds one) onto its `Row`.
//
// Thread-safety: a built Catalogue is immutable; read it from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/json/value.h"
#include "src/base/json_writer.h"

namespace quorvane::kind {

// One pre-filled value of a kind's configuration.
struct Default {
  enum class Type : uint8_t { kText, kInt, kBool };
  std::string_view key{};  // empty: an unused slot
  Type type = Type::kText;
  std::string_view text{};
  int64_t number = 0;
  bool flag = false;
};
constexpr Default Text(std::string_view key, std::string_view text) {
  return Default{key, Default::Type::kText, text, 0, false};
}
constexpr Default Int(std::string_view key, int64_t number) {
  return Default{key, Default::Type::kInt, {}, number, false};
}
constexpr Default Bool(std::string_view key, bool flag) {
  return Default{key, Default::Type::kBool, {}, 0, flag};
}

inline constexpr size_t kMaxDefaults = 6;

// One kind as written in its constant. Lists are comma-separated, without
// blanks or empty elements.
struct Row {
  std::string_view type;   // the kind key, matched exactly
  std::string_view name;   // display name
  std::string_view group;  // console group
  std::string_view signals;  // category names; "*": every category
  std::string_view required{};  // keys that must be set; may be empty
  std::array<Default, kMaxDefaults> defaults{};
  std::string_view mode{};  // how a side runs the kind; empty when it has none
  std::string_view docs{};  // empty: the catalogue's page of the type
};

// A comma-separated list without blanks or empty elements; the empty list
// only when `may_be_empty`.
constexpr bool WellFormedList(std::string_view list, bool may_be_empty) {
  if (list.empty()) return may_be_empty;
  if (list.front() == ',' || list.back() == ',') return false;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == ' ' || (list[i] == ',' && list[i + 1] == ',')) return false;
  }
  return true;
}

// Type, name, group and signals set, lists well formed, default keys unique.
constexpr bool WellFormed(const Row& r) {
  if (r.type.empty() || r.name.empty() || r.group.empty()) return false;
  if (!WellFormedList(r.signals, false) || !WellFormedList(r.required, true)) {
    return false;
  }
  for (size_t i = 0; i < r.defaults.size(); ++i) {
    for (size_t j = i + 1; j < r.defaults.size(); ++j) {
      if (!r.defaults[i].key.empty() &&
          r.defaults[i].key == r.defaults[j].key) {
        return false;
      }
    }
  }
  return true;
}

struct SameRow {
  constexpr const Row& operator()(const Row& r) const { return r; }
};

// Every element's type appears once.
template <typename Rows, typename RowOf = SameRow>
constexpr bool UniqueTypes(const Rows& rows, RowOf row_of = {}) {
  for (size_t i = 0; i < std::size(rows); ++i) {
    for (size_t j = i + 1; j < std::size(rows); ++j) {
      if (row_of(rows[i]).type == row_of(rows[j]).type) return false;
    }
  }
  return true;
}

template <typename Rows, typename RowOf = SameRow>
constexpr bool WellFormedRows(const Rows& rows, RowOf row_of = {}) {
  for (size_t i = 0; i < std::size(rows); ++i) {
    if (!WellFormed(row_of(rows[i]))) return false;
  }
  return true;
}

// A row as the catalogue serves it.
struct Descriptor {
  std::string type{};
  std::string name{};
  std::string group{};
  std::string mode{};
  std::vector<std::string> signals{};
  std::vector<std::string> required{};
  base::json::Value defaults = base::json::Value::MakeObject();
  std::string docs{};

  bool operator==(const Descriptor&) const = default;
};

// True when the kind accepts points of `category`: its signals hold the
// name exactly, or hold "*".
bool Accepts(const Descriptor& d, std::string_view category);

// How a side's catalogue is described.
struct CatalogueOptions {
  // The documentation page of a row without its own: base + type + suffix.
  std::string_view docs_base{};
  std::string_view docs_suffix{};
  // Whether the console JSON carries "mode" (after "group").
  bool write_mode = false;
};

class Catalogue {
 public:
  template <typename Rows, typename RowOf = SameRow>
  Catalogue(const Rows& rows, CatalogueOptions options, RowOf row_of = {})
      : options_(options) {
    descriptors_.reserve(std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
      descriptors_.push_back(Describe(row_of(rows[i])));
    }
  }

  // Every row, in the order given.
  std::span<const Descriptor> rows() const { return descriptors_; }
  // The row of `type` (compared exactly), or nullptr.
  const Descriptor* Find(std::string_view type) const;

  // One row as the console receives it: type, name, group, mode (when the
  // catalogue writes it), signals, required, defaults ({} when not an
  // object) and docs, in this order, none omitted.
  void WriteJson(base::JsonWriter& w, const Descriptor& d) const;
  // Every row as a JSON array.
  std::string Json() const;

 private:
  Descriptor Describe(const Row& row) const;

  CatalogueOptions options_;
  std::vector<Descriptor> descriptors_;
};

}  // namespace quorvane::kind
