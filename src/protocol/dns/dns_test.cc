/*
 * Builds DNS replies byte by byte and feeds them to DecodeAnswer, so that bad flags, counts and
 * pointers are tried without a network, then runs Lookup against a local dnsmasq and against a
 * socket that stays silent. Reply writes the header and one question, and SrvRecord makes the
 * records put behind it. The pointer cases rely on the resulting layout: the question's name at
 * offset 12, the first record at 24.
 */
#include "src/protocol/dns/dns.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "src/testing/dnsmasq.h"

namespace quorvane::protocol::dns {
namespace {

using namespace std::chrono_literals;

// A reply to query `id` with the given flags, one question of `qname_wire`
// and the answer records `answers` (already in wire form), `count` of them.
std::string Reply(uint16_t id, uint16_t flags, int count,
                  const std::string& answers) {
  std::string m;
  auto put16 = [&m](int v) {
    m.push_back(static_cast<char>((v >> 8) & 0xff));
    m.push_back(static_cast<char>(v & 0xff));
  };
  put16(id);
  put16(flags);
  put16(1);
  put16(count);
  put16(0);
  put16(0);
  // The literal is split so that \x01a is not read as one hex escape, and the length 8 keeps the
  // final zero byte. With type and class after it the question ends at 24.
  m += std::string("\x01" "a\x04test\x00", 8);
  put16(33);
  put16(1);
  return m + answers;
}

// An SRV record owned by the question's name (pointer to offset 12).
std::string SrvRecord(int priority, int weight, int port,
                      const std::string& target_wire) {
  std::string rd;
  auto put16 = [](std::string& s, int v) {
    s.push_back(static_cast<char>((v >> 8) & 0xff));
    s.push_back(static_cast<char>(v & 0xff));
  };
  put16(rd, priority);
  put16(rd, weight);
  put16(rd, port);
  rd += target_wire;
  std::string r("\xc0\x0c", 2);
  put16(r, 33);
  put16(r, 1);
  r += std::string(4, '\0');
  // The length is taken from the bytes built, so a record is consistent and a bad case breaks only
  // what it means to break.
  put16(r, static_cast<int>(rd.size()));
  return r + rd;
}

TEST(DnsTest, QueryRefusesBadNames) {
  EXPECT_TRUE(EncodeQuery(1, "a.test.", Type::kSRV).ok());
  EXPECT_FALSE(EncodeQuery(1, "", Type::kA).ok());
  EXPECT_FALSE(EncodeQuery(1, "a..test", Type::kA).ok());
  EXPECT_FALSE(EncodeQuery(1, std::string(64, 'x') + ".test", Type::kA).ok());
  EXPECT_FALSE(EncodeQuery(1, std::string(254, 'x'), Type::kA).ok());
}

TEST(DnsTest, SrvRecordsSortedByPriorityThenWeight) {
  // The label host, then a pointer to the question's name at 12: together host.a.test.
  const std::string host = std::string("\x04host\xc0\x0c", 7);
  // Handed over as (priority, weight, port) in the order (20,0,1), (10,1,2), (10,5,3); ports 3, 2,
  // 1 are expected back.
  const std::string m =
      Reply(9, 0x8180, 3,
            SrvRecord(20, 0, 1, host) + SrvRecord(10, 1, 2, host) +
                SrvRecord(10, 5, 3, std::string("\x02h3\x00", 4)));
  base::Result<Answer> a = DecodeAnswer(m, 9, Type::kSRV);
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_EQ(a->srvs.size(), 3u);
  EXPECT_EQ(a->srvs[0].port, 3);
  EXPECT_EQ(a->srvs[0].target, "h3");
  EXPECT_EQ(a->srvs[1].port, 2);
  EXPECT_EQ(a->srvs[1].target, "host.a.test");
  EXPECT_EQ(a->srvs[2].port, 1);
  EXPECT_FALSE(a->not_found);
}

TEST(DnsTest, NotFoundAndFailures) {
  struct Case {
    const char* name;
    std::string message;
    bool ok;
    bool not_found;
  };
  // 0x2a is 42, the place of this very pointer: the record starts at 24, its 12 bytes of head lead
  // to 36, and priority, weight and port take 6 more.
  const std::string self_pointer = std::string("\xc0\x2a", 2);
  // The low four flag bits are the rcode: 3 is a successful answer with not_found, 2 an error.
  // 0x8380 carries the truncation bit 0x0200. A count of 2 over one record fails where the second
  // owner name would start, at the message's end.
  const Case cases[] = {
      {"no such name", Reply(9, 0x8183, 0, ""), true, true},
      {"no record of the type", Reply(9, 0x8180, 0, ""), true, true},
      {"server failure", Reply(9, 0x8182, 0, ""), false, false},
      {"truncated", Reply(9, 0x8380, 0, ""), false, false},
      {"other id", Reply(8, 0x8180, 0, ""), false, false},
      {"a query, not a reply", Reply(9, 0x0100, 0, ""), false, false},
      {"cut header", std::string("\x00\x09\x81", 3), false, false},
      {"record count beyond the data",
       Reply(9, 0x8180, 2, SrvRecord(1, 1, 1, std::string("\x00", 1))), false,
       false},
      {"pointer to itself",
       Reply(9, 0x8180, 1, SrvRecord(1, 1, 1, self_pointer)), false, false},
      {"pointer forwards",
       Reply(9, 0x8180, 1, SrvRecord(1, 1, 1, std::string("\xc0\x7f", 2))),
       false, false},
      {"too many records", Reply(9, 0x8180, 1000, ""), false, false},
  };
  for (const Case& c : cases) {
    base::Result<Answer> a = DecodeAnswer(c.message, 9, Type::kSRV);
    EXPECT_EQ(a.ok(), c.ok) << c.name;
    if (a.ok()) {
      EXPECT_EQ(a->not_found, c.not_found) << c.name;
    }
  }
}

TEST(DnsTest, LookupAgainstDnsmasq) {
  if (!testing::Dnsmasq::Installed()) GTEST_SKIP() << "dnsmasq is not installed";
  testing::Dnsmasq server({"--srv-host=_prom._tcp.test,127.0.0.1,9100",
                  "--host-record=a.test,127.0.0.2",
                  "--host-record=six.test,::1"});
  ASSERT_TRUE(server.ready()) << server.Stderr();
  // One budget of 20 s covers all four look-ups.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 20s);

  base::Result<Answer> srv =
      Lookup(ctx, server.server(), "_prom._tcp.test", Type::kSRV);
  ASSERT_TRUE(srv.ok()) << srv.error().message();
  ASSERT_EQ(srv->srvs.size(), 1u);
  EXPECT_EQ(srv->srvs[0].target, "127.0.0.1");
  EXPECT_EQ(srv->srvs[0].port, 9100);

  base::Result<Answer> a = Lookup(ctx, server.server(), "a.test", Type::kA);
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->addresses, std::vector<std::string>{"127.0.0.2"});

