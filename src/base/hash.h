#pragma once

// 64-bit FNV-1a, for keys that must be the same number in every process
// (group and series keys of aggregations, window keys).
//
// Thread-safety: pure functions.

#include <cstdint>
#include <string_view>

namespace quorvane::base {

inline constexpr uint64_t kFnv1a64Offset = 14695981039346656037ULL;
inline constexpr uint64_t kFnv1a64Prime = 1099511628211ULL;

// Continues the hash `h` over the bytes of `data`; start from
// kFnv1a64Offset. Hashing texts one after another this way hashes their
// concatenation.
constexpr uint64_t Fnv1a64(std::string_view data, uint64_t h = kFnv1a64Offset) {
  for (const char c : data) {
    h ^= static_cast<unsigned char>(c);
    h *= kFnv1a64Prime;
  }
  return h;
}

// The hash of the concatenation of `texts` (any range of string-like
// values).
template <typename Range>
uint64_t Fnv1a64Concat(const Range& texts) {
  uint64_t h = kFnv1a64Offset;
  for (const auto& t : texts) h = Fnv1a64(std::string_view(t), h);
  return h;
}

}  // namespace quorvane::base
