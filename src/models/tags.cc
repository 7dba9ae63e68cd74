/*
 * Looks up and changes tags in a list and writes the list as the tag part of a series key. Lookups
 * walk the list and take the first match, so they need no sorting, but the written text follows
 * the list's order: the same tags in another order give another key.
 */
#include "src/models/tags.h"

#include <algorithm>

#include "src/models/scan.h"

namespace quorvane::models {
namespace {

bool NeedsTagEscape(std::string_view s) {
  return s.find_first_of(", =") != std::string_view::npos;
}

}  // namespace

std::string Tag::String() const { return "{" + key + " " + value + "}"; }

size_t Tags::Size() const {
  size_t n = 0;
  for (const Tag& t : *this) n += t.Size();
  return n;
}

std::string Tags::String() const {
  std::string out = "[";
  for (size_t i = 0; i < size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += (*this)[i].String();
  }
  out.push_back(']');
  return out;
}

std::string Tags::HashKey() const {
  std::string out;
  AppendHashKey(&out);
  return out;
}

void Tags::AppendHashKey(std::string* dst) const {
  if (empty()) return;
  bool escape = false;
  for (const Tag& t : *this) {
    if (NeedsTagEscape(t.key) || NeedsTagEscape(t.value)) {
      escape = true;
      break;
    }
  }
  if (!escape) {
    dst->reserve(dst->size() + Size() + 3 * size());
    for (const Tag& t : *this) {
      if (t.value.empty()) continue;
      dst->push_back(',');
      dst->append(t.key);
      dst->push_back('=');
      dst->append(t.value);
    }
    return;
  }
  std::vector<Tag> escaped;
  escaped.reserve(size());
  size_t n = 0;
  for (const Tag& t : *this) {
    escaped.push_back({EscapeTag(t.key), EscapeTag(t.value)});
    n += escaped.back().Size() + 3;
  }
  dst->reserve(dst->size() + n);
  for (const Tag& t : escaped) {
    if (t.value.empty()) continue;
    dst->push_back(',');
    dst->append(t.key);
    dst->push_back('=');
    dst->append(t.value);
  }
}

std::optional<std::string_view> Tags::Get(std::string_view key) const {
  for (const Tag& t : *this) {
    if (t.key == key) return std::string_view(t.value);
  }
  return std::nullopt;
}

std::string Tags::GetString(std::string_view key) const {
  return std::string(Get(key).value_or(""));
}

void Tags::Set(std::string_view key, std::string_view value) {
  for (Tag& t : *this) {
    if (t.key == key) {
      // Replacing touches the first match and leaves the order by key as it was; a new key is what
      // makes the sort below necessary.
      t.value = std::string(value);
      return;
    }
  }
  push_back({std::string(key), std::string(value)});
  Sort();
}

std::map<std::string, std::string> Tags::Map() const {
  std::map<std::string, std::string> m;
  // For duplicate keys the last value wins here, while Get returns the first.
  for (const Tag& t : *this) m[t.key] = t.value;
  return m;
}

void Tags::Sort() { std::stable_sort(begin(), end(), Less); }

}  // namespace quorvane::models
