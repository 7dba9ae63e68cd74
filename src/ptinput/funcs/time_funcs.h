#pragma once

// The time built-ins of the Pelidra language and what they share: the
// clock and local zone they read, the zone alias, month-name and log-date
// layout tables, and the readers behind default_time and parse_date.
//
//   default_time(key [, zone])             reads a log date into nanoseconds
//   default_time_with_fmt(key, layout [, zone])
//   parse_date(key, yy, MM, dd, hh, mm, ss, ms, us, ns, zone)
//   datetime(key, precision, fmt [, tz])   writes a numeric time as text
//   adjust_timezone(key)                   moves a time next to now
//   duration_precision(key, old, new)      rescales s/ms/us/ns
//   parse_duration(key)                    "1h30m" to nanoseconds
//   timestamp([precision])                 the current time
//
// The zone alias table maps fixed-offset texts to zones that keep daylight
// saving ("+0" is Europe/London, "-8" America/Los_Angeles): it is data a
// script relies on, so a "+0" date in summer reads at +01:00. That is the
// table's meaning, not an accident, and it is kept.
//
// Time arithmetic that can leave 64 bits (unit scaling, parse_date's
// fraction sum) is done modulo 2^64; no signed overflow happens.
//
// Thread-safety: the tables are constants; the halves keep no state.

#include <cstdint>
#include <optional>
#include <string_view>

#include "src/base/clock.h"
#include "src/base/result.h"
#include "src/pelidra/ast/ast.h"
#include "src/pelidra/engine/runtime/task.h"
#include "src/pelidra/errchain/errchain.h"
#include "src/timeutil/civil.h"
#include "src/timeutil/zone.h"

namespace quorvane::ptinput::funcs {

// Where the time built-ins read the current time and the local zone. The
// delivery side runs with the system clock and the process's zone; tests
// hand a run their own through `WithTimeSource`.
struct TimeSource {
  const base::Clock* clock = nullptr;        // null: the system clock
  std::optional<timeutil::Zone> local_zone;  // none: the process's zone

  // The defaults: system clock, process zone.
  static const TimeSource& Default();

  const base::Clock& Clock() const;
  timeutil::Zone LocalZone() const;
  // Nanoseconds since the epoch.
  int64_t NowNanos() const;
};

// A run option that makes the run's time built-ins read `source`.
// REQUIRES: `source` outlives the run.
pelidra::engine::runtime::Opt WithTimeSource(const TimeSource* source);

// The source of the task's run: the one a run option set, else the
// defaults.
const TimeSource& TimeSourceOf(const pelidra::engine::runtime::Task& task);

// The zone name a zone text stands for in the alias table ("+8" ->
// "Asia/Shanghai"); texts match exactly.
std::optional<std::string_view> ZoneAlias(std::string_view text);

// The month of a lower-case English month name or abbreviation.
std::optional<int> MonthByName(std::string_view lower);

// The layout a layout name stands for ("RFC3339", ...); exact match.
std::optional<std::string_view> LayoutByName(std::string_view name);

// default_time's reader: the log-date layouts in order, then the free-form
// reader; nanoseconds since the epoch.
base::Result<int64_t> TimestampHandle(std::string_view text,
                                      std::string_view zone_text,
                                      const TimeSource& source);

// The halves, registered by the time families.
using pelidra::ast::CallExpr;
using pelidra::engine::runtime::Task;
using pelidra::errchain::PlErrorPtr;

// Helpers of the halves. The node kind's name ("IntLiteral"; "Invalid" for
// none), and whether a node is a string literal.
std::string NodeKindName(const pelidra::ast::NodePtr& node);
bool IsStringLiteral(const pelidra::ast::NodePtr& node);
// The key `arg` names into `*key` and what it resolves to (a variable
// first, then the point) into `*ref`. A refused key reference is an error
// at the argument; a name found nowhere leaves `*ref` empty after a debug
// line: `missing_line` with the key, or the lookup's error when it is
// empty.
PlErrorPtr LookupKey(Task& task, const pelidra::ast::NodePtr& arg,
                     std::string_view missing_line, std::string* key,
                     std::optional<pelidra::engine::runtime::KeyRef>* ref);

PlErrorPtr DefaultTime(Task& task, const CallExpr& call);
PlErrorPtr DefaultTimeChecking(Task& task, CallExpr& call);
PlErrorPtr DefaultTimeWithFmt(Task& task, const CallExpr& call);
PlErrorPtr DefaultTimeWithFmtChecking(Task& task, CallExpr& call);
PlErrorPtr ParseDate(Task& task, const CallExpr& call);
PlErrorPtr ParseDateChecking(Task& task, CallExpr& call);

PlErrorPtr DateTime(Task& task, const CallExpr& call);
PlErrorPtr DateTimeChecking(Task& task, CallExpr& call);
PlErrorPtr AdjustTimezone(Task& task, const CallExpr& call);
PlErrorPtr AdjustTimezoneChecking(Task& task, CallExpr& call);
PlErrorPtr DurationPrecision(Task& task, const CallExpr& call);
PlErrorPtr DurationPrecisionChecking(Task& task, CallExpr& call);
PlErrorPtr ParseDuration(Task& task, const CallExpr& call);
PlErrorPtr ParseDurationChecking(Task& task, CallExpr& call);
PlErrorPtr Timestamp(Task& task, const CallExpr& call);
PlErrorPtr TimestampChecking(Task& task, CallExpr& call);

}  // namespace quorvane::ptinput::funcs
