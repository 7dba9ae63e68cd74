/*
 * Checks encoding, decoding and the single-digit look-up, with a round trip over every byte value
 * tying the first two together.
 */
#include "src/base/hex.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

namespace quorvane::base {
namespace {

TEST(HexTest, EncodeWritesLowerCaseHighNibbleFirst) {
  EXPECT_EQ(HexEncode(std::string_view("")), "");
  // The explicit length is needed because the text starts with a NUL byte, which would otherwise
  // end it at once.
  EXPECT_EQ(HexEncode(std::string_view("\x00\x0f\xf0\xff\x5a", 5)),
            "000ff0ff5a");
  const std::array<unsigned char, 3> bytes = {0xde, 0xad, 0x01};
  EXPECT_EQ(HexEncode(bytes), "dead01");
  std::string out = "id:";
  AppendHex(&out, "\xab");
  EXPECT_EQ(out, "id:ab");
}

TEST(HexTest, DecodeReadsEitherCaseAndRefusesWhatIsNotPairsOfDigits) {
  struct Case {
    const char* hex;
    std::optional<std::string> want;
  };
  // An empty input decodes to an empty string, which is a success and distinct from nullopt.
  const Case cases[] = {
      {"", std::string()},
      {"00ff5A", std::string("\x00\xff\x5a", 3)},
      {"DEADbeef", std::string("\xde\xad\xbe\xef")},
      {"abc", std::nullopt},       // odd length
      {"0g", std::nullopt},        // not a digit
      {"0 ", std::nullopt},        // space
      {"\xff\x30", std::nullopt},  // a byte above 0x7f
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(HexDecode(c.hex), c.want);
  }
  // All 256 byte values, including NUL and those that are negative where char is signed.
  const std::string all = [] {
    std::string s;
    for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
    return s;
  }();
  EXPECT_EQ(HexDecode(HexEncode(all)), all);
}

TEST(HexTest, DigitValue) {
  static_assert(HexDigitValue('0') == 0 && HexDigitValue('9') == 9);
  static_assert(HexDigitValue('a') == 10 && HexDigitValue('F') == 15);
  static_assert(HexDigitValue('g') == -1 && HexDigitValue('/') == -1);
  static_assert(HexDigitValue(U'\uff10') == -1);  // full-width zero
  // The char overload converts through unsigned char, so this byte is looked up as 0xe0, beyond
  // the digit and letter ranges.
  EXPECT_EQ(HexDigitValue(static_cast<char>(0xe0)), -1);
}

}  // namespace
}  // namespace quorvane::base
