#pragma once

// IP addresses and prefixes as scripts test them: IPv4 in dotted decimal
// (no leading zeros), IPv6 (with an optional zone after '%'), prefixes as
// address/length with host bits allowed. An IPv4-mapped IPv6 address stays
// an IPv6 address.
//
// Thread-safety: all functions are pure.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/base/result.h"

namespace quorvane::base {

struct IPAddr {
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four
  bool v4 = false;
  std::string zone;
};

struct IPPrefix {
  IPAddr addr;
  int bits = 0;
};

// Errors read: ParseAddr("x"): unable to parse IP
Result<IPAddr> ParseAddr(std::string_view s);
// Errors read: netip.ParsePrefix("x"): no '/'
Result<IPPrefix> ParsePrefix(std::string_view s);
// Same family, no zone, and the first `bits` bits equal.
bool PrefixContains(const IPPrefix& p, const IPAddr& a);

}  // namespace quorvane::base
