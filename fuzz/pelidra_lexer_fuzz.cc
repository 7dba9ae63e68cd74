// Fuzzes the Pelidra lexer and the string unquoting of its items.
//
// Checked for every input:
//  - the lexer stops (kEOF or kError) within one item per byte, and answers
//    kEOF forever afterwards;
//  - items come in order, and every item but an error is exactly the source
//    text at its offset;
//  - every offset resolves to a line and column that agree with the scan;
//  - display texts, and unquoting of string items, do not crash.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "src/pelidra/parser/item.h"
#include "src/pelidra/parser/lexer.h"
#include "src/pelidra/parser/unquote.h"
#include "src/pelidra/token/pos.h"

namespace {

using quorvane::pelidra::parser::Item;
using quorvane::pelidra::parser::ItemType;
using quorvane::pelidra::parser::Lexer;

[[noreturn]] void Fail(const char* what, const Item& item) {
  std::fprintf(stderr, "%s: kind %lld at %lld\n", what,
               static_cast<long long>(item.typ),
               static_cast<long long>(item.pos));
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const quorvane::pelidra::token::PosCache cache(text);
  Lexer lexer(text);
  Item item;
  int64_t last = 0;
  for (size_t n = 0;; ++n) {
    if (n > size + 1) Fail("lexer does not stop", item);
    lexer.NextItem(&item);
    if (item.pos < last || item.pos > static_cast<int64_t>(size)) {
      Fail("item out of order", item);
    }
    last = item.pos;
    if (item.typ != ItemType::kError &&
        text.substr(static_cast<size_t>(item.pos), item.val.size()) !=
            item.val) {
      Fail("item text is not the source text", item);
    }
    const auto lc = cache.LnCol(item.pos);
    auto plain = quorvane::pelidra::token::LnCol(text, item.pos);
    if (!plain.ok() || lc.ln != plain->ln || lc.col != plain->col) {
      Fail("positions disagree", item);
    }
    (void)item.Desc();
    switch (item.typ) {
      case ItemType::kString:
      case ItemType::kQuotedString:
        (void)quorvane::pelidra::parser::Unquote(item.val);
        break;
      case ItemType::kMultilineString:
        (void)quorvane::pelidra::parser::UnquoteMultiline(item.val);
        break;
      default:
        break;
    }
    if (item.typ == ItemType::kEOF || item.typ == ItemType::kError) break;
  }
  for (int i = 0; i < 2; ++i) {
    lexer.NextItem(&item);
    if (item.typ != ItemType::kEOF) Fail("stopped lexer goes on", item);
  }
  return 0;
}
