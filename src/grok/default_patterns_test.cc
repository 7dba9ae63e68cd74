/*
 * Checks the built-in patterns from their definitions to the captures they give on real lines. The
 * tests read the process-wide tables through the shared accessor or through map copies, so a test
 * that edits a map does it on its own copy. Expansions are compiled directly to check syntax and
 * capture names, while the sample lines go through CompilePattern and Run, the road a caller
 * takes. The last test pins the alternative definitions kept beside the defaults.
 */
#include "src/grok/default_patterns.h"

#include <gtest/gtest.h>

#include <set>

#include "src/grok/grok.h"

namespace quorvane::grok {
namespace {

// Looks up every defined name in the expansion; since both maps hold 78 entries, that also proves
// they have the same keys.
TEST(DefaultPatternsTest, AllSeventyEightExpandAndCompile) {
  const auto definitions = CopyDefalutPatterns();
  const PatternMap& expanded = DenormalizedDefaultPatterns();
  ASSERT_EQ(definitions.size(), 78u);
  ASSERT_EQ(expanded.size(), 78u);
  for (const auto& [name, definition] : definitions) {
    SCOPED_TRACE(name);
    ASSERT_EQ(expanded.count(name), 1u);
    const GrokPattern& p = *expanded.at(name);
    // No definition has an anonymous group or a declared type.
    EXPECT_EQ(p.Pattern(), definition);
    EXPECT_TRUE(p.VarbType().empty());
    ASSERT_NE(DefaultPatternDefinition(name), nullptr);
    EXPECT_EQ(*DefaultPatternDefinition(name), definition);
    // The expansion is compiled, not the definition, because a definition may still hold
    // references that only grok understands. The message after the expectation is evaluated only
    // on failure, so error() is not called on a good result.
    base::Result<CompiledRegexpMetaRef> meta =
        LoadCompiledRegexpMeta(p.Denormalized());
    EXPECT_TRUE(meta.ok()) << meta.error().message();
  }
  // An unknown name gives null, not an empty definition.
  EXPECT_EQ(DefaultPatternDefinition("NOPE"), nullptr);
}

// Compares the expansion byte for byte, so an equivalent expression with other grouping fails. The
// spelling matters elsewhere: CountDenormalizedCaptureBody searches this text for "(?P<".
TEST(DefaultPatternsTest, ExpansionsAsPrinted) {
  struct Case {
    const char* name;
    std::string_view denormalized;
  };
  const Case cases[] = {
      {"WORD", "\\b\\w+\\b"},
      {"NUMBER", "(?:(?:(?:[+-]?(?:[0-9]+(?:\\.[0-9]+)?)|\\.[0-9]+)))"},
      {"SYSLOGPROG",
       "(?P<program>[\\x21-\\x5a\\x5c\\x5e-\\x7e]+)(?:\\[(?P<pid>\\b(?:[1-9][0-"
       "9]*)\\b)\\])?"},
  };
  const PatternMap& expanded = DenormalizedDefaultPatterns();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expanded.at(c.name)->Denormalized(), c.denormalized);
  }
}

// The expected lists are in slot order and keep repeats. HTTPD_ERRORLOG names timestamp and
// loglevel twice, which makes BuildStructuredFastMatcher return none, so its lines run on the
// regular expression.
TEST(DefaultPatternsTest, NamedCapturesTravelWithTheirPatterns) {
  struct Case {
    const char* name;
    std::vector<std::string> captures;
  };
  const Case cases[] = {
      {"URI", {"port"}},
      {"SYSLOGBASE",
       {"timestamp", "facility", "priority", "logsource", "program", "pid"}},
      {"COMBINEDAPACHELOG",
       {"clientip", "ident", "auth", "timestamp", "verb", "request",
        "httpversion", "rawrequest", "response", "bytes", "referrer", "agent"}},
      {"HTTPD_ERRORLOG",
       {"timestamp", "loglevel", "clientip", "errormsg", "timestamp", "module",
        "loglevel", "pid", "tid", "proxy_errorcode", "proxy_errormessage",
        "client", "clientport", "errorcode", "message"}},
      {"COMMONENVOYACCESSLOG",
       {"timestamp", "method", "uri_path", "uri_param", "protocol",
        "status_code", "response_flags", "bytes_received", "bytes_sent",
        "duration", "upstream_service_time", "tcp_service_time",
        "forwarded_for", "user_agent", "request_id", "authority",
        "upstream_service"}},
  };
  const PatternMap& expanded = DenormalizedDefaultPatterns();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<CompiledRegexpMetaRef> meta =
        LoadCompiledRegexpMeta(expanded.at(c.name)->Denormalized());
    ASSERT_TRUE(meta.ok());
    EXPECT_EQ((*meta)->sub_match_names.name, c.captures);
  }
}

