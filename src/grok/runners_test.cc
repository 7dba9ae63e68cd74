/*
 * Checks that line runners give the captures the regular expression gives, and that they decline
 * the listed lines and patterns where the two might part. Script layers added definitions over the
 * defaults; from it the tests count a pattern's runners, compile the pattern and run whole lines,
 * or call a runner directly on slots they own. Comparisons use one expression twice, first with
 * its fast path and then after DisableFastPath, so the order of those runs matters. The access-log
 * tests take another way in: AccessSteps turns pattern text into match steps, and
 * CompileAccessRunner picks the reader from those steps.
 */
#include "src/grok/runners.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/grok/default_patterns.h"
#include "src/grok/grok.h"
#include "src/grok/match/matcher.h"
#include "src/grok/match/test_context.h"

namespace quorvane::grok {
namespace {

// QUEUEID is no default name; Script adds it as 10 or 11 upper-case hex digits. Hence 4F2A1B3C9D
// (10) and 4F2A1B3C9DE (11) are read below, while 4F2A1B3C9 (9) and 4F2A1B3C9D12 (12) are among
// the declined lines.
constexpr std::string_view kPostfix =
    R"(%{SYSLOGTIMESTAMP:timestamp} %{SYSLOGHOST:host} %{WORD:program}\[%{POSINT:pid}\]: %{QUEUEID:queue_id}: %{GREEDYDATA:msg})";
// Script compares its argument with this text to pick the day-first date2, so a pattern that
// differs by one character gets the year-first form instead.
constexpr std::string_view kRedis =
    "%{INT:pid}:%{WORD:role} %{date2:time} %{NOTSPACE:serverity} "
    "%{GREEDYDATA:msg}";
// DATA is lazy, so time ends at the first " [level] " that fits and not at the first bracket: in
// "a [x] [warning] y" the "[x]" is no level, and time becomes "a [x]".
constexpr std::string_view kRabbit =
    R"(%{DATA:time} \[%{LOGLEVEL:status}\] %{GREEDYDATA:msg})";
// The colon after the status needs at least one whitespace character behind it, which is why "LOG:
// listening" is read and "LOG:x" is among the declined lines.
constexpr std::string_view kKingbase =
    R"(%{log_date:time}%{SPACE}\[%{INT:process_id}\]%{SPACE}%{status:status}:\s+%{GREEDYDATA:msg})";
// This text is also how kNginxDetailed begins, yet each gets exactly one runner, because the gate
// compares whole pattern texts and not prefixes.
constexpr std::string_view kNginxSimple =
    R"(%{date2:time} \[%{LOGLEVEL:status}\] %{GREEDYDATA:msg})";
// The greedy msg ends at the last ", client: " from which the rest still matches. With two such
// labels in a line a forward reader could stop too early, so that line is expected to be declined.
constexpr std::string_view kNginxDetailed =
    R"(%{date2:time} \[%{LOGLEVEL:status}\] %{GREEDYDATA:msg}, client: %{NOTSPACE:client_ip}, server: %{NOTSPACE:server}, request: "%{WORD:http_method} %{NOTSPACE:http_url} HTTP/%{NUMBER:http_version}", %{UPBLOCK}host: "%{NOTSPACE:ip_or_host}")";

// Both id and status are greedy, and the closing tab belongs to the pattern. After "[id=1]" and a
// tab, the text A, tab, B, tab gives a status of A, tab, B, since the match runs to the last tab.
constexpr std::string_view kJenkins =
    R"(%{TIMESTAMP_ISO8601:time} \[id=%{GREEDYDATA:id}\]\t%{GREEDYDATA:status}\t)";
// Single literal spaces separate the fields, and the one after report_source is required even when
// msg is empty, as in the test line that ends in "x ".
constexpr std::string_view kTomcat =
    R"(%{olf_time:time} %{LOGLEVEL:status} \[%{NOTSPACE:thread_name}\] %{NOTSPACE:report_source} %{GREEDYDATA:msg})";
// The separators are \s+, so tabs and spaces may mix. One is also needed after operation, so a
// line that stops at "12 Query" does not fit.
constexpr std::string_view kMySQL =
    R"(%{TIMESTAMP_ISO8601:time}\s+%{INT:thread_id}\s+%{WORD:operation}\s+%{GREEDYDATA:raw_query})";
// Exactly one space stands between time and origin, and NOTSPACE cannot begin with a blank, so a
// second space there breaks the layout; after origin, any run of whitespace will do.
constexpr std::string_view kSQLServer =
    R"(%{TIMESTAMP_ISO8601:time} %{NOTSPACE:origin}\s+%{GREEDYDATA:msg})";
// The SPACE before a closing bracket takes the padding, so "[INFO ]" gives the status "INFO"
// without its blank. The node bracket is optional and nodeId is empty when it is missing.
constexpr std::string_view kElastic =
    R"(^\[%{TIMESTAMP_ISO8601:time}\]\[%{LOGLEVEL:status}%{SPACE}\]\[%{NOTSPACE:name}%{SPACE}\]%{SPACE}(\[%{HOSTNAME:nodeId}\])?.*)";
// The second bracket is matched but not captured. Its content is an optional NOTSPACE after
// optional blanks, so both "[]" and "[   x:core1]" fit, while "[ x ]" has a blank that nothing in
// the bracket part takes.
constexpr std::string_view kSolr =
    R"(%{TIMESTAMP_ISO8601:time}%{SPACE}%{LOGLEVEL:status}%{SPACE}\(%{NOTSPACE:thread}\)%{SPACE}\[%{SPACE}%{NOTSPACE}?\]%{SPACE}%{solrReporter:reporter}.*)";

// The ".*" inside took[...] is greedy and reaches for the last "], took_millis[" in the line, so
// duration comes from the last such label. A line that repeats the label is therefore expected to
// be declined.
constexpr std::string_view kSearchSlow =
    R"(^\[%{TIMESTAMP_ISO8601:time}\]\[%{LOGLEVEL:status}%{SPACE}\]\[i.s.s.(?:query|fetch)%{SPACE}\] (?:\[%{HOSTNAME:nodeId}\] )?\[%{NOTSPACE:index}\]\[%{INT}\] took\[.*\], took_millis\[%{INT:duration}\].*)";

// The greedy index runs to the last slash that still leaves text before the bracket:
// "my-index/AbCd" gives "my-index", but "a/b/c" would give "a/b", a case the runner must leave to
// the regular expression.
constexpr std::string_view kIndexSlow =
    R"(^\[%{TIMESTAMP_ISO8601:time}\]\[%{LOGLEVEL:status}%{SPACE}\]\[i.i.s.index%{SPACE}\] (?:\[%{HOSTNAME:nodeId}\] )?\[%{NOTSPACE:index}/%{NOTSPACE}\] took\[.*\], took_millis\[%{INT:duration}\].*)";

// A script's view of patterns: what it added, then the defaults.
class Script {
 public:
  // The date form of "date2" the runner of `pattern` reads.
  explicit Script(std::string_view pattern = "") {
    // Two layouts use the name date2 for different dates, so one Script can serve only one of them
    // at a time. The day-first text has no blank between YEAR and TIME; in "01 Jan 2023 10:00:00"
    // the blank is taken by TIME itself.
    Add("date2", pattern == kRedis
                     ? "%{MONTHDAY} %{MONTH} %{YEAR}?%{TIME}"
                     : "%{YEAR}[./]%{MONTHNUM}[./]%{MONTHDAY} %{TIME}");
    // Lower-case digits are outside the class, so a queue id such as 4f2A1B3C9D fails here as well
    // as in the runner.
    Add("QUEUEID", "[0-9A-F]{10,11}");
    // The zone is part of the captured date and only these two upper-case spellings count, so a
    // line with "cst" is not read.
    Add("log_date",
        "%{YEAR}-%{MONTHNUM}-%{MONTHDAY}%{SPACE}%{HOUR}:%{MINUTE}:%{SECOND}"
        "%{SPACE}(?:CST|UTC)");
    // DETAIL is not in this list, so a line with that word has no status the pattern could take.
    Add("status", "(LOG|ERROR|FATAL|PANIC|WARNING|NOTICE|INFO)");
    // The capture inside the group gives kNginxDetailed one more name than its own text shows. The
    // whole group is optional, and upstream is an empty string on lines without it.
    Add("UPBLOCK", R"((upstream: "%{GREEDYDATA:upstream}", )?)");
    Add("olf_time", "%{MONTHDAY}-%{MONTH}-%{YEAR} %{TIME}");
    Add("solrReporter", "(?:[.\\w\\d]+)");
  }

