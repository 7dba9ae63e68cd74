/*
 * Runs the password rules, hashing, matching and identifiers against the real libcrypt and
 * OpenSSL, and checks digests and the client address taken from a request. The rules and address
 * tests walk tables whose label or input is traced, so a failure names its row. The hashing tests
 * feed HashPassword's result back into PasswordMatches, because a fresh salt makes the text itself
 * unpredictable.
 */
#include "src/server/password.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "src/server/auth.h"

namespace quorvane::server {
namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(PasswordTest, Rules) {
  struct Case {
    const char* label;
    std::string password;
    const char* want;  // empty: accepted
  } cases[] = {
      {"11 characters", std::string(11, 'a'), "密码至少需要 12 个字符"},
      {"12 characters", std::string(12, 'a'), ""},
      {"12 Chinese characters (36 bytes)", Repeat("密", 12), ""},
      {"72 bytes", std::string(72, 'a'), ""},
      {"73 ASCII characters", std::string(73, 'a'),
       "密码过长，请缩短（英文最多 72 个字符）"},
      {"24 Chinese characters (72 bytes)", Repeat("码", 24), ""},
      {"25 Chinese characters (75 bytes)", Repeat("码", 25),
       "密码过长，请缩短（英文最多 72 个字符）"},
      {"invalid bytes count one each", std::string(12, '\xff'), ""},
      {"short is tested first", "", "密码至少需要 12 个字符"},
      {"11 runes of 4 bytes", Repeat("\xF0\x9F\x98\x80", 11),
       "密码至少需要 12 个字符"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // An accepted password yields an error with an empty message, so one comparison covers both
    // outcomes.
    EXPECT_EQ(CheckPasswordRules(c.password).message(), c.want);
  }
}

TEST(PasswordTest, BcryptAtCostTen) {
  base::Result<std::string> hash = HashPassword("correct horse battery");
  ASSERT_TRUE(hash.ok()) << hash.error().message();
  // Searching backwards from position 0 can match just at the start, which makes this a prefix
  // test.
  EXPECT_EQ(hash->rfind("$2b$10$", 0), 0u) << *hash;
  EXPECT_EQ(BcryptCost(*hash), 10);
  EXPECT_TRUE(PasswordMatches(*hash, "correct horse battery"));
  EXPECT_FALSE(PasswordMatches(*hash, "correct horse batterY"));
  EXPECT_FALSE(PasswordMatches(*hash, ""));
  // A second hash of the same password has its own salt.
  EXPECT_NE(*HashPassword("correct horse battery"), *hash);
  // Hashes made elsewhere in the "$2a$" form are read too (a public test
  // vector).
  EXPECT_TRUE(PasswordMatches(
      "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"));
  // Text that is no bcrypt setting counts as a mismatch, and so does an empty hash.
  EXPECT_FALSE(PasswordMatches("not a hash", "U*U"));
  EXPECT_FALSE(PasswordMatches("", ""));
}

TEST(PasswordTest, NulBytesAreNeverHashedOrMatched) {
  // The hash would cover only the text before the NUL.
  const std::string with_nul("abcdefghijkl\0mnop", 17);
  EXPECT_FALSE(HashPassword(with_nul).ok());
  // This is the hash of exactly the text before the NUL, so a comparison that stopped at the NUL
  // would wrongly succeed.
  base::Result<std::string> hash = HashPassword("abcdefghijkl");
  ASSERT_TRUE(hash.ok());
  EXPECT_FALSE(PasswordMatches(*hash, with_nul));
}

TEST(IdentifierTest, SixteenRandomBytesAsHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    base::Result<std::string> id = NewID(SecureRandom);
    ASSERT_TRUE(id.ok());
    ASSERT_EQ(id->size(), 32u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(*id);
  }
  // The set drops duplicates, so a size of 100 means no identifier came twice.
  EXPECT_EQ(seen.size(), 100u);
  // A failing source makes no identifier at all.
  base::Result<std::string> none = NewID([](std::span<unsigned char> out) {
    // One byte is written before the failure, so ignoring the error would yield an identifier from
    // a partly filled buffer.
    out[0] = 1;
    return base::Error::New("no entropy");
  });
  EXPECT_FALSE(none.ok());
}

TEST(IdentifierTest, DigestsAndConstantTimeEquality) {
  EXPECT_EQ(Sha256Hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
}

// The port and the brackets go when a port is present; a bare "::1" has colons but no port and
// must come back whole.
TEST(ClientIPTest, HostOfTheRemoteAddress) {
  struct Case {
    const char* remote;
    const char* want;
  } cases[] = {
      {"127.0.0.1:5555", "127.0.0.1"},
      {"[::1]:80", "::1"},
      {"no-port", "no-port"},
      {"::1", "::1"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    http::Request r;
    r.remote_addr = c.remote;
    EXPECT_EQ(ClientIP(r), c.want);
  }
}

}  // namespace
}  // namespace quorvane::server
