/*
 * Produces test lines for a pattern and checks the fast matcher's results on them against the
 * plain regular expression. A parsed expression is walked at random to write a line, which can
 * then be damaged by a few edits; the pattern is compiled twice, and each line is run on both
 * compilations, as text and as typed values. All randomness comes from the generator the caller
 * passes in, so a seed reproduces its lines. The table of runner patterns and the storage with
 * their extra names supply realistic input.
 */
#include "src/grok/oracle/oracle.h"

#include <cmath>
#include <utility>
#include <variant>
#include <vector>

#include "src/base/utf8.h"
#include "src/grok/default_patterns.h"

namespace quorvane::grok::oracle {

namespace {

// A number from 0 to n - 1, or 0 without a draw when n is 0. The plain remainder gives the same
// sequence for a seed on every standard library, which std::uniform_int_distribution does not
// promise.
uint64_t Below(std::mt19937_64& rng, uint64_t n) {
  return n == 0 ? 0 : rng() % n;
}

// Picks a range first and then a character in it, so narrow ranges count as much as wide ones: for
// [a-z_] the underscore comes up about half the time.
char32_t PickFromClass(const RegexpNode& node, std::mt19937_64& rng) {
  if (node.ranges.empty()) return 'x';
  // Mostly printable ASCII, where fields are separated and told apart.
  std::vector<RuneRange> ascii;
  // Clips each range to 0x20 to 0x7E. A range from 0x00 to 0x2F leaves 0x20 to 0x2F; one wholly
  // outside ends with lo above hi and is dropped.
  for (const RuneRange& r : node.ranges) {
    const char32_t lo = std::max<char32_t>(r.lo, 0x20);
    const char32_t hi = std::min<char32_t>(r.hi, 0x7E);
    if (lo <= hi) ascii.push_back({lo, hi});
  }
  if (!ascii.empty() && Below(rng, 10) < 8) {
    const RuneRange& r = ascii[Below(rng, ascii.size())];
    return r.lo + static_cast<char32_t>(Below(rng, r.hi - r.lo + 1));
  }
  const RuneRange& r = node.ranges[Below(rng, node.ranges.size())];
  // Keeps the pick near the start of a wide range: from 0x80 to 0x10FFFF only 0x80 to 0x1AB can
  // come out.
  const uint64_t span = std::min<uint64_t>(r.hi - r.lo + 1, 300);
  char32_t c = r.lo + static_cast<char32_t>(Below(rng, span));
  // Surrogates have no valid UTF-8 form, so a plain letter takes their place, even if the class
  // does not hold it.
  if (c >= 0xD800 && c <= 0xDFFF) c = 'x';
  return c;
}

// Appends one random text for the node and its children to `out`, going down the tree depth first.
void Emit(const RegexpNode* node, std::mt19937_64& rng, int depth,
          std::string* out) {
  // These limits keep nested repeats from blowing up. The size is tested before a node writes, so
  // the last literal may pass 4096, and a line cut short here need not match the expression.
  if (node == nullptr || depth > 200 || out->size() > 4096) return;
  // Each round walks the subtree again with new draws, so [a-z]{2} can give two different letters.
  auto repeat = [&](const RegexpNode* sub, uint64_t times) {
    for (uint64_t i = 0; i < times; ++i) Emit(sub, rng, depth + 1, out);
  };
  switch (node->op) {
    case RegexpOp::kLiteral:
      // Folding is all or nothing for a literal: half the time every ASCII lower-case letter is
      // raised, while other bytes, those of multi-byte characters included, stay as they are.
      if (node->fold_case && Below(rng, 2) == 0) {
        for (char c : node->text) {
          out->push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
        }
      } else {
        out->append(node->text);
      }
      return;
    case RegexpOp::kCharClass:
      base::AppendRune(out, PickFromClass(*node, rng));
      return;
    case RegexpOp::kAnyCharNotNL:
    case RegexpOp::kAnyByte:
      // Gives 0x21 to 0x7E (0x21 + 93), so a dot never writes a space that could pass for a field
      // separator.
      out->push_back(static_cast<char>(0x21 + Below(rng, 0x5E)));
      return;
    case RegexpOp::kAnyChar:
      // This dot also matches a line feed, so about one in eight is one.
      out->push_back(Below(rng, 8) == 0
                         ? '\n'
                         : static_cast<char>(0x21 + Below(rng, 0x5E)));
      return;
    case RegexpOp::kCapture:
      if (!node->subs.empty()) Emit(node->subs[0], rng, depth + 1, out);
      return;
    case RegexpOp::kStar:
      repeat(node->subs[0], Below(rng, 4));
      return;
    case RegexpOp::kPlus:
      repeat(node->subs[0], 1 + Below(rng, 3));
      return;
    case RegexpOp::kQuest:
      repeat(node->subs[0], Below(rng, 2));
      return;
    case RegexpOp::kRepeat: {
      // A negative max means no upper bound and is cut to three above the minimum: {2,} gives 2 to
      // 5 copies, {2,4} gives 2 to 4.
      const int max = node->max < 0 ? node->min + 3 : node->max;
      repeat(node->subs[0],
             static_cast<uint64_t>(node->min) +
                 Below(rng, static_cast<uint64_t>(max - node->min + 1)));
      return;
    }
    case RegexpOp::kConcat:
      for (const RegexpNode* sub : node->subs) Emit(sub, rng, depth + 1, out);
      return;
    case RegexpOp::kAlternate:
      if (!node->subs.empty()) {
        Emit(node->subs[Below(rng, node->subs.size())], rng, depth + 1, out);
      }
      return;
    // Other ops write nothing, and what they demand of the text around them is not ensured, so a
    // generated line is likely but not certain to match.
    default:
      return;
  }
}

bool SameValue(const CaptureValue& a, const CaptureValue& b) {
  // Values of different types differ even when their numbers agree: an integer 200 is not a double
  // 200. Past this check std::get on `b` cannot throw.
  if (a.index() != b.index()) return false;
  if (const double* x = std::get_if<double>(&a)) {
    const double y = std::get<double>(b);
    // NaN is unequal to itself, so without this test two roads that both yield NaN would be
    // reported as different.
    return (std::isnan(*x) && std::isnan(y)) || *x == y;
  }
  return a == b;
}

std::string Show(const CaptureValue& v) {
  if (const auto* s = std::get_if<std::string_view>(&v)) {
    return "'" + std::string(*s) + "'";
  }
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return std::to_string(*d);
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  return "none";
}

}  // namespace

// The text must have its references expanded already, since it goes straight to the regular
// expression parser.
std::optional<LineGenerator> LineGenerator::Make(std::string_view expanded) {
  base::Result<RegexpTree> tree = ParseSimplifiedRegexp(expanded);
  if (!tree.ok()) return std::nullopt;
  return LineGenerator(std::move(*tree));
}

std::string LineGenerator::Generate(std::mt19937_64& rng) const {
  std::string out;
  Emit(tree_.root(), rng, 0, &out);
  return out;
}

std::string Mutate(std::string line, std::mt19937_64& rng) {
  const uint64_t edits = 1 + Below(rng, 3);
  for (uint64_t e = 0; e < edits; ++e) {
    // Drawn anew for each edit because the length changes. It may equal the size, so inserts can
    // append and work on an empty line too, while the edits that touch an existing byte check the
    // bound and otherwise do nothing.
    const size_t at = Below(rng, line.size() + 1);
    switch (Below(rng, 9)) {
      case 0:
        line.insert(at, 1, '\xFF');
        break;
      case 1:
        // The vertical tab is not in the expression's "\s", though the C library's isspace accepts
        // it.
        line.insert(at, 1, '\v');
        break;
      case 2:
        line.insert(at, 1, '\n');
        break;
      case 3:
        line.insert(at, "Mai");
        break;
      case 4:
        line.resize(at);
        break;
      case 5:
        if (at < line.size()) line.erase(at, 1);
        break;
      case 6:
        if (at < line.size()) line[at] = ' ';
        break;
      case 7:
        // An extra digit pushes a number out of its form, as when 12:34:56 becomes 12:34:567.
        line.insert(at, 1, static_cast<char>('0' + Below(rng, 10)));
        break;
      default:
        line.insert(at, "\xC3\xA4");
        break;
    }
  }
  return line;
}

// The pattern is expanded once and both compilations start from that result, so the builder
// argument is the only thing that sets them apart. A pattern without a step form still compiles;
// its fast side then runs on the regular expression.
std::optional<Roads> CompileRoads(std::string_view pattern,
                                  const PatternStorageIface& storage) {
  base::Result<GrokPatternRef> expanded = DenormalizePattern(pattern, &storage);
  if (!expanded.ok()) return std::nullopt;
  base::Result<GrokRegexpRef> fast =
      CompileDenormalizedPattern(*expanded, &storage);
  base::Result<GrokRegexpRef> slow =
      CompileDenormalizedPattern(*expanded, &storage, FastMatcherBuilder());
  if (!fast.ok() || !slow.ok()) return std::nullopt;
  return Roads{std::move(*fast), std::move(*slow)};
}

// Stops at the first difference, so the accept count then covers only the runs made so far; a full
// pass counts at most four. No difference with a count of 0 means that nothing was compared.
Verdict Compare(const Roads& roads, std::string_view line) {
  Verdict verdict;
  for (bool trim : {false, true}) {
    RunMeta meta;
    std::vector<std::string_view> fast;
    const base::Error fast_err =
        roads.fast->RunToWithMeta(line, trim, &fast, &meta);
    // The path taken decides whether to compare. A line the fast road declined was left to the
    // regular expression and proves nothing here.
    if (meta.path == RunPath::kFastPath) {
      ++verdict.fast_accepts;
      std::vector<std::string_view> slow;
      if (!roads.slow->RunTo(line, trim, &slow).ok()) {
        verdict.difference = "fast road accepted a line the expression refuses";
        return verdict;
      }
      if (!fast_err.ok() || fast != slow) {
        for (size_t i = 0; i < slow.size(); ++i) {
          // A slot lacking on the fast side counts as a difference and is shown as empty text.
          if (i >= fast.size() || fast[i] != slow[i]) {
            verdict.difference = "text slot " + roads.slow->MatchNames()[i] +
                                 ": fast '" +
                                 std::string(i < fast.size() ? fast[i] : "") +
                                 "' regexp '" + std::string(slow[i]) + "'";
            return verdict;
          }
        }
      }
    }
    // The typed run reports its own path, so it is judged apart from the text run on the same
    // line.
    std::vector<CaptureValue> fast_typed;
    RunMeta typed_meta;
    const base::Error typed_err = roads.fast->RunWithTypeInfoToWithMeta(
        line, trim, &fast_typed, &typed_meta);
    if (typed_meta.path == RunPath::kFastPath) {
      ++verdict.fast_accepts;
      std::vector<CaptureValue> slow_typed;
      // Equal sizes are settled here, which lets the loop below index both lists with one counter.
      if (!roads.slow->RunWithTypeInfoTo(line, trim, &slow_typed).ok() ||
          !typed_err.ok() || slow_typed.size() != fast_typed.size()) {
        verdict.difference = "typed run: the roads disagree on the match";
        return verdict;
      }
      for (size_t i = 0; i < slow_typed.size(); ++i) {
        if (!SameValue(fast_typed[i], slow_typed[i])) {
          verdict.difference = "typed slot " + roads.slow->MatchNames()[i] +
                               ": fast " + Show(fast_typed[i]) + " regexp " +
                               Show(slow_typed[i]);
          return verdict;
        }
      }
    }
  }
  return verdict;
}

std::span<const RunnerPattern> RunnerPatterns() {
  // Static storage keeps the returned span valid for the whole program. Some patterns use names
  // such as date2 and status, so they need a RunnerScriptStorage built from the same pattern text.
  static constexpr RunnerPattern kPatterns[] = {
      {"common access", "%{COMMONAPACHELOG}",
       R"(127.0.0.1 - - [10/Oct/2023:13:55:36 +0000] "GET /a HTTP/1.1" 200 612)"},
      {"PostgreSQL",
       R"(%{log_date:time}%{SPACE}\[%{INT:process_id}\]%{SPACE}%{status:status}:\s+%{GREEDYDATA:msg})",
       "2023-01-01 10:00:00.123 UTC [4321] LOG:  database system is ready"},
      {"Redis",
       "%{INT:pid}:%{WORD:role} %{date2:time} %{NOTSPACE:serverity} "
       "%{GREEDYDATA:msg}",
       "1:M 01 Jan 2023 10:00:00.123 * Ready to accept connections tcp"},
      {"nginx error",
       R"(%{date2:time} \[%{LOGLEVEL:status}\] %{GREEDYDATA:msg})",
       "2023/01/01 10:00:00 [notice] 1#1: start worker processes"},
      {"nginx request error",
       R"(%{date2:time} \[%{LOGLEVEL:status}\] %{GREEDYDATA:msg}, client: %{NOTSPACE:client_ip}, server: %{NOTSPACE:server}, request: "%{WORD:http_method} %{NOTSPACE:http_url} HTTP/%{NUMBER:http_version}", %{UPBLOCK}host: "%{NOTSPACE:ip_or_host}")",
       R"(2023/01/01 10:00:00 [error] 7#7: *1 open() "/x" failed (2: No such file or directory), client: 127.0.0.1, server: localhost, request: "GET /x HTTP/1.1", host: "127.0.0.1:8080")"},
      {"Postfix",
       R"(%{SYSLOGTIMESTAMP:timestamp} %{SYSLOGHOST:host} %{WORD:program}\[%{POSINT:pid}\]: %{QUEUEID:queue_id}: %{GREEDYDATA:msg})",
       "Jun  3 10:04:05 mail01 smtpd[123]: 4F2A1B3C9D: connect from x"},
      {"Jenkins",
       R"(%{TIMESTAMP_ISO8601:time} \[id=%{GREEDYDATA:id}\]\t%{GREEDYDATA:status}\t)",
       "2023-01-01 10:00:00.000+0000 [id=35]\tINFO\thudson.Main#main: started"},
      {"Tomcat",
       R"(%{olf_time:time} %{LOGLEVEL:status} \[%{NOTSPACE:thread_name}\] %{NOTSPACE:report_source} %{GREEDYDATA:msg})",
       "01-Jan-2023 10:00:00.123 INFO [main] "
       "org.apache.catalina.startup.Catalina.start Server startup"},
      {"MySQL",
       R"(%{TIMESTAMP_ISO8601:time}\s+%{INT:thread_id}\s+%{WORD:operation}\s+%{GREEDYDATA:raw_query})",
       "2023-01-01T10:00:00.123456Z\t   12 Query\tSELECT 1"},
      {"SQL Server",
       R"(%{TIMESTAMP_ISO8601:time} %{NOTSPACE:origin}\s+%{GREEDYDATA:msg})",
       "2023-01-01 10:00:00.12 spid5s      Starting up database 'master'."},
      {"Elasticsearch",
       R"(^\[%{TIMESTAMP_ISO8601:time}\]\[%{LOGLEVEL:status}%{SPACE}\]\[%{NOTSPACE:name}%{SPACE}\]%{SPACE}(\[%{HOSTNAME:nodeId}\])?.*)",
       "[2023-01-01T10:00:00,123][INFO ][o.e.n.Node               ] "
       "[node-1] started"},
      {"Solr",
       R"(%{TIMESTAMP_ISO8601:time}%{SPACE}%{LOGLEVEL:status}%{SPACE}\(%{NOTSPACE:thread}\)%{SPACE}\[%{SPACE}%{NOTSPACE}?\]%{SPACE}%{solrReporter:reporter}.*)",
       "2023-01-01 10:00:00.123 INFO  (qtp-1) [   x:core1] o.a.s.c.SolrCore "
       "start"},
      {"RabbitMQ", R"(%{DATA:time} \[%{LOGLEVEL:status}\] %{GREEDYDATA:msg})",
       "2023-01-01 10:00:00.123 [info] <0.1.0> Starting"},
      {"Elasticsearch search slow",
       R"(^\[%{TIMESTAMP_ISO8601:time}\]\[%{LOGLEVEL:status}%{SPACE}\]\[i.s.s.(?:query|fetch)%{SPACE}\] (?:\[%{HOSTNAME:nodeId}\] )?\[%{NOTSPACE:index}\]\[%{INT}\] took\[.*\], took_millis\[%{INT:duration}\].*)",
       "[2023-01-01T10:00:00,123][WARN ][i.s.s.query              ] "
       "[node-1] [idx][0] took[1.2s], took_millis[1200], types[], "
       "search_type[QUERY_THEN_FETCH]"},
      {"Elasticsearch index slow",
       R"(^\[%{TIMESTAMP_ISO8601:time}\]\[%{LOGLEVEL:status}%{SPACE}\]\[i.i.s.index%{SPACE}\] (?:\[%{HOSTNAME:nodeId}\] )?\[%{NOTSPACE:index}/%{NOTSPACE}\] took\[.*\], took_millis\[%{INT:duration}\].*)",
       "[2023-01-01T10:00:00,123][WARN ][i.i.s.index              ] "
       "[node-1] [my-index/AbCd] took[1.2s], took_millis[1200], type[_doc], "
       "id[1], routing[], source[{}]"},
      {"access",
       R"(%{IPORHOST:client} %{NOTSPACE:ident} %{NOTSPACE:auth} \[%{HTTPDATE:time}\] "%{WORD:method} %{NOTSPACE:url} HTTP/%{NUMBER:version}" %{INT:status:int} %{INT:bytes:int})",
       R"(127.0.0.1 - frank [10/Oct/2023:13:55:36 +0000] "GET /a?b=1 HTTP/1.1" 200 612 "-" "curl")"},
      {"access with free request fields",
       R"(%{HOST:client} %{NOTSPACE:ident} %{NOTSPACE:auth} \[%{HTTPDATE:time}\] "%{DATA:method} %{GREEDYDATA:url} HTTP/%{NUMBER:version}" %{POSINT:status} %{NONNEGINT:bytes})",
       R"(web01 - - [10/Oct/2023:13:55:36 +0000] "GET /a HTTP/1.0 b HTTP/1.1" 200 5)"},
      {"access with a greedy method",
       R"(%{NOTSPACE:client} %{NOTSPACE:ident} %{NOTSPACE:auth} \[%{HTTPDATE:time}\] "%{GREEDYDATA:method} %{DATA:url} HTTP/%{INT:version}" %{NUMBER:status} %{NUMBER:bytes:float})",
       R"(x - - [10/Oct/2023:13:55:36 +0000] "GET / HTTP/2" 200 1.5)"},
      {"access fixture",
       R"(%{GREEDYDATA:client} - - \[%{HTTPDATE:time}\] "%{WORD:method} %{URIPATHPARAM:url} HTTP/%{NUMBER:version}" %{INT:status} )",
       R"(10.0.0.1 - - [10/Oct/2023:13:55:36 +0000] "GET /x?y=1 HTTP/1.1" 302 0)"},
  };
  return kPatterns;
}

// The storage is built from pointers to this object's two maps, so names added later are found
// through it, and a copy would point at the maps of the original.
RunnerScriptStorage::RunnerScriptStorage(std::string_view pattern)
    : defaults_(CopyDenormalizedDefalutPatterns()),
      storage_({&own_, &defaults_}) {
  // The runners use date2 for two date forms. The one with %{NOTSPACE right after it reads "01 Jan
  // 2023 10:00:00.123"; the others read "2023/01/01 10:00:00".
  const bool words =
      pattern.find("%{date2:time} %{NOTSPACE") != std::string_view::npos;
  // No space stands between YEAR and TIME because a time of day may start with one non-digit,
  // which takes the space.
  Add("date2", words ? "%{MONTHDAY} %{MONTH} %{YEAR}?%{TIME}"
                     : "%{YEAR}[./]%{MONTHNUM}[./]%{MONTHDAY} %{TIME}");
  Add("QUEUEID", "[0-9A-F]{10,11}");
  Add("log_date",
      "%{YEAR}-%{MONTHNUM}-%{MONTHDAY}%{SPACE}%{HOUR}:%{MINUTE}:%{SECOND}"
      "%{SPACE}(?:CST|UTC)");
  Add("status", "(LOG|ERROR|FATAL|PANIC|WARNING|NOTICE|INFO)");
  // The group holds its trailing comma and space and is optional as a whole, so a line without an
  // upstream goes straight on to "host:".
  Add("UPBLOCK", R"((upstream: "%{GREEDYDATA:upstream}", )?)");
  Add("olf_time", "%{MONTHDAY}-%{MONTH}-%{YEAR} %{TIME}");
  Add("solrReporter", R"([\w.]+)");
}

// The text is expanded at once against what the storage holds now, so names it refers to must be
// defined first. On failure the map is left unchanged; on success an earlier definition of the
// name is replaced.
bool RunnerScriptStorage::Add(const std::string& name, std::string_view text) {
  base::Result<GrokPatternRef> p = DenormalizePattern(text, &storage_);
  if (!p.ok()) return false;
  own_[name] = *p;
  return true;
}

}  // namespace quorvane::grok::oracle
