// Grok built-ins: grok, add_pattern. Their halves are in grok_funcs.cc.

#include "src/ptinput/funcs/families.h"
#include "src/ptinput/funcs/grok_docs.h"
#include "src/ptinput/funcs/grok_funcs.h"
#include "src/ptinput/funcs/kv_funcs.h"  // kCategoryParse

namespace quorvane::ptinput::funcs {

namespace {

// Both rows rely on their check halves: the one for `grok` stores the compiled pattern its run
// half reads, and the one for `add_pattern` does the whole work.
constexpr Function kFuncs[] = {
    {.name = "add_pattern",
     .call = AddPattern,
     .check = AddPatternChecking,
     .doc_zh = grok_docs::kAddPatternZh,
     .doc_en = grok_docs::kAddPatternEn,
     .category = kCategoryParse},
    {.name = "grok",
     .call = Grok,
     .check = GrokChecking,
     .doc_zh = grok_docs::kGrokZh,
     .doc_en = grok_docs::kGrokEn,
     .category = kCategoryParse},
};
static_assert(SortedUniqueNames(kFuncs));

}  // namespace

// `init` stays null because patterns are compiled call by call during checking, which leaves
// nothing to prepare here.
Family RegisterGrokFuncs() { return Family{.funcs = kFuncs}; }

}  // namespace quorvane::ptinput::funcs
