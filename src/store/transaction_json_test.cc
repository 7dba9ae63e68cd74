/*
 * Checks how the decoders of transactions and snapshots fail on input that is nested too deeply or
 * holds integers out of range. Error texts are compared in full, so a change of wording in the
 * decoder shows up here.
 */
#include <gtest/gtest.h>

#include <string>

#include "src/store/transaction.h"
#include "src/testing/nested_json.h"

namespace quorvane::store {
namespace {

std::string Deep(int levels, bool objects) {
  return testing::NestedJson(levels, objects);
}

TEST(TransactionJsonTest, VeryDeepRecordsFailClearly) {
  struct Case {
    const char* label;
    int levels;
    bool objects;
    const char* want;
  } cases[] = {
      {"10,000 arrays", 10'000, false,
       "json: invalid character '[' exceeded max depth"},
      {"10,000 objects", 10'000, true,
       "json: invalid character '{' exceeded max depth"},
      {"100,000 arrays", 100'000, false,
       "json: invalid character '[' exceeded max depth"},
      {"100,000 objects", 100'000, true,
       "json: invalid character '{' exceeded max depth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string deep = Deep(c.levels, c.objects);
    // The deep value sits under "x", a member the flow reader ignores. The error must therefore
    // come from parsing the text, not from reading the record.
    EXPECT_EQ(DecodeTransaction(R"({"flows":[{"id":"f","x":)" + deep + "}]}")
                  .error()
                  .message(),
              c.want);
    // The same check through a checkpoint, with the deep value inside an entry's item.
    EXPECT_EQ(DecodeSnapshot(R"({"format":1,"state":{"entries":[{"item":)"
                             R"({"flow_id":"f","extra":)" +
                             deep + "}}]}}")
                  .error()
                  .message(),
              c.want);
  }
}

TEST(TransactionJsonTest, IntegerMembersAreRangeChecked) {
  // One more than the largest int64_t; the last case below shows that the largest value itself is
  // accepted.
  EXPECT_EQ(DecodeTransaction(R"({"queue_sequence":9223372036854775808})")
                .error()
                .message(),
            "json: cannot unmarshal number into Go value of type int64 (field "
            "queue_sequence)");
  // The sequence is unsigned, so the nearest value outside its range is -1.
  EXPECT_EQ(DecodeSnapshot(R"({"sequence":-1})").error().message(),
            "json: cannot unmarshal number into Go value of type uint64 "
            "(field sequence)");
  auto tx = DecodeTransaction(R"({"queue_sequence":9223372036854775807})");
  ASSERT_TRUE(tx.ok()) << tx.error().message();
  EXPECT_EQ(tx->queue_sequence, INT64_MAX);
}

}  // namespace
}  // namespace quorvane::store
