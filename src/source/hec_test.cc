/*
 * Runs bodies through both record readers and through the entry point that picks between them, and
 * compares the results. A table of bodies checks that the two readers agree and which bodies the
 * single-pass one takes; it never spells out the expected records. A second test therefore
 * compares both readers with one literal record.
 */
#include "src/source/hec.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::source {
namespace {

// The single-pass reader must write exactly what the tree reader writes,
// and decline (leaving the tree reader to answer) whatever it cannot.
TEST(HecRecordsTest, SinglePassReaderMatchesTheTreeReader) {
  // The envelope is depth 1 and the first bracket depth 2, so the 64th of the 70 brackets reaches
  // depth 65, past the single-pass limit of 64.
  const std::string deep =
      R"({"event":)" + std::string(70, '[') + std::string(70, ']') + "}";
  struct Case {
    const char* label;
    std::string body;
    // False says only that the reader declines; the tree reader may still accept the body or
    // answer with an error.
    bool handled;  // by the single-pass reader
  };
  // Several numbers sit on a limit: 1e299 counts one digit plus 299, exactly the 300 allowed,
  // while 1e400 and the 401-digit integer both count 401. 1e0000001 is small but has seven
  // exponent digits where six are allowed.
  const Case cases[] = {
      {"empty body", "", true},
      {"only white space", " \r\n\t ", true},
      {"envelope and object event",
       R"({"time":1765960001.001,"host":"web-01","source":"/var/log/a",)"
       R"("sourcetype":"app","index":"main","fields":{"x":1},)"
       R"("event":{"message":"GET /x","level":"info","status":200}})",
       true},
      {"string event", R"({"event":"hello","host":"h"})", true},
      {"the event's members win over the envelope and message",
       R"({"host":"outer","event":{"host":"inner","message":"own"}})", true},
      {"repeated names: the last one counts",
       R"({"event":1,"host":"a","host":"b","event":{"k":1,"k":2,"a":0}})",
       true},
      {"nested members sorted, arrays kept in order",
       R"({"event":{"z":{"b":[3,{"y":1,"x":2}],"a":null},"b":[true,false]}})",
       true},
      {"numbers as written",
       R"({"event":[1.50,1e5,1E+05,-0.0,0,-12,12345678901234567890,)"
       R"(-9223372036854775809,1e-400,0.000001,1e299]})",
       true},
      {"a number beyond the float range", R"({"event":1e400})", false},
      {"a long integer", R"({"event":1)" + std::string(400, '0') + "}", false},
      {"a long exponent", R"({"event":1e0000001})", false},
      {"negative zero", R"({"event":-0})", false},
      {"short escapes", R"({"event":"q\" b\\ s\/ \b\f\n\r\t"})", true},
      {"characters the writer escapes", R"({"event":"<a href='x'>&amp;</a>"})",
       true},
      {"multi-byte text",
       "{\"event\":\"\xe6\xbe\x9c\xe9\xa9\xbf \xe2\x80\xa8\"}", true},
      {"a \\u escape", R"({"event":"\u0041\ud83d\ude00"})", false},
      {"an escaped name", R"({"ev\u0065nt":"x"})", false},
      {"a name with a short escape", R"({"a\nb":1,"event":2})", false},
      {"bytes that are not UTF-8", "{\"event\":\"\xff\"}", false},
      {"a control byte in a string", "{\"event\":\"a\x01\"}", false},
      {"envelopes back to back and spaced",
       "{\"event\":1}{\"event\":2}\r\n { \"event\" : [ 1 , 2 ] }\n", true},
      {"null and array events", R"({"event":null}{"event":[]})", true},
      {"empty object event", R"({"event":{}})", true},
      {"nesting the single-pass reader leaves alone", deep, false},
      {"a byte-order mark", "\xef\xbb\xbf{\"event\":1}", false},
      {"no event", R"({"host":"h"})", false},
      {"a null envelope", "null", false},
      {"an array envelope", R"([{"event":1}])", false},
      {"text after the last envelope", R"({"event":1} x)", false},
      {"cut short", R"({"event":{"a":1)", false},
      {"a leading zero", R"({"event":01})", false},
      {"a bare minus", R"({"event":-})", false},
      {"a fraction without digits", R"({"event":1.})", false},
      {"a misspelt literal", R"({"event":nul})", false},
      {"a missing colon", R"({"event" 1})", false},
      {"a trailing comma", R"({"event":1,})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const base::Result<std::string> tree = HecRecordsTree(c.body);
    const std::optional<std::string> fast = HecRecordsFast(c.body);
    // HecRecords falls back to the tree reader, so a needless decline would leave its output
    // unchanged; only this check notices one.
    EXPECT_EQ(fast.has_value(), c.handled);
    if (fast.has_value()) {
      ASSERT_TRUE(tree.ok()) << tree.error().message();
      EXPECT_EQ(*fast, *tree);
    }
    const base::Result<std::string> got = HecRecords(c.body);
    // Must stop the case on a mismatch, since the branches below read the value or the error of
    // both results.
    ASSERT_EQ(got.ok(), tree.ok());
    if (got.ok()) {
      EXPECT_EQ(*got, *tree);
    } else {
      EXPECT_EQ(got.error().message(), tree.error().message());
    }
  }
}

TEST(HecRecordsTest, RecordFormWrittenByBothReaders) {
  const std::string body =
      R"({"time":1.50,"host":"h","fields":{"f":1},)"
      R"("event":{"message":"m","b":[1,{"d":2,"c":3}],"a":"<"}})";
  // "fields" is not a carried envelope member and drops out, the event's own "message" replaces
  // the whole event under that name, and 1.50 keeps its trailing zero.
  const std::string want =
      R"([{"a":"\u003c","b":[1,{"c":3,"d":2}],"host":"h","message":"m",)"
      R"("time":1.50}])";
  ASSERT_TRUE(HecRecordsFast(body).has_value());
  EXPECT_EQ(*HecRecordsFast(body), want);
  EXPECT_EQ(*HecRecordsTree(body), want);
}

}  // namespace
}  // namespace quorvane::source
