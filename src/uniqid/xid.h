#pragma once

// Globally unique, roughly time-ordered identifiers of 12 bytes, written as
// 20 characters of lower-case base-32 (extended-hex alphabet, no padding).
//
// Thread-safety: every function may be called from any number of threads;
// the counter advances atomically.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::uniqid {

// The raw identifier: 4-byte big-endian Unix seconds, 3-byte machine
// identifier, 2-byte big-endian process identifier, 3-byte big-endian
// counter.
using Id = std::array<uint8_t, 12>;

// A new identifier for the given Unix time in seconds.
Id NewId(uint32_t unix_seconds);

// A new identifier for the current wall-clock time.
Id NewId();

// The 20-character text of `id`.
std::string IdText(const Id& id);

// `prefix` followed by the text of a new identifier.
std::string XID(std::string_view prefix);

}  // namespace quorvane::uniqid
