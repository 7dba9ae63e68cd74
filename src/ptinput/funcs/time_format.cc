// Time formatting and conversion: datetime, adjust_timezone,
// duration_precision, parse_duration, timestamp.
// Rows are added here, in name order, as the built-ins are written.

#include "src/ptinput/funcs/families.h"
#include "src/ptinput/funcs/time_docs.h"
#include "src/ptinput/funcs/time_funcs.h"

namespace quorvane::ptinput::funcs {

namespace {
constexpr Function kTimeFormatFuncs[] = {
    {.name = "adjust_timezone",
     .call = AdjustTimezone,
     .check = AdjustTimezoneChecking,
     .doc_zh = time_docs::kAdjustTimezoneZh,
     .doc_en = time_docs::kAdjustTimezoneEn,
     .category = kCategoryTime},
    {.name = "datetime",
     .call = DateTime,
     .check = DateTimeChecking,
     .doc_zh = time_docs::kDateTimeZh,
     .doc_en = time_docs::kDateTimeEn,
     .category = kCategoryTime},
    {.name = "duration_precision",
     .call = DurationPrecision,
     .check = DurationPrecisionChecking,
     .doc_zh = time_docs::kDurationPrecisionZh,
     .doc_en = time_docs::kDurationPrecisionEn,
     .category = kCategoryTime},
    {.name = "parse_duration",
     .call = ParseDuration,
     .check = ParseDurationChecking,
     .doc_zh = time_docs::kParseDurationZh,
     .doc_en = time_docs::kParseDurationEn,
     .category = kCategoryTime},
    {.name = "timestamp",
     .call = Timestamp,
     .check = TimestampChecking,
     .doc_zh = time_docs::kTimestampZh,
     .doc_en = time_docs::kTimestampEn,
     .category = kCategoryTime},
};
static_assert(SortedUniqueNames(kTimeFormatFuncs));
}  // namespace

Family RegisterTimeFormatFuncs() { return Family{.funcs = kTimeFormatFuncs}; }

}  // namespace quorvane::ptinput::funcs
