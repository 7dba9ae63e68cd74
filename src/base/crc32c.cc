/*
 * Computes CRC-32C checksums either from lookup tables or with a processor instruction. MakeTables
 * builds eight tables at compile time, and ExtendPortable uses them to consume eight bytes per
 * step. Extend chooses the routine through kHardware, so callers get the same value on any
 * processor.
 */
#include "src/base/crc32c.h"

#include <array>
#include <cstring>

namespace quorvane::base::crc32c {
namespace {

constexpr uint32_t kPolynomial = 0x82f63b78u;

// Slicing-by-8 tables, computed at compile time so that no start-up code runs.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables MakeTables() {
  Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // Eight shifts reduce one byte. For i = 128, seven plain shifts leave 1 and the eighth yields
    // kPolynomial.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i) {
    for (size_t s = 1; s < 8; ++s) {
      // Entry t[s][i] is the effect of byte i followed by s zero bytes.
      t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
    }
  }
  return t;
}

constexpr Tables kTables = MakeTables();

inline uint64_t LoadLE64(const unsigned char* p) {
  uint64_t v;
  // Copying avoids an unaligned read, since p can point anywhere.
  std::memcpy(&v, p, sizeof v);
  return v;  // x86-64 and every target we build for are little-endian.
}

bool DetectHardware() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2");
#else
  return false;
#endif
}

// Until this is initialised it reads as false, so an earlier static initialiser simply gets the
// table routine.
const bool kHardware = DetectHardware();

}  // namespace

uint32_t ExtendPortable(uint32_t crc, const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  // Undoes the final inversion of the previous part; for crc = 0 it gives the all-ones start
  // value.
  uint32_t c = ~crc;
  while (n >= 8) {
    uint64_t v = LoadLE64(p) ^ c;
    // The first byte has seven more after it in the block, hence table 7; the last uses table 0.
    c = kTables[7][v & 0xff] ^ kTables[6][(v >> 8) & 0xff] ^
        kTables[5][(v >> 16) & 0xff] ^ kTables[4][(v >> 24) & 0xff] ^
        kTables[3][(v >> 32) & 0xff] ^ kTables[2][(v >> 40) & 0xff] ^
        kTables[1][(v >> 48) & 0xff] ^ kTables[0][v >> 56];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) c = kTables[0][(c ^ *p++) & 0xff] ^ (c >> 8);
  return ~c;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t ExtendHardware(uint32_t crc,
                                                          const void* data,
                                                          size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint64_t c = ~crc;
  while (n >= 8) {
    c = __builtin_ia32_crc32di(c, LoadLE64(p));
    p += 8;
    n -= 8;
  }
  auto c32 = static_cast<uint32_t>(c);
  while (n-- > 0) c32 = __builtin_ia32_crc32qi(c32, *p++);
  return ~c32;
}
#else
uint32_t ExtendHardware(uint32_t crc, const void* data, size_t n) {
  return ExtendPortable(crc, data, n);
}
#endif

bool HardwareAvailable() { return kHardware; }

uint32_t Extend(uint32_t crc, const void* data, size_t n) {
  return kHardware ? ExtendHardware(crc, data, n)
                   : ExtendPortable(crc, data, n);
}

}  // namespace quorvane::base::crc32c
