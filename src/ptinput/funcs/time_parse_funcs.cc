// default_time, default_time_with_fmt and parse_date.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/base/hex.h"
#include "src/base/strconv.h"
#include "src/base/strings.h"
#include "src/pelidra/engine/runtime/interp.h"
#include "src/ptinput/funcs/funcs.h"
#include "src/ptinput/funcs/keyref.h"
#include "src/ptinput/funcs/time_funcs.h"
#include "src/ptinput/funcs/wrap.h"
#include "src/timeutil/layout.h"

namespace quorvane::ptinput::funcs {
namespace {

using pelidra::ast::DType;
using pelidra::ast::Node;
using pelidra::ast::NodePtr;
using pelidra::ast::NodeType;
using pelidra::ast::Value;

// The three built-ins of this file write their result through here, so on success the key becomes
// an int field, even where it held the date as text.
void WriteInt(Task& task, std::string_view key, int64_t v) {
  AddKey2PtWithVal(task.InData(), key, Value(v), DType::kInt, KeyKind::kField);
}

// default_time's fallback: the reason in pl_msg, the point's time in the
// key.
void UsePointTime(Task& task, std::string_view key, const base::Error& err) {
  AddKey2PtWithVal(task.InData(), "pl_msg",
                   Value("time convert failed: " + err.message()), DType::kStr,
                   KeyKind::kField);
  WriteInt(task, key, PointTime(task.InData()));
}

// The order matters: the normaliser places arguments by these names, and `ParseDateSlot` indexes
// the result. Moving or adding a name here needs the same change in the enum, or parts would be
// read from the wrong argument.
constexpr std::string_view kParseDateArgs[] = {
    "key", "yy", "MM", "dd", "hh", "mm", "ss", "ms", "us", "ns", "zone"};
enum ParseDateSlot {
  kKey,
  kYY,
  kMonth,
  kDD,
  kHH,
  kMin,
  kSS,
  kMS,
  kUS,
  kNS,
  kZone
};

// A part of parse_date: given only as a non-empty str.
struct Part {
  bool given = false;
  std::string text;
};

// Evaluates one argument and keeps it only as non-empty text. An evaluation error is dropped here,
// so the caller uses the part's default; the same happens to yy=2020, which is an int and leaves
// the current year in place.
Part EvalPart(Task& task, const NodePtr& slot) {
  Part p;
  if (slot == nullptr) return p;
  pelidra::engine::runtime::Eval e =
      pelidra::engine::runtime::RunStmt(task, slot);
  if (e.err || e.dtype != DType::kStr) return p;
  p.text = std::get<std::string>(e.value);
  p.given = !p.text.empty();
  return p;
}

// A part that must be a decimal integer; anything else counts as not given.
std::optional<int64_t> IntPart(const Part& p) {
  if (!p.given) return std::nullopt;
  // The base is fixed at 10, so a leading zero has no special meaning and '07' is 7.
  base::Result<int64_t> v = base::ParseInt(p.text, 10);
  if (!v.ok()) return std::nullopt;
  return *v;
}

}  // namespace

// These checks let `DefaultTime` index the first argument and read the second as a string literal
// without testing them again. Arguments after the second are neither checked nor read.
PlErrorPtr DefaultTimeChecking(Task& task, CallExpr& call) {
  if (call.param.empty()) {
    return CallError(task, call,
                     "func " + call.name + " Expect at least one arg");
  }
  base::Result<std::string> key = GetKeyName(call.param[0]);
  if (!key.ok()) return ArgError(task, call.param[0], key.error().message());
  if (call.param.size() >= 2 && !IsStringLiteral(call.param[1])) {
    return ArgError(
        task, call.param[1],
        "param key expect StringLiteral, got " + NodeKindName(call.param[1]));
  }
  return nullptr;
}

PlErrorPtr DefaultTime(Task& task, const CallExpr& call) {
  base::Result<std::string> key = GetKeyName(call.param[0]);
  if (!key.ok()) return ArgError(task, call.param[0], key.error().message());
  // The value arrives as text whatever its type, so an int such as 1615107902 is read by its
  // digits as Unix seconds.
  base::Result<std::string> text = task.GetKeyConv2Str(*key);
  if (!text.ok()) {
    FuncLogger().Debugf("key `{}' not exist, ignored", *key);
    return nullptr;
  }
  // An empty zone means none was given, and the reader then uses the source's local zone.
  std::string_view zone;
  if (call.param.size() >= 2) zone = call.param[1]->StringLiteral().val;
  base::Result<int64_t> nanos =
      TimestampHandle(*text, zone, TimeSourceOf(task));
  if (nanos.ok()) {
    WriteInt(task, *key, *nanos);
  } else {
    UsePointTime(task, *key, nanos.error());
  }
  return nullptr;
}

// Key and layout are enough; the zone is optional. The key must be an identifier or attribute
// expression, so a quoted 't' is refused here although `default_time` accepts string literals as
// keys.
PlErrorPtr DefaultTimeWithFmtChecking(Task& task, CallExpr& call) {
  if (call.param.size() < 2) {
    return CallError(task, call,
                     "func " + call.name + " expected more than 2 args");
  }
  const NodePtr& key = call.param[0];
  // The null and record tests come first so that `type()` is asked only of a node that is there.
  if (key == nullptr || !key->has_record() ||
      (key->type() != NodeType::kIdentifier &&
       key->type() != NodeType::kAttrExpr)) {
    return ArgError(
        task, key,
        "param key expect AttrExpr or Identifier, got " + NodeKindName(key));
  }
  for (size_t i = 1; i < call.param.size() && i < 3; ++i) {
    if (!IsStringLiteral(call.param[i])) {
      return ArgError(
          task, call.param[i],
          "param key expect StringLiteral, got " + NodeKindName(call.param[i]));
    }
  }
  return nullptr;
}

PlErrorPtr DefaultTimeWithFmt(Task& task, const CallExpr& call) {
  base::Result<std::string> key = GetKeyName(call.param[0]);
  if (!key.ok()) return ArgError(task, call.param[0], key.error().message());
  const std::string& layout = call.param[1]->StringLiteral().val;
  std::string_view zone_text;
  if (call.param.size() >= 3) zone_text = call.param[2]->StringLiteral().val;
  base::Result<std::string> text = task.GetKeyConv2Str(*key);
  if (!text.ok()) {
    FuncLogger().Debugf("key `{}' not exist, ignored", *key);
    return nullptr;
  }
  const TimeSource& source = TimeSourceOf(task);
  // The zone is loaded by name alone, without `ZoneAlias`, so '+8' fails here although
  // `default_time` knows it.
  base::Result<timeutil::Zone> zone =
      zone_text.empty() ? source.LocalZone() : timeutil::LoadZone(zone_text);
  // A zone error is carried into `t`, so a bad zone and unreadable text share the one exit below,
  // which logs and leaves the key as it was.
  base::Result<timeutil::Time> t =
      zone.ok() ? timeutil::ParseInLocation(layout, *text, *zone)
                : base::Result<timeutil::Time>(zone.error());
  if (!t.ok()) {
    FuncLogger().Debugf(
        "time string: {}, time format: {}, timezone: {}, error msg: {}", *text,
        layout, zone_text, t.error().message());
    return nullptr;
  }
  WriteInt(task, *key, t->UnixNano());
  return nullptr;
}

PlErrorPtr ParseDateChecking(Task& task, CallExpr& call) {
  // Unknown argument names fail here, at compile time. A missing key does not: the call compiles
  // and `ParseDate` returns without effect.
  return NormalizeFuncArgsDeprecated(task, call, kParseDateArgs, 0);
}

// Parts are evaluated from year down to zone, and the first one out of range returns at once.
// Later arguments are then not run, and nothing is written, since the only write is at the end.
PlErrorPtr ParseDate(Task& task, const CallExpr& call) {
  const std::vector<NodePtr>& slots = call.param_normalized;
  // Static because `slot` returns a reference to it; a slot past the end then reads as a part not
  // given.
  static const NodePtr kNone;
  auto slot = [&](int i) -> const NodePtr& {
    return static_cast<size_t>(i) < slots.size() ? slots[i] : kNone;
  };
  // Without a key there is nothing to write.
  if (slot(kKey) == nullptr) return nullptr;
  base::Result<std::string> key = GetKeyName(slot(kKey));
  if (!key.ok()) return ArgError(task, slot(kKey), key.error().message());

  // Every default comes from one reading of the clock, in the local zone.
  const TimeSource& source = TimeSourceOf(task);
  const timeutil::Time now_t = timeutil::Time::FromUnixNano(source.NowNanos());
  const timeutil::Zone local = source.LocalZone();
  // The offset is looked up for this very instant, as a zone with daylight saving has more than
  // one.
  const timeutil::CivilTime now =
      timeutil::CivilFromTime(now_t, local.Lookup(now_t.sec).offset);

  std::optional<int64_t> v = IntPart(EvalPart(task, slot(kYY)));
  int64_t year = now.date.year;
  if (v) {
    if (*v < 0) return ArgError(task, slot(kYY), "year should larger than 0");
    // Years below 100 are put in the clock's century: in 2024, 21 becomes 21 + 2024 / 100 * 100 =
    // 2021, and 99 becomes 2099.
    year = *v < 100 ? *v + now.date.year / 100 * 100 : *v;
  }

  const Part month_part = EvalPart(task, slot(kMonth));
  int64_t month = now.date.month;
  if (month_part.given) {
    // A number is tried before a name, so numeric text out of range is an error and is not looked
    // up as a month name.
    base::Result<int64_t> n = base::ParseInt(month_part.text, 10);
    if (n.ok()) {
      if (*n < 1 || *n > 12) {
        // The message shows the text's bytes in hexadecimal, so '13' appears as 3133.
        return ArgError(task, slot(kMonth),
                        "month should between [1,12], got " +
                            base::HexEncode(month_part.text) + ",");
      }
      month = *n;
    } else if (std::optional<int> m =
                   MonthByName(base::ToLower(month_part.text))) {
      month = *m;
    } else {
      return ArgError(task, slot(kMonth), "unknown month " + month_part.text);
    }
  }

  struct Clock {
    int slot;
    int64_t fallback;
    int64_t max;
    const char* message;
  };
  // Rows stand in the order day, hour, minute, second, and `timeutil::Date` below takes
  // `clock_values` by that index. The second falls back to 0 and not to the clock's, so a call
  // without ss lands on a full minute.
  const Clock clock_parts[] = {
      {kDD, now.date.day, 31, "month day should between [1,31], got "},
      {kHH, now.hour, 23, "hour should between [0,24], got "},
      {kMin, now.minute, 59, "minute should between [0,59], got "},
      {kSS, 0, 59, "second should between [0,59], got "},
  };
  int64_t clock_values[4];
  for (int i = 0; i < 4; ++i) {
    const Clock& c = clock_parts[i];
    clock_values[i] = c.fallback;
    if (std::optional<int64_t> n = IntPart(EvalPart(task, slot(c.slot)))) {
      const int64_t low = c.slot == kDD ? 1 : 0;
      if (*n < low || *n > c.max) {
        return ArgError(task, slot(c.slot), c.message + base::FormatInt(*n));
      }
      clock_values[i] = *n;
    }
  }

  // ns + ms * 1e6 + us * 1e3, unchecked, modulo 2^64.
  uint64_t frac = 0;
  const std::pair<int, uint64_t> fractions[] = {
      {kMS, 1'000'000}, {kUS, 1'000}, {kNS, 1}};
  for (const auto& [s, scale] : fractions) {
    if (std::optional<int64_t> n = IntPart(EvalPart(task, slot(s)))) {
      // The cast to unsigned makes negative and huge parts wrap instead of overflowing: us=-1 adds
      // 2^64 - 1000, which takes 1000 ns off the sum.
      frac += static_cast<uint64_t>(*n) * scale;
    }
  }

  // Without a zone argument this stays UTC, even though the defaults above were read in the local
  // zone.
  timeutil::Zone zone;
  const Part zone_part = EvalPart(task, slot(kZone));
  if (zone_part.given) {
    // The database is asked first, so the alias table decides only for texts it does not know,
    // such as '+8'.
    base::Result<timeutil::Zone> z = timeutil::LoadZone(zone_part.text);
    if (!z.ok()) {
      std::optional<std::string_view> alias = ZoneAlias(zone_part.text);
      if (!alias) {
        return ArgError(task, slot(kZone),
                        "unknown timezone " + zone_part.text);
      }
      z = timeutil::LoadZone(*alias);
      if (!z.ok()) return ArgError(task, slot(kZone), z.error().message());
    }
    zone = *z;
  }

  // Day 31 passes the range check in any month, and `Date` carries the excess, turning 31 April
  // into 1 May. The fraction goes in signed, so it may exceed a second or be negative and moves
  // the time accordingly.
  const timeutil::Time t = timeutil::Date(
      year, month, clock_values[0], clock_values[1], clock_values[2],
      clock_values[3], static_cast<int64_t>(frac), zone);
  WriteInt(task, *key, t.UnixNano());
  return nullptr;
}

}  // namespace quorvane::ptinput::funcs
