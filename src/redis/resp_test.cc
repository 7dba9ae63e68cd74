/*
 * Pins the exact bytes AppendCommand writes and the three outcomes of ParseReply. Each valid reply
 * is parsed with more bytes behind it and then at each shorter length, which fixes both where a
 * reply ends and when more input is needed. Invalid replies are matched by their full error
 * message.
 */
#include "src/redis/resp.h"

#include <gtest/gtest.h>

namespace quorvane::redis {
namespace {

TEST(RespTest, CommandIsAnArrayOfBulkStrings) {
  std::string out;
  // Lengths count bytes, so "a\r\nb" goes out as $4 with its CRLF untouched, and the empty
  // argument still takes a $0 header and a closing CRLF.
  AppendCommand(&out, {"RPUSH", "k", "a\r\nb", ""});
  EXPECT_EQ(out, "*4\r\n$5\r\nRPUSH\r\n$1\r\nk\r\n$4\r\na\r\nb\r\n$0\r\n\r\n");
}

TEST(RespTest, ValidRepliesAndEveryCut) {
  struct Case {
    const char* label;
    std::string wire;
    Reply::Type type;
    std::string text;
    int64_t integer;
    size_t elements;
  } cases[] = {
      {"status", "+OK\r\n", Reply::Type::kStatus, "OK", 0, 0},
      {"error", "-WRONGTYPE bad\r\n", Reply::Type::kError, "WRONGTYPE bad", 0,
       0},
      {"integer", ":-42\r\n", Reply::Type::kInteger, "", -42, 0},
      {"bulk with CRLF inside", "$4\r\na\r\nb\r\n", Reply::Type::kBulk,
       "a\r\nb", 0, 0},
      {"null bulk", "$-1\r\n", Reply::Type::kNull, "", 0, 0},
      {"nested array", "*2\r\n$2\r\nid\r\n*1\r\n:1\r\n", Reply::Type::kArray,
       "", 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Reply r;
    size_t used = 0;
    base::Error err;
    ASSERT_EQ(ParseReply(c.wire + "+next\r\n", &r, &used, &err),
              Parse::kComplete);
    // The appended "+next\r\n" must not be counted: for "+OK\r\n" `used` is 5, the offset where
    // the next reply starts.
    EXPECT_EQ(used, c.wire.size());
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.integer, c.integer);
    EXPECT_EQ(r.elements.size(), c.elements);
    // Cut 0 is included: empty input is incomplete, not invalid.
    for (size_t cut = 0; cut < c.wire.size(); ++cut) {
      EXPECT_EQ(ParseReply(c.wire.substr(0, cut), &r, &used, &err),
                Parse::kIncomplete)
          << cut;
    }
  }
}

TEST(RespTest, InvalidReplies) {
  std::string deep;
  // The loop includes i == kMaxDepth, so it writes 33 headers for a limit of 32.
  for (int i = 0; i <= kMaxDepth; ++i) deep += "*1\r\n";
  deep += ":1\r\n";
  struct Case {
    const char* label;
    std::string wire;
    const char* error;
  } cases[] = {
      {"unknown type", "!x\r\n", "redis: protocol error: unknown reply type"},
      {"bad integer", ":1x\r\n", "redis: protocol error: bad number"},
      {"negative bulk", "$-2\r\n", "redis: protocol error: bad bulk length"},
      {"oversized bulk", "$600000000\r\n",
       "redis: protocol error: bad bulk length"},
      {"unterminated bulk", "$1\r\nab\r\n",
       "redis: protocol error: bulk string not terminated"},
      {"huge array", "*99999999\r\n",
       "redis: protocol error: bad array length"},
      {"too deep", deep, "redis: protocol error: arrays nested too deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Reply r;
    size_t used = 0;
    base::Error err;
    // The oversized cases hold a header and no content: 600000000 is above kMaxBulk (536870912),
    // so the length must be refused at once instead of giving kIncomplete.
    EXPECT_EQ(ParseReply(c.wire, &r, &used, &err), Parse::kInvalid);
    EXPECT_EQ(err.message(), c.error);
  }
}

}  // namespace
}  // namespace quorvane::redis
