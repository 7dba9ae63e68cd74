#pragma once

// Big-endian (network order) integers of wire formats.

#include <cstdint>

namespace quorvane::base {

// The unsigned 32-bit integer stored big-endian in the four bytes at `p`.
inline uint32_t LoadBigEndian32(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 |
         uint32_t{b[3]};
}

}  // namespace quorvane::base
