#pragma once

// CRC-32C (Castagnoli, reflected polynomial 0x82f63b78) with the usual
// initial and final inversion, as stored in journal records.
//
// The SSE4.2 instruction is used when the processor has it (decided once at
// run time); otherwise a table-driven routine gives the same values.
//
// Thread-safety: all functions are pure.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvane::base::crc32c {

// Continues a finished checksum `crc` over `n` more bytes and returns the
// finished checksum of the whole: Extend(Value(a), b) == Value(a + b), and
// Extend(0, data) == Value(data).
uint32_t Extend(uint32_t crc, const void* data, size_t n);

inline uint32_t Value(const void* data, size_t n) { return Extend(0, data, n); }
inline uint32_t Value(std::string_view data) {
  return Extend(0, data.data(), data.size());
}
inline uint32_t Extend(uint32_t crc, std::string_view data) {
  return Extend(crc, data.data(), data.size());
}

// Both implementations, exposed so that tests can compare them.
uint32_t ExtendPortable(uint32_t crc, const void* data, size_t n);
// REQUIRES: HardwareAvailable().
uint32_t ExtendHardware(uint32_t crc, const void* data, size_t n);
bool HardwareAvailable();

}  // namespace quorvane::base::crc32c
