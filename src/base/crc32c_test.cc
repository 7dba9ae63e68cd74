#include "src/base/crc32c.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::base::crc32c {
namespace {

TEST(Crc32cTest, KnownValues) {
  struct Case {
    const char* label;
    std::string data;
    uint32_t want;
  } cases[] = {
      {"empty", "", 0},
      {"check string", "123456789", 0xE3069283u},
      {"32 zero bytes", std::string(32, '\0'), 0x8A9136AAu},
      {"32 0xff bytes", std::string(32, '\xff'), 0x62A8AB43u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Value(c.data), c.want);
    EXPECT_EQ(ExtendPortable(0, c.data.data(), c.data.size()), c.want);
    if (HardwareAvailable()) {
      EXPECT_EQ(ExtendHardware(0, c.data.data(), c.data.size()), c.want);
    }
  }
}

// Every split point and length must agree between the two routines and with
// a one-shot computation, so that a running checksum over a record read in
// pieces equals the checksum the writer computed.
TEST(Crc32cTest, ExtendAcrossSplitsMatchesWhole) {
  std::string data;
  for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>(i * 131 + 7));
  for (size_t len = 0; len <= data.size(); len += 13) {
    std::string_view d(data.data(), len);
    uint32_t whole = ExtendPortable(0, d.data(), d.size());
    if (HardwareAvailable()) {
      ASSERT_EQ(ExtendHardware(0, d.data(), d.size()), whole) << len;
    }
    for (size_t split = 0; split <= len; split += 5) {
      uint32_t part = Extend(Value(d.substr(0, split)), d.substr(split));
      ASSERT_EQ(part, whole) << len << " " << split;
    }
  }
}

}  // namespace
}  // namespace quorvane::base::crc32c
