/*
 * Supplies what the time built-ins share: the clock and local zone of a task, name tables for
 * zones, months and layouts, the reading of date text, and argument helpers. WithTimeSource stores
 * a pointer in the task, and TimeSourceOf fetches it or falls back to the process-wide default.
 * TimestampHandle first settles the zone, then tries the fixed log layouts in order and last the
 * free-form reader. LookupKey separates a bad key argument, which is an error, from a key that is
 * absent, which is only logged.
 */
#include "src/ptinput/funcs/time_funcs.h"

#include <any>
#include <array>
#include <chrono>
#include <string>
#include <utility>

#include "src/base/clock.h"
#include "src/ptinput/funcs/funcs.h"
#include "src/ptinput/funcs/keyref.h"
#include "src/timeutil/dateparse.h"
#include "src/timeutil/layout.h"

namespace quorvane::ptinput::funcs {
namespace {

// WithTimeSource stores under this name and TimeSourceOf looks it up, so both must go on using the
// same constant.
constexpr std::string_view kTimeSourceKey = "quorvane.time_source";

// Both views point at constants with static storage, which is why the lookups can hand them out
// without copying.
struct NamePair {
  std::string_view key;
  std::string_view value;
};

// Fixed-offset texts and the zones they stand for. Most of these zones keep
// daylight saving, so the offset a text gives depends on the date: the
// table means zones, not offsets.
constexpr NamePair kZoneAliases[] = {
    {"-11", "Pacific/Midway"},      {"-10", "Pacific/Honolulu"},
    {"-9:30", "Pacific/Marquesas"}, {"-9", "America/Anchorage"},
    {"-8", "America/Los_Angeles"},  {"-7", "America/Phoenix"},
    {"-6", "America/Chicago"},      {"-5", "America/New_York"},
    {"-4", "America/Santiago"},     {"-3:30", "America/St_Johns"},
    {"-3", "America/Sao_Paulo"},    {"-2", "America/Noronha"},
    {"-1", "America/Scoresbysund"}, {"+0", "Europe/London"},
    {"+1", "Europe/Vatican"},       {"+2", "Europe/Kiev"},
    {"+3", "Europe/Moscow"},        {"+3:30", "Asia/Tehran"},
    {"+4", "Asia/Dubai"},           {"+4:30", "Asia/Kabul"},
    {"+5", "Asia/Samarkand"},       {"+5:30", "Asia/Kolkata"},
    {"+5:45", "Asia/Kathmandu"},    {"+6", "Asia/Almaty"},
    {"+6:30", "Asia/Yangon"},       {"+7", "Asia/Jakarta"},
    {"+8", "Asia/Shanghai"},        {"+8:45", "Australia/Eucla"},
    {"+9", "Asia/Tokyo"},           {"+9:30", "Australia/Darwin"},
    {"+10", "Australia/Sydney"},    {"+10:30", "Australia/Lord_Howe"},
    {"+11", "Pacific/Guadalcanal"}, {"+12", "Pacific/Auckland"},
    {"+12:45", "Pacific/Chatham"},  {"+13", "Pacific/Apia"},
    {"+14", "Pacific/Kiritimati"},  {"CST", "Asia/Shanghai"},
    {"UTC", "Europe/London"},
};
// The count guards against a row lost or doubled in an edit; change it together with the table.
static_assert(std::size(kZoneAliases) == 39);

// Names are kept in lower case and compared exactly, so callers lower the text before they ask.
struct MonthName {
  std::string_view name;
  int month;
};
// "may" is both the name and the abbreviation, hence 23 entries.
constexpr MonthName kMonthNames[] = {
    {"january", 1},  {"february", 2},  {"march", 3},     {"april", 4},
    {"june", 6},     {"july", 7},      {"august", 8},    {"september", 9},
    {"october", 10}, {"november", 11}, {"december", 12}, {"jan", 1},
    {"feb", 2},      {"mar", 3},       {"apr", 4},       {"may", 5},
    {"jun", 6},      {"jul", 7},       {"aug", 8},       {"sep", 9},
    {"oct", 10},     {"nov", 11},      {"dec", 12},
};
static_assert(std::size(kMonthNames) == 23);

// The keys are case-sensitive. DateTime treats any format that is not found here as a strftime
// pattern, so removing a row changes the meaning of scripts that use it.
constexpr NamePair kLayoutNames[] = {
    {"ANSIC", timeutil::kLayoutANSIC},
    {"UnixDate", timeutil::kLayoutUnixDate},
    {"RubyDate", timeutil::kLayoutRubyDate},
    {"RFC822", timeutil::kLayoutRFC822},
    {"RFC822Z", timeutil::kLayoutRFC822Z},
    {"RFC850", timeutil::kLayoutRFC850},
    {"RFC1123", timeutil::kLayoutRFC1123},
    {"RFC1123Z", timeutil::kLayoutRFC1123Z},
    {"RFC3339", timeutil::kLayoutRFC3339},
    {"RFC3339Nano", timeutil::kLayoutRFC3339Nano},
    {"Kitchen", timeutil::kLayoutKitchen},
    {"Stamp", timeutil::kLayoutStamp},
    {"StampMilli", timeutil::kLayoutStampMilli},
    {"StampMicro", timeutil::kLayoutStampMicro},
    {"StampNano", timeutil::kLayoutStampNano},
};
static_assert(std::size(kLayoutNames) == 15);

// The log dates default_time tries before the free-form reader, in order.
struct LogDateLayout {
  // Spelled as the reference moment, 2 January 2006 15:04:05, would look in that format.
  std::string_view layout;
  bool append_year;  // the text gets " <current year>" first
};
constexpr LogDateLayout kLogDateLayouts[] = {
    {"02/Jan/2006:15:04:05 -0700", false},      // nginx access log
    {"02 Jan 2006 15:04:05.000", false},        // redis, with year
    {"02 Jan 15:04:05.000 2006", true},         // redis, without year
    {"060102 15:04:05", false},                 // mysql
    {"2006/01/02 - 15:04:05", false},           // web framework request log
    {"Mon Jan 2 15:04:05.000000 2006", false},  // apache error log
    {"2006-01-02 15:04:05.000 UTC", false},     // postgresql; UTC is literal
};

// Scans in order and returns the first exact match; the tables are small enough for a plain loop.
std::optional<std::string_view> FindPair(std::span<const NamePair> table,
                                         std::string_view key) {
  for (const NamePair& p : table) {
    if (p.key == key) return p.value;
  }
  return std::nullopt;
}

// The first layout row that reads the text, or false.
bool ParseDatePattern(std::string_view text, const timeutil::Zone& zone,
                      const TimeSource& source, int64_t* nanos) {
  timeutil::Time t;
  for (const LogDateLayout& row : kLogDateLayouts) {
    // Rows that carry a full date are tried on the text as it stands, and a failed try moves on to
    // the next row.
    if (!row.append_year) {
      if (timeutil::TryParseInLocation(row.layout, text, zone, &t)) {
        *nanos = t.UnixNano();
        return true;
      }
      continue;
    }
    const timeutil::Time now = timeutil::Time::FromUnixNano(source.NowNanos());
    const timeutil::Zone local = source.LocalZone();
    // The year comes from the time source's own clock and local zone, not from the zone that the
    // text is read in; around New Year the two can differ.
    const int64_t year =
        timeutil::CivilFromTime(now, local.Lookup(now.sec).offset).date.year;
    // For example, "18 Jan 10:03:25.123" becomes "18 Jan 10:03:25.123 2024" when the current year
    // is 2024, which fits the row's trailing year. Six extra characters cover the space and a
    // four-digit year.
    std::string with_year;
    with_year.reserve(text.size() + 6);
    with_year.append(text);
    with_year += ' ';
    with_year += std::to_string(year);
    if (timeutil::TryParseInLocation(row.layout, with_year, zone, &t)) {
      *nanos = t.UnixNano();
      return true;
    }
  }
  return false;
}

}  // namespace

// Created on first use and never deleted, so the reference stays valid even while other static
// objects are destroyed at exit.
const TimeSource& TimeSource::Default() {
  static const TimeSource* source = new TimeSource();
  return *source;
}

// A null clock stands for the system clock.
const base::Clock& TimeSource::Clock() const {
  return clock != nullptr ? *clock : base::SystemClock();
}

// An unset zone stands for the local zone of the process.
timeutil::Zone TimeSource::LocalZone() const {
  return local_zone.has_value() ? *local_zone : timeutil::LocalZone();
}

// Wall time, read through Clock(), so a clock set on the source also governs timestamp,
// adjust_timezone and the year filled into log dates.
int64_t TimeSource::NowNanos() const {
  return base::UnixNanos(Clock().WallNow());
}

// Only the pointer is captured and stored. The source must not be null, as TimeSourceOf
// dereferences it, and must outlive each task that the option is applied to.
pelidra::engine::runtime::Opt WithTimeSource(const TimeSource* source) {
  return [source](Task& task) {
    task.SetPValue(std::string(kTimeSourceKey), source);
  };
}

const TimeSource& TimeSourceOf(const Task& task) {
  std::any v;
  if (task.PValue(kTimeSourceKey, &v)) {
    // The cast needs exactly a pointer to const TimeSource. The pointer form of any_cast gives
    // null on another type instead of throwing, and the default source is then used.
    if (const auto* p = std::any_cast<const TimeSource*>(&v)) return **p;
  }
  return TimeSource::Default();
}

// Matches the whole text, so "+8" is found but "+08" and "+8:00" are not.
std::optional<std::string_view> ZoneAlias(std::string_view text) {
  return FindPair(kZoneAliases, text);
}

std::optional<int> MonthByName(std::string_view lower) {
  for (const MonthName& m : kMonthNames) {
    if (m.name == lower) return m.month;
  }
  return std::nullopt;
}

std::optional<std::string_view> LayoutByName(std::string_view name) {
  return FindPair(kLayoutNames, name);
}

// Turns date text into nanoseconds since the epoch. Empty zone text means the source's local zone,
// signed text goes through the alias table, and anything else is loaded as a zone name. An error
// comes back when the zone is unknown or no reader accepts the text.
base::Result<int64_t> TimestampHandle(std::string_view text,
                                      std::string_view zone_text,
                                      const TimeSource& source) {
  timeutil::Zone zone;
  if (zone_text.empty()) {
    zone = source.LocalZone();
  } else {
    std::string_view name = zone_text;
    // The first character exists because empty text was handled above. "+8" becomes Asia/Shanghai,
    // whereas "-7:15" has no row and is an error.
    if (zone_text[0] == '+' || zone_text[0] == '-') {
      std::optional<std::string_view> alias = ZoneAlias(zone_text);
      if (!alias) {
        return base::Error::New("fail to parse timezone " +
                                std::string(zone_text));
      }
      name = *alias;
    }
    base::Result<timeutil::Zone> z = timeutil::LoadZone(name);
    if (!z.ok()) return z.error();
    zone = *z;
  }
  int64_t nanos = 0;
  // A layout's reading at or before the epoch is taken for a misreading.
  if (ParseDatePattern(text, zone, source, &nanos) && nanos > 0) return nanos;
  // Reached when no layout matched or the match was not after the epoch. The result is not
  // compared with the epoch again, so this path can return zero or negative values.
  base::Result<timeutil::Time> t = timeutil::ParseAny(text, zone);
  if (!t.ok()) return t.error();
  return t->UnixNano();
}

// A null node is named as the invalid kind, so error messages can be built for an argument that
// was left out.
std::string NodeKindName(const pelidra::ast::NodePtr& node) {
  return std::string(pelidra::ast::String(
      node == nullptr ? pelidra::ast::NodeType::kInvalid : node->type()));
}

// True only for a node whose literal text may then be read; null gives false, so callers need no
// test of their own.
bool IsStringLiteral(const pelidra::ast::NodePtr& node) {
  return node != nullptr && node->has_record() &&
         node->type() == pelidra::ast::NodeType::kStringLiteral;
}

// A null return does not mean that the key was found: callers must also test ref, which is left
// untouched when the key is absent and so has to be empty on entry. The key name is filled in
// either way, once the argument itself is valid.
PlErrorPtr LookupKey(Task& task, const pelidra::ast::NodePtr& arg,
                     std::string_view missing_line, std::string* key,
                     std::optional<pelidra::engine::runtime::KeyRef>* ref) {
  base::Result<std::string> name = GetKeyName(arg);
  if (!name.ok()) return ArgError(task, arg, name.error().message());
  *key = std::move(name).value();
  base::Result<pelidra::engine::runtime::KeyRef> found = task.GetKey(*key);
  if (!found.ok()) {
    // An empty missing_line logs the lookup's own message. Otherwise the text leads the line, so
    // "key" gives: key `time' not exist, ignored.
    if (missing_line.empty()) {
      FuncLogger().Debugf("{}", found.error().message());
    } else {
      FuncLogger().Debugf("{} `{}' not exist, ignored", missing_line, *key);
    }
    return nullptr;
  }
  ref->emplace(std::move(found).value());
  return nullptr;
}

}  // namespace quorvane::ptinput::funcs
