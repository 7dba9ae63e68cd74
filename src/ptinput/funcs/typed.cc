// Typed built-ins, declared through the typed-parameter wrapper:
// pt_kvs_get, pt_kvs_set, pt_kvs_set_map, pt_kvs_del, pt_kvs_keys, hash,
// slice_string. Their bodies are in typed_funcs.cc.

#include "src/ptinput/funcs/families.h"
#include "src/ptinput/funcs/typed_docs.h"
#include "src/ptinput/funcs/typed_funcs.h"
#include "src/ptinput/funcs/wrap.h"

namespace quorvane::ptinput::funcs {

namespace {

Varb False() { return Varb{Value(false), DType::kBool}; }
Varb True() { return Varb{Value(true), DType::kBool}; }
Varb Nil() { return Varb{Value(), DType::kNil}; }

constexpr KindSet kAnyValue{DType::kBool, DType::kInt,  DType::kFloat,
                            DType::kStr,  DType::kList, DType::kMap,
                            DType::kNil};
constexpr KindSet kListOrNil{DType::kList, DType::kNil};

constexpr Param Flag(std::string_view name, DefaultFn def) {
  return Param{.name = name,
               .type = {DType::kBool},
               .default_val = def,
               .optional = true};
}

constexpr Param kPtKvsGetParams[] = {{"name", {DType::kStr}},
                                     Flag("raw", False)};
constexpr Param kPtKvsSetParams[] = {{"name", {DType::kStr}},
                                     {"value", kAnyValue},
                                     Flag("as_tag", False),
                                     Flag("raw", False)};
constexpr Param kPtKvsSetMapParams[] = {{"values", {DType::kMap}},
                                        {.name = "include_keys",
                                         .type = kListOrNil,
                                         .default_val = Nil,
                                         .optional = true},
                                        {.name = "key_patterns",
                                         .type = kListOrNil,
                                         .default_val = Nil,
                                         .optional = true},
                                        Flag("as_tag", False),
                                        Flag("raw", False)};
constexpr Param kPtKvsDelParams[] = {{"name", {DType::kStr}}};
constexpr Param kPtKvsKeysParams[] = {Flag("tags", True), Flag("fields", True)};
constexpr Param kHashParams[] = {{"text", {DType::kStr}},
                                 {"method", {DType::kStr}}};
constexpr Param kSliceStringParams[] = {
    {"name", {DType::kStr}}, {"start", {DType::kInt}}, {"end", {DType::kInt}}};

constexpr Function kFuncs[] = {
    NewFunc<kHashParams, HashFn>("hash", typed_docs::kHashZh,
                                 typed_docs::kHashEn, kCategoryEncodeDecode),
    NewFunc<kPtKvsDelParams, PtKvsDel>("pt_kvs_del", typed_docs::kPtKvsDelZh,
                                       typed_docs::kPtKvsDelEn,
                                       kCategoryPointKeys),
    NewFunc<kPtKvsGetParams, PtKvsGet>("pt_kvs_get", typed_docs::kPtKvsGetZh,
                                       typed_docs::kPtKvsGetEn,
                                       kCategoryPointKeys),
    NewFunc<kPtKvsKeysParams, PtKvsKeys>(
        "pt_kvs_keys", typed_docs::kPtKvsKeysZh, typed_docs::kPtKvsKeysEn,
        kCategoryPointKeys),
    NewFunc<kPtKvsSetParams, PtKvsSet>("pt_kvs_set", typed_docs::kPtKvsSetZh,
                                       typed_docs::kPtKvsSetEn,
                                       kCategoryPointKeys),
    NewFunc<kPtKvsSetMapParams, PtKvsSetMap, &PtKvsSetMapChecking>(
        "pt_kvs_set_map", typed_docs::kPtKvsSetMapZh,
        typed_docs::kPtKvsSetMapEn, kCategoryPointKeys),
    NewFunc<kSliceStringParams, SliceString>(
        "slice_string", typed_docs::kSliceStringZh, typed_docs::kSliceStringEn,
        kCategoryString),
};
static_assert(SortedUniqueNames(kFuncs));

}  // namespace

Family RegisterTypedFuncs() { return Family{.funcs = kFuncs}; }

}  // namespace quorvane::ptinput::funcs
