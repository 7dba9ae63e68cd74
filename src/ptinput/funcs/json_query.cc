// JSON queries and checks: gjson, json_all, load_json, valid_json and
// its alias vaild_json.
// Rows are added here, in name order, as the built-ins are written.

#include "src/ptinput/funcs/families.h"
#include "src/ptinput/funcs/json_funcs.h"
#include "src/ptinput/funcs/parse_docs.h"

namespace quorvane::ptinput::funcs {

namespace {

constexpr Function kFuncs[] = {
    {.name = "gjson",
     .call = GJSON,
     .check = GJSONChecking,
     .doc_zh = docs::kGJSONZh,
     .doc_en = docs::kGJSONEn,
     .category = kCategoryJSON},
    {.name = "json_all",
     .call = JSONAll,
     .check = JSONAllChecking,
     .doc_zh = docs::kJSONAllZh,
     .doc_en = docs::kJSONAllEn,
     .category = kCategoryJSON},
    {.name = "load_json",
     .call = LoadJSON,
     .check = LoadJSONChecking,
     .doc_zh = docs::kLoadJSONZh,
     .doc_en = docs::kLoadJSONEn,
     .category = kCategoryJSON},
    // The misspelt alias shares the halves and has no page of its own.
    {.name = "vaild_json", .call = ValidJSON, .check = ValidJSONChecking},
    {.name = "valid_json",
     .call = ValidJSON,
     .check = ValidJSONChecking,
     .doc_zh = docs::kValidJSONZh,
     .doc_en = docs::kValidJSONEn,
     .category = kCategoryJSON},
};
static_assert(SortedUniqueNames(kFuncs));

}  // namespace

Family RegisterJsonQueryFuncs() { return Family{.funcs = kFuncs}; }

}  // namespace quorvane::ptinput::funcs
