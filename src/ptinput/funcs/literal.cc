/*
 * Turns scalar literal nodes into typed values and compares typed values strictly, by kind first
 * and then by content.
 */
#include "src/ptinput/funcs/literal.h"

#include "src/pelidra/engine/runtime/values.h"

namespace quorvane::ptinput::funcs {

using pelidra::ast::DType;
using pelidra::ast::NodeType;
using pelidra::ast::Value;
using pelidra::engine::runtime::Varb;

std::optional<Varb> ScalarLiteral(const pelidra::ast::Node* node) {
  // Nodes without a record are turned away before the type and payload are read.
  if (node == nullptr || !node->has_record()) return std::nullopt;
  switch (node->type()) {
    case NodeType::kStringLiteral:
      return Varb{Value(node->StringLiteral().val), DType::kStr};
    case NodeType::kIntLiteral:
      return Varb{Value(node->IntegerLiteral().val), DType::kInt};
    case NodeType::kFloatLiteral:
      return Varb{Value(node->FloatLiteral().val), DType::kFloat};
    case NodeType::kBoolLiteral:
      return Varb{Value(node->BoolLiteral().val), DType::kBool};
    default:
      return std::nullopt;
  }
}

bool SameValue(const Value& a, DType a_kind, const Value& b, DType b_kind) {
  // Testing the kind first keeps int 1 and float 1.0 apart without relying on DeepEqual. Any
  // outcome other than kEqual then counts as different.
  if (a_kind != b_kind) return false;
  return pelidra::engine::runtime::DeepEqual(a, b) ==
         pelidra::engine::runtime::Equality::kEqual;
}

}  // namespace quorvane::ptinput::funcs
