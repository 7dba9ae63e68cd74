// JSON extraction: json.
// Rows are added here, in name order, as the built-ins are written.

#include "src/ptinput/funcs/families.h"
#include "src/ptinput/funcs/json_funcs.h"
#include "src/ptinput/funcs/parse_docs.h"

namespace quorvane::ptinput::funcs {

namespace {

constexpr Function kFuncs[] = {
    {.name = "json",
     .call = JSON,
     .check = JSONChecking,
     .doc_zh = docs::kJSONZh,
     .doc_en = docs::kJSONEn,
     .category = kCategoryJSON},
};
static_assert(SortedUniqueNames(kFuncs));

}  // namespace

Family RegisterJsonFuncs() { return Family{.funcs = kFuncs}; }

}  // namespace quorvane::ptinput::funcs
