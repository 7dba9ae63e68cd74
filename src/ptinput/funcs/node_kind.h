#pragma once

// The kind of an argument node and its name for messages, an absent
// argument (a null node) being "Invalid".
//
// Thread-safety: pure functions.

#include <initializer_list>
#include <string>

#include "src/pelidra/ast/ast.h"

namespace quorvane::ptinput::funcs {

inline pelidra::ast::NodeType KindOf(const pelidra::ast::Node* node) {
  return node == nullptr ? pelidra::ast::NodeType::kInvalid : node->type();
}
inline pelidra::ast::NodeType KindOf(const pelidra::ast::NodePtr& node) {
  return KindOf(node.get());
}

// True when the node is of one of `kinds`.
inline bool KindIn(const pelidra::ast::NodePtr& node,
                   std::initializer_list<pelidra::ast::NodeType> kinds) {
  for (pelidra::ast::NodeType k : kinds) {
    if (KindOf(node) == k) return true;
  }
  return false;
}

inline std::string KindName(const pelidra::ast::Node* node) {
  return std::string(pelidra::ast::String(KindOf(node)));
}
inline std::string KindName(const pelidra::ast::NodePtr& node) {
  return KindName(node.get());
}

}  // namespace quorvane::ptinput::funcs
