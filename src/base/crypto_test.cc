/*
 * Checks the crypto helpers against fixed known answers and, for random output, against its form
 * and variety. Table rows run in a loop, with SCOPED_TRACE naming the row that failed.
 */
#include "src/base/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "src/base/hex.h"

namespace quorvane::base {
namespace {

TEST(CryptoTest, Sha256HexMatchesKnownDigests) {
  struct Case {
    const char* label;
    std::string_view in;
    std::string_view digest;
  };
  // The empty row shows that no input is still a valid message, and the last row that multi-byte
  // text is hashed as its plain bytes.
  const Case cases[] = {
      {"empty text", "",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"utf-8 bytes", "令牌",
       "735da237b6da18549a2c55a0efef66bf7398a4e615fc67a63b2a6a0516e446d6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Sha256Hex(c.in), c.digest);
  }
}

TEST(CryptoTest, DigestHexOfEveryAlgorithm) {
  struct Case {
    const char* label;
    Digest digest;
    std::string_view want;
  };
  // All rows hash the same text, so a wrong mapping from enumerator to algorithm shows up in the
  // value and, as the lengths differ, in the size too.
  const Case cases[] = {
      {"md5", Digest::kMd5, "900150983cd24fb0d6963f7d28e17f72"},
      {"sha1", Digest::kSha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"sha256", Digest::kSha256,
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha512", Digest::kSha512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(DigestHex(c.digest, "abc"), c.want);
  }
}

TEST(CryptoTest, HmacSha256MatchesRfc4231) {
  // Hmac returns raw bytes, so they are encoded before being compared with the printed digits.
  EXPECT_EQ(HexEncode(Hmac(Digest::kSha256, "Jefe",
                           "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(CryptoTest, RandomHexIsLowerHexOfTheAskedLengthAndVaries) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = RandomHex(24);
    ASSERT_EQ(id.size(), 48u);
    for (char c : id) {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    }
    seen.insert(id);
  }
  // With 192 random bits per value, a repeat among 200 is practically impossible, so a smaller set
  // means the generator repeats itself.
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(RandomHex(0), "");
}

TEST(CryptoTest, ConstantTimeEqualComparesWholeTexts) {
  struct Case {
    const char* label;
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"both empty", "", "", true},
      {"same", "abc", "abc", true},
      {"last byte differs", "abc", "abd", false},
      {"prefix", "ab", "abc", false},
      {"empty against text", "", "a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal);
    // Swapping the arguments matters for the rows of unequal length, where either side may be the
    // shorter.
    EXPECT_EQ(ConstantTimeEqual(c.b, c.a), c.equal);
  }
}

}  // namespace
}  // namespace quorvane::base
