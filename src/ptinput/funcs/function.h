#pragma once

// How a built-in function of the Pelidra language is declared: one row
// (`Function`) per script name, holding the check half and the run half the
// language core calls, the typed parameter list when the built-in is
// declared through the typed-parameter wrapper (wrap.h), and its
// documentation.
//
// Rows are constant data. Each family of built-ins keeps its rows in one
// array of its own file, sorted by name (checked at compile time with
// `SortedUniqueNames`), and hands them to the library through its
// `Register...` function (families.h); `InitFuncs` (funcs.h) assembles the
// tables from them once.
//
// Thread-safety: everything here is immutable data.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "src/base/error.h"
#include "src/pelidra/ast/ast.h"
#include "src/pelidra/ast/value.h"
#include "src/pelidra/engine/runtime/task.h"
#include "src/pelidra/errchain/errchain.h"

namespace quorvane::ptinput::funcs {

using pelidra::ast::DType;
using pelidra::ast::Value;
using pelidra::engine::runtime::FuncCall;
using pelidra::engine::runtime::FuncCheck;
using pelidra::engine::runtime::Task;
using pelidra::engine::runtime::Varb;
using pelidra::errchain::PlErrorPtr;

// A set of value kinds: what a declared parameter accepts.
class KindSet {
 public:
  constexpr KindSet() = default;
  constexpr KindSet(std::initializer_list<DType> kinds) {
    for (DType k : kinds) bits_ |= Bit(k);
  }
  constexpr bool Has(DType k) const { return (bits_ & Bit(k)) != 0; }

 private:
  static constexpr uint32_t Bit(DType k) {
    const auto n = static_cast<uint64_t>(k);
    return n < 32 ? uint32_t{1} << n : 0;
  }
  uint32_t bits_ = 0;
};

// The default of an optional parameter (or the default list of a variadic
// one): a fresh value with the kind it stands for, made on every use, so no
// run shares a list or map with another.
using DefaultFn = Varb (*)();

// One declared parameter of a typed built-in.
struct Param {
  // Also the name a caller uses for a named argument.
  std::string_view name{};
  // The kinds the argument may have; for a variadic parameter, those of its
  // elements.
  KindSet type{};
  DefaultFn default_val = nullptr;
  // May be left out.
  bool optional = false;
  // Takes every remaining positional argument as one list. Only the last
  // parameter may be variadic.
  bool variable_p = false;
};

// The typed body of a built-in: one value per declared parameter, in
// declaration order, already evaluated, kind-checked and defaulted (a
// variadic parameter's values as one list). Results go back through the
// task's registers like any run half's.
using FnCall = PlErrorPtr (*)(Task& task, const pelidra::ast::CallExpr& call,
                              std::span<Varb> args);

// A documentation category, in both languages ("字符串操作" / "String").
struct CategoryLabel {
  std::string_view zh{};
  std::string_view en{};
};

inline constexpr CategoryLabel kCategoryString{"字符串操作", "String"};
inline constexpr CategoryLabel kCategoryTime{"时间操作", "Time"};
inline constexpr CategoryLabel kCategoryEncodeDecode{"编解码", "Encode/Decode"};

// One built-in under one script name. Two names may share one pair of
// halves (an alias); an alias row has no documentation of its own.
struct Function {
  std::string_view name{};
  // The typed parameters; empty for a built-in with hand-written halves.
  std::span<const Param> args{};
  FuncCall call = nullptr;
  FuncCheck check = nullptr;
  // Markdown pages, Chinese and English; empty for an alias, which then is
  // left out of the documentation tables.
  std::string_view doc_zh{};
  std::string_view doc_en{};
  CategoryLabel category{};
  bool deprecated = false;
};

// What one family of built-ins contributes: its rows, and the preparation
// of the values its built-ins share (compiled tables, caches, a transport),
// which `InitFuncs` runs once before it fills the tables; null when there
// is nothing to prepare.
struct Family {
  std::span<const Function> funcs{};
  base::Error (*init)() = nullptr;
};

// True when the names ascend strictly by bytes; families assert it of their
// rows: static_assert(SortedUniqueNames(kFuncs)).
constexpr bool SortedUniqueNames(std::span<const Function> funcs) {
  for (size_t i = 1; i < funcs.size(); ++i) {
    if (!(funcs[i - 1].name < funcs[i].name)) return false;
  }
  return true;
}

}  // namespace quorvane::ptinput::funcs
