#include "src/grok/runners.h"

#include <initializer_list>
#include <iterator>
#include <set>
#include <string>
#include <utility>

#include "src/grok/default_patterns.h"
#include "src/grok/match/consumers.h"
#include "src/grok/match/parsers.h"

namespace quorvane::grok {

namespace {

using match::ConsumeHTTPDate;
using match::ConsumeTimeOfDay;
using match::ConsumeTwoDigitRange;
using match::IsApacheNumber;
using match::IsAsciiDigit;
using match::IsAsciiLetter;
using match::IsSpaceByte;
using match::Kind;
using match::LiteralAt;

constexpr size_t npos = std::string_view::npos;

unsigned char At(std::string_view s, size_t i) {
  return static_cast<unsigned char>(s[i]);
}

bool ByteAt(std::string_view s, size_t i, char c) {
  return i < s.size() && s[i] == c;
}

template <typename Pred>
size_t RunEnd(std::string_view s, size_t pos, Pred pred) {
  while (pos < s.size() && pred(At(s, pos))) ++pos;
  return pos;
}

template <typename Pred>
bool All(std::string_view s, Pred pred) {
  return RunEnd(s, 0, pred) == s.size();
}

bool NotSpace(unsigned char c) { return !IsSpaceByte(c); }

// "\w" bytes, looked up here rather than across a call per byte.
constexpr std::array<bool, 256> kWordBytes = [] {
  std::array<bool, 256> set{};
  for (int c = 0; c < 256; ++c) {
    const auto b = static_cast<unsigned char>(c);
    set[b] = IsAsciiDigit(b) || IsAsciiLetter(b) || b == '_';
  }
  return set;
}();
bool IsWordByte(unsigned char c) { return kWordBytes[c]; }

// Queue id bytes: digits and upper-case hexadecimal letters. A table, as
// the bytes of an id are random and a test per class would mispredict.
constexpr std::array<bool, 256> kQueueBytes = [] {
  std::array<bool, 256> set{};
  for (int c = 0; c < 256; ++c) {
    set[c] = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
  }
  return set;
}();

// A slice of a line at positions the reader has checked; clamped rather
// than checked, as it runs a few times per line.
inline std::string_view Sub(std::string_view s, size_t pos, size_t n) {
  pos = pos < s.size() ? pos : s.size();
  return std::string_view(s.data() + pos,
                          n < s.size() - pos ? n : s.size() - pos);
}

// Writes the leading fields of a reading; the others keep what they held.
template <typename... Texts>
void Set(RunnerFields* f, Texts... texts) {
  size_t i = 0;
  (((*f)[i++] = std::string_view(texts)), ...);
}

// What the pattern's "." reads from `pos`: everything up to a line feed.
std::string_view DotRun(std::string_view line, size_t pos) {
  const size_t nl = line.find('\n', pos);
  return Sub(line, pos, (nl == npos ? line.size() : nl) - pos);
}

// Bytes of USER: letters, digits, ".", "_" and "-".
bool IsUserByte(unsigned char c) {
  return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '.' || c == '_' ||
         c == '-';
}

// A host token ending where the next literal (a space) starts. Without a
// "%" no address alternative can run past that space; without a ":" no
// IPv6 reading can compete with the host name.
bool IsIpOrHostToken(std::string_view token) {
  for (char c : token) {
    if (c == '%' || c == ':') return false;
  }
  return match::SegmentMatchesKind(token, Kind::kIpOrHost);
}

// Words LOGLEVEL's pattern takes that the level table does not: "War",
// "Er" and "Cri" stems with their long endings but without the doubled
// letter.
bool IsPatternOnlyLevelWord(std::string_view w) {
  if (match::IsLogLevelWord(w)) return false;
  for (std::string_view stem_end : {"waring", "eror", "crical"}) {
    if (match::MatchesLogLevelCase(stem_end, w)) return true;
  }
  return false;
}

// ---- Common Apache -------------------------------------------------------

struct Request {
  std::string_view verb, request, version, raw;
};

// The request line as the pattern reads it: WORD, a space, a run without
// white space and an optional " HTTP/" and number filling the quotes; any
// other text is read whole as the raw request.
Request PatternRequest(std::string_view r) {
  Request out;
  out.raw = r;
  const size_t sp = r.find(' ');
  if (sp == npos || sp == 0 || !All(r.substr(0, sp), IsWordByte)) return out;
  const std::string_view rest = r.substr(sp + 1);
  if (rest.empty()) return out;
  const size_t ws = RunEnd(rest, 0, NotSpace);
  if (ws == rest.size()) return {r.substr(0, sp), rest, {}, {}};
  if (ws > 0 && rest[ws] == ' ' && LiteralAt(rest, ws + 1, "HTTP/") &&
      IsApacheNumber(rest.substr(ws + 6))) {
    return {r.substr(0, sp), rest.substr(0, ws), rest.substr(ws + 6), {}};
  }
  return out;
}

// Whether the layout's split of the request line (verb and request at the
// last " HTTP/", any text allowed) would give verb and request here; where
// it would and the pattern does not, the line is declined.
bool LayoutSplitsRequest(std::string_view r) {
  const size_t sp = r.find(' ');
  if (sp == npos || sp == 0 || sp + 1 == r.size() ||
      !All(r.substr(0, sp), IsWordByte)) {
    return false;
  }
  const std::string_view rest = r.substr(sp + 1);
  const size_t k = match::LastLiteralIndex(rest, " HTTP/");
  if (k == npos) return true;
  if (k == 0 || k + 6 == rest.size()) return false;
  const std::string_view after = rest.substr(k + 6);
  return IsAsciiDigit(At(after, 0)) || after[0] == '+' || after[0] == '-' ||
         after[0] == '.';
}

// Client, ident, auth, timestamp, verb, request, httpversion, rawrequest,
// response, bytes.
bool ReadCommonApache(std::string_view line, RunnerFields* f) {
  size_t p = 0;
  std::string_view tokens[3];
  for (std::string_view& token : tokens) {
    const size_t sp = line.find(' ', p);
    if (sp == npos || sp == p) return false;
    token = Sub(line, p, sp - p);
    p = sp + 1;
  }
  if (!IsIpOrHostToken(tokens[0]) || !All(tokens[1], IsUserByte) ||
      !All(tokens[2], IsUserByte) || !ByteAt(line, p, '[')) {
    return false;
  }
  std::optional<size_t> date = ConsumeHTTPDate(line, p + 1);
  if (!date.has_value() || !LiteralAt(line, *date, "] \"")) return false;
  const std::string_view timestamp = Sub(line, p + 1, *date - p - 1);
  const size_t q = *date + 3;
  const size_t close = line.find('"', q);
  if (close == npos || !ByteAt(line, close + 1, ' ')) return false;
  const std::string_view r = Sub(line, q, close - q);
  if (r.empty() || r.find('\n') != npos) return false;
  const size_t resp_start = close + 2;
  const size_t sp = line.find(' ', resp_start);
  if (sp == npos) return false;
  const std::string_view response = Sub(line, resp_start, sp - resp_start);
  const std::string_view tail = line.substr(sp + 1);
  if (!IsApacheNumber(response)) return false;
  std::string_view bytes;
  if (tail != "-") {
    if (!IsApacheNumber(tail)) return false;
    bytes = tail;
  }
  const Request req = PatternRequest(r);
  if (!req.raw.empty() && LayoutSplitsRequest(r)) return false;
  Set(f, tokens[0], tokens[1], tokens[2], timestamp, req.verb, req.request,
      req.version, req.raw, response, bytes);
  return true;
}

// ---- Postfix ---------------------------------------------------------------

// Timestamp, host, program, pid, queue_id, msg.
bool ReadPostfix(std::string_view line, RunnerFields* f) {
  const size_t m = RunEnd(line, 0, IsAsciiLetter);
  if (!match::IsMonthName(Sub(line, 0, m)) || !ByteAt(line, m, ' ')) {
    return false;
  }
  size_t p = RunEnd(line, m, [](unsigned char c) { return c == ' '; });
  if (!ConsumeTwoDigitRange(line, &p, 1, 31, true) || !ByteAt(line, p, ' ')) {
    return false;
  }
  std::optional<size_t> t = ConsumeTimeOfDay(line, p + 1);
  if (!t.has_value() || !ByteAt(line, *t, ' ')) return false;
  const size_t h = *t + 1;
  const size_t hs = line.find(' ', h);
  if (hs == npos || hs == h) return false;
  const std::string_view host = Sub(line, h, hs - h);
  if (!IsIpOrHostToken(host)) return false;
  const size_t w = RunEnd(line, hs + 1, IsWordByte);
  if (w == hs + 1 || !ByteAt(line, w, '[')) return false;
  const size_t d = w + 1;
  if (d >= line.size() || At(line, d) < '1' || At(line, d) > '9') return false;
  const size_t de = RunEnd(line, d, IsAsciiDigit);
  if (!LiteralAt(line, de, "]: ")) return false;
  const size_t qs = de + 3;
  const size_t qe =
      RunEnd(line, qs, [](unsigned char c) { return kQueueBytes[c]; });
  if ((qe - qs != 10 && qe - qs != 11) || !LiteralAt(line, qe, ": ")) {
    return false;
  }
  Set(f, Sub(line, 0, *t), host, Sub(line, hs + 1, w - hs - 1),
      Sub(line, d, de - d), Sub(line, qs, qe - qs), DotRun(line, qe + 2));
  return true;
}

// ---- Redis -----------------------------------------------------------------

// Day, month name, four-digit year and time of day, single spaces between.
std::optional<size_t> ConsumeRedisDate(std::string_view line, size_t pos) {
  size_t p = pos;
  if (!ConsumeTwoDigitRange(line, &p, 1, 31, true) || !ByteAt(line, p, ' ')) {
    return std::nullopt;
  }
  const size_t m = RunEnd(line, p + 1, IsAsciiLetter);
  if (!match::IsMonthName(Sub(line, p + 1, m - p - 1)) ||
      !ByteAt(line, m, ' ')) {
    return std::nullopt;
  }
  const size_t y = RunEnd(line, m + 1, IsAsciiDigit);
  if (y - m - 1 != 4 || !ByteAt(line, y, ' ')) return std::nullopt;
  return ConsumeTimeOfDay(line, y + 1);
}

// Pid, role, time, serverity, msg.
bool ReadRedis(std::string_view line, RunnerFields* f) {
  const size_t d = RunEnd(line, 0, IsAsciiDigit);
  if (d == 0 || !ByteAt(line, d, ':')) return false;
  const size_t r = RunEnd(line, d + 1, IsAsciiLetter);
  if (r == d + 1 || !ByteAt(line, r, ' ')) return false;
  std::optional<size_t> t = ConsumeRedisDate(line, r + 1);
  if (!t.has_value() || !ByteAt(line, *t, ' ')) return false;
  const size_t s = RunEnd(line, *t + 1, NotSpace);
  if (s == *t + 1 || !ByteAt(line, s, ' ')) return false;
  Set(f, Sub(line, 0, d), Sub(line, d + 1, r - d - 1),
      Sub(line, r + 1, *t - r - 1), Sub(line, *t + 1, s - *t - 1),
      DotRun(line, s + 1));
  return true;
}

// ---- KingbaseES / PostgreSQL ---------------------------------------------

bool IsStatusWord(std::string_view w) {
  for (std::string_view s :
       {"LOG", "ERROR", "FATAL", "PANIC", "WARNING", "NOTICE", "INFO"}) {
    if (s == w) return true;
  }
  return false;
}

// Time (with its zone word), process_id, status, msg.
bool ReadKingbase(std::string_view line, RunnerFields* f) {
  const size_t y = RunEnd(line, 0, IsAsciiDigit);
  size_t p = y + 1;
  if (y != 4 || !ByteAt(line, y, '-') ||
      !ConsumeTwoDigitRange(line, &p, 1, 12, true) || !ByteAt(line, p, '-')) {
    return false;
  }
  ++p;
  if (!ConsumeTwoDigitRange(line, &p, 1, 31, true) || !ByteAt(line, p, ' ')) {
    return false;
  }
  std::optional<size_t> t = ConsumeTimeOfDay(line, p + 1);
  if (!t.has_value() ||
      !(LiteralAt(line, *t, " UTC [") || LiteralAt(line, *t, " CST ["))) {
    return false;
  }
  const size_t time_end = *t + 4;
  const size_t ps = time_end + 2;
  const size_t pe = RunEnd(line, ps, IsAsciiDigit);
  if (pe == ps || !LiteralAt(line, pe, "] ")) return false;
  const size_t ss = pe + 2;
  const size_t se = RunEnd(line, ss, IsAsciiLetter);
  if (!IsStatusWord(Sub(line, ss, se - ss)) || !ByteAt(line, se, ':')) {
    return false;
  }
  const size_t ws = RunEnd(line, se + 1, IsSpaceByte);
  if (ws == se + 1) return false;
  const std::string_view msg = DotRun(line, ws);
  if (msg.empty()) return false;
  Set(f, Sub(line, 0, time_end), Sub(line, ps, pe - ps), Sub(line, ss, se - ss),
      msg);
  return true;
}

// ---- ISO 8601 timestamps first -------------------------------------------

// Time, thread_id, operation, raw_query: white space between them.
bool ReadMySQLSimple(std::string_view line, RunnerFields* f) {
  std::optional<size_t> t = match::ConsumeTimestampISO8601(line, 0);
  if (!t.has_value()) return false;
  const size_t ds = RunEnd(line, *t, IsSpaceByte);
  const size_t de = RunEnd(line, ds, IsAsciiDigit);
  if (ds == *t || de == ds) return false;
  const size_t os = RunEnd(line, de, IsSpaceByte);
  const size_t oe = RunEnd(line, os, IsAsciiLetter);
  if (os == de || oe == os || oe >= line.size() || !IsSpaceByte(At(line, oe))) {
    return false;
  }
  const std::string_view query = DotRun(line, RunEnd(line, oe, IsSpaceByte));
  if (query.empty()) return false;
  Set(f, Sub(line, 0, *t), Sub(line, ds, de - ds), Sub(line, os, oe - os),
      query);
  return true;
}

// Time, origin, msg.
bool ReadSQLServer(std::string_view line, RunnerFields* f) {
  std::optional<size_t> t = match::ConsumeTimestampISO8601(line, 0);
  if (!t.has_value() || !ByteAt(line, *t, ' ')) return false;
  const size_t os = *t + 1;
  const size_t oe = RunEnd(line, os, NotSpace);
  if (oe == os || oe >= line.size()) return false;
  const std::string_view msg = DotRun(line, RunEnd(line, oe, IsSpaceByte));
  if (msg.empty()) return false;
  Set(f, Sub(line, 0, *t), Sub(line, os, oe - os), msg);
  return true;
}

// Time, id, status. The pattern's two greedy fields end at the last "]"
// and tab that still leave a tab after them, and at the last tab; the
// layout ends them at the first. Lines where these differ are declined.
bool ReadJenkins(std::string_view line, RunnerFields* f) {
  std::optional<size_t> t = match::ConsumeTimestampISO8601(line, 0);
  if (!t.has_value() || !LiteralAt(line, *t, " [id=")) return false;
  const std::string_view l = DotRun(line, 0);
  const size_t is = *t + 5;
  const size_t k = l.find("]\t", is);
  if (k == npos) return false;
  const size_t tab = l.find('\t', k + 2);
  if (tab == npos || l.find("]\t", k + 1) != npos ||
      l.find('\t', tab + 1) != npos) {
    return false;
  }
  Set(f, Sub(line, 0, *t), Sub(line, is, k - is),
      Sub(line, k + 2, tab - k - 2));
  return true;
}

// The first "]" in the run without white space from `pos`, when it is the
// only one there; a later one is where the pattern's greedy run could end.
size_t OnlyCloseInRun(std::string_view line, size_t pos, char close) {
  const size_t run = RunEnd(line, pos, NotSpace);
  const size_t c = Sub(line, pos, run - pos).find(close);
  if (c == npos) return npos;
  if (Sub(line, pos + c + 1, run - pos - c - 1).find(close) != npos) {
    return npos;
  }
  return pos + c;
}

bool IsReporterByte(unsigned char c) { return IsWordByte(c) || c == '.'; }

// Time, status, thread, reporter.
bool ReadSolr(std::string_view line, RunnerFields* f) {
  std::optional<size_t> t = match::ConsumeTimestampISO8601(line, 0);
  if (!t.has_value()) return false;
  const size_t ls = RunEnd(line, *t, IsSpaceByte);
  const size_t le = RunEnd(line, ls, IsAsciiLetter);
  if (!match::IsLogLevelWord(Sub(line, ls, le - ls))) return false;
  const size_t ts = RunEnd(line, le, IsSpaceByte) + 1;
  if (!ByteAt(line, ts - 1, '(')) return false;
  const size_t te = OnlyCloseInRun(line, ts, ')');
  if (te == npos || te == ts) return false;
  const size_t bs = RunEnd(line, te + 1, IsSpaceByte);
  if (!ByteAt(line, bs, '[')) return false;
  const size_t cs = RunEnd(line, bs + 1, IsSpaceByte);
  // The optional token may be empty, or even start with a "]".
  const size_t ce = OnlyCloseInRun(line, cs, ']');
  if (ce == npos) return false;
  const size_t rs = RunEnd(line, ce + 1, IsSpaceByte);
  const size_t re = RunEnd(line, rs, IsReporterByte);
  if (re == rs) return false;
  Set(f, Sub(line, 0, *t), Sub(line, ls, le - ls), Sub(line, ts, te - ts),
      Sub(line, rs, re - rs));
  return true;
}

// Time, status, name, nodeId of "[time][LEVEL ][name   ] [node]".
bool ReadElasticDefault(std::string_view line, RunnerFields* f) {
  if (!ByteAt(line, 0, '[')) return false;
  std::optional<size_t> t = match::ConsumeTimestampISO8601(line, 1);
  if (!t.has_value() || !LiteralAt(line, *t, "][")) return false;
  const size_t ls = *t + 2;
  const size_t le = RunEnd(line, ls, IsAsciiLetter);
  const size_t lc = RunEnd(line, le, IsSpaceByte);
  if (!match::IsLogLevelWord(Sub(line, ls, le - ls)) ||
      !LiteralAt(line, lc, "][")) {
    return false;
  }
  // The name holds no white space and is followed by white space alone.
  const size_t ns = lc + 2;
  const size_t ne = RunEnd(line, ns, NotSpace);
  const size_t nc = RunEnd(line, ne, IsSpaceByte);
  if (ne == ns || nc == ne || !ByteAt(line, nc, ']') ||
      Sub(line, ns, ne - ns).find(']') != npos) {
    return false;
  }
  std::string_view node;
  const size_t bs = RunEnd(line, nc + 1, IsSpaceByte);
  if (ByteAt(line, bs, '[')) {
    const size_t be = line.find(']', bs + 1);
    if (be != npos) {
      const std::string_view content = Sub(line, bs + 1, be - bs - 1);
      // The pattern takes the bracket only for a whole host name, and
      // skips it for any content that cannot be one.
      if (!content.empty() && All(content, [](unsigned char c) {
            return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '-' || c == '.';
          })) {
        if (!match::SegmentMatchesKind(content, Kind::kHost)) return false;
        node = content;
      }
    }
  }
  Set(f, Sub(line, 1, *t - 1), Sub(line, ls, le - ls), Sub(line, ns, ne - ns),
      node);
  return true;
}

size_t UniqueFind(std::string_view line, std::string_view lit, size_t from);

// "[timestamp][LEVEL   ][" at the start of a slow log line: the time and
// level texts and the position after the third "[".
struct SlowLogPrefix {
  std::string_view time, level;
  size_t next = 0;
};
std::optional<SlowLogPrefix> ReadSlowLogPrefix(std::string_view l) {
  if (!ByteAt(l, 0, '[')) return std::nullopt;
  std::optional<size_t> t = match::ConsumeTimestampISO8601(l, 1);
  if (!t.has_value() || !LiteralAt(l, *t, "][")) return std::nullopt;
  const size_t ls = *t + 2;
  const size_t le = RunEnd(l, ls, IsAsciiLetter);
  const size_t lc = RunEnd(l, le, IsSpaceByte);
  if (!match::IsLogLevelWord(Sub(l, ls, le - ls)) || !LiteralAt(l, lc, "][")) {
    return std::nullopt;
  }
  return SlowLogPrefix{Sub(l, 1, *t - 1), Sub(l, ls, le - ls), lc + 2};
}

// Whether a bracket's content is what the pattern reads as a host name.
bool IsNodeBracket(std::string_view a) {
  return !a.empty() && All(a, [](unsigned char c) {
    return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '-' || c == '.';
  }) && match::SegmentMatchesKind(a, Kind::kHost);
}

// The digits of the one "], took_millis[n]" from `from`; none when there is
// none or a second one the pattern's greedy "took[.*" could reach.
std::optional<std::string_view> TookMillis(std::string_view l, size_t from) {
  const size_t m = UniqueFind(l, "], took_millis[", from);
  if (m == npos) return std::nullopt;
  const size_t ds = m + 15;
  const size_t de = RunEnd(l, ds, IsAsciiDigit);
  if (de == ds || !ByteAt(l, de, ']')) return std::nullopt;
  return Sub(l, ds, de - ds);
}

// Time, status, nodeId, index, duration of a search slow log line:
// "[time][LEVEL ][i.s.s.query] [node] [index][shard] took[..], took_millis[n]".
bool ReadElasticSearchSlow(std::string_view line, RunnerFields* f) {
  const std::string_view l = DotRun(line, 0);
  const std::optional<SlowLogPrefix> prefix = ReadSlowLogPrefix(l);
  if (!prefix.has_value()) return false;
  const size_t ms = prefix->next;
  if (!LiteralAt(l, ms, "i.s.s.query") && !LiteralAt(l, ms, "i.s.s.fetch")) {
    return false;
  }
  size_t p = RunEnd(l, ms + 11, IsSpaceByte);
  if (!LiteralAt(l, p, "] [")) return false;
  p += 2;
  // The node bracket is taken when it holds a whole host name and a space
  // and the index bracket follow it; then nothing else can be read.
  std::string_view node;
  const size_t ae = l.find(']', p + 1);
  if (ae != npos && LiteralAt(l, ae, "] [")) {
    const std::string_view a = Sub(l, p + 1, ae - p - 1);
    if (IsNodeBracket(a)) {
      node = a;
      p = ae + 2;
    }
  }
  // The index runs without white space to the one "][" in its run.
  const size_t is = p + 1;
  const size_t run = RunEnd(l, is, NotSpace);
  const std::string_view index_run = Sub(l, is, run - is);
  const size_t k = index_run.find("][");
  if (k == npos || k == 0 || index_run.find("][", k + 1) != npos) return false;
  size_t s = is + k + 2;
  if (ByteAt(l, s, '+') || ByteAt(l, s, '-')) ++s;
  const size_t se = RunEnd(l, s, IsAsciiDigit);
  if (se == s || !LiteralAt(l, se, "] took[")) return false;
  const std::optional<std::string_view> took = TookMillis(l, se + 7);
  if (!took.has_value()) return false;
  Set(f, prefix->time, prefix->level, node, Sub(l, is, k), *took);
  return true;
}

// Time, status, name (never in this layout), nodeId, index, duration of an
// index slow log line: "[time][LEVEL ][i.i.s.index] [node] [index/uuid]
// took[..], took_millis[n]". The node bracket must be there: without it the
// index bracket would be read as the node.
bool ReadElasticIndexSlow(std::string_view line, RunnerFields* f) {
  const std::string_view l = DotRun(line, 0);
  const std::optional<SlowLogPrefix> prefix = ReadSlowLogPrefix(l);
  if (!prefix.has_value() || !LiteralAt(l, prefix->next, "i.i.s.index")) {
    return false;
  }
  size_t p = RunEnd(l, prefix->next + 11, IsSpaceByte);
  if (!LiteralAt(l, p, "] [")) return false;
  p += 3;
  // Only a whole host name is read as the node.
  const size_t ne = l.find(']', p);
  if (ne == npos || !LiteralAt(l, ne, "] [")) return false;
  const std::string_view node = Sub(l, p, ne - p);
  if (!IsNodeBracket(node)) return false;
  // The index bracket is one run without white space ending in "]" before
  // " took["; its one "/" parts the index from the rest, as a second one
  // would be where the pattern's greedy index ends.
  const size_t is = ne + 3;
  const size_t run = RunEnd(l, is, NotSpace);
  if (run == is || l[run - 1] != ']' || !LiteralAt(l, run, " took[")) {
    return false;
  }
  const std::string_view content = Sub(l, is, run - 1 - is);
  const size_t slash = content.find('/');
  if (slash == npos || slash == 0 || slash + 1 == content.size() ||
      content.find('/', slash + 1) != npos) {
    return false;
  }
  const std::optional<std::string_view> took = TookMillis(l, run + 6);
  if (!took.has_value()) return false;
  Set(f, prefix->time, prefix->level, std::string_view(), node,
      content.substr(0, slash), *took);
  return true;
}

// ---- Tomcat catalina --------------------------------------------------------

// Day-Month-Year and a time of day.
std::optional<size_t> ConsumeOlfTime(std::string_view line) {
  size_t p = 0;
  if (!ConsumeTwoDigitRange(line, &p, 1, 31, true) || !ByteAt(line, p, '-')) {
    return std::nullopt;
  }
  const size_t m = RunEnd(line, p + 1, IsAsciiLetter);
  if (!match::IsMonthName(Sub(line, p + 1, m - p - 1)) ||
      !ByteAt(line, m, '-')) {
    return std::nullopt;
  }
  p = m + 1;
  if (!match::ConsumeOneOrTwoYearChunks(line, &p) || !ByteAt(line, p, ' ')) {
    return std::nullopt;
  }
  return ConsumeTimeOfDay(line, p + 1);
}

// Time, status, thread_name, report_source, msg.
bool ReadTomcat(std::string_view line, RunnerFields* f) {
  std::optional<size_t> t = ConsumeOlfTime(line);
  if (!t.has_value() || !ByteAt(line, *t, ' ')) return false;
  const size_t ls = *t + 1;
  const size_t le = RunEnd(line, ls, IsAsciiLetter);
  if (!match::IsLogLevelWord(Sub(line, ls, le - ls)) ||
      !LiteralAt(line, le, " [")) {
    return false;
  }
  const size_t ts = le + 2;
  const size_t te = RunEnd(
      line, ts, [](unsigned char c) { return c != ']' && !IsSpaceByte(c); });
  if (te == ts || !LiteralAt(line, te, "] ")) return false;
  const size_t rs = te + 2;
  const size_t re = RunEnd(line, rs, NotSpace);
  if (re == rs || !ByteAt(line, re, ' ')) return false;
  Set(f, Sub(line, 0, *t), Sub(line, ls, le - ls), Sub(line, ts, te - ts),
      Sub(line, rs, re - rs), DotRun(line, re + 1));
  return true;
}

// ---- RabbitMQ --------------------------------------------------------------

// Time, status, msg: the first " [level] " whose level the pattern takes.
bool ReadRabbitMQ(std::string_view line, RunnerFields* f) {
  size_t from = 0;
  while (true) {
    const size_t c = line.find(" [", from);
    if (c == npos) return false;
    // The pattern's lazy time field cannot cross a line feed.
    if (Sub(line, from, c - from).find('\n') != npos) return false;
    const size_t ls = c + 2;
    const size_t le = RunEnd(line, ls, IsAsciiLetter);
    if (le > ls && LiteralAt(line, le, "] ")) {
      const std::string_view word = Sub(line, ls, le - ls);
      if (match::IsLogLevelWord(word)) {
        Set(f, Sub(line, 0, c), word, DotRun(line, le + 2));
        return true;
      }
      if (IsPatternOnlyLevelWord(word)) return false;
    }
    from = c + 1;
  }
}

// ---- nginx error -----------------------------------------------------------

// YYYY/MM/DD or YYYY.MM.DD, one space, a time of day.
std::optional<size_t> ConsumeSlashDateTime(std::string_view line) {
  if (RunEnd(line, 0, IsAsciiDigit) != 4 || line.size() < 5) {
    return std::nullopt;
  }
  const char sep = line[4];
  if (sep != '/' && sep != '.') return std::nullopt;
  size_t p = 5;
  if (!ConsumeTwoDigitRange(line, &p, 1, 12, true) || !ByteAt(line, p, sep)) {
    return std::nullopt;
  }
  ++p;
  if (!ConsumeTwoDigitRange(line, &p, 1, 31, true) || !ByteAt(line, p, ' ')) {
    return std::nullopt;
  }
  return ConsumeTimeOfDay(line, p + 1);
}

// The one place `lit` stands in `line` from `from`; none when it is
// absent or stands twice (a greedy field before it could end at either).
size_t UniqueFind(std::string_view line, std::string_view lit, size_t from) {
  const size_t at = line.find(lit, from);
  if (at == npos || line.find(lit, at + 1) != npos) return npos;
  return at;
}

// Text from `pos` to the first `lit` after it, which must exist, the text
// holding no white space and not being empty; `*next` is after `lit`.
std::optional<std::string_view> TokenBefore(std::string_view line, size_t pos,
                                            std::string_view lit,
                                            size_t* next) {
  const size_t at = line.find(lit, pos);
  if (at == npos || at == pos) return std::nullopt;
  const std::string_view token = Sub(line, pos, at - pos);
  if (!All(token, NotSpace)) return std::nullopt;
  *next = at + lit.size();
  return token;
}

// Time, status, msg, client, server, method, url, version, upstream, host.
bool ReadNginxError(std::string_view line, bool detailed, RunnerFields* f) {
  std::optional<size_t> t = ConsumeSlashDateTime(line);
  if (!t.has_value() || !LiteralAt(line, *t, " [")) return false;
  const size_t ls = *t + 2;
  const size_t le = line.find(']', ls);
  if (le == npos || !match::IsLogLevelWord(Sub(line, ls, le - ls)) ||
      !ByteAt(line, le + 1, ' ')) {
    return false;
  }
  const size_t ms = le + 2;
  RunnerFields& out = *f;
  out[0] = Sub(line, 0, *t);
  out[1] = Sub(line, ls, le - ls);
  if (!detailed) {
    out[2] = DotRun(line, ms);
    if (out[2].empty()) return false;
    return true;
  }
  const size_t mc = UniqueFind(line, ", client: ", ms);
  if (mc == npos) return false;
  out[2] = Sub(line, ms, mc - ms);
  if (out[2].find('\n') != npos) return false;
  size_t p = mc + 10;
  std::optional<std::string_view> client =
      TokenBefore(line, p, ", server: ", &p);
  if (!client.has_value()) return false;
  std::optional<std::string_view> server =
      TokenBefore(line, p, ", request: \"", &p);
  if (!server.has_value()) return false;
  const size_t method = p;
  const size_t me = RunEnd(line, method, IsWordByte);
  if (me == method || !ByteAt(line, me, ' ')) return false;
  const size_t us = me + 1;
  const size_t ue = RunEnd(line, us, NotSpace);
  if (ue == us || !LiteralAt(line, ue, " HTTP/")) return false;
  const size_t vs = ue + 6;
  const size_t ve = line.find('"', vs);
  if (ve == npos || !IsApacheNumber(Sub(line, vs, ve - vs)) ||
      !LiteralAt(line, ve, "\", ")) {
    return false;
  }
  p = ve + 3;
  std::string_view upstream;
  if (LiteralAt(line, p, "upstream: \"")) {
    const size_t hs = UniqueFind(line, "\", host: \"", p + 11);
    if (hs == npos) return false;
    upstream = Sub(line, p + 11, hs - p - 11);
    if (upstream.find('\n') != npos) return false;
    p = hs + 3;
  }
  if (!LiteralAt(line, p, "host: \"")) return false;
  const size_t h = p + 7;
  // The host's run without white space ends at its last quote.
  const size_t run = RunEnd(line, h, NotSpace);
  const size_t hq = line.find('"', h);
  if (hq == npos || hq == h || hq >= run ||
      Sub(line, hq + 1, run - hq - 1).find('"') != npos) {
    return false;
  }
  out[3] = *client;
  out[4] = *server;
  out[5] = Sub(line, method, me - method);
  out[6] = Sub(line, us, ue - us);
  out[7] = Sub(line, vs, ve - vs);
  out[8] = upstream;
  out[9] = Sub(line, h, hq - h);
  return true;
}

// ---- Access logs (chosen by the step layout) ------------------------------

// Whether `text` is a whole token of `kind`. An IPORHOST token must also be
// one no address alternative could read differently.
bool AccessSegmentIs(std::string_view text, Kind kind) {
  if (text.empty()) return false;
  if (kind == Kind::kIpOrHost) return IsIpOrHostToken(text);
  return match::SegmentMatchesKind(text, kind);
}

// The token from `start` to the next space and the position after that
// space; none when the token is empty, unended or not of `kind`.
std::optional<std::pair<std::string_view, size_t>> ConsumeAccessTokenAt(
    std::string_view line, size_t start, Kind kind) {
  if (start >= line.size()) return std::nullopt;
  const size_t sp = line.find(' ', start);
  if (sp == npos || sp == start) return std::nullopt;
  const std::string_view token = Sub(line, start, sp - start);
  if (!AccessSegmentIs(token, kind)) return std::nullopt;
  return std::make_pair(token, sp + 1);
}

// End of the number a pattern of `kind` prefers at `pos`: the longest one,
// with the word boundary POSINT and NONNEGINT put after it.
std::optional<size_t> AccessNumberEnd(std::string_view line, size_t pos,
                                      Kind kind) {
  size_t p = pos;
  const bool signed_kind = kind == Kind::kInt || kind == Kind::kNumber;
  if (signed_kind && (ByteAt(line, p, '+') || ByteAt(line, p, '-'))) ++p;
  if (kind == Kind::kPosInt &&
      (p >= line.size() || At(line, p) < '1' || At(line, p) > '9')) {
    return std::nullopt;
  }
  const size_t digits = RunEnd(line, p, IsAsciiDigit);
  if (kind == Kind::kNumber) {
    if (digits > p) {
      if (ByteAt(line, digits, '.') && digits + 1 < line.size() &&
          IsAsciiDigit(At(line, digits + 1))) {
        return RunEnd(line, digits + 1, IsAsciiDigit);
      }
      return digits;
    }
    // ".5" has no sign in the pattern's second form.
    if (p == pos && ByteAt(line, p, '.') && p + 1 < line.size() &&
        IsAsciiDigit(At(line, p + 1))) {
      return RunEnd(line, p + 1, IsAsciiDigit);
    }
    return std::nullopt;
  }
  if (digits == p) return std::nullopt;
  if (!signed_kind && digits < line.size() && IsWordByte(At(line, digits))) {
    return std::nullopt;
  }
  return digits;
}

struct AccessRequest {
  std::string_view method, url, version, status;
  size_t end = 0;
};

// From the byte after the opening quote: method, url, " HTTP/" version,
// "\" ", status and the space after it. Where the pattern's DATA and
// GREEDYDATA fields could split the request line elsewhere, it declines.
std::optional<AccessRequest> ReadAccessRequest(const LineRunner& r,
                                               std::string_view line,
                                               size_t m) {
  const Kind method_kind = r.kinds[4];
  const Kind url_kind = r.kinds[5];
  AccessRequest q;
  const size_t msp = line.find(' ', m);
  if (msp == npos || msp == m) return std::nullopt;
  q.method = Sub(line, m, msp - m);
  if (!AccessSegmentIs(q.method, method_kind)) return std::nullopt;
  const std::string_view rest = line.substr(msp + 1);
  const size_t k = match::LastLiteralIndex(rest, " HTTP/");
  if (k == npos || k == 0) return std::nullopt;
  q.url = rest.substr(0, k);
  if (!AccessSegmentIs(q.url, url_kind)) return std::nullopt;
  // A greedy method would run to the last space that still leaves a url;
  // a lazy url would end at the first " HTTP/" that lets the line go on.
  if (method_kind == Kind::kGreedy && q.url.find(' ') != npos) {
    return std::nullopt;
  }
  if (url_kind == Kind::kData &&
      match::FirstLiteralIndex(rest, " HTTP/") != k) {
    return std::nullopt;
  }
  const size_t v = msp + 1 + k + 6;
  const std::optional<size_t> ve = AccessNumberEnd(line, v, r.kinds[6]);
  if (!ve.has_value() || !LiteralAt(line, *ve, "\" ")) return std::nullopt;
  q.version = Sub(line, v, *ve - v);
  const size_t s = *ve + 2;
  const std::optional<size_t> se = AccessNumberEnd(line, s, r.kinds[7]);
  if (!se.has_value() || !ByteAt(line, *se, ' ')) return std::nullopt;
  q.status = Sub(line, s, *se - s);
  q.end = *se + 1;
  return q;
}

// The date in "[...]" from `open` (the "[") and the position of its
// request line, after "] \"".
std::optional<std::pair<std::string_view, size_t>> AccessDate(
    std::string_view line, size_t open) {
  if (!ByteAt(line, open, '[')) return std::nullopt;
  const std::optional<size_t> date = ConsumeHTTPDate(line, open + 1);
  if (!date.has_value() || *date <= open + 1 ||
      !LiteralAt(line, *date, "] \"")) {
    return std::nullopt;
  }
  return std::make_pair(Sub(line, open + 1, *date - open - 1), *date + 3);
}

// Client, ident, auth, time, method, url, version, status, bytes.
bool ReadAccess(const LineRunner& r, std::string_view line, RunnerFields* f) {
  if (r.fixture) {
    constexpr std::string_view kSep = " - - [";
    const size_t sep = line.find(kSep);
    if (sep == npos || sep == 0) return false;
    // A greedy client would end at the last separator the line allows.
    if (r.kinds[0] == Kind::kGreedy && line.find(kSep, sep + 1) != npos) {
      return false;
    }
    const std::string_view client = line.substr(0, sep);
    if (!AccessSegmentIs(client, r.kinds[0])) return false;
    const auto date = AccessDate(line, sep + kSep.size() - 1);
    if (!date.has_value()) return false;
    const std::optional<AccessRequest> q =
        ReadAccessRequest(r, line, date->second);
    if (!q.has_value()) return false;
    Set(f, client, "", "", date->first, q->method, q->url, q->version,
        q->status, "");
    return true;
  }
  const size_t sp = line.find(' ');
  if (sp == npos || sp == 0) return false;
  const std::string_view client = line.substr(0, sp);
  if (!AccessSegmentIs(client, r.kinds[0])) return false;
  const auto ident = ConsumeAccessTokenAt(line, sp + 1, r.kinds[1]);
  if (!ident.has_value()) return false;
  const auto auth = ConsumeAccessTokenAt(line, ident->second, r.kinds[2]);
  if (!auth.has_value()) return false;
  const auto date = AccessDate(line, auth->second);
  if (!date.has_value()) return false;
  const std::optional<AccessRequest> q =
      ReadAccessRequest(r, line, date->second);
  if (!q.has_value()) return false;
  const std::optional<size_t> be = AccessNumberEnd(line, q->end, r.kinds[8]);
  if (!be.has_value()) return false;
  Set(f, client, ident->first, auth->first, date->first, q->method, q->url,
      q->version, q->status, Sub(line, q->end, *be - q->end));
  return true;
}

// ---- Building
// ----------------------------------------------------------------

struct Spec {
  RunnerKind kind;
  std::string_view text;
  std::initializer_list<std::string_view> names;
  std::initializer_list<std::string_view> captures;
};

// Date definitions some runners need in one particular form: the checked
// names accept two forms of "date2", and each runner reads only one.
constexpr std::string_view kDate2Slash =
    "%{YEAR}[./]%{MONTHNUM}[./]%{MONTHDAY} %{TIME}";
constexpr std::string_view kDate2Words = "%{MONTHDAY} %{MONTH} %{YEAR}?%{TIME}";

bool StoredAs(const PatternStorageIface& storage, std::string_view name,
              std::string_view text) {
  GrokPatternRef p = storage.GetPattern(name);
  return p != nullptr && p->Pattern() == NormalizeAnonymousCaptures(text);
}

bool DefinitionMatches(const PatternStorageIface& storage,
                       std::string_view name,
                       std::set<std::string, std::less<>>* path) {
  if (path->count(name) > 0) return false;
  GrokPatternRef p = storage.GetPattern(name);
  if (p == nullptr) return false;
  const std::string& text = p->Pattern();
  bool accepted = false;
  if (const std::string* def = DefaultPatternDefinition(name)) {
    accepted = text == NormalizeAnonymousCaptures(*def);
  }
  if (!accepted) {
    if (const std::vector<std::string>* alts =
            AcceptedAlternativeDefinitions(name)) {
      for (const std::string& alt : *alts) accepted = accepted || alt == text;
    }
  }
  if (!accepted) return false;
  auto it = path->emplace(name).first;
  bool all = true;
  base::Error err = WalkPatternRefs(
      text, [&](size_t, size_t, const PatternRef& ref) -> base::Error {
        all = DefinitionMatches(storage, ref.syntax, path) && all;
        return {};
      });
  path->erase(it);
  return all && err.ok();
}

int64_t Slot(const CompiledRegexpMeta& meta, std::string_view name) {
  auto it = meta.name_index.find(name);
  return it == meta.name_index.end() ? -1 : it->second;
}

// `text` is the spec's text in normalised form.
std::optional<LineRunner> Compile(const Spec& spec, std::string_view text,
                                  std::string_view pattern,
                                  const PatternStorageIface& storage,
                                  const CompiledRegexpMeta& meta) {
  if (pattern != text || meta.name_index.empty()) {
    return std::nullopt;
  }
  const std::vector<std::string_view> names(spec.names);
  if (!DefaultPatternDefinitionsMatch(&storage, names)) return std::nullopt;
  LineRunner runner;
  runner.kind = spec.kind;
  runner.slots.fill(-1);
  for (std::string_view capture : spec.captures) {
    const int64_t slot = Slot(meta, capture);
    if (slot < 0) return std::nullopt;
    runner.slots[runner.field_count++] = slot;
  }
  return runner;
}

}  // namespace

bool DefaultPatternDefinitionsMatch(const PatternStorageIface* storage,
                                    std::span<const std::string_view> names) {
  if (storage == nullptr) return false;
  std::set<std::string, std::less<>> path;
  for (std::string_view name : names) {
    if (!DefinitionMatches(*storage, name, &path)) return false;
  }
  return true;
}

std::vector<LineRunner> BuildLineRunners(std::string_view pattern,
                                         const PatternStorageIface& storage,
                                         const CompiledRegexpMeta& meta) {
  static const Spec kSpecs[] = {
      {RunnerKind::kCommonApache,
       "%{COMMONAPACHELOG}",
       {"COMMONAPACHELOG"},
       {"clientip", "ident", "auth", "timestamp", "verb", "request",
        "httpversion", "rawrequest", "response", "bytes"}},
      {RunnerKind::kJenkins,
       R"(%{TIMESTAMP_ISO8601:time} \[id=%{GREEDYDATA:id}\]\t%{GREEDYDATA:status}\t)",
       {"TIMESTAMP_ISO8601", "GREEDYDATA"},
       {"time", "id", "status"}},
      {RunnerKind::kJenkins,
       "%{TIMESTAMP_ISO8601:time} \\[id=%{GREEDYDATA:id}\\]\t"
       "%{GREEDYDATA:status}\t",
       {"TIMESTAMP_ISO8601", "GREEDYDATA"},
       {"time", "id", "status"}},
      {RunnerKind::kTomcatCatalina,
       R"(%{olf_time:time} %{LOGLEVEL:status} \[%{NOTSPACE:thread_name}\] %{NOTSPACE:report_source} %{GREEDYDATA:msg})",
       {"olf_time", "LOGLEVEL", "NOTSPACE", "GREEDYDATA"},
       {"time", "status", "thread_name", "report_source", "msg"}},
      {RunnerKind::kMySQLSimple,
       R"(%{TIMESTAMP_ISO8601:time}\s+%{INT:thread_id}\s+%{WORD:operation}\s+%{GREEDYDATA:raw_query})",
       {"TIMESTAMP_ISO8601", "INT", "WORD", "GREEDYDATA"},
       {"time", "thread_id", "operation", "raw_query"}},
      {RunnerKind::kSQLServer,
       R"(%{TIMESTAMP_ISO8601:time} %{NOTSPACE:origin}\s+%{GREEDYDATA:msg})",
       {"TIMESTAMP_ISO8601", "NOTSPACE", "GREEDYDATA"},
       {"time", "origin", "msg"}},
      {RunnerKind::kKingbase,
       R"(%{log_date:time}%{SPACE}\[%{INT:process_id}\]%{SPACE}%{status:status}:\s+%{GREEDYDATA:msg})",
       {"log_date", "SPACE", "INT", "status", "GREEDYDATA"},
       {"time", "process_id", "status", "msg"}},
      {RunnerKind::kRedis,
       "%{INT:pid}:%{WORD:role} %{date2:time} %{NOTSPACE:serverity} "
       "%{GREEDYDATA:msg}",
       {"INT", "WORD", "date2", "NOTSPACE", "GREEDYDATA"},
       {"pid", "role", "time", "serverity", "msg"}},
      // Name, nodeId, index and duration are optional captures of these.
      {RunnerKind::kElasticIndexSlow,
       R"(^\[%{TIMESTAMP_ISO8601:time}\]\[%{LOGLEVEL:status}%{SPACE}\]\[i.i.s.index%{SPACE}\] \[%{HOSTNAME:nodeId}\] \[%{NOTSPACE:index}/%{NOTSPACE}\] took\[.*\], took_millis\[%{INT:duration}\].*)",
       {"TIMESTAMP_ISO8601", "LOGLEVEL", "SPACE", "HOSTNAME", "NOTSPACE",
        "INT"},
       {"time", "status"}},
      {RunnerKind::kElasticIndexSlow,
       R"(^\[%{TIMESTAMP_ISO8601:time}\]\[%{LOGLEVEL:status}%{SPACE}\]\[i.i.s.index%{SPACE}\] (?:\[%{HOSTNAME:nodeId}\] )?\[%{NOTSPACE:index}/%{NOTSPACE}\] took\[.*\], took_millis\[%{INT:duration}\].*)",
       {"TIMESTAMP_ISO8601", "LOGLEVEL", "SPACE", "HOSTNAME", "NOTSPACE",
        "INT"},
       {"time", "status"}},
      {RunnerKind::kElasticDefault,
       R"(^\[%{TIMESTAMP_ISO8601:time}\]\[%{LOGLEVEL:status}%{SPACE}\]\[%{NOTSPACE:name}%{SPACE}\]%{SPACE}(\[%{HOSTNAME:nodeId}\])?.*)",
       {"TIMESTAMP_ISO8601", "LOGLEVEL", "SPACE", "NOTSPACE", "HOSTNAME"},
       {"time", "status", "name", "nodeId"}},
      {RunnerKind::kElasticSearchSlow,
       R"(^\[%{TIMESTAMP_ISO8601:time}\]\[%{LOGLEVEL:status}%{SPACE}\]\[i.s.s.(?:query|fetch)%{SPACE}\] (?:\[%{HOSTNAME:nodeId}\] )?\[%{NOTSPACE:index}\]\[%{INT}\] took\[.*\], took_millis\[%{INT:duration}\].*)",
       {"TIMESTAMP_ISO8601", "LOGLEVEL", "SPACE", "HOSTNAME", "NOTSPACE",
        "INT"},
       {"time", "status", "nodeId", "index", "duration"}},
      {RunnerKind::kNginxError,
       R"(%{date2:time} \[%{LOGLEVEL:status}\] %{GREEDYDATA:msg})",
       {"date2", "LOGLEVEL", "GREEDYDATA"},
       {"time", "status", "msg"}},
      {RunnerKind::kNginxError,
       R"(%{date2:time} \[%{LOGLEVEL:status}\] %{GREEDYDATA:msg}, client: %{NOTSPACE:client_ip}, server: %{NOTSPACE:server}, request: "%{WORD:http_method} %{NOTSPACE:http_url} HTTP/%{NUMBER:http_version}", %{UPBLOCK}host: "%{NOTSPACE:ip_or_host}")",
       {"date2", "LOGLEVEL", "GREEDYDATA", "NOTSPACE", "WORD", "NUMBER",
        "UPBLOCK"},
       {"time", "status", "msg", "client_ip", "server", "http_method",
        "http_url", "http_version", "upstream", "ip_or_host"}},
      {RunnerKind::kPostfixQueue,
       R"(%{SYSLOGTIMESTAMP:timestamp} %{SYSLOGHOST:host} %{WORD:program}\[%{POSINT:pid}\]: %{QUEUEID:queue_id}: %{GREEDYDATA:msg})",
       {"SYSLOGTIMESTAMP", "SYSLOGHOST", "WORD", "POSINT", "QUEUEID",
        "GREEDYDATA"},
       {"timestamp", "host", "program", "pid", "queue_id", "msg"}},
      {RunnerKind::kRabbitMQ,
       R"(%{DATA:time} \[%{LOGLEVEL:status}\] %{GREEDYDATA:msg})",
       {"DATA", "LOGLEVEL", "GREEDYDATA"},
       {"time", "status", "msg"}},
      {RunnerKind::kSolr,
       R"(%{TIMESTAMP_ISO8601:time}%{SPACE}%{LOGLEVEL:status}%{SPACE}\(%{NOTSPACE:thread}\)%{SPACE}\[%{SPACE}%{NOTSPACE}?\]%{SPACE}%{solrReporter:reporter}.*)",
       {"TIMESTAMP_ISO8601", "SPACE", "LOGLEVEL", "NOTSPACE", "solrReporter"},
       {"time", "status", "thread", "reporter"}},
  };
  // Every compiled pattern is held against these texts.
  static const std::vector<std::string> kTexts = [] {
    std::vector<std::string> texts;
    for (const Spec& spec : kSpecs) {
      texts.push_back(NormalizeAnonymousCaptures(spec.text));
    }
    return texts;
  }();
  std::vector<LineRunner> runners;
  for (size_t i = 0; i < std::size(kSpecs); ++i) {
    const Spec& spec = kSpecs[i];
    std::optional<LineRunner> runner =
        Compile(spec, kTexts[i], pattern, storage, meta);
    if (!runner.has_value()) continue;
    // Each reader takes one of the two accepted date forms.
    if (spec.kind == RunnerKind::kRedis &&
        !StoredAs(storage, "date2", kDate2Words)) {
      continue;
    }
    if (spec.kind == RunnerKind::kElasticIndexSlow) {
      for (std::string_view name : {"name", "nodeId", "index", "duration"}) {
        runner->slots[runner->field_count++] = Slot(meta, name);
      }
    }
    if (spec.kind == RunnerKind::kNginxError) {
      if (!StoredAs(storage, "date2", kDate2Slash)) continue;
      runner->detailed = runner->field_count > 3;
    }
    runners.push_back(*runner);
  }
  return runners;
}

namespace {

// One piece of an access layout: a separator text, or a token field with
// the kinds it may be read as.
struct LayoutPiece {
  std::string_view literal;
  int field = -1;
  std::initializer_list<Kind> kinds;
};

// The steps as separators and bare token readings, with every wrapped
// reading unfolded into its wrap texts, so that the layout does not depend
// on which separators the compaction wrapped around which token. None when
// a step is optional, a group, an alternation or a capture, or reads a byte
// class or a single byte.
struct FlatPiece {
  std::string_view literal;
  const match::Parser* parser = nullptr;
};
std::optional<std::vector<FlatPiece>> FlattenLayout(const match::Steps& steps) {
  std::vector<FlatPiece> flat;
  for (const match::Step& step : steps) {
    if (step.optional || step.group != nullptr || !step.alternatives.empty() ||
        step.capture >= 0) {
      return std::nullopt;
    }
    if (step.parser == nullptr) {
      if (step.literal.empty()) return std::nullopt;
      flat.push_back({step.literal, nullptr});
      continue;
    }
    if (!step.literal.empty()) return std::nullopt;
    const match::Parser& p = *step.parser;
    if (p.char_class != nullptr || p.single_char) return std::nullopt;
    if (!p.wrap_prefix.empty()) flat.push_back({p.wrap_prefix, nullptr});
    flat.push_back({{}, &p});
    if (!p.wrap_suffix.empty()) flat.push_back({p.wrap_suffix, nullptr});
  }
  return flat;
}

constexpr std::initializer_list<Kind> kNumberKinds = {
    Kind::kNumber, Kind::kInt, Kind::kPosInt, Kind::kNonNegInt};

// Client, ident, auth and "[date] \"" of the simple layout.
const LayoutPiece kSimpleHead[] = {
    {{}, 0, {Kind::kIpOrHost, Kind::kHost, Kind::kNotSpace}},
    {" ", -1, {}},
    {{}, 1, {Kind::kNotSpace}},
    {" ", -1, {}},
    {{}, 2, {Kind::kNotSpace}},
    {" [", -1, {}},
    {{}, 3, {Kind::kHttpDate}},
    {"] \"", -1, {}},
};

// Client and " - - [date] \"" of the fixture layout.
const LayoutPiece kFixtureHead[] = {
    {{},
     0,
     {Kind::kData, Kind::kGreedy, Kind::kIpOrHost, Kind::kHost,
      Kind::kNotSpace}},
    {" - - [", -1, {}},
    {{}, 3, {Kind::kHttpDate}},
    {"] \"", -1, {}},
};

// Method, url, " HTTP/" version, "\" ", status and a space: both layouts.
const LayoutPiece kRequestLayout[] = {
    {{}, 4, {Kind::kData, Kind::kGreedy, Kind::kWord, Kind::kNotSpace}},
    {" ", -1, {}},
    {{},
     5,
     {Kind::kData, Kind::kGreedy, Kind::kUriPathParam, Kind::kUriPath,
      Kind::kNotSpace}},
    {" HTTP/", -1, {}},
    {{}, 6, kNumberKinds},
    {"\" ", -1, {}},
    {{}, 7, kNumberKinds},
    {" ", -1, {}},
};

// The simple layout ends with the bytes.
const LayoutPiece kSimpleTail[] = {{{}, 8, kNumberKinds}};

// Fills `runner` (when given) from steps laid out as the head, the request
// line and the tail in turn.
bool MatchLayout(const match::Steps& steps, std::span<const LayoutPiece> head,
                 std::span<const LayoutPiece> tail, LineRunner* runner) {
  const std::optional<std::vector<FlatPiece>> flat = FlattenLayout(steps);
  const size_t n = head.size() + std::size(kRequestLayout) + tail.size();
  if (!flat.has_value() || flat->size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    const FlatPiece& got = (*flat)[i];
    const size_t r = i - head.size();
    const LayoutPiece& want = i < head.size() ? head[i]
                              : r < std::size(kRequestLayout)
                                  ? kRequestLayout[r]
                                  : tail[r - std::size(kRequestLayout)];
    if (want.field < 0) {
      if (got.parser != nullptr || got.literal != want.literal) return false;
      continue;
    }
    if (got.parser == nullptr) return false;
    bool kind_ok = false;
    for (Kind k : want.kinds) kind_ok = kind_ok || got.parser->kind == k;
    if (!kind_ok) return false;
    if (runner != nullptr) {
      runner->slots[want.field] = got.parser->dst;
      runner->kinds[want.field] = got.parser->kind;
    }
  }
  return true;
}

}  // namespace

bool MatchesApacheFixtureAccessShape(const match::Steps& steps) {
  return MatchLayout(steps, kFixtureHead, {}, nullptr);
}

bool MatchesSimpleAccessShape(const match::Steps& steps) {
  return MatchesApacheFixtureAccessShape(steps) ||
         MatchLayout(steps, kSimpleHead, kSimpleTail, nullptr);
}

std::optional<LineRunner> CompileAccessRunner(const match::Steps& steps) {
  LineRunner runner;
  runner.kind = RunnerKind::kAccessLog;
  runner.slots.fill(-1);
  runner.field_count = 9;
  if (MatchLayout(steps, kFixtureHead, {}, &runner)) {
    runner.fixture = true;
    return runner;
  }
  runner.slots.fill(-1);
  if (MatchLayout(steps, kSimpleHead, kSimpleTail, &runner)) return runner;
  return std::nullopt;
}

bool ReadLineFields(const LineRunner& runner, std::string_view line,
                    RunnerFields* fields) {
  switch (runner.kind) {
    case RunnerKind::kCommonApache:
      return ReadCommonApache(line, fields);
    case RunnerKind::kJenkins:
      return ReadJenkins(line, fields);
    case RunnerKind::kTomcatCatalina:
      return ReadTomcat(line, fields);
    case RunnerKind::kMySQLSimple:
      return ReadMySQLSimple(line, fields);
    case RunnerKind::kSQLServer:
      return ReadSQLServer(line, fields);
    case RunnerKind::kKingbase:
      return ReadKingbase(line, fields);
    case RunnerKind::kElasticDefault:
      return ReadElasticDefault(line, fields);
    case RunnerKind::kElasticSearchSlow:
      return ReadElasticSearchSlow(line, fields);
    case RunnerKind::kSolr:
      return ReadSolr(line, fields);
    case RunnerKind::kRedis:
      return ReadRedis(line, fields);
    case RunnerKind::kNginxError:
      return ReadNginxError(line, runner.detailed, fields);
    case RunnerKind::kPostfixQueue:
      return ReadPostfix(line, fields);
    case RunnerKind::kRabbitMQ:
      return ReadRabbitMQ(line, fields);
    case RunnerKind::kAccessLog:
      return ReadAccess(runner, line, fields);
    case RunnerKind::kElasticIndexSlow:
      return ReadElasticIndexSlow(line, fields);
  }
  return false;
}

bool RunLineRunner(const LineRunner& runner, std::span<std::string_view> out,
                   std::string_view line, bool trim) {
  RunnerFields fields;
  if (!ReadLineFields(runner, line, &fields)) return false;
  for (size_t i = 0; i < runner.field_count; ++i) {
    const int64_t slot = runner.slots[i];
    if (slot < 0) continue;
    out[static_cast<size_t>(slot)] = trim ? TrimMatch(fields[i]) : fields[i];
  }
  return true;
}

bool RunLineRunnerTyped(const LineRunner& runner, std::span<CaptureValue> out,
                        std::string_view line, bool trim,
                        std::span<const ValueKind> kinds) {
  RunnerFields fields;
  if (!ReadLineFields(runner, line, &fields)) return false;
  for (size_t i = 0; i < runner.field_count; ++i) {
    const int64_t slot = runner.slots[i];
    if (slot < 0) continue;
    const auto s = static_cast<size_t>(slot);
    out[s] = CastValue(trim ? TrimMatch(fields[i]) : fields[i], kinds[s]);
  }
  return true;
}

}  // namespace quorvane::grok
