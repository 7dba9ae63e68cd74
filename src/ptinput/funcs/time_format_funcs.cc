// datetime, adjust_timezone, duration_precision, parse_duration and
// timestamp.

#include <cstdint>
#include <string>
#include <string_view>

#include "src/base/strconv.h"
#include "src/base/strings.h"
#include "src/pelidra/engine/runtime/interp.h"
#include "src/ptinput/funcs/funcs.h"
#include "src/ptinput/funcs/keyref.h"
#include "src/ptinput/funcs/time_funcs.h"
#include "src/ptinput/funcs/wrap.h"
#include "src/timeutil/duration.h"
#include "src/timeutil/layout.h"
#include "src/timeutil/strftime.h"

namespace quorvane::ptinput::funcs {
namespace {

using pelidra::ast::DType;
using pelidra::ast::Node;
using pelidra::ast::NodePtr;
using pelidra::ast::NodeType;
using pelidra::ast::Value;


// datetime's reading of a value as a number: text may carry a point and
// zeros after it, and a base prefix; what does not read is 0.
int64_t ToInt64(const Value& value, DType kind) {
  // The kind must name the alternative that the value holds, because std::get throws on a
  // mismatch.
  switch (kind) {
    case DType::kInt:
      return std::get<int64_t>(value);
    case DType::kFloat:
      return FloatToInt(std::get<double>(value));
    case DType::kBool:
      return std::get<bool>(value) ? 1 : 0;
    case DType::kStr: {
      std::string_view s = std::get<std::string>(value);
      const size_t dot = s.rfind('.');
      // Only a fraction of zeros is cut off: "1500.000" and "1500." both become "1500". "1.5"
      // keeps its point, does not parse as an integer and so ends as 0.
      if (dot != std::string_view::npos &&
          s.find_first_not_of('0', dot + 1) == std::string_view::npos) {
        s = s.substr(0, dot);
      }
      return base::ParseInt(s, 0).value_or(0);
    }
    // The remaining kinds count as 0 too, so datetime writes the Unix epoch for them and raises no
    // error.
    default:
      return 0;
  }
}

// The order fixes the slot numbers that DateTimeChecking and DateTime use: 0 is the key, 1 the
// precision, 2 the format and 3 the optional zone.
constexpr std::string_view kDateTimeArgs[] = {"key", "precision", "fmt", "tz"};

// Nanoseconds in one unit. The match is case-sensitive, so "MS" falls through to 1 and the number
// is taken as nanoseconds.
uint64_t UnitNanos(std::string_view precision) {
  if (precision == "s") return 1'000'000'000;
  if (precision == "ms") return 1'000'000;
  if (precision == "us") return 1'000;
  return 1;
}

// Decimal digits below the second for a unit, so that the difference of two results is the power
// of ten between them. Case is ignored here, unlike in UnitNanos, and an unknown word is an error
// instead of nanoseconds.
base::Result<int> PrecisionDigits(std::string_view name) {
  const std::string lower = base::ToLower(name);
  if (lower == "s") return 0;
  if (lower == "ms") return 3;
  if (lower == "us") return 6;
  if (lower == "ns") return 9;
  return base::Error::New("unknow precision: " + std::string(name));
}

}  // namespace

// Puts the arguments into the slots that DateTime reads, then proves that the precision, the
// format and a given zone are string literals. DateTime takes their text without testing again, so
// this has to run first.
PlErrorPtr DateTimeChecking(Task& task, CallExpr& call) {
  if (PlErrorPtr err =
          NormalizeFuncArgsDeprecated(task, call, kDateTimeArgs, 3)) {
    return err;
  }
  const std::vector<NodePtr>& slots = call.param_normalized;
  base::Result<std::string> key = GetKeyName(slots[0]);
  if (!key.ok()) return ArgError(task, slots[0], key.error().message());
  for (size_t i = 1; i < slots.size(); ++i) {
    // Only the zone may be left out. A null precision or format goes on to the literal test, fails
    // it and is reported.
    if (i == 3 && slots[i] == nullptr) break;
    if (!IsStringLiteral(slots[i])) {
      return ArgError(task, slots[i],
                      "param `" + std::string(kDateTimeArgs[i]) +
                          "` expect StringLiteral, got " +
                          NodeKindName(slots[i]));
    }
  }
  return nullptr;
}

// Reads the key as a number, scales it to nanoseconds and writes the formatted text back over the
// same key as a string field. For example, 1500 with "ms" becomes 1500000000 ns. A missing key is
// only logged, while a zone that does not load is a script error.
PlErrorPtr DateTime(Task& task, const CallExpr& call) {
  const std::vector<NodePtr>& slots = call.param_normalized;
  const std::string& precision = slots[1]->StringLiteral().val;
  const std::string& fmt = slots[2]->StringLiteral().val;
  std::string key;
  std::optional<pelidra::engine::runtime::KeyRef> ref;
  if (PlErrorPtr err = LookupKey(task, slots[0], "key", &key, &ref)) {
    return err;
  }
  if (!ref) return nullptr;
  const int64_t n = ToInt64((*ref)->value, (*ref)->dtype);
  // Scaled modulo 2^64, as a 64-bit product wraps.
  const int64_t nanos =
      static_cast<int64_t>(static_cast<uint64_t>(n) * UnitNanos(precision));
  const TimeSource& source = TimeSourceOf(task);
  timeutil::Zone zone = source.LocalZone();
  // An absent zone and an empty one both keep the local zone of the task's time source. Other text
  // goes straight to LoadZone, without the ZoneAlias table.
  if (slots.size() > 3 && slots[3] != nullptr) {
    const std::string& tz = slots[3]->StringLiteral().val;
    if (!tz.empty()) {
      base::Result<timeutil::Zone> z = timeutil::LoadZone(tz);
      if (!z.ok()) return ArgError(task, slots[3], z.error().message());
      zone = *z;
    }
  }
  const timeutil::Time t = timeutil::Time::FromUnixNano(nanos);
  std::string text;
  // Layout names are tried first, since a name such as RFC3339 has no percent sign and strftime
  // would copy it out as plain text.
  if (std::optional<std::string_view> layout = LayoutByName(fmt)) {
    timeutil::AppendFormat(&text, *layout, t, zone);
  } else {
    timeutil::AppendStrftime(&text, fmt, t, zone);
  }
  AddKey2PtWithVal(task.InData(), key, Value(std::move(text)), DType::kStr,
                   KeyKind::kField);
  return nullptr;
}

// AdjustTimezone indexes the first argument without counting, so the count of exactly one is
// settled here.
PlErrorPtr AdjustTimezoneChecking(Task& task, CallExpr& call) {
  if (call.param.size() != 1) {
    return CallError(task, call, "func `" + call.name + "' expected 1 arg");
  }
  base::Result<std::string> key = GetKeyName(call.param[0]);
  if (!key.ok()) return ArgError(task, call.param[0], key.error().message());
  return nullptr;
}

PlErrorPtr AdjustTimezone(Task& task, const CallExpr& call) {
  std::string key;
  std::optional<pelidra::engine::runtime::KeyRef> ref;
  if (PlErrorPtr err = LookupKey(task, call.param[0], "", &key, &ref)) {
    return err;
  }
  if (!ref) return nullptr;
  // A key of another type stops the script with an error, whereas a missing key was passed over
  // just above.
  if ((*ref)->dtype != DType::kInt) {
    return ArgError(task, call.param[0],
                    "param value expect int64, got `" +
                        std::string(ValueTypeName((*ref)->dtype)) + "`");
  }
  // One hour and the two-minute lead, both in nanoseconds.
  constexpr int64_t kHour = 3'600'000'000'000;
  constexpr int64_t kLead = 120'000'000'000;
  const int64_t value = std::get<int64_t>((*ref)->value);
  const int64_t now = TimeSourceOf(task).NowNanos();
  // The value's place within its hour, put into the current hour; then an
  // hour back when it lies more than the lead ahead, or an hour on when it
  // lies an hour or more (less the lead) behind. Sums are modulo 2^64: a
  // clock or value at the ends of the range cannot overflow them.
  auto add = [](int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) +
                                static_cast<uint64_t>(b));
  };
  // With the clock at 10:30, a value of 02:31 becomes 10:31 and stays, being one minute ahead;
  // 02:45 becomes 10:45, is 15 minutes ahead and goes back to 09:45. With the clock at 10:59:30,
  // 03:00:30 becomes 10:00:30, is 59 minutes behind and moves on to 11:00:30.
  int64_t t = add(value % kHour, now / kHour * kHour);
  const int64_t d = static_cast<int64_t>(static_cast<uint64_t>(t) -
                                         static_cast<uint64_t>(now));
  if (d > kLead) {
    t = add(t, -kHour);
  } else if (d <= kLead - kHour) {
    t = add(t, kHour);
  }
  AddKey2PtWithVal(task.InData(), key, Value(t), DType::kInt, KeyKind::kField);
  return nullptr;
}

