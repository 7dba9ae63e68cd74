// Key and field operations: add_key, drop_key, rename, set_tag,
// set_measurement, get_key, nullif, cast, pt_name, setopt, drop,
// drop_origin_data, exit.

#include "src/ptinput/funcs/families.h"
#include "src/ptinput/funcs/key_docs.h"
#include "src/ptinput/funcs/key_funcs.h"

namespace quorvane::ptinput::funcs {

namespace {

// Binds each script-level name of the key and field built-ins to the two functions that serve it,
// its two documentation texts and its category. `call` is the run half and `check` the check half;
// neither is invoked here, as the table only holds pointers to them. `RegisterKeyFuncs` hands the
// whole table out as one `Family`, so a built-in becomes reachable by adding a row and nothing
// else in this code. Rows stand in byte order of their names, which the assertion after the table
// guards at compile time.
constexpr Function kFuncs[] = {
    {.name = "add_key",
     .call = AddKey,
     .check = AddkeyChecking,
     .doc_zh = docs::kAddKeyZh,
     .doc_en = docs::kAddKeyEn,
     .category = kCategoryKey},
    {.name = "cast",
     .call = Cast,
     .check = CastChecking,
     .doc_zh = docs::kCastZh,
     .doc_en = docs::kCastEn,
     .category = kCategoryKey},
    {.name = "drop",
     .call = Drop,
     .check = DropChecking,
     .doc_zh = docs::kDropZh,
     .doc_en = docs::kDropEn,
     .category = kCategoryOther},
    {.name = "drop_key",
     .call = Dropkey,
     .check = DropkeyChecking,
     .doc_zh = docs::kDropKeyZh,
     .doc_en = docs::kDropKeyEn,
     .category = kCategoryKey},
    {.name = "drop_origin_data",
     .call = DropOriginData,
     .check = DropOriginDataChecking,
     .doc_zh = docs::kDropOriginDataZh,
     .doc_en = docs::kDropOriginDataEn,
     .category = kCategoryKey},
    {.name = "exit",
     .call = Exit,
     .check = ExitChecking,
     .doc_zh = docs::kExitZh,
     .doc_en = docs::kExitEn,
     .category = kCategoryOther},
    {.name = "get_key",
     .call = Getkey,
     .check = GetkeyChecking,
     .doc_zh = docs::kGetKeyZh,
     .doc_en = docs::kGetKeyEn,
     .category = kCategoryKey},
    {.name = "nullif",
     .call = NullIf,
     .check = NullIfChecking,
     .doc_zh = docs::kNullIfZh,
     .doc_en = docs::kNullIfEn,
     .category = kCategoryKey},
    {.name = "pt_name",
     .call = PtName,
     .check = PtNameChecking,
     .doc_zh = docs::kPtNameZh,
     .doc_en = docs::kPtNameEn,
     .category = kCategoryKey},
    {.name = "rename",
     .call = Rename,
     .check = RenameChecking,
     .doc_zh = docs::kRenameZh,
     .doc_en = docs::kRenameEn,
     .category = kCategoryKey},
    {.name = "set_measurement",
     .call = SetMeasurement,
     .check = SetMeasurementChecking,
     .doc_zh = docs::kSetMeasurementZh,
     .doc_en = docs::kSetMeasurementEn,
     .category = kCategoryKey},
    {.name = "set_tag",
     .call = SetTag,
     .check = SetTagChecking,
     .doc_zh = docs::kSetTagZh,
     .doc_en = docs::kSetTagEn,
     .category = kCategoryKey},
    {.name = "setopt",
     .call = Setopt,
     .check = SetoptChecking,
     .doc_zh = docs::kSetoptZh,
     .doc_en = docs::kSetoptEn,
     .category = kCategoryOther},
};
// A new row has to go in its sorted place or the build stops here. Byte order puts `_` (0x5F)
// before the lowercase letters, so "set_tag" comes before "setopt", and a prefix comes first, so
// "drop" precedes "drop_key".
static_assert(SortedUniqueNames(kFuncs));

}  // namespace

// `kFuncs` has static storage, so the returned `Family` may refer to the rows for the whole run
// without owning them.
Family RegisterKeyFuncs() { return Family{.funcs = kFuncs}; }

}  // namespace quorvane::ptinput::funcs
