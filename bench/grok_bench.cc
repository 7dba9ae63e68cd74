// Grok on the regular-expression road (no fast matcher): %{COMBINEDAPACHELOG}
// over 100,000 typical access-log lines, on one core. Reported as
// items/s (lines/s) and bytes/s. Also a line the prefilter refuses and a
// line with stray bytes, which is matched as if they were U+FFFD.
//
// And a flat pattern read by the fast matcher's anchored dissect runner
// (BM_FlatFastRoad) against the same pattern on the regular-expression road
// (BM_FlatRegexpRoad), over the same lines in the same run: compare their
// items/s.
//
// The step engines the same way: a program found by the search after text
// that comes first (BM_SearchFastRoad vs BM_SearchRegexpRoad, the change-log
// engine), a program with a backtracking greedy run (BM_BacktrackFastRoad vs
// BM_BacktrackRegexpRoad), and lines the fast road attempts and declines so
// the regular expression decides them (BM_DeclinedFastRoad vs
// BM_DeclinedRegexpRoad, whose ratio is the decline's cost). The fast
// benchmarks count heap allocations per line ("allocs/line"), every
// operator new of the process while they run.
//
// The log-line runners the same way: %{COMMONAPACHELOG} over common access
// lines (BM_CommonApacheRunner vs BM_CommonApacheRegexpRoad) and the Postfix
// queue pattern over mail log lines (BM_PostfixRunner vs
// BM_PostfixRegexpRoad), in a script that defines QUEUEID.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "src/grok/default_patterns.h"
#include "src/grok/grok.h"

namespace {
std::atomic<int64_t> allocations{0};
}  // namespace