  void Add(const std::string& name, std::string_view text) {
    // The text is expanded at once against what the storage holds now, so a name it refers to must
    // be a default or have been added earlier.
    base::Result<GrokPatternRef> p = DenormalizePattern(text, &storage_);
    // ASSERT_TRUE returns from Add alone, so the name keeps its former definition and the calling
    // constructor or test goes on with the failure recorded.
    ASSERT_TRUE(p.ok()) << name;
    // A second Add of the same name replaces the first, which lets tests override what the
    // constructor put in.
    own_[name] = *p;
  }

  // A non-void function cannot use the ASSERT macros, so a failure is recorded with EXPECT and
  // signalled by a null reference; callers assert on that before they use the result.
  GrokRegexpRef Compile(std::string_view pattern) {
    base::Result<GrokRegexpRef> re = CompilePattern(pattern, &storage_);
    EXPECT_TRUE(re.ok()) << pattern;
    return re.ok() ? *re : nullptr;
  }

  // Takes the steps that lead to the gate: expand the pattern, load the metadata of the expanded
  // text, then ask for runners. A failure in either of the first two steps counts as zero runners.
  size_t Runners(std::string_view pattern) {
    base::Result<GrokPatternRef> p = DenormalizePattern(pattern, &storage_);
    if (!p.ok()) return 0;
    base::Result<CompiledRegexpMetaRef> meta =
        LoadCompiledRegexpMeta((*p)->Denormalized());
    if (!meta.ok()) return 0;
    // The gate is given the pattern's own text, with its %{...} references still in place, while
    // the metadata comes from the expanded text; swapping the two would leave no name to compare.
    return BuildLineRunners((*p)->Pattern(), storage_, **meta).size();
  }

  // The reference is valid only as long as the Script, so tests keep the Script in a local
  // variable while they build runners from it.
  const PatternStorage& storage() const { return storage_; }