// Accepts every call; DurationPrecision tests the count, the key and the literals itself each time
// it runs.
PlErrorPtr DurationPrecisionChecking(Task&, CallExpr&) { return nullptr; }

// Rescales an integer key by the power of ten between two units and stores it under the same key.
// A missing key or a non-integer value is a script error here, while an unknown unit is only
// logged and leaves the key as it was.
PlErrorPtr DurationPrecision(Task& task, const CallExpr& call) {
  if (call.param.size() != 3) {
    return CallError(task, call, "func `" + call.name + "' expected 3 args");
  }
  base::Result<std::string> key = GetKeyName(call.param[0]);
  if (!key.ok()) return ArgError(task, call.param[0], key.error().message());
  base::Result<pelidra::engine::runtime::KeyRef> ref = task.GetKey(*key);
  if (!ref.ok()) return ArgError(task, call.param[0], ref.error().message());
  if ((*ref)->dtype != DType::kInt) {
    return ArgError(task, call.param[0], "param value type expect int");
  }
  int digits[2];
  // The first pass reads the old unit and the second the new one, giving digits[0] and digits[1].
  for (int i = 0; i < 2; ++i) {
    const NodePtr& arg = call.param[1 + i];
    if (!IsStringLiteral(arg)) {
      return ArgError(
          task, arg,
          "param precision expect StringLiteral, got " + NodeKindName(arg));
    }
    base::Result<int> d = PrecisionDigits(arg->StringLiteral().val);
    if (!d.ok()) {
      FuncLogger().Debugf("{}", d.error().message());
      return nullptr;
    }
    digits[i] = *d;
  }
  // Products modulo 2^64; the quotient truncates toward zero.
  uint64_t u = static_cast<uint64_t>(std::get<int64_t>((*ref)->value));
  // Division works on this signed copy, because dividing the unsigned form would turn negative
  // values into huge ones.
  int64_t v = static_cast<int64_t>(u);
  // Positive means a finer unit, so at most one of the two loops runs. From "s" to "ms" it is 3
  // and 2 becomes 2000; from "ms" to "s" it is -3 and 1999 becomes 1. At 0 the value is written
  // back unchanged.
  const int diff = digits[1] - digits[0];
  for (int i = 0; i < diff; ++i) u *= 10;
  if (diff > 0) v = static_cast<int64_t>(u);
  for (int i = 0; i < -diff; ++i) v /= 10;
  AddKey2PtWithVal(task.InData(), *key, Value(v), DType::kInt, KeyKind::kField);
  return nullptr;
}

