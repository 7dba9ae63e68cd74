// Key-value splitting and XML extraction: kv_split, xml.
// Rows are added here, in name order, as the built-ins are written.

#include "src/ptinput/funcs/families.h"
#include "src/ptinput/funcs/kv_funcs.h"
#include "src/ptinput/funcs/parse_docs.h"
#include "src/ptinput/funcs/xml_funcs.h"

namespace quorvane::ptinput::funcs {

namespace {

constexpr Function kFuncs[] = {
    {.name = "kv_split",
     .call = KVSplit,
     .check = KVSplitChecking,
     .doc_zh = docs::kKVSplitZh,
     .doc_en = docs::kKVSplitEn,
     .category = kCategoryParse},
    {.name = "xml",
     .call = XML,
     .check = XMLChecking,
     .doc_zh = docs::kXMLZh,
     .doc_en = docs::kXMLEn,
     .category = kCategoryParse},
};
static_assert(SortedUniqueNames(kFuncs));

}  // namespace

Family RegisterKvXmlFuncs() {
  return Family{.funcs = kFuncs, .init = InitKVSplit};
}

}  // namespace quorvane::ptinput::funcs
