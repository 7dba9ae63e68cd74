#include "src/base/xml/xml.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvane::base::xml {
namespace {

constexpr const char* kOrder =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<OrderEvent actionCode="5">
  <OrderNumber>ORD12345</OrderNumber>
  <!-- a comment -->
  <Item id="1">apple <b>red</b><![CDATA[ & <ripe>]]></Item>
  <Item id="2">pear</Item>
</OrderEvent>)";

constexpr const char* kEntry =
    "<entry><fieldarray><fielda>one</fielda><fielda>two</fielda>"
    "<x><fielda>three</fielda></x></fieldarray></entry>";

std::string Nest(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "<a>";
  s += "x";
  for (int i = 0; i < depth; ++i) s += "</a>";
  return s;
}

TEST(FirstNodeTextTest, Selects) {
  struct Case {
    const char* label;
    std::string doc;
    const char* xpath;
    std::optional<std::string> want;
  } cases[] = {
      {"attribute of the root", kOrder, "/OrderEvent/@actionCode", "5"},
      {"element text", kOrder, "//OrderNumber", "ORD12345"},
      {"first of several in document order", kOrder, "//Item",
       "apple red & <ripe>"},
      {"text node", kEntry, "/entry/fieldarray//fielda[1]/text()", "one"},
      {"descendants in document order", kEntry, "//x/fielda|//fielda[2]",
       "two"},
      {"no match", kOrder, "/nothing", std::nullopt},
      {"comment node", kOrder, "//comment()", ""},
      {"entities and references", "<a>&lt;&amp;&#x4e2d;&#65;</a>", "/a",
       "<&\xe4\xb8\xad"
       "A"},
      {"white space kept", "<a> <b>x</b> </a>", "/a", " x "},
      {"line ends normalised", "<a>1\r\n2</a>", "/a", "1\n2"},
      {"unknown entity left alone",
       "<!DOCTYPE a [<!ENTITY e \"expanded\">]><a>&e;</a>", "/a", "&e;"},
      {"external entity never read",
       "<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>",
       "/a", "&e;"},
      {"at the depth limit", Nest(kMaxDepth), "//a[not(a)]", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Result<std::optional<std::string>> got = FirstNodeText(c.doc, c.xpath);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(FirstNodeTextTest, Errors) {
  struct Case {
    const char* label;
    std::string doc;
    std::string xpath;
  } cases[] = {
      {"malformed", "<a><b></a>", "/a"},
      {"cut short", "<a>text", "/a"},
      {"empty", "", "/a"},
      {"not xml", "{\"a\": 1}", "/a"},
      {"bad expression", "<a/>", "/a[["},
      {"not a node set", "<a/>", "count(/a)"},
      {"nul in expression", "<a/>", std::string("/a\0b", 4)},
      {"too deep", Nest(kMaxDepth + 1), "/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(FirstNodeText(c.doc, c.xpath).ok());
  }
}

}  // namespace
}  // namespace quorvane::base::xml