// Guarantees the single, nameable argument that ParseDuration takes from the first position.
PlErrorPtr ParseDurationChecking(Task& task, CallExpr& call) {
  if (call.param.size() != 1) {
    return CallError(task, call, "func " + call.name + " expects 1 arg");
  }
  base::Result<std::string> key = GetKeyName(call.param[0]);
  if (!key.ok()) return ArgError(task, call.param[0], key.error().message());
  return nullptr;
}

// Replaces duration text with an integer count of nanoseconds under the same key. A missing key, a
// value that is not a string and text that does not parse all end quietly: they are logged at
// debug level and the key is not written.
PlErrorPtr ParseDuration(Task& task, const CallExpr& call) {
  std::string key;
  std::optional<pelidra::engine::runtime::KeyRef> ref;
  if (PlErrorPtr err = LookupKey(task, call.param[0], "", &key, &ref)) {
    return err;
  }
  if (!ref) return nullptr;
  if ((*ref)->dtype != DType::kStr) {
    FuncLogger().Debugf("param value expect string, got `{}`",
                        ValueTypeName((*ref)->dtype));
    return nullptr;
  }
  const std::string& text = std::get<std::string>((*ref)->value);
  FuncLogger().Debugf("parse duration {}", text);
  base::Result<int64_t> d = timeutil::ParseDuration(text);
  if (!d.ok()) {
    FuncLogger().Debugf("{}", d.error().message());
    return nullptr;
  }
  AddKey2PtWithVal(task.InData(), key, Value(*d), DType::kInt, KeyKind::kField);
  return nullptr;
}

// The precision may be omitted, which Timestamp sees as an empty list or a null slot.
PlErrorPtr TimestampChecking(Task& task, CallExpr& call) {
  static constexpr std::string_view kArgs[] = {"precision"};
  return NormalizeFuncArgsDeprecated(task, call, kArgs, 0);
}

// The precision may be any expression, as it is evaluated at run time and not required to be a
// literal. An evaluation error is passed on; a result that is not a string, or an unknown word,
// gives nanoseconds.
PlErrorPtr Timestamp(Task& task, const CallExpr& call) {
  std::string precision;
  if (!call.param_normalized.empty() && call.param_normalized[0] != nullptr) {
    pelidra::engine::runtime::Eval e =
        pelidra::engine::runtime::RunStmt(task, call.param_normalized[0]);
    if (e.err) return e.err;
    if (e.dtype == DType::kStr) precision = std::get<std::string>(e.value);
  }
  // The clock is read after the argument has been evaluated, so the time spent on that is
  // included.
  const int64_t now = TimeSourceOf(task).NowNanos();
  int64_t v = now;
  if (precision == "s") {
    // Integer division drops the part below the unit: 1999999999 ns gives 1 s.
    v = now / 1'000'000'000;
  } else if (precision == "ms") {
    v = now / 1'000'000;
  } else if (precision == "us") {
    v = now / 1'000;
  }
  (void)task.Regs().ReturnAppend(Value(v), DType::kInt);
  return nullptr;
}

}  // namespace quorvane::ptinput::funcs
