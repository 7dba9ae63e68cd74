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

}  // namespace

base::Result<point::Point> SyslogPoint(std::string_view record,
                                       std::string_view remote) {
  const re2::StringPiece text(record.data(), record.size());
  point::KVs kvs;
  std::string_view pri_text;
  std::optional<int64_t> time;
  std::array<re2::StringPiece, 8> g;
  if (RE2::FullMatch(text, Rfc5424(), &g[0], &g[1], &g[2], &g[3], &g[4], &g[5],
                     &g[6], &g[7])) {
    pri_text = std::string_view(g[0].data(), g[0].size());
    const std::string_view ts(g[1].data(), g[1].size());
    if (timeutil::Time t; timeutil::TryParseInLocation(
            timeutil::kLayoutRFC3339, ts, timeutil::Zone(), &t)) {
      time = t.UnixNano();
    }
    const int64_t pri = *base::ParseInt(pri_text);
    point::Add(kvs, "message", point::Value(std::string(g[7].data(), g[7].size())));
    point::Add(kvs, "facility", point::Value(pri / 8));
    point::Add(kvs, "severity", point::Value(pri % 8));
    point::Add(kvs, "hostname", point::Value(std::string(g[2].data(), g[2].size())));
    point::Add(kvs, "appname", point::Value(std::string(g[3].data(), g[3].size())));
    point::Add(kvs, "procid", point::Value(std::string(g[4].data(), g[4].size())));
    point::Add(kvs, "msgid", point::Value(std::string(g[5].data(), g[5].size())));
    point::Add(kvs, "structured_data",
               point::Value(std::string(g[6].data(), g[6].size())));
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
