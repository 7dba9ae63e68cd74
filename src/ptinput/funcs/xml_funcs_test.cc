/*
 * Runs one-line scripts over a point holding a single message and compares the error, the final
 * point and the debug log. Successful lookups must log nothing, and failed ones must log one line
 * and leave the point as it was.
 */
#include "src/ptinput/funcs/xml_funcs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/ptinput/funcs/parse_funcs_test_util.h"

namespace quorvane::ptinput::funcs {
namespace {

constexpr const char* kOrder =
    R"(<OrderEvent actionCode="5"><Item>a</Item><Item>b</Item></OrderEvent>)";
// Each fielda is the first in its own parent, so //fielda[1] matches both. The expected "one"
// comes from document order, not from the index.
constexpr const char* kEntry =
    "<entry><fieldarray><x><fielda>one</fielda></x>"
    "<fielda>two</fielda></fieldarray></entry>";

struct Case {
  const char* label;
  const char* script;
  const char* message;
  const char* err;       // expected error text; empty for none
  const char* written;   // the key/value written after message, or empty
  const char* log = "";  // part of the one debug line expected, or empty
};

TEST(XMLTest, Runs) {
  const Case cases[] = {
      {"attribute of the root", "xml(_, '/OrderEvent/@actionCode', code)",
       kOrder, "", "code=str(5)"},
      {"text node", "xml(_, '/entry/fieldarray//fielda[1]/text()', f)", kEntry,
       "", "f=str(one)"},
      {"several: the first in document order", "xml(_, '//Item', 'it')", kOrder,
       "", "it=str(a)"},
      {"attribute path as target", "xml(_, '//Item[2]', a.b)", kOrder, "",
       "a.b=str(b)"},
      {"no match", "xml(_, '/nothing', x)", kOrder, "", "",
       "\tcan't find any XML Node that matches the XPath expr: /nothing\n"},
      {"malformed", "xml(_, '/a', x)", "<a><b></a>", "", "", "\txml: "},
      {"bad expression", "xml(_, '/a[[', x)", "<a/>", "", "", "\txpath: "},
      {"missing input", "xml(nokey, '/a', x)", "<a/>", "", "", "\tnil\n"},
      {"two arguments", "xml(_, '/a')", "", "t:1:1: func xml expects 3 args",
       ""},
      {"expression not a literal", "xml(_, p, x)", "",
       "t:1:8: expect StringLiteral, got Identifier", ""},
      {"target kind", "xml(_, '/a', 1)", "",
       "t:1:14: expect AttrExpr or Identifier or StringLiteral, got "
       "IntLiteral",
       ""},
      {"input kind", "xml(1, '/a', x)", "",
       "t:1:5: expect StringLiteral or Identifier or AttrExpr, got IntLiteral",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::ParseOutcome o = testing::RunParse(
        c.script, {{"message", point::Value(std::string(c.message))}});
    EXPECT_EQ(o.err, c.err);
    // After a compile error there is no point or log to compare.
    if (!o.err.empty()) continue;
    // The message must survive each run unchanged, with the new key after it.
    std::string want = std::string("message=str(") + c.message + ")";
    if (*c.written != '\0') want += std::string(" ") + c.written;
    EXPECT_EQ(o.point, want);
    if (*c.log == '\0') {
      // The streamed part is evaluated only on failure, when there is a first line to show.
      EXPECT_TRUE(o.logs.empty()) << o.logs[0];
    } else {
      // An ASSERT, because the next line reads logs[0].
      ASSERT_EQ(o.logs.size(), 1u);
      // Only a part is matched, so the parser's own wording after "xml: " or "xpath: " may vary.
      EXPECT_NE(o.logs[0].find(c.log), std::string::npos) << o.logs[0];
    }
  }
}

}  // namespace
}  // namespace quorvane::ptinput::funcs
