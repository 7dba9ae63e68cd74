/*
 * Tests header building and URL lists through small JSON configurations. Config parses the
 * literal, the builders under test produce a Headers object, and Get reads one entry back. The
 * credential table fixes the order of precedence, which runs in opposite directions for
 * destinations and sources.
 */
#include "src/kind/probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/base/json/parse.h"

namespace quorvane::kind {
namespace {

// Takes valid JSON only, as the parse result is dereferenced directly.
base::json::Value Config(std::string_view json) {
  return *base::json::Parse(json);
}

// Compares names exactly, so callers pass the canonical form. The marker text tells a missing
// header from one with an empty value.
std::string Get(const Headers& h, std::string_view name) {
  for (const Header& e : h.list()) {
    if (e.name == name) return e.value;
  }
  return "<absent>";
}

// Most cases offer several credentials at once, so the expected value shows which one won. In the
// last, the username 7 is not a string and reads as empty, so no header is set.
TEST(ProbeHeadersTest, CredentialsAndCustomHeaders) {
  // "u:p" and "u:" in base64.
  struct Case {
    const char* label;
    const char* config;
    bool source;
    const char* authorization;
  } cases[] = {
      {"destination basic", R"({"username":"u","password":"p","token":"t"})",
       false, "Basic dTpw"},
      {"destination token", R"({"token":"t"})", false, "Bearer t"},
      {"destination custom overrides",
       R"({"token":"t","headers":{"authorization":"X"}})", false, "X"},
      {"source token overrides basic and custom",
       R"({"username":"u","token":"t","headers":{"Authorization":"X"}})", true,
       "Bearer t"},
      {"source basic overrides custom",
       R"({"username":"u","headers":{"Authorization":"X"}})", true,
       "Basic dTo="},
      {"nothing", R"({"username":7})", false, "<absent>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const base::json::Value config = Config(c.config);
    // Both builders get the same scheme, so differing results come from their order of precedence
    // alone.
    const Headers h = c.source ? SourceHeaders(config, "Bearer ")
                               : DestinationHeaders(config);
    EXPECT_EQ(Get(h, "Authorization"), c.authorization);
  }
}

TEST(ProbeHeadersTest, CustomValuesAsPlainTextUnderCanonicalNames) {
  const Headers h = DestinationHeaders(Config(
      R"({"headers":{"x-tenant-id":"a","x-n":12,"x-f":1.5,"x-b":true,"x-l":[1,"a"]}})"));
  EXPECT_EQ(Get(h, "X-Tenant-Id"), "a");
  EXPECT_EQ(Get(h, "X-N"), "12");
  EXPECT_EQ(Get(h, "X-F"), "1.5");
  EXPECT_EQ(Get(h, "X-B"), "true");
  EXPECT_EQ(Get(h, "X-L"), R"([1,"a"])");
  // gRPC metadata: lower case names, empty values dropped.
  Headers m;
  m.Set("Authorization", "Bearer t");
  // Set stores the empty value; Metadata is what drops it, leaving one entry of two.
  m.Set("X-Empty", "");
  const std::vector<Header> md = m.Metadata();
  ASSERT_EQ(md.size(), 1u);
  EXPECT_EQ(md[0].name, "authorization");
}

// The number in the list is skipped, the blank line and the leading space are kept, "" gives one
// empty entry and 7 gives none.
TEST(ProbeUrlEntriesTest, ListsAndLines) {
  struct Case {
    const char* value;
    std::vector<std::string> want;
  } cases[] = {
      {R"(["a",1,"b"])", {"a", "b"}},
      {R"("a\n\n b")", {"a", "", " b"}},
      {R"("")", {""}},
      {R"(7)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const base::json::Value v = Config(c.value);
    EXPECT_EQ(UrlEntries(&v), c.want);
  }
  // Find returns nullptr for an absent key, so its result can be passed straight in.
  EXPECT_TRUE(UrlEntries(nullptr).empty());
}

}  // namespace
}  // namespace quorvane::kind
