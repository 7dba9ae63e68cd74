// Time parsing: default_time, default_time_with_fmt (an alias),
// parse_date.
// Rows are added here, in name order, as the built-ins are written.

#include "src/ptinput/funcs/families.h"
#include "src/ptinput/funcs/time_docs.h"
#include "src/ptinput/funcs/time_funcs.h"

namespace quorvane::ptinput::funcs {

namespace {
constexpr Function kTimeParseFuncs[] = {
    {.name = "default_time",
     .call = DefaultTime,
     .check = DefaultTimeChecking,
     .doc_zh = time_docs::kDefaultTimeZh,
     .doc_en = time_docs::kDefaultTimeEn,
     .category = kCategoryTime},
    {.name = "default_time_with_fmt",
     .call = DefaultTimeWithFmt,
     .check = DefaultTimeWithFmtChecking},
    {.name = "parse_date",
     .call = ParseDate,
     .check = ParseDateChecking,
     .doc_zh = time_docs::kParseDateZh,
     .doc_en = time_docs::kParseDateEn,
     .category = kCategoryTime},
};
static_assert(SortedUniqueNames(kTimeParseFuncs));
}  // namespace

Family RegisterTimeParseFuncs() { return Family{.funcs = kTimeParseFuncs}; }

}  // namespace quorvane::ptinput::funcs
