/*
 * Turns address and prefix text into bytes in network order and tests membership by comparing
 * leading bits. ParsePrefix relies on ParseAddr for the part before the slash, and PrefixContains
 * works on the results of both. The v4 flag says whether four or all sixteen bytes count.
 */
#include "src/base/netaddr.h"

#include <arpa/inet.h>

#include <cstring>

#include "src/base/error.h"
#include "src/base/strconv.h"

namespace quorvane::base {

namespace {

Error AddrError(std::string_view s, std::string_view what) {
  return Error::New("ParseAddr(" + Quote(s) + "): " + std::string(what));
}

}  // namespace

Result<IPAddr> ParseAddr(std::string_view s) {
  IPAddr a;
  if (s.empty()) return AddrError(s, "unable to parse IP");
  // inet_pton needs a terminated text; anything longer is no address.
  if (s.size() > 64) return AddrError(s, "unable to parse IP");
  std::string text(s);
  if (text.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) != 1) {
      return AddrError(s, "unable to parse IP");
    }
    a.v4 = true;
    return a;
  }
  // inet_pton reads no zone, so it is stored and cut off first. The first '%' splits, and later
  // ones belong to the zone.
  const size_t pct = text.find('%');
  if (pct != std::string::npos) {
    a.zone = text.substr(pct + 1);
    if (a.zone.empty()) return AddrError(s, "zone must be a non-empty string");
    text.resize(pct);
  }
  if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) != 1) {
    return AddrError(s, "unable to parse IP");
  }
  return a;
}

Result<IPPrefix> ParsePrefix(std::string_view s) {
  auto fail = [s](std::string_view what) {
    return Error::New("netip.ParsePrefix(" + Quote(s) + "): " +
                      std::string(what));
  };
  const size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  Result<IPAddr> addr = ParseAddr(s.substr(0, slash));
  // Messages nest: "x/8" gives netip.ParsePrefix("x/8"): ParseAddr("x"): unable to parse IP.
  if (!addr.ok()) return fail(addr.error().message());
  if (!addr->zone.empty()) return fail("IPv6 zones cannot be present in a prefix");
  const std::string_view bits = s.substr(slash + 1);
  const int max = addr->v4 ? 32 : 128;
  int n = 0;
  // Three digits at most keep n within 999, so the sum below cannot overflow. "0" passes, "08"
  // does not.
  if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) {
    return fail("bad bits after slash: " + Quote(bits));
  }
  for (char c : bits) {
    if (c < '0' || c > '9') return fail("bad bits after slash: " + Quote(bits));
    n = n * 10 + (c - '0');
  }
  if (n > max) return fail("prefix length out of range");
  return IPPrefix{*std::move(addr), n};
}

bool PrefixContains(const IPPrefix& p, const IPAddr& a) {
  if (p.addr.v4 != a.v4 || !a.zone.empty()) return false;
  int bits = p.bits;
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    // For /20 the masks are 0xFF, 0xFF and 0xF0, then the loop ends. A /0 compares nothing and
    // matches its whole family. `bits` must not exceed 128, or the index would run past the array.
    const uint8_t mask =
        bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
    if ((p.addr.bytes[i] & mask) != (a.bytes[i] & mask)) return false;
  }
  return true;
}

}  // namespace quorvane::base
