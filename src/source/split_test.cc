/*
 * Checks how SplitRecords cuts a batch that holds more records than the decoder takes. Helper
 * functions build inputs at the bound, one record over it and one over twice it, with sizes
 * derived from the limits rather than written out. Expected pieces are compared as whole batches,
 * so the copied fields count as much as the data. Further tests cover a line too long for any
 * batch and a batch with a cursor.
 */
#include "src/source/split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::source {
namespace {

constexpr size_t kMax = model::kMaxBatchRecords;

// Tags and time are set so that a piece which loses them compares unequal. The cursor fields stay
// empty, because a cursor would stop the split.
model::Batch Batch(std::string format, std::string data) {
  model::Batch b;
  b.format = std::move(format);
  b.data = std::move(data);
  b.tags = {{"k", "v"}};
  b.received_at = 7;
  return b;
}

// `between` follows each record, the last included: Lines(2, "\n") gives "r0\n\nr1\n\n".
std::string Lines(size_t n, std::string_view between = "") {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += "r" + std::to_string(i) + "\n";
    s += between;
  }
  return s;
}

// Records from..to-1 as a JSON array, elements separated by `sep`.
std::string Array(size_t from, size_t to, std::string_view sep = ", ") {
  std::string s = "[";
  for (size_t i = from; i < to; ++i) {
    if (i > from) s += sep;
    // The inner spaces and the trailing zero of 1.50 would be lost if elements were parsed and
    // written again.
    s += R"({"n": 1.50, "i":)" + std::to_string(i) + "}";
  }
  return s + "]";
}

TEST(SplitRecordsTest, PiecesHoldAtMostOneDecoderBatch) {
  // Pieces of lines are cut where a record starts; pieces of an array keep
  // its elements as written.
  const std::string lines = Lines(kMax + 1, "\n \r\n");
  // The cut falls where record kMax + 1 starts, so blank lines after record kMax stay in the first
  // piece.
  const size_t cut = Lines(kMax, "\n \r\n").size();
  const std::string array = Array(0, kMax + 1);
  struct Case {
    const char* label;
    model::Batch in;
    // Empty means the batch comes back unchanged as the sole result.
    std::vector<std::string> want;
  } cases[] = {
      {"text at the bound", Batch("text", Lines(kMax, "\n")), {}},
      {"text one over",
       Batch("text", lines),
       {lines.substr(0, cut), lines.substr(cut)}},
      {"ndjson twice over",
       Batch("ndjson", Lines(2 * kMax + 1)),
       {Lines(kMax), Lines(2 * kMax).substr(Lines(kMax).size()),
        "r" + std::to_string(2 * kMax) + "\n"}},
      {"json array at the bound", Batch("json", Array(0, kMax)), {}},
      {"json array one over",
       Batch("json", " " + array + "\n"),
       {Array(0, kMax, ","), Array(kMax, kMax + 1, ",")}},
      {"invalid json is the decoder's to word",
       Batch("json", array + ","),
       {}},
      {"protobuf has no record bound", Batch("protobuf", Lines(kMax + 1)), {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    const model::Batch in = c.in;
    base::Result<std::vector<model::Batch>> out = SplitRecords(c.in);
    ASSERT_TRUE(out.ok()) << out.error().message();
    if (c.want.empty()) {
      ASSERT_EQ(out->size(), 1u);
      EXPECT_EQ(out->front(), in);
      continue;
    }
    ASSERT_EQ(out->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      model::Batch want = in;
      want.data = c.want[i];
      EXPECT_EQ((*out)[i], want) << i;
    }
  }
}

TEST(SplitRecordsTest, LineNoBatchCanTakeIsRefused) {
  // With its line feed such a line is exactly kMaxBatchLineBytes long. The missing line feed of a
  // last line is counted too, so both accepted forms sit at the limit, and one more 'x' passes it.
  const std::string fits(model::kMaxBatchLineBytes - 1, 'x');
  for (const char* format : {"text", "ndjson"}) {
    SCOPED_TRACE(format);
    EXPECT_TRUE(SplitRecords(Batch(format, "a\n" + fits + "\n")).ok());
    EXPECT_TRUE(SplitRecords(Batch(format, "a\n" + fits)).ok());
    base::Result<std::vector<model::Batch>> out =
        SplitRecords(Batch(format, "a\n" + fits + "x\n"));
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(out.error().Is(ErrRecordLineTooLong));
  }
}

TEST(SplitRecordsTest, BatchWithCursorStaysWhole) {
  // One record over the bound, so without the cursor this batch would be split.
  model::Batch b = Batch("text", Lines(kMax + 1));
  b.cursor_key = "c";
  b.next_cursor = "n";
  base::Result<std::vector<model::Batch>> out = SplitRecords(b);
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ(out->front(), b);
}

}  // namespace
}  // namespace quorvane::source
