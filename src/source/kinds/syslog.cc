#include "src/source/kinds/syslog.h"

#include <re2/re2.h>
#include <time.h>

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "src/base/strconv.h"
#include "src/point/new_point.h"
#include "src/source/adapter.h"
#include "src/source/listen.h"
#include "src/timeutil/civil.h"
#include "src/timeutil/layout.h"
#include "src/timeutil/zone.h"

namespace quorvane::source::kinds {
namespace {

using base::Error;

constexpr base::ErrorSentinel ErrSyslogFormat{"Syslog 格式无效"};

// Latin-1 so that every byte is one character, as an invalid UTF-8 byte is
// one (replacement) character to \S and "." in the pattern's own syntax.
const RE2& Rfc5424() {
  static const RE2* const re = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return new RE2(
        R"(^<(\d{1,3})>1 (\S+) (\S+) (\S+) (\S+) (\S+) (-|(?:\[(?:[^\\\]]|\\.)*\])+)(?: (.*))?$)",
        o);
  }();
  return *re;
}

const RE2& Rfc3164() {
  static const RE2* const re = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return new RE2(
        R"(^<(\d{1,3})>([A-Z][a-z]{2}\s+\d{1,2} \d{2}:\d{2}:\d{2}) (\S+) (.*)$)",
        o);
  }();
  return *re;
}

bool Digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int Num(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

// "Mmm d hh:mm:ss" or "Mmm  d hh:mm:ss" (one or two spaces before the
// day), in UTC in the local clock's current year.
std::optional<int64_t> Rfc3164Time(std::string_view ts) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun",
      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (ts.size() < 4) return std::nullopt;
  int month = 0;
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (ts.substr(0, 3) == kMonths[i]) month = static_cast<int>(i) + 1;
  }
  if (month == 0) return std::nullopt;
  ts.remove_prefix(3);
  size_t spaces = 0;
  while (spaces < ts.size() && ts[spaces] == ' ') ++spaces;
  if (spaces < 1 || spaces > 2) return std::nullopt;
  ts.remove_prefix(spaces);
  const size_t day_end = ts.find(' ');
  if (day_end == std::string_view::npos) return std::nullopt;
  const std::string_view day = ts.substr(0, day_end);
  const std::string_view clock = ts.substr(day_end + 1);
  if (day.size() > 2 || !Digits(day) || clock.size() != 8 ||
      clock[2] != ':' || clock[5] != ':' || !Digits(clock.substr(0, 2)) ||
      !Digits(clock.substr(3, 2)) || !Digits(clock.substr(6, 2))) {
    return std::nullopt;
  }
  const time_t now = ::time(nullptr);
  tm local{};
  ::localtime_r(&now, &local);
  const int64_t year = int64_t{local.tm_year} + 1900;
  const int d = Num(day), h = Num(clock.substr(0, 2)),
            m = Num(clock.substr(3, 2)), s = Num(clock.substr(6, 2));
  if (d < 1 || d > timeutil::DaysIn(month, year) || h > 23 || m > 59 ||
      s > 59) {
    return std::nullopt;
  }
  const int64_t secs = timeutil::DaysFromCivil(year, month, d) *
                           timeutil::kSecondsPerDay +
                       int64_t{h} * 3600 + int64_t{m} * 60 + s;
  return secs * timeutil::kNanosPerSecond;
}

Error SyslogRecord(Adapter& adapter, const base::Context& ctx,
                   std::string_view record, const std::string& remote,
                   bool datagram) {
  // Senders end datagrams and octet-counted frames with a line end that
  // the forms do not allow; one is taken off a datagram, and the empty
  // line it leaves on a connection is skipped rather than refused.
  if (datagram) {
    if (record.ends_with("\r\n")) {
      record.remove_suffix(2);
    } else if (record.ends_with('\n')) {
      record.remove_suffix(1);
    }
  }
  if (record.empty()) return Error();
  QV_ASSIGN_OR_RETURN(point::Point pt, SyslogPoint(record, remote));
  return adapter.Points(ctx, "logging", std::span<const point::Point>(&pt, 1));
}

constexpr ListenSpec kSyslogListen{.octet_counting = true,
                                   .record = SyslogRecord};

// What \S matches: every byte but the pattern's white space.
bool NotSpace(char c) {
  return c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r';
}

}  // namespace