 private:
  PatternMap own_;
  PatternMap defaults_ = CopyDenormalizedDefalutPatterns();
  // Built with the addresses of both maps, not their contents, so definitions added after
  // construction are seen without rebuilding the storage.
  PatternStorage storage_{{&own_, &defaults_}};
};

// Loads from the expression's own expanded text, so the slots given to a runner are numbered over
// the same captures that the expression's runs return.
CompiledRegexpMetaRef Meta(const GrokRegexp& re) {
  base::Result<CompiledRegexpMetaRef> meta =
      LoadCompiledRegexpMeta(re.pattern().Denormalized());
  EXPECT_TRUE(meta.ok());
  return *meta;
}

// Name to text of every capture of a fast-road run; empty when the run did
// not end on the fast road.
std::map<std::string, std::string> FastCaptures(const GrokRegexp& re,
                                                std::string_view line) {
  RunMeta meta;
  base::Result<std::vector<std::string_view>> out =
      re.RunWithMeta(line, false, &meta);
  std::map<std::string, std::string> named;
  // An empty map stands for both a failed run and one that ended on another road. A case that
  // expects captures thus fails when its runner declines, even if the regular expression would
  // have found the same text.
  if (!out.ok() || meta.path != RunPath::kFastPath) return named;
  for (size_t i = 0; i < out->size(); ++i) {
    // Names and results run in parallel: entry i of MatchNames belongs to capture i.
    named[re.MatchNames()[i]] = std::string((*out)[i]);
  }
  return named;
}

TEST(LineRunnersTest, KnownLinesFillTheirCaptures) {
  struct Case {
    std::string_view pattern;
    std::string_view line;
    std::map<std::string, std::string> want;
  };
  // An empty map as the wanted value means the line must not end on the fast road, as for the
  // client "::1x". An optional part that is missing is listed with an empty string instead,
  // because a run returns a slot for every capture.
  const Case cases[] = {
      {kRedis,
       "1:M 01 Jan 2023 10:00:00.123 * Ready",
       {{"pid", "1"},
        {"role", "M"},
        {"time", "01 Jan 2023 10:00:00.123"},
        {"serverity", "*"},
        {"msg", "Ready"}}},
      {kRedis,
       "1:M 01 Jan 2023 10:00:00.123 * ",
       {{"pid", "1"},
        {"role", "M"},
        {"time", "01 Jan 2023 10:00:00.123"},
        {"serverity", "*"},
        {"msg", ""}}},
      {kPostfix,
       "Jun  3 10:04:05 mail01 smtpd[123]: 4F2A1B3C9D: connect from x",
       {{"timestamp", "Jun  3 10:04:05"},
        {"host", "mail01"},
        {"program", "smtpd"},
        {"pid", "123"},
        {"queue_id", "4F2A1B3C9D"},
        {"msg", "connect from x"}}},
      // The message ends where the pattern's "." stops: at a line feed.
      {kPostfix,
       "Jun 03 10:04:05.123 10.0.0.1 qmgr[9]: 4F2A1B3C9DE: a\nb",
       {{"timestamp", "Jun 03 10:04:05.123"},
        {"host", "10.0.0.1"},
        {"program", "qmgr"},
        {"pid", "9"},
        {"queue_id", "4F2A1B3C9DE"},
        {"msg", "a"}}},
      {kRabbit,
       "a [x] [warning] y",
       {{"time", "a [x]"}, {"status", "warning"}, {"msg", "y"}}},
      {kRabbit,
       "2023-01-01 10:00:00.123 [info] <0.1.0> Starting",
       {{"time", "2023-01-01 10:00:00.123"},
        {"status", "info"},
        {"msg", "<0.1.0> Starting"}}},
      {"%{COMMONAPACHELOG}",
       R"(127.0.0.1 - frank [10/Oct/2000:13:55:36 -0700] "GET /a.gif HTTP/1.0" 200 2326)",
       {{"clientip", "127.0.0.1"},
        {"ident", "-"},
        {"auth", "frank"},
        {"timestamp", "10/Oct/2000:13:55:36 -0700"},
        {"verb", "GET"},
        {"request", "/a.gif"},
        {"httpversion", "1.0"},
        {"rawrequest", ""},
        {"response", "200"},
        {"bytes", "2326"}}},
      {"%{COMMONAPACHELOG}",
       R"(h.example - - [1/Oct/2000:3:55:36 +0000] "-" 400 -)",
       {{"clientip", "h.example"},
        {"ident", "-"},
        {"auth", "-"},
        {"timestamp", "1/Oct/2000:3:55:36 +0000"},
        {"verb", ""},
        {"request", ""},
        {"httpversion", ""},
        {"rawrequest", "-"},
        {"response", "400"},
        {"bytes", ""}}},
      {"%{COMMONAPACHELOG}",
       R"(::1x - - [1/Oct/2000:3:55:36 +0000] "GET /x" 400 -)",
       {}},
      {kKingbase,
       "2023-01-01 10:00:00.123 CST [4321] LOG:  listening",
       {{"time", "2023-01-01 10:00:00.123 CST"},
        {"process_id", "4321"},
        {"status", "LOG"},
        {"msg", "listening"}}},
      {kNginxSimple,
       "2023/01/01 10:00:00 [notice] 1#1: start worker processes",
       {{"time", "2023/01/01 10:00:00"},
        {"status", "notice"},
        {"msg", "1#1: start worker processes"}}},
      {kNginxDetailed,
       R"(2023/01/01 10:00:00 [error] 7#7: *1 open() failed, client: 10.0.0.1, server: example, request: "GET /a?b=1 HTTP/1.1", host: "example")",
       {{"time", "2023/01/01 10:00:00"},
        {"status", "error"},
        {"msg", "7#7: *1 open() failed"},
        {"client_ip", "10.0.0.1"},
        {"server", "example"},
        {"http_method", "GET"},
        {"http_url", "/a?b=1"},
        {"http_version", "1.1"},
        {"upstream", ""},
        {"ip_or_host", "example"}}},
      {kNginxDetailed,
       R"(2023.01.01 10:00:00 [error] x, client: c, server: s, request: "GET / HTTP/1.1", upstream: "http://b/", host: "h")",
       {{"time", "2023.01.01 10:00:00"},
        {"status", "error"},
        {"msg", "x"},
        {"client_ip", "c"},
        {"server", "s"},
        {"http_method", "GET"},
        {"http_url", "/"},
        {"http_version", "1.1"},
        {"upstream", "http://b/"},
        {"ip_or_host", "h"}}},
      {kJenkins,
       "2023-01-01 10:00:00.000+0000 [id=35]\tINFO\thudson.Main#main: started",
       {{"time", "2023-01-01 10:00:00.000+0000"},
        {"id", "35"},
        {"status", "INFO"}}},
      {kJenkins,
       "2023-01-01 10:00:00 [id=a]b]\t\t",
       {{"time", "2023-01-01 10:00:00"}, {"id", "a]b"}, {"status", ""}}},
      {kTomcat,
       "01-Jan-2023 10:00:00.123 INFO [main] "
       "org.apache.catalina.startup.Catalina.start Server startup",
       {{"time", "01-Jan-2023 10:00:00.123"},
        {"status", "INFO"},
        {"thread_name", "main"},
        {"report_source", "org.apache.catalina.startup.Catalina.start"},
        {"msg", "Server startup"}}},
      {kTomcat,
       "1-Jan-23 1:00:00 Warning [t-1] x ",
       {{"time", "1-Jan-23 1:00:00"},
        {"status", "Warning"},
        {"thread_name", "t-1"},
        {"report_source", "x"},
        {"msg", ""}}},
      {kMySQL,
       "2023-01-01T10:00:00.123456Z\t12 Query\tSELECT 1",
       {{"time", "2023-01-01T10:00:00.123456Z"},
        {"thread_id", "12"},
        {"operation", "Query"},
        {"raw_query", "SELECT 1"}}},
      {kSQLServer,
       "2023-01-01 10:00:00.12 spid5s Starting up",
       {{"time", "2023-01-01 10:00:00.12"},
        {"origin", "spid5s"},
        {"msg", "Starting up"}}},
      {kElastic,
       "[2023-01-01T10:00:00,123][INFO ][o.e.n.Node               ] "
       "[node-1] started",
       {{"time", "2023-01-01T10:00:00,123"},
        {"status", "INFO"},
        {"name", "o.e.n.Node"},
        {"nodeId", "node-1"}}},
      {kElastic,
       "[2023-01-01T10:00:00,123][WARN ][o.e.n.Node ] started [x]",
       {{"time", "2023-01-01T10:00:00,123"},
        {"status", "WARN"},
        {"name", "o.e.n.Node"},
        {"nodeId", ""}}},
      {kSolr,
       "2023-01-01 10:00:00.123 INFO  (qtp-1) [   x:core1] o.a.s.c.SolrCore "
       "start",
       {{"time", "2023-01-01 10:00:00.123"},
        {"status", "INFO"},
        {"thread", "qtp-1"},
        {"reporter", "o.a.s.c.SolrCore"}}},
      {kSolr,
       "2023-01-01 10:00:00.123 INFO (q) [] o.a",
       {{"time", "2023-01-01 10:00:00.123"},
        {"status", "INFO"},
        {"thread", "q"},
        {"reporter", "o.a"}}},
      {kSearchSlow,
       "[2023-01-01T10:00:00,123][WARN ][i.s.s.query] [node-1] [idx][0] "
       "took[1s], took_millis[1000], x",
       {{"time", "2023-01-01T10:00:00,123"},
        {"status", "WARN"},
        {"nodeId", "node-1"},
        {"index", "idx"},
        {"duration", "1000"}}},
      {kSearchSlow,
       "[2023-01-01T10:00:00,123][INFO][i.s.s.fetch  ] [idx][0] took[1s], "
       "took_millis[7]",
       {{"time", "2023-01-01T10:00:00,123"},
        {"status", "INFO"},
        {"nodeId", ""},
        {"index", "idx"},
        {"duration", "7"}}},
      {kIndexSlow,
       "[2023-01-01T10:00:00,123][WARN ][i.i.s.index              ] "
       "[node-1] [my-index/AbCd] took[1.2s], took_millis[1200], type[_doc]",
       {{"time", "2023-01-01T10:00:00,123"},
        {"status", "WARN"},
        {"nodeId", "node-1"},
        {"index", "my-index"},
        {"duration", "1200"}}},
  };
  for (const Case& c : cases) {
    Script script(c.pattern);
    SCOPED_TRACE(std::string(c.line));
    // Asserted before the line is run, so a pattern refused by the gate is told apart from a line
    // misread by its runner.
    ASSERT_EQ(script.Runners(c.pattern), 1u);
    GrokRegexpRef re = script.Compile(c.pattern);
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(FastCaptures(*re, c.line), c.want);
  }
}

// Lines a runner must not read because the pattern's answer differs or
// might: each still gets the regular expression's answer.
TEST(LineRunnersTest, DeclinesWhereThePatternCouldReadOtherwise) {
  struct Case {
    std::string_view pattern;
    std::string_view line;
  };
  // The listed lines need not fail: some match the regular expression with other captures, some
  // may not match at all. What counts is that Run answers alike with and without the fast path,
  // and that the runner itself says no.
  const Case cases[] = {
      // The request line goes whole to rawrequest on the pattern's road.
      {"%{COMMONAPACHELOG}",
       R"(1.2.3.4 - - [10/Oct/2000:13:55:36 -0700] "GET /a b HTTP/1.1" 200 1)"},
      // Ident and auth are USER or an address, not any token.
      {"%{COMMONAPACHELOG}",
       R"(1.2.3.4 a!b - [10/Oct/2000:13:55:36 -0700] "GET / HTTP/1.1" 200 1)"},
      {"%{COMMONAPACHELOG}",
       R"(1.2.3.4 - - [10/Oct/2000:13:55:36 -0700] "GET / HTTP/1.1" 200 1 x)"},
      // PostgreSQL's DETAIL lines have no status word of the pattern's.
      {kKingbase, "2023-01-01 10:00:00.123 UTC [1] DETAIL:  x"},
      {kKingbase, "2023-01-01 10:00:00.123 UTC [1] LOG:x"},
      {kKingbase, "2023-13-01 10:00:00.123 UTC [1] LOG: x"},
      {kKingbase, "2023-01-01 10:00:00.123 cst [1] LOG: x"},
      // "Waring" is a level to the pattern but not to the layout.
      {kRabbit, "a [Waring] b [info] c"},
      {kRabbit, "a\nb [info] c"},
      {kRedis, "1:M 01 jan 2023 10:00:00.123 * Ready"},
      {kRedis, "1:M 01 Jan 23 10:00:00.123 * Ready"},
      {kRedis, "1:M 01 Jan 2023 10:00:00.123  * Ready"},
      {kPostfix, "Jun  3 10:04:05 mail01 postfix/smtpd[123]: 4F2A1B3C9D: x"},
      {kPostfix, "Jun  3 10:04:05 mail01 smtpd[123]: 4F2A1B3C9: x"},
      {kPostfix, "Jun  3 10:04:05 mail01 smtpd[123]: 4F2A1B3C9D12: x"},
      {kPostfix, "Jun  3 10:04:05 mail01 smtpd[123]: 4f2A1B3C9D: x"},
      {kPostfix, "Jun  3 10:04:05 mail01 smtpd[0123]: 4F2A1B3C9D: x"},
      {kPostfix, "Mai  3 10:04:05 mail01 smtpd[123]: 4F2A1B3C9D: x"},
      {kPostfix, "Jun 32 10:04:05 mail01 smtpd[123]: 4F2A1B3C9D: x"},
      {kPostfix, "Jun  3 10:04:5 mail01 smtpd[123]: 4F2A1B3C9D: x"},
      {kPostfix, "Jun  3 10:04:05  mail01 smtpd[123]: 4F2A1B3C9D: x"},
      {kPostfix, "Jun  3 10:04:05 mail_01 smtpd[123]: 4F2A1B3C9D: x"},
      {kPostfix, "Jun  3 10:04:05 fe80::1 smtpd[123]: 4F2A1B3C9D: x"},
      {kPostfix, "Jun  3 10:04:05 mail01 smtpd[123]: 4F2A1B3C9D:x"},
      // A second label the greedy message could end at.
      {kNginxDetailed,
       R"(2023/01/01 10:00:00 [error] a, client: b, client: c, server: s, request: "GET / HTTP/1.1", host: "h")"},
      {kNginxDetailed,
       R"(2023/01/01 10:00:00 [error] a, client: c, server: s, request: "GET / HTTP/1.1", host: "h"x")"},
      {kNginxSimple, "2023/01.01 10:00:00 [error] x"},
      {kNginxSimple, "2023/01/01 10:00:00 [verbose] x"},
      {kNginxSimple, "2023/01/01 10:00:00 [error] "},
      // The greedy id and status of the pattern end at the last "]" and tab.
      {kJenkins, "2023-01-01 10:00:00 [id=1]\tA\tB]\tC\t"},
      {kJenkins, "2023-01-01 10:00:00 [id=1]\tA\tB\t"},
      {kTomcat, "01-JAN-2023 10:00:00.123 INFO [main] a b"},
      {kTomcat, "01-Jan-2023 10:00:00.123 INFO [ma in] a b"},
      {kTomcat, "01-Jan-2023 10:00:00.123 INFO [a]] a b"},
      {kMySQL, "2023-01-01T10:00:00Z 12 Query_1 SELECT 1"},
      {kMySQL, "2023-01-01T10:00:00Z 12 Query"},
      {kSQLServer, "2023-01-01 10:00:00.12  spid5s Starting up"},
      {kElastic, "[2023-01-01T10:00:00,123][INFO ][o.e.n.Node] [n] x"},
      {kElastic, "[2023-01-01T10:00:00,123][INFO ][a b ] [n] x"},
      {kElastic, "[2023-01-01T10:00:00,123][Waring ][a ] [n] x"},
      {kSolr, "2023-01-01 10:00:00.123 INFO (q) [ x ] o.a"},
      {kSolr, "2023-01-01 10:00:00.123 INFO (q) [a]b] o.a"},
      {kSolr, "2023-01-01 10:00:00.123 INFO (q)x) [] o.a"},
      {kSolr, "2023-01-01 10:00:00.123 INFO\x0b(q) [] o.a"},
      {kSolr, "2023-01-01 10:00:00.123 INFO (q) [  ]_] o.a"},
      {kSearchSlow,
       "[2023-01-01T10:00:00,123][WARN ][i.s.s.scroll] [idx][0] took[1s], "
       "took_millis[7]"},
      {kSearchSlow,
       "[2023-01-01T10:00:00,123][WARN ][i.s.s.query] [idx][0] took[1s], "
       "took_millis[7]], took_millis[8]"},
      {kSearchSlow,
       "[2023-01-01T10:00:00,123][WARN ][i.s.s.query] [a][b][0] took[1s], "
       "took_millis[7]"},
      // No node bracket: the index bracket would be read as the node.
      {kIndexSlow,
       "[2023-01-01T10:00:00,123][WARN ][i.i.s.index] [my-index/AbCd] "
       "took[1s], took_millis[7]"},
      // An index bracket without a slash, or with a second one where the
      // pattern's greedy index would end.
      {kIndexSlow,
       "[2023-01-01T10:00:00,123][WARN ][i.i.s.index] [n] [idx] took[1s], "
       "took_millis[7]"},
      {kIndexSlow,
       "[2023-01-01T10:00:00,123][WARN ][i.i.s.index] [n] [a/b/c] took[1s], "
       "took_millis[7]"},
      // A second took_millis the pattern's greedy "took[.*" could reach.
      {kIndexSlow,
       "[2023-01-01T10:00:00,123][WARN ][i.i.s.index] [n] [a/b] took[1s], "
       "took_millis[7], x[], took_millis[8]"},
      // A node bracket that is no host name.
      {kIndexSlow,
       "[2023-01-01T10:00:00,123][WARN ][i.i.s.index] [n_1] [a/b] took[1s], "
       "took_millis[7]"},
      {kIndexSlow,
       "[2023-01-01T10:00:00,123][WARN ][i.s.s.index] [n] [a/b] took[1s], "
       "took_millis[7]"},
  };
  for (const Case& c : cases) {
    Script script(c.pattern);
    SCOPED_TRACE(std::string(c.line));
    GrokRegexpRef re = script.Compile(c.pattern);
    ASSERT_NE(re, nullptr);
    // Must come before DisableFastPath, which acts on this same expression and is not undone here.
    // The views kept from this run stay readable because they point into the case's line, which is
    // a literal.
    base::Result<std::vector<std::string_view>> fast = re->Run(c.line, false);
    re->DisableFastPath();
    base::Result<std::vector<std::string_view>> slow = re->Run(c.line, false);
    // Success has to agree first; the captures are compared only when both runs matched.
    ASSERT_EQ(fast.ok(), slow.ok());
    if (fast.ok()) {
      EXPECT_EQ(*fast, *slow);
    }
    RunnerFields fields;
    // Run can hide a misread behind an equal answer, so the runner is also asked directly.
    // KnownLinesFillTheirCaptures pins one runner for each of these patterns, so this loop has
    // something to check. A LineRunner holds only values, so the metadata may be released once the
    // list is built.
    for (const LineRunner& runner : BuildLineRunners(
             re->pattern().Pattern(), script.storage(), *Meta(*re))) {
      EXPECT_FALSE(ReadLineFields(runner, c.line, &fields));
    }
  }
}

TEST(LineRunnersTest, GateWantsTheExactTextAndStandardDefinitions) {
  Script script;
  // A Script built without a pattern has QUEUEID and the year-first date2, enough for the postfix
  // and nginx texts; the Redis text needs a Script of its own.
  EXPECT_EQ(script.Runners(kPostfix), 1u);
  // One trailing blank changes the text and so loses the runner, even though it alters what the
  // pattern matches very little.
  EXPECT_EQ(script.Runners(std::string(kPostfix) + " "), 0u);
  EXPECT_EQ(script.Runners("%{COMMONAPACHELOG} "), 0u);
  EXPECT_EQ(script.Runners(kNginxSimple), 1u);
  EXPECT_EQ(Script(kRedis).Runners(kRedis), 1u);

  Script other_queue;
  // Raising the upper bound from 11 to 12 would let the pattern take ids that the runner declines,
  // so the definition no longer counts as the expected one.
  other_queue.Add("QUEUEID", "[0-9A-F]{10,12}");
  EXPECT_EQ(other_queue.Runners(kPostfix), 0u);

  Script word;
  // WORD is a default name, but the added definition is found first. The check compares definition
  // texts, so the override is refused although it too reads word characters.
  word.Add("WORD", R"(\w+)");
  EXPECT_EQ(word.Runners(kPostfix), 0u);

  // Redis reads the day-month-year date, nginx the slashed one.
  Script slashed;
  // The same text the default constructor has already set, written out here so that both date
  // forms and their opposite results stand side by side.
  slashed.Add("date2", "%{YEAR}[./]%{MONTHNUM}[./]%{MONTHDAY} %{TIME}");
  EXPECT_EQ(slashed.Runners(kNginxSimple), 1u);
  EXPECT_EQ(slashed.Runners(kRedis), 0u);
  Script worded;
  worded.Add("date2", "%{MONTHDAY} %{MONTH} %{YEAR}?%{TIME}");
  EXPECT_EQ(worded.Runners(kNginxSimple), 0u);
  EXPECT_EQ(worded.Runners(kRedis), 1u);

  // Either group form of UPBLOCK passes.
  Script upblock;
  upblock.Add("date2", "%{YEAR}[./]%{MONTHNUM}[./]%{MONTHDAY} %{TIME}");
  // Differs from the constructor's form only in the non-capturing outer group. The inner upstream
  // capture remains, so the list of captures is the same in both forms.
  upblock.Add("UPBLOCK", R"((?:upstream: "%{GREEDYDATA:upstream}", )?)");
  EXPECT_EQ(upblock.Runners(kNginxDetailed), 1u);

  // A name defined through itself fails the check without looping.
  Script cycle;
  // A cycle cannot be added in one go, because Add expands its text immediately. A first gets a
  // plain definition, QUEUEID then refers to A, and only the redefinition of A closes the loop.
  cycle.Add("A", "x");
  cycle.Add("QUEUEID", "%{A}");
  cycle.Add("A", "%{QUEUEID}");
  EXPECT_EQ(cycle.Runners(kPostfix), 0u);
  const std::string_view names[] = {"QUEUEID"};
  // Asks the definition check directly, since a zero from Runners could also come from a pattern
  // that failed to build.
  EXPECT_FALSE(DefaultPatternDefinitionsMatch(&cycle.storage(), names));
  // An empty list has no name that could fail, so this false comes from the null storage alone.
  EXPECT_FALSE(DefaultPatternDefinitionsMatch(nullptr, {}));
}

TEST(LineRunnersTest, RedefinedLevelGetsNoRunnerAndStillMatches) {
  Script script;
  // LOUD exists only in this definition, so a match on it shows that the added LOGLEVEL was used
  // and not a fixed list of levels.
  script.Add("LOGLEVEL", "(?:info|warning|LOUD)");
  EXPECT_EQ(script.Runners(kRabbit), 0u);
  GrokRegexpRef re = script.Compile(kRabbit);
  ASSERT_NE(re, nullptr);
  base::Result<std::vector<std::string_view>> out =
      re->Run("t [LOUD] m", false);
  ASSERT_TRUE(out.ok());
  // The order is that of the captures in the pattern: time, status, msg.
  EXPECT_EQ(*out, (std::vector<std::string_view>{"t", "LOUD", "m"}));
}

TEST(LineRunnersTest, DeclinedRunnerLeavesNoPartialCaptures) {
  // The Redis runner reads pid, role and the date before it meets two
  // spaces; none of that may reach the caller's slots.
  Script script(kRedis);
  GrokRegexpRef re = script.Compile(kRedis);
  ASSERT_NE(re, nullptr);
  // One slot for each capture of kRedis, filled with a marker so that even an empty string written
  // by mistake would show.
  std::vector<std::string_view> out(5, "untouched");
  RunnerFields fields;
  std::vector<LineRunner> runners =
      BuildLineRunners(re->pattern().Pattern(), script.storage(), *Meta(*re));
  ASSERT_EQ(runners.size(), 1u);
  // The line breaks the layout after "1 Feb 2024 1:02:03", where a second blank stands in place of
  // the serverity field. By then three fields have been read, so a runner that wrote as it went
  // would leave traces.
  EXPECT_FALSE(
      RunLineRunner(runners[0], out, "7:S 1 Feb 2024 1:02:03  x y", false));
  EXPECT_EQ(out, std::vector<std::string_view>(5, "untouched"));
  RunMeta meta;
  base::Result<std::vector<std::string_view>> run =
      re->RunWithMeta("7:S 1 Feb 2024 1:02:03  x y", false, &meta);
  ASSERT_TRUE(run.ok());
  EXPECT_NE(meta.path, RunPath::kFastPath);
  // Capture 2 is time. The regular expression matches by letting the date take the first of the
  // two blanks, hence the trailing space, which the runner's layout would not have produced.
  EXPECT_EQ((*run)[2], "1 Feb 2024 1:02:03 ");
}

TEST(LineRunnersTest, TypedRunsKeepZeroValuesOfUnfilledSlots) {
  Script script(kRedis);
  GrokRegexpRef re = script.Compile(kRedis);
  ASSERT_NE(re, nullptr);
  std::vector<LineRunner> runners =
      BuildLineRunners(re->pattern().Pattern(), script.storage(), *Meta(*re));
  ASSERT_EQ(runners.size(), 1u);
  // One slot more than the runner writes, typed: it keeps its zero value;
  // written slots are trimmed and cast.
  std::vector<ValueKind> kinds(6, ValueKind::kString);
  // pid is slot 0 and is cast to an integer; slot 5 lies past the five captures of the pattern and
  // has a kind of its own.
  kinds[0] = ValueKind::kInt;
  kinds[5] = ValueKind::kFloat;
  std::vector<CaptureValue> out;
  // The caller supplies the starting values, because the runner leaves a slot it does not write as
  // it was.
  for (ValueKind k : kinds) out.push_back(ZeroValue(k));
  // With trim on, the message "Ready " is stored as "Ready", and the text "12" becomes the integer
  // 12.
  ASSERT_TRUE(RunLineRunnerTyped(
      runners[0], out, "12:M 01 Jan 2023 10:00:00 * Ready ", true, kinds));
  EXPECT_EQ(out[0], CaptureValue(int64_t{12}));
  EXPECT_EQ(out[4], CaptureValue(std::string_view("Ready")));
  EXPECT_EQ(out[5], ZeroValue(ValueKind::kFloat));

  // The whole typed run answers as the regular expression does.
  RunMeta meta;
  // This run takes its kinds from the pattern, not from the list above; kRedis declares none, so
  // the comparison is about captures and trimming.
  base::Result<std::vector<CaptureValue>> fast = re->RunWithTypeInfoWithMeta(
      "1:M 01 Jan 2023 10:00:00 * Ready ", true, &meta);
  ASSERT_TRUE(fast.ok());
  EXPECT_EQ(meta.path, RunPath::kFastPath);
  re->DisableFastPath();
  base::Result<std::vector<CaptureValue>> slow =
      re->RunWithTypeInfo("1:M 01 Jan 2023 10:00:00 * Ready ", true);
  ASSERT_TRUE(slow.ok());
  EXPECT_EQ(*fast, *slow);
}

}  // namespace
}  // namespace quorvane::grok

