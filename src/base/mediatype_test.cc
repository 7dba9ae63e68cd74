/*
 * Runs a table of header values through ParseMediaType, comparing either the resulting type or the
 * exact error text. The table does not look at parameters, so a separate case after the loop
 * checks a stored name and value.
 */
#include "src/base/mediatype.h"

#include <gtest/gtest.h>

namespace quorvane::base {
namespace {

TEST(MediaTypeTest, Parses) {
  struct Case {
    const char* label;
    const char* in;
    const char* type;  // empty: an error with `err`
    const char* err;
  } cases[] = {
      {"plain", "text/plain", "text/plain", ""},
      {"case and blanks", " Application/X-Protobuf ; charset=UTF-8",
       "application/x-protobuf", ""},
      {"quoted parameter", "text/plain; a=\"b;c\"", "text/plain", ""},
      {"trailing semicolon", "text/plain;", "text/plain", ""},
      {"no type", "; charset=utf-8", "", "mime: no media type"},
      {"no slash", "text plain", "", "mime: expected slash after first token"},
      {"no subtype", "text/", "", "mime: expected token after slash"},
      {"junk after subtype", "text/plain/x", "",
       "mime: unexpected content after media subtype"},
      {"bad parameter", "text/plain; charset", "",
       "mime: invalid media parameter"},
      {"duplicate parameter", "text/plain; a=1; A=2", "",
       "mime: duplicate parameter name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Result<MediaType> mt = ParseMediaType(c.in);
    if (*c.type == 0) {
      ASSERT_FALSE(mt.ok());
      EXPECT_EQ(mt.error().message(), c.err);
      continue;
    }
    // Must stop the test on failure, because the next line reads the value, which an error result
    // does not have.
    ASSERT_TRUE(mt.ok()) << mt.error().message();
    EXPECT_EQ(mt->type, c.type);
  }
  // Once C++ has read the literal, the value is "a\"b" in quotes; it is stored as the three
  // characters a"b under the lower-cased name.
  Result<MediaType> q = ParseMediaType("text/plain; Charset=\"a\\\"b\"");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->params.at("charset"), "a\"b");
}

}  // namespace
}  // namespace quorvane::base