// The pattern's groups in one pass: each \S+ field runs to the next byte of
// white space and must be followed by exactly one space; the structured
// data is "-" or bracketed elements with backslash escapes (an escape takes
// any byte but a line feed); the message, after one space, holds no line
// feed.
bool MatchRfc5424(std::string_view s, Rfc5424Groups* g) {
  size_t i = 0;
  if (s.empty() || s[0] != '<') return false;
  i = 1;
  const size_t pri = i;
  while (i < s.size() && i - pri < 4 && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == pri || i - pri > 3) return false;
  (*g)[0] = s.substr(pri, i - pri);
  if (s.substr(i, 3) != ">1 ") return false;
  i += 3;
  for (int k = 1; k <= 5; ++k) {
    const size_t from = i;
    while (i < s.size() && NotSpace(s[i])) ++i;
    if (i == from || i >= s.size() || s[i] != ' ') return false;
    (*g)[k] = s.substr(from, i - from);
    ++i;
  }
  const size_t sd = i;
  if (i < s.size() && s[i] == '-') {
    ++i;
  } else {
    while (i < s.size() && s[i] == '[') {
      ++i;
      for (;;) {
        if (i >= s.size()) return false;
        if (s[i] == ']') break;
        if (s[i] == '\\') {
          if (i + 1 >= s.size() || s[i + 1] == '\n') return false;
          i += 2;
        } else {
          ++i;
        }
      }
      ++i;
    }
    if (i == sd) return false;
  }
  (*g)[6] = s.substr(sd, i - sd);
  if (i == s.size()) {
    (*g)[7] = std::string_view();
    return true;
  }
  if (s[i] != ' ') return false;
  const std::string_view msg = s.substr(i + 1);
  if (msg.find('\n') != std::string_view::npos) return false;
  (*g)[7] = msg;
  return true;
}

bool MatchRfc5424Pattern(std::string_view record, Rfc5424Groups* g) {
  std::array<re2::StringPiece, 8> p;
  if (!RE2::FullMatch(re2::StringPiece(record.data(), record.size()),
                      Rfc5424(), &p[0], &p[1], &p[2], &p[3], &p[4], &p[5],
                      &p[6], &p[7])) {
    return false;
  }
  for (size_t k = 0; k < p.size(); ++k) {
    (*g)[k] = p[k].data() == nullptr ? std::string_view()
                                     : std::string_view(p[k].data(), p[k].size());
  }
  return true;
}

base::Result<point::Point> SyslogPoint(std::string_view record,
                                       std::string_view remote) {
  const re2::StringPiece text(record.data(), record.size());
  point::KVs kvs;
  std::string_view pri_text;
  std::optional<int64_t> time;
  std::array<re2::StringPiece, 8> g;
  if (Rfc5424Groups f; MatchRfc5424(record, &f)) {
    pri_text = f[0];
    if (timeutil::Time t; timeutil::TryParseInLocation(
            timeutil::kLayoutRFC3339, f[1], timeutil::Zone(), &t)) {
      time = t.UnixNano();
    }
    const int64_t pri = *base::ParseInt(pri_text);
    point::Add(kvs, "message", point::Value(f[7]));
    point::Add(kvs, "facility", point::Value(pri / 8));
    point::Add(kvs, "severity", point::Value(pri % 8));
    point::Add(kvs, "hostname", point::Value(f[2]));
    point::Add(kvs, "appname", point::Value(f[3]));
    point::Add(kvs, "procid", point::Value(f[4]));
    point::Add(kvs, "msgid", point::Value(f[5]));
    point::Add(kvs, "structured_data", point::Value(f[6]));
  } else if (RE2::FullMatch(text, Rfc3164(), &g[0], &g[1], &g[2], &g[3])) {
    pri_text = std::string_view(g[0].data(), g[0].size());
    time = Rfc3164Time(std::string_view(g[1].data(), g[1].size()));
    const int64_t pri = *base::ParseInt(pri_text);
    point::Add(kvs, "message", point::Value(std::string(g[3].data(), g[3].size())));
    point::Add(kvs, "facility", point::Value(pri / 8));
    point::Add(kvs, "severity", point::Value(pri % 8));
    point::Add(kvs, "hostname", point::Value(std::string(g[2].data(), g[2].size())));
  } else {
    return Error(ErrSyslogFormat);
  }
  point::AddTag(kvs, "source_ip", std::string(remote));
  point::Point pt = point::NewPoint("syslog", std::move(kvs));
  if (time) pt.SetTime(point::SysTime(std::chrono::nanoseconds(*time)));
  return pt;
}

base::Error RunSyslog(Adapter& adapter, const base::Context& ctx) {
  return Listen(adapter, ctx, kSyslogListen);
}

}  // namespace quorvane::source::kinds