namespace quorvane::grok {
namespace {

// Access-line patterns over the capture names c, i, a, t, m, u, v, s, b.
constexpr std::string_view kAccess =
    R"(%{IPORHOST:c} %{NOTSPACE:i} %{NOTSPACE:a} \[%{HTTPDATE:t}\] "%{WORD:m} %{NOTSPACE:u} HTTP/%{NUMBER:v}" %{INT:s} %{INT:b})";
// The lazy method stops at the first blank and the greedy url runs to the last " HTTP/" that fits,
// so "GET /a HTTP/1.0 b HTTP/1.1" splits into GET, "/a HTTP/1.0 b" and 1.1.
constexpr std::string_view kAccessGreedyUrl =
    R"(%{HOST:c} %{NOTSPACE:i} %{NOTSPACE:a} \[%{HTTPDATE:t}\] "%{DATA:m} %{GREEDYDATA:u} HTTP/%{NUMBER:v}" %{POSINT:s} %{NONNEGINT:b})";
// Here the method is greedy and the url lazy. With "GET /a b HTTP/1" the method could reach "GET
// /a" and leave only "b" as the url, so the reader has to decline a second blank.
constexpr std::string_view kAccessGreedyMethod =
    R"(%{NOTSPACE:c} %{NOTSPACE:i} %{NOTSPACE:a} \[%{HTTPDATE:t}\] "%{GREEDYDATA:m} %{DATA:u} HTTP/%{INT:v}" %{NUMBER:s} %{NUMBER:b})";
// The blank before the closing parenthesis of the raw string belongs to the pattern: the status
// must be followed by a space. An editor that strips it would change which shape is recognised.
constexpr std::string_view kFixture =
    R"(%{GREEDYDATA:c} - - \[%{HTTPDATE:t}\] "%{WORD:m} %{URIPATHPARAM:u} HTTP/%{NUMBER:v}" %{INT:s} )";
// Like kFixture but with an address or host name as the client, so free text before the separator
// is not accepted, and the same final blank is required.
constexpr std::string_view kFixtureHost =
    R"(%{IPORHOST:c} - - \[%{HTTPDATE:t}\] "%{NOTSPACE:m} %{URIPATH:u} HTTP/%{NUMBER:v}" %{POSINT:s} )";

// Lays out steps without compiling an expression, so the shape tests depend only on the default
// definitions and this slot table.
std::optional<match::Steps> AccessSteps(std::string_view pattern) {
  match::MapContext ctx;
  // Definitions refer to one another, so the list has to hold the inner names too: HTTPDATE, for
  // one, is built from day, month, year and time parts. A name without a default is skipped.
  for (const char* name :
       {"WORD",    "NOTSPACE",     "HOST",      "HOSTNAME", "IPORHOST",
        "IP",      "IPV4",         "IPV6",      "NUMBER",   "BASE10NUM",
        "INT",     "POSINT",       "NONNEGINT", "DATA",     "GREEDYDATA",
        "URIPATH", "URIPATHPARAM", "URIPARAM",  "HTTPDATE", "MONTHDAY",
        "MONTH",   "YEAR",         "TIME",      "HOUR",     "MINUTE",
        "SECOND"}) {
    if (const std::string* def = DefaultPatternDefinition(name)) {
      ctx.defaults[name] = NormalizeAnonymousCaptures(*def);
    }
  }
  // Slots follow the order of the aliases, c as 0 up to b as 8, which is also the field order of
  // the access runner. The fixture patterns use only some of them and leave gaps.
  int64_t slot = 0;
  for (const char* alias : {"c", "i", "a", "t", "m", "u", "v", "s", "b"}) {
    ctx.slots[alias] = slot++;
  }
  // The pattern is normalised in the same way as the definitions above, so both sides reach the
  // layout in one form.
  return match::LayoutSteps(NormalizeAnonymousCaptures(pattern), ctx);
}

TEST(AccessRunnerTest, StepLayoutChoosesTheRunner) {
  enum Want { kNone, kSimple, kFixtureShape };
  struct Case {
    std::string_view pattern;
    Want want;
  };
  // The refused patterns differ from an accepted one in a single respect each, such as a doubled
  // blank, an optional last field or a WORD where the version number belongs, so a failure points
  // at the rule concerned.
  const Case cases[] = {
      {kAccess, kSimple},
      {kAccessGreedyUrl, kSimple},
      {kAccessGreedyMethod, kSimple},
      {kFixture, kFixtureShape},
      {kFixtureHost, kFixtureShape},
      // Whatever the capture names, or none at all.
      {R"(%{IPORHOST} %{NOTSPACE} %{NOTSPACE} \[%{HTTPDATE}\] "%{WORD} %{NOTSPACE} HTTP/%{NUMBER}" %{INT} %{INT})",
       kSimple},
      // One field fewer, an optional field, a group, another separator.
      {R"(%{IPORHOST:c} %{NOTSPACE:i} %{NOTSPACE:a} \[%{HTTPDATE:t}\] "%{WORD:m} %{NOTSPACE:u} HTTP/%{NUMBER:v}" %{INT:s})",
       kNone},
      {R"(%{IPORHOST:c} %{NOTSPACE:i} %{NOTSPACE:a} \[%{HTTPDATE:t}\] "%{WORD:m} %{NOTSPACE:u} HTTP/%{NUMBER:v}" %{INT:s}(?: %{INT:b})?)",
       kNone},
      {R"(%{IPORHOST:c} %{NOTSPACE:i} %{NOTSPACE:a} \[%{HTTPDATE:t}\] "(?:%{WORD:m}|-) %{NOTSPACE:u} HTTP/%{NUMBER:v}" %{INT:s} %{INT:b})",
       kNone},
      {R"(%{IPORHOST:c} %{NOTSPACE:i} %{NOTSPACE:a} \[%{HTTPDATE:t}\] "%{WORD:m}  %{NOTSPACE:u} HTTP/%{NUMBER:v}" %{INT:s} %{INT:b})",
       kNone},
      // Kinds the layout does not read in that place.
      {R"(%{WORD:c} %{NOTSPACE:i} %{NOTSPACE:a} \[%{HTTPDATE:t}\] "%{WORD:m} %{NOTSPACE:u} HTTP/%{NUMBER:v}" %{INT:s} %{INT:b})",
       kNone},
      {R"(%{IPORHOST:c} %{NOTSPACE:i} %{NOTSPACE:a} \[%{HTTPDATE:t}\] "%{WORD:m} %{NOTSPACE:u} HTTP/%{WORD:v}" %{INT:s} %{INT:b})",
       kNone},
      {R"(%{DATA:c} %{NOTSPACE:i} %{NOTSPACE:a} \[%{HTTPDATE:t}\] "%{WORD:m} %{NOTSPACE:u} HTTP/%{NUMBER:v}" %{INT:s} %{INT:b})",
       kNone},
      // The fixture layout has no bytes field.
      {R"(%{GREEDYDATA:c} - - \[%{HTTPDATE:t}\] "%{WORD:m} %{URIPATHPARAM:u} HTTP/%{NUMBER:v}" %{INT:s} %{INT:b})",
       kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern));
    std::optional<match::Steps> layout = AccessSteps(c.pattern);
    // Required even for the refused patterns: they must have a valid layout, so that the refusal
    // comes from the shape check and not from a failure to lay out steps.
    ASSERT_TRUE(layout.has_value());
    const match::Steps& steps = *layout;
    EXPECT_EQ(MatchesApacheFixtureAccessShape(steps), c.want == kFixtureShape);
    // The simple check accepts the fixture form as well, so it is true for both wanted shapes;
    // only the fixture check tells them apart.
    EXPECT_EQ(MatchesSimpleAccessShape(steps), c.want != kNone);
    std::optional<LineRunner> runner = CompileAccessRunner(steps);
    ASSERT_EQ(runner.has_value(), c.want != kNone);
    if (runner.has_value()) {
      EXPECT_EQ(runner->fixture, c.want == kFixtureShape);
    }
  }
}

// Carries a zone offset, as HTTPDATE requires; the last declined line writes its own date without
// one.
constexpr std::string_view kDate = "10/Oct/2023:13:55:36 +0000";

// Puts only the date between the two parts, so the callers supply the brackets around it: "h - -
// [" before and a text beginning with "]" after.
std::string Line(std::string_view before, std::string_view after) {
  return std::string(before) + std::string(kDate) + std::string(after);
}

TEST(AccessRunnerTest, ReadsOrDeclinesLines) {
  struct Case {
    std::string_view pattern;
    std::string line;
    // client, ident, auth, method, url, version, status, bytes; empty: the
    // line is declined.
    std::vector<std::string_view> want;
  };
  // Ident, auth and bytes are empty for the fixture form, which has no such fields. In its first
  // line "rest" after the status is left unread, just as the quoted referrer after the bytes is in
  // the simple form.
  const Case cases[] = {
      {kAccess,
       Line("1.2.3.4 - frank [", R"(] "GET /a?b=1 HTTP/1.1" 200 612)"),
       {"1.2.3.4", "-", "frank", "GET", "/a?b=1", "1.1", "200", "612"}},
      // Text after the bytes is not read.
      {kAccess,
       Line("h.example - - [", R"(] "GET / HTTP/1.0" 404 0 "ref")"),
       {"h.example", "-", "-", "GET", "/", "1.0", "404", "0"}},
      // The url runs to the last " HTTP/" of the line.
      {kAccessGreedyUrl,
       Line("host - - [", R"(] "GET /a HTTP/1.0 b HTTP/1.1" 200 5)"),
       {"host", "-", "-", "GET", "/a HTTP/1.0 b", "1.1", "200", "5"}},
      {kFixture,
       Line("any client text - - [", R"(] "GET /x HTTP/2.0" 301 rest)"),
       {"any client text", "", "", "GET", "/x", "2.0", "301", ""}},
      {kFixtureHost,
       Line("10.0.0.1 - - [", R"(] "POST /p HTTP/1.1" 201 )"),
       {"10.0.0.1", "", "", "POST", "/p", "1.1", "201", ""}},
      // A client that is no address nor host name.
      {kAccess, Line("a!b - - [", R"(] "GET / HTTP/1.1" 200 1)"), {}},
      {kAccess, Line("::1 - - [", R"(] "GET / HTTP/1.1" 200 1)"), {}},
      // No space before " - - [" may start the fixture's client.
      {kFixture, Line(" - - [", R"(] "GET /x HTTP/1.1" 200 )"), {}},
      // A greedy client could end at the second separator.
      {kFixture, Line("a - - [x] - - [", R"(] "GET /x HTTP/1.1" 200 )"), {}},
      // Fixture lines end the status with a space.
      {kFixtureHost, Line("h - - [", R"(] "GET /x HTTP/1.1" 200)"), {}},
      // A greedy method could take the url's first word; a lazy url could
      // end at the first " HTTP/".
      {kAccessGreedyMethod,
       Line("h - - [", R"(] "GET /a b HTTP/1" 200 1)"),
       {}},
      {kAccessGreedyMethod,
       Line("h - - [", R"(] "GET /a HTTP/1 HTTP/1" 200 1)"),
       {}},
      // POSINT and NONNEGINT end at a word boundary.
      {kAccessGreedyUrl, Line("h - - [", R"(] "GET / HTTP/1.1" 200 12ab)"), {}},
      {kAccessGreedyUrl, Line("h - - [", R"(] "GET / HTTP/1.1" 020 1)"), {}},
      // The version is the whole number between " HTTP/" and the quote.
      {kAccess, Line("h - - [", R"(] "GET / HTTP/1.1.1" 200 1)"), {}},
      {kAccess, Line("h - - [", R"(] "GET / HTTP/" 200 1)"), {}},
      {kAccess, Line("h - - [", "] \"GET /a\nb HTTP/1.1\" 200 1"), {}},
      {kAccess, R"(h - - [10/Oct/2023:13:55:36] "GET / HTTP/1.1" 200 1)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<match::Steps> steps = AccessSteps(c.pattern);
    ASSERT_TRUE(steps.has_value());
    std::optional<LineRunner> runner = CompileAccessRunner(*steps);
    ASSERT_TRUE(runner.has_value());
    RunnerFields f;
    const bool read = ReadLineFields(*runner, c.line, &f);
    ASSERT_EQ(read, !c.want.empty());
    // After a refusal the fields are unspecified, so nothing may be read from them.
    if (!read) continue;
    // Field 3 is the time. It is the same in each accepted line, so it is checked here and left
    // out of the list below.
    EXPECT_EQ(f[3], kDate);
    const std::vector<std::string_view> got = {f[0], f[1], f[2], f[4],
                                               f[5], f[6], f[7], f[8]};
    EXPECT_EQ(got, c.want);
  }
}

// Through a compiled expression: the runner reads the line on the fast
// road, typed captures take the pattern's declared kinds, and a line the
// reader declines at its start keeps the regular expression's answer.
TEST(AccessRunnerTest, CompiledPatternsTakeTheFastRoad) {
  Script script;
  // The names differ from those in the patterns above, and the ":int" suffixes declare integer
  // kinds for status and bytes, which the typed runs below rely on.
  const std::string pattern =
      R"(%{IPORHOST:client} %{NOTSPACE:ident} %{NOTSPACE:auth} \[%{HTTPDATE:time}\] "%{WORD:method} %{NOTSPACE:url} HTTP/%{NUMBER:version}" %{INT:status:int} %{INT:bytes:int})";
  GrokRegexpRef re = script.Compile(pattern);
  ASSERT_NE(re, nullptr);
  const std::string line =
      Line("1.2.3.4 - - [", R"(] "GET /a HTTP/1.1" 200 612 tail)");
  // FastCaptures uses an untyped run, so status and bytes appear as text here in spite of their
  // declared kind. The word "tail" belongs to no capture.
  EXPECT_EQ(FastCaptures(*re, line),
            (std::map<std::string, std::string>{{"client", "1.2.3.4"},
                                                {"ident", "-"},
                                                {"auth", "-"},
                                                {"time", std::string(kDate)},
                                                {"method", "GET"},
                                                {"url", "/a"},
                                                {"version", "1.1"},
                                                {"status", "200"},
                                                {"bytes", "612"}}));
  // The prefix moves the client away from the line's start, so a match has to begin at a later
  // position. The string must outlive both runs, whose results are views into it.
  const std::string later = "<13>x " + line;
  base::Result<std::vector<CaptureValue>> typed =
      re->RunWithTypeInfo(line, true);
  base::Result<std::vector<std::string_view>> fast_later =
      re->Run(later, false);
  // Both fast runs have to be finished by now; from here on the same expression answers without
  // its fast path.
  re->DisableFastPath();
  base::Result<std::vector<CaptureValue>> slow_typed =
      re->RunWithTypeInfo(line, true);
  base::Result<std::vector<std::string_view>> slow_later =
      re->Run(later, false);
  ASSERT_TRUE(typed.ok());
  ASSERT_TRUE(slow_typed.ok());
  // Compares the cast values, so a status read as the integer 200 on one road and kept as text on
  // the other would fail.
  EXPECT_EQ(*typed, *slow_typed);
  ASSERT_TRUE(fast_later.ok());
  ASSERT_TRUE(slow_later.ok());
  EXPECT_EQ(*fast_later, *slow_later);
}

}  // namespace
}  // namespace quorvane::grok