// Every allocation of the process counts, so a fast benchmark can tell that
// a matched line allocates nothing. The replacements pair malloc with free
// themselves, which the compiler cannot see through inlining.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
__attribute__((noinline)) void* operator new(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace {

using quorvane::grok::GrokRegexpRef;
using quorvane::grok::PatternMap;
using quorvane::grok::PatternStorage;

constexpr int kLines = 100000;

std::vector<std::string> MakeLines() {
  static const char* kVerbs[] = {"GET", "GET", "GET", "POST", "PUT", "HEAD"};
  static const char* kPaths[] = {"/index.html",
                                 "/api/v1/points?limit=100&offset=200",
                                 "/static/js/app.3f2a9c.js",
                                 "/images/logo.png",
                                 "/login",
                                 "/api/v1/flows/42/versions"};
  static const char* kAgents[] = {
      "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like "
      "Gecko) Chrome/120.0 Safari/537.36",
      "curl/8.4.0", "Go-http-client/1.1",
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 "
      "Firefox/121.0"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun"};
  std::vector<std::string> lines;
  lines.reserve(kLines);
  char buf[1024];
  for (int i = 0; i < kLines; ++i) {
    const bool named = i % 7 == 0;
    std::snprintf(
        buf, sizeof buf,
        "%s %s %s [%02d/%s/2024:%02d:%02d:%02d +0000] \"%s %s HTTP/1.1\" %d "
        "%d \"%s\" \"%s\"",
        named ? "web-7.example.net" : "", "-", i % 5 == 0 ? "alice" : "-",
        1 + i % 28, kMonths[i % 6], i % 24, i % 60, (i * 7) % 60, kVerbs[i % 6],
        kPaths[i % 6], i % 11 == 0 ? 404 : 200, 200 + (i * 37) % 50000,
        i % 3 == 0 ? "-" : "https://example.com/start", kAgents[i % 4]);
    std::string line = buf;
    if (!named) {
      line = std::to_string(10 + i % 200) + "." + std::to_string(i % 256) +
             "." + std::to_string((i / 256) % 256) + "." +
             std::to_string(1 + i % 250) + line;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// Without `fast`, the expression has no fast matcher. The storage is a
// script's: it defines QUEUEID as mail log patterns do.
GrokRegexpRef Compile(const char* pattern, bool fast = false) {
  static PatternMap defaults =
      quorvane::grok::CopyDenormalizedDefalutPatterns();
  static PatternMap script = [] {
    PatternStorage storage({&defaults});
    PatternMap own;
    own["QUEUEID"] =
        *quorvane::grok::DenormalizePattern("[0-9A-F]{10,11}", &storage);
    return own;
  }();
  PatternStorage storage({&script, &defaults});
  auto expanded = quorvane::grok::DenormalizePattern(pattern, &storage);
  if (!expanded.ok()) {
    std::fprintf(stderr, "expand: %s\n", expanded.error().message().c_str());
    std::abort();
  }
  auto re = fast ? quorvane::grok::CompileDenormalizedPattern(*expanded,
                                                              &storage)
                 : quorvane::grok::CompileDenormalizedPattern(
                       *expanded, &storage, quorvane::grok::FastMatcherBuilder());
  if (!re.ok()) {
    std::fprintf(stderr, "compile: %s\n", re.error().message().c_str());
    std::abort();
  }
  return *re;
}

void BM_CombinedApacheLog(benchmark::State& state) {
  const std::vector<std::string> lines = MakeLines();
  const GrokRegexpRef re = Compile("%{COMBINEDAPACHELOG}");
  std::vector<std::string_view> out;
  size_t bytes = 0, i = 0, failed = 0;
  for (auto _ : state) {
    const std::string& line = lines[i];
    if (!re->RunTo(line, true, &out).ok()) ++failed;
    benchmark::DoNotOptimize(out.data());
    bytes += line.size();
    if (++i == lines.size()) i = 0;
  }
  if (failed > 0) state.SkipWithError("a typical line did not match");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_CombinedApacheLog);

void BM_CombinedApacheLogTyped(benchmark::State& state) {
  const std::vector<std::string> lines = MakeLines();
  const GrokRegexpRef re = Compile(
      "%{IPORHOST:clientip} %{HTTPDUSER:ident} %{USER:auth} "
      "\\[%{HTTPDATE:timestamp}\\] \"(?:%{WORD:verb} %{NOTSPACE:request}"
      "(?: HTTP/%{NUMBER:httpversion:float})?|%{DATA:rawrequest})\" "
      "%{NUMBER:response:int} (?:%{NUMBER:bytes:int}|-) %{QS:referrer} "
      "%{QS:agent}");
  std::vector<quorvane::grok::CaptureValue> out;
  size_t i = 0, failed = 0;
  for (auto _ : state) {
    if (!re->RunWithTypeInfoTo(lines[i], true, &out).ok()) ++failed;
    if (++i == lines.size()) i = 0;
  }
  if (failed > 0) state.SkipWithError("a typical line did not match");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_CombinedApacheLogTyped);

void BM_PrefilterRejects(benchmark::State& state) {
  const GrokRegexpRef re =
      Compile("^%{TIMESTAMP_ISO8601:time} \\[%{LOGLEVEL:level}\\] worker=");
  const std::string line(200, 'x');
  std::vector<std::string_view> out;
  for (auto _ : state) benchmark::DoNotOptimize(re->RunTo(line, true, &out));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PrefilterRejects);

void BM_StrayBytes(benchmark::State& state) {
  std::vector<std::string> lines = MakeLines();
  for (std::string& line : lines) line.back() = '\xff';
  const GrokRegexpRef re = Compile("%{IPORHOST:client} %{GREEDYDATA:rest}");
  std::vector<std::string_view> out;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(re->RunTo(lines[i], true, &out).ok());
    if (++i == lines.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_StrayBytes);

constexpr char kFlatPattern[] =
    "%{IPORHOST:c} %{WORD:v} %{URIPATHPARAM:p} %{GREEDYDATA:m}";

// The access-log lines without the identity and time fields: client, verb,
// request path and the rest.
std::vector<std::string> MakeFlatLines() {
  std::vector<std::string> lines = MakeLines();
  for (std::string& line : lines) {
    const size_t quote = line.find('"');
    line = line.substr(0, line.find(' ')) + " " + line.substr(quote + 1);
  }
  return lines;
}

void RunFlat(benchmark::State& state, bool fast) {
  const std::vector<std::string> lines = MakeFlatLines();
  const GrokRegexpRef re = Compile(kFlatPattern, fast);
  std::vector<std::string_view> out;
  quorvane::grok::RunMeta meta;
  size_t bytes = 0, i = 0, failed = 0, off_road = 0;
  for (auto _ : state) {
    const std::string& line = lines[i];
    if (!re->RunToWithMeta(line, true, &out, &meta).ok()) ++failed;
    if (fast && meta.path != quorvane::grok::RunPath::kFastPath) ++off_road;
    benchmark::DoNotOptimize(out.data());
    bytes += line.size();
    if (++i == lines.size()) i = 0;
  }
  if (failed > 0) state.SkipWithError("a typical line did not match");
  if (off_road > 0) state.SkipWithError("a line left the fast road");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_FlatRegexpRoad(benchmark::State& state) { RunFlat(state, false); }
BENCHMARK(BM_FlatRegexpRoad);

void BM_FlatFastRoad(benchmark::State& state) { RunFlat(state, true); }
BENCHMARK(BM_FlatFastRoad);

// Service lines with a key=value tail the search finds after the text
// before it.
constexpr char kSearchPattern[] =
    "user=%{WORD:u} (?:id=%{INT:id}|anonymous) took=%{NUMBER:ms}ms";

std::vector<std::string> MakeSearchLines(bool declined) {
  static const char* kUsers[] = {"alice", "bob", "carol", "dave"};
  std::vector<std::string> lines;
  lines.reserve(kLines);
  char buf[512];
  for (int i = 0; i < kLines; ++i) {
    // A declined line names a user twice and only the second is followed
    // by the rest: the attempt at the first declines the run and the
    // regular expression decides.
    const std::string id = "id=" + std::to_string(i);
    const std::string retried = "(retried) user=carol " + id;
    std::snprintf(buf, sizeof buf,
                  "2024-01-%02d %02d:%02d:%02d worker-%d INFO request done "
                  "path=/api/v1/items/%d user=%s %s took=%d.%dms status=ok",
                  1 + i % 28, i % 24, i % 60, (i * 7) % 60, i % 16, i,
                  kUsers[i % 4],
                  declined ? retried.c_str()
                           : (i % 5 == 0 ? "anonymous" : id.c_str()),
                  i % 900, i % 10);
    lines.push_back(buf);
  }
  return lines;
}

// Service log lines by client whose message text may hold the literal that
// ends it.
constexpr char kBacktrackPattern[] =
    "%{IPORHOST:client} %{WORD:level} %{GREEDYDATA:msg} "
    "status=%{WORD:status} took=%{INT:ms}ms";

std::vector<std::string> MakeBacktrackLines() {
  static const char* kMessages[] = {
      "retrying upstream request to /api/v1/items after status=busy from "
      "the cache layer",
      "request handled for client 10.1.2.3 with 3 items in the response",
      "queue drained after status=ok twice over on partition 7 of topic "
      "events",
      "slow client on /api/v1/flows/42/versions, keeping the connection"};
  static const char* kLevels[] = {"INFO", "WARN", "INFO", "DEBUG"};
  std::vector<std::string> lines;
  lines.reserve(kLines);
  char buf[512];
  for (int i = 0; i < kLines; ++i) {
    // Clients as addresses, one in seven as a host name.
    std::snprintf(buf, sizeof buf, "%s %s %s status=%s took=%dms",
                  i % 7 == 0 ? "web-7.example.net"
                             : ("10." + std::to_string(i % 256) + "." +
                                std::to_string((i / 256) % 256) + "." +
                                std::to_string(1 + i % 250))
                                   .c_str(),
                  kLevels[i % 4], kMessages[(i / 4) % 4],
                  i % 9 == 0 ? "failed" : "ok", i % 5000);
    lines.push_back(buf);
  }
  return lines;
}

// Runs `pattern` over `lines` on one road. `want` is the road every line
// must take on the fast side.
void RunRoad(benchmark::State& state, const char* pattern,
             const std::vector<std::string>& lines, bool fast,
             quorvane::grok::RunPath want) {
  const GrokRegexpRef re = Compile(pattern, fast);
  if (fast && re->fast_matcher() == nullptr) {
    state.SkipWithError("the pattern has no fast matcher");
    return;
  }
  std::vector<std::string_view> out;
  quorvane::grok::RunMeta meta;
  size_t bytes = 0, i = 0, failed = 0, off_road = 0;
  // Warm the per-thread scratch before counting.
  benchmark::DoNotOptimize(re->RunToWithMeta(lines[0], true, &out, &meta));
  const int64_t allocated_before = allocations.load();
  for (auto _ : state) {
    const std::string& line = lines[i];
    if (!re->RunToWithMeta(line, true, &out, &meta).ok()) ++failed;
    if (fast && meta.path != want) ++off_road;
    benchmark::DoNotOptimize(out.data());
    bytes += line.size();
    if (++i == lines.size()) i = 0;
  }
  const int64_t allocated = allocations.load() - allocated_before;
  if (failed > 0) state.SkipWithError("a typical line did not match");
  if (off_road > 0) state.SkipWithError("a line took another road");
  state.counters["allocs/line"] =
      static_cast<double>(allocated) /
      static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

using quorvane::grok::RunPath;

void BM_SearchRegexpRoad(benchmark::State& state) {
  RunRoad(state, kSearchPattern, MakeSearchLines(false), false,
          RunPath::kRegexp);
}
BENCHMARK(BM_SearchRegexpRoad);

void BM_SearchFastRoad(benchmark::State& state) {
  RunRoad(state, kSearchPattern, MakeSearchLines(false), true,
          RunPath::kFastPath);
}
BENCHMARK(BM_SearchFastRoad);

void BM_BacktrackRegexpRoad(benchmark::State& state) {
  RunRoad(state, kBacktrackPattern, MakeBacktrackLines(), false,
          RunPath::kRegexp);
}
BENCHMARK(BM_BacktrackRegexpRoad);

void BM_BacktrackFastRoad(benchmark::State& state) {
  RunRoad(state, kBacktrackPattern, MakeBacktrackLines(), true,
          RunPath::kFastPath);
}
BENCHMARK(BM_BacktrackFastRoad);

void BM_DeclinedRegexpRoad(benchmark::State& state) {
  RunRoad(state, kSearchPattern, MakeSearchLines(true), false,
          RunPath::kRegexp);
}
BENCHMARK(BM_DeclinedRegexpRoad);

void BM_DeclinedFastRoad(benchmark::State& state) {
  RunRoad(state, kSearchPattern, MakeSearchLines(true), true,
          RunPath::kFallback);
}
BENCHMARK(BM_DeclinedFastRoad);

// Common access lines as a web server writes them: addresses and host
// names, "-" or a user, and now and then a "-" for the bytes.
std::vector<std::string> MakeCommonLines() {
  std::vector<std::string> lines;
  for (std::string& combined : MakeLines()) {
    // Cut the referrer and the agent: the line ends after the bytes.
    size_t cut = combined.rfind(" \"");
    cut = combined.rfind(" \"", cut - 1);
    combined.resize(cut);
    if (lines.size() % 13 == 0) {
      combined.resize(combined.rfind(' ') + 1);
      combined += "-";
    }
    lines.push_back(std::move(combined));
  }
  return lines;
}

constexpr const char* kPostfixPattern =
    "%{SYSLOGTIMESTAMP:timestamp} %{SYSLOGHOST:host} "
    "%{WORD:program}\\[%{POSINT:pid}\\]: %{QUEUEID:queue_id}: "
    "%{GREEDYDATA:msg}";

std::vector<std::string> MakePostfixLines() {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Jun", "Sep", "Dec"};
  static const char* kPrograms[] = {"smtpd", "qmgr", "cleanup", "smtp",
                                    "local"};
  static const char* kMessages[] = {
      "client=unknown[10.1.2.3]",
      "from=<alice@example.com>, size=2415, nrcpt=1 (queue active)",
      "to=<bob@example.net>, relay=mx.example.net[203.0.113.5]:25, "
      "delay=0.42, delays=0.1/0/0.2/0.12, dsn=2.0.0, status=sent (250 OK)",
      "message-id=<20240101100405.4F2A1B3C9D@mail01.example.com>",
      "removed"};
  std::vector<std::string> lines;
  lines.reserve(kLines);
  char buf[512];
  for (int i = 0; i < kLines; ++i) {
    std::snprintf(buf, sizeof buf,
                  "%s %2d %02d:%02d:%02d %s %s[%d]: %0*X: %s",
                  kMonths[i % 6], 1 + i % 28, i % 24, i % 60, (i * 7) % 60,
                  i % 4 == 0 ? "10.0.0.25" : "mail01.example.com",
                  kPrograms[i % 5], 100 + (i * 31) % 30000,
                  i % 3 == 0 ? 11 : 10,
                  static_cast<unsigned>(0x1A2B3C4D + i * 7919),
                  kMessages[i % 5]);
    lines.push_back(buf);
  }
  return lines;
}

void BM_CommonApacheRegexpRoad(benchmark::State& state) {
  RunRoad(state, "%{COMMONAPACHELOG}", MakeCommonLines(), false,
          RunPath::kRegexp);
}
BENCHMARK(BM_CommonApacheRegexpRoad);

void BM_CommonApacheRunner(benchmark::State& state) {
  RunRoad(state, "%{COMMONAPACHELOG}", MakeCommonLines(), true,
          RunPath::kFastPath);
}
BENCHMARK(BM_CommonApacheRunner);

void BM_PostfixRegexpRoad(benchmark::State& state) {
  RunRoad(state, kPostfixPattern, MakePostfixLines(), false,
          RunPath::kRegexp);
}
BENCHMARK(BM_PostfixRegexpRoad);

void BM_PostfixRunner(benchmark::State& state) {
  RunRoad(state, kPostfixPattern, MakePostfixLines(), true,
          RunPath::kFastPath);
}
BENCHMARK(BM_PostfixRunner);

}  // namespace
