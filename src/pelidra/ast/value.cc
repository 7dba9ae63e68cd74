/*
 * Gives each language kind its name and maps a host value of any width or type onto one of those
 * kinds. Both functions are pure and work on one value at a time, without descending into lists or
 * maps.
 */
#include "src/pelidra/ast/value.h"

#include <type_traits>

namespace quorvane::pelidra::ast {

std::string_view String(DType t) {
  switch (t) {
    case DType::kInvalid:
      return "invalid";
    case DType::kVoid:
      return "void";
    case DType::kNil:
      return "nil";
    case DType::kBool:
      return "bool";
    case DType::kInt:
      return "int";
    case DType::kFloat:
      return "float";
    case DType::kStr:
      return "str";
    case DType::kList:
      return "list";
    case DType::kMap:
      return "map";
  }
  // Reached only by numbers that have no enumerator, such as 9.
  return "";
}

std::pair<Value, DType> DectDataType(const Value& v) {
  return std::visit(
      [&v](const auto& x) -> std::pair<Value, DType> {
        using T = std::decay_t<decltype(x)>;
        // The `bool` branch has to come before the integral one: `bool` is an integral type too,
        // and `true` would otherwise come back as the int 1.
        if constexpr (std::is_same_v<T, std::monostate>) {
          return {Value(), DType::kNil};
        } else if constexpr (std::is_same_v<T, bool>) {
          return {Value(x), DType::kBool};
        } else if constexpr (std::is_integral_v<T>) {
          // Sign- or zero-extended by the conversion; uint64_t wraps to the
          // same bits.
          return {Value(static_cast<int64_t>(x)), DType::kInt};
        } else if constexpr (std::is_floating_point_v<T>) {
          return {Value(static_cast<double>(x)), DType::kFloat};
        } else if constexpr (std::is_same_v<T, std::string>) {
          return {v, DType::kStr};
        } else if constexpr (std::is_same_v<T, ListRef>) {
          return {v, DType::kList};
        } else if constexpr (std::is_same_v<T, MapRef>) {
          return {v, DType::kMap};
        } else {
          // Of the variant's alternatives only `Bytes` gets this far.
          return {Value(), DType::kInvalid};
        }
      },
      static_cast<const ValueVariant&>(v));
}

}  // namespace quorvane::pelidra::ast
