#pragma once

// The kind of an argument node and its name for messages, an absent
// argument (a null node) being "Invalid".
//
// Thread-safety: pure functions.

#include <string>

#include "src/pelidra/ast/ast.h"

namespace quorvane::ptinput::funcs {

inline pelidra::ast::NodeType KindOf(const pelidra::ast::Node* node) {
  return node == nullptr ? pelidra::ast::NodeType::kInvalid : node->type();
}
inline pelidra::ast::NodeType KindOf(const pelidra::ast::NodePtr& node) {
  return KindOf(node.get());
}

inline std::string KindName(const pelidra::ast::Node* node) {
  return std::string(pelidra::ast::String(KindOf(node)));
}
inline std::string KindName(const pelidra::ast::NodePtr& node) {
  return KindName(node.get());
}

}  // namespace quorvane::ptinput::funcs
