// Variables, lists, maps and value grouping: append, delete, len,
// value_type, group_between, group_in.

#include "src/ptinput/funcs/families.h"
#include "src/ptinput/funcs/key_docs.h"
#include "src/ptinput/funcs/var_funcs.h"

namespace quorvane::ptinput::funcs {

namespace {

// Rows must stay in ascending name order without duplicates; "group_between" comes before
// "group_in" because b sorts before i. Each row pairs the run half with the check half of the same
// built-in, so both have to change together.
constexpr Function kFuncs[] = {
    {.name = "append",
     .call = Append,
     .check = AppendChecking,
     .doc_zh = docs::kAppendZh,
     .doc_en = docs::kAppendEn,
     .category = kCategoryVar},
    {.name = "delete",
     .call = DeleteMapItem,
     .check = DeleteMapItemChecking,
     .doc_zh = docs::kDeleteZh,
     .doc_en = docs::kDeleteEn,
     .category = kCategoryVar},
    {.name = "group_between",
     .call = Group,
     .check = GroupChecking,
     .doc_zh = docs::kGroupBetweenZh,
     .doc_en = docs::kGroupBetweenEn,
     .category = kCategoryVar},
    {.name = "group_in",
     .call = GroupIn,
     .check = GroupInChecking,
     .doc_zh = docs::kGroupInZh,
     .doc_en = docs::kGroupInEn,
     .category = kCategoryVar},
    {.name = "len",
     .call = Len,
     .check = LenChecking,
     .doc_zh = docs::kLenZh,
     .doc_en = docs::kLenEn,
     .category = kCategoryVar},
    {.name = "value_type",
     .call = ValueType,
     .check = ValueTypeChecking,
     .doc_zh = docs::kValueTypeZh,
     .doc_en = docs::kValueTypeEn,
     .category = kCategoryVar},
};
// Makes a misplaced or repeated row a compile error instead of a problem at run time.
static_assert(SortedUniqueNames(kFuncs));

}  // namespace

// kFuncs has static storage, so the returned Family may refer to the rows for as long as the
// program runs.
Family RegisterVarFuncs() { return Family{.funcs = kFuncs}; }

}  // namespace quorvane::ptinput::funcs