  base::Result<Answer> six =
      Lookup(ctx, server.server(), "six.test", Type::kAAAA);
  ASSERT_TRUE(six.ok()) << six.error().message();
  EXPECT_EQ(six->addresses, std::vector<std::string>{"::1"});

  base::Result<Answer> none =
      Lookup(ctx, server.server(), "nothing.test", Type::kSRV);
  ASSERT_TRUE(none.ok()) << none.error().message();
  // An absent name is a result, not an error.
  EXPECT_TRUE(none->not_found);
  cancel();
}

// The socket has to be bound: for a closed port the kernel could report a refusal, and Lookup
// would fail before the 300 ms are up. ctx.Done() checks that time ended it.
TEST(DnsTest, LookupEndsWithItsContext) {
  // A bound socket that never answers.
  const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0, so the kernel chooses one; getsockname below reads it back.
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 300ms);
  base::Result<Answer> a =
      Lookup(ctx, "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)),
             "a.test", Type::kA);
  EXPECT_FALSE(a.ok());
  EXPECT_TRUE(ctx.Done());
  cancel();
  ::close(silent);
}

// Only the form is checked, as the address depends on the machine.
TEST(DnsTest, SystemServerHasAPort) {
  const std::string s = SystemServer();
  EXPECT_NE(s.rfind(':'), std::string::npos) << s;
}

}  // namespace
}  // namespace quorvane::protocol::dns