// Each case lists only the captures it cares about. In the httpd 2.0 line the later timestamp
// group takes no part, so the value must come from the earlier group of that name; module belongs
// to the other layout and must come back empty.
TEST(DefaultPatternsTest, LinesOfTheBuiltInFormats) {
  PatternMap defaults = CopyDenormalizedDefalutPatterns();
  // The storage is given the address of the map, which is declared first and therefore destroyed
  // after it.
  PatternStorage storage({&defaults});
  struct Case {
    const char* label;
    const char* pattern;
    std::string_view line;
    std::map<std::string, std::string> want;  // name -> text (first slot)
  };
  const Case cases[] = {
      {"month German forms", "%{MONTH:m}", "Mai", {{"m", "Mai"}}},
      {"month umlaut", "%{MONTH:m}", "März", {{"m", "März"}}},
      {"month Okt",
       "%{MONTH:m} %{MONTH:n}",
       "Okt Dez",
       {{"m", "Okt"}, {"n", "Dez"}}},
      {"envoy %{DATA:} is literal text",
       "%{COMMONENVOYACCESSLOG}",
       "[2024-01-02T03:04:05.000Z] \"GET %{DATA:} HTTP/1.1\" 200 - 0 12 3 "
       "- \"-\" \"curl/8\" \"id-1\" \"example\" \"up\"",
       {{"method", "GET"},
        {"uri_path", ""},
        {"protocol", "HTTP/1.1"},
        {"user_agent", "curl/8"}}},
      {"httpd 2.0 error line keeps timestamp and level",
       "%{HTTPD_ERRORLOG}",
       "[Mon Jan 02 03:04:05 2024] [error] [client 10.0.0.1] File does not "
       "exist: /var/www/favicon.ico",
       {{"timestamp", "Mon Jan 02 03:04:05 2024"},
        {"loglevel", "error"},
        {"clientip", "10.0.0.1"},
        {"module", ""}}},
      {"httpd 2.4 error line",
       "%{HTTPD_ERRORLOG}",
       "[Mon Jan 02 03:04:05 2024] [core:warn] [pid 12:tid 34] AH00111: "
       "Config variable not defined",
       {{"timestamp", "Mon Jan 02 03:04:05 2024"},
        {"loglevel", "warn"},
        {"module", "core"},
        {"errorcode", "AH00111"},
        {"message", "Config variable not defined"}}},
      {"syslog base",
       "%{SYSLOGBASE} %{GREEDYDATA:msg}",
       "Jan  2 03:04:05 host-1 sshd[123]: Accepted key",
       {{"timestamp", "Jan  2 03:04:05"},
        {"logsource", "host-1"},
        {"program", "sshd"},
        {"pid", "123"},
        {"msg", "Accepted key"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<GrokRegexpRef> re = CompilePattern(c.pattern, &storage);
    ASSERT_TRUE(re.ok()) << re.error().message();
    base::Result<std::vector<std::string_view>> vals = (*re)->Run(c.line, true);
    ASSERT_TRUE(vals.ok()) << vals.error().message();
    for (const auto& [name, text] : c.want) {
      // The flag says that the pattern has the name, not that its group took part: an expected
      // empty text, such as uri_path in the envoy case, still needs it to be true.
      auto [got, found] = (*re)->GetValByName(name, *vals);
      EXPECT_TRUE(found) << name;
      EXPECT_EQ(got, text) << name;
    }
  }
}

// Erasing, adding and clearing in copies must leave the tables as they were, while the pattern
// objects behind the expanded copies stay the same.
TEST(DefaultPatternsTest, CopiesAreIndependent) {
  auto defs = CopyDefalutPatterns();
  defs.erase("WORD");
  defs["MINE"] = "x";
  PatternMap expanded = CopyDenormalizedDefalutPatterns();
  // This raw pointer stays valid after the clear below because the shared table still owns the
  // pattern.
  const GrokPattern* word = expanded.at("WORD").get();
  expanded.clear();
  EXPECT_EQ(CopyDefalutPatterns().size(), 78u);
  EXPECT_EQ(CopyDefalutPatterns().count("MINE"), 0u);
  PatternMap again = CopyDenormalizedDefalutPatterns();
  EXPECT_EQ(again.size(), 78u);
  // The patterns themselves are shared.
  EXPECT_EQ(again.at("WORD").get(), word);
}


// Comparing whole vectors for UPBLOCK and status also proves that each has exactly one
// alternative, so a duplicate would fail.
TEST(AcceptedAlternativeDefinitionsTest, NormalisedAndEachOnce) {
  const std::vector<std::string>* upblock =
      AcceptedAlternativeDefinitions("UPBLOCK");
  ASSERT_NE(upblock, nullptr);
  EXPECT_EQ(*upblock, std::vector<std::string>{
                          R"((?:upstream: "%{GREEDYDATA:upstream}", )?)"});
  const std::vector<std::string>* status =
      AcceptedAlternativeDefinitions("status");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(*status, std::vector<std::string>{
                         "(?:LOG|ERROR|FATAL|PANIC|WARNING|NOTICE|INFO)"});
  ASSERT_NE(AcceptedAlternativeDefinitions("QUEUEID"), nullptr);
  EXPECT_EQ(AcceptedAlternativeDefinitions("QUEUEID")->front(),
            "[0-9A-F]{10,11}");
  // Only the count is pinned here. A name without alternatives, such as WORD, gives null and not
  // an empty list.
  EXPECT_EQ(AcceptedAlternativeDefinitions("solrReporter")->size(), 3U);
  EXPECT_EQ(AcceptedAlternativeDefinitions("WORD"), nullptr);
}

}  // namespace
}  // namespace quorvane::grok
