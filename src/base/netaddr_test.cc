/*
 * Parses an address and a prefix per row and checks both whether they were readable and whether
 * one contains the other, then pins the wording of two errors.
 */
#include "src/base/netaddr.h"

#include <gtest/gtest.h>

namespace quorvane::base {
namespace {

TEST(NetAddrTest, PrefixContains) {
  struct Case {
    const char* addr;
    const char* prefix;
    bool parses;  // both texts read
    bool in;
  } cases[] = {
      {"192.168.1.7", "192.168.1.0/24", true, true},
      {"192.168.2.7", "192.168.1.0/24", true, false},
      {"192.168.1.7", "192.168.1.200/24", true, true},
      {"10.1.2.3", "0.0.0.0/0", true, true},
      {"10.1.2.3", "10.1.2.3/32", true, true},
      {"10.1.2.4", "10.1.2.3/31", true, false},
      {"10.1.2.3", "::/0", true, false},
      {"::ffff:10.1.2.3", "10.0.0.0/8", true, false},
      {"2001:db8::1", "2001:db8::/32", true, true},
      {"2001:db9::1", "2001:db8::/32", true, false},
      {"fe80::1%eth0", "fe80::/10", true, false},
      {"10.1.2.3", "10.0.0.0", false, false},
      {"10.1.2.3", "10.0.0.0/33", false, false},
      {"10.1.2.3", "10.0.0.0/08", false, false},
      {"10.1.2.3", "10.0.0.0/-1", false, false},
      {"010.1.2.3", "10.0.0.0/8", false, false},
      {"10.1.2", "10.0.0.0/8", false, false},
      {"", "10.0.0.0/8", false, false},
      {"fe80::1%", "fe80::/10", false, false},
      {"fe80::1", "fe80::1%eth0/64", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.addr) + " in " + c.prefix);
    Result<IPPrefix> p = ParsePrefix(c.prefix);
    Result<IPAddr> a = ParseAddr(c.addr);
    EXPECT_EQ(p.ok() && a.ok(), c.parses);
    // Dereferencing a failed result would throw, so `in` counts only for rows where both texts
    // parse.
    if (p.ok() && a.ok()) {
      EXPECT_EQ(PrefixContains(*p, *a), c.in);
    }
  }
}

TEST(NetAddrTest, Messages) {
  EXPECT_EQ(ParsePrefix("10.0.0.0").error().message(),
            "netip.ParsePrefix(\"10.0.0.0\"): no '/'");
  EXPECT_EQ(ParseAddr("x").error().message(),
            "ParseAddr(\"x\"): unable to parse IP");
}

}  // namespace
}  // namespace quorvane::base
