/*
 * Builds, measures, takes apart and prints syntax tree nodes. The Wrap functions move a record
 * into a shared node and set its depth from the depths of its children, so a tree grows from the
 * leaves up. One visitor of child slots serves both the depth calculation and the teardown, which
 * must agree on what a child is. Teardown and the start position lookup run as loops and need no
 * extra stack for deep trees, while printing recurses through AppendString into one shared buffer.
 */
#include "src/pelidra/ast/ast.h"

#include <algorithm>

#include "src/base/strconv.h"
#include "src/base/strings.h"

namespace quorvane::pelidra::ast {

// The switch has no default, so compilers that check enum switches can warn when a type is added
// without a name. A value outside the enum gets past the switch and gives "Undefined".
std::string_view String(NodeType t) {
  switch (t) {
    case NodeType::kInvalid:
      return "Invalid";
    case NodeType::kIdentifier:
      return "Identifier";
    case NodeType::kStringLiteral:
      return "StringLiteral";
    case NodeType::kIntLiteral:
      return "IntLiteral";
    case NodeType::kFloatLiteral:
      return "FloatLiteral";
    case NodeType::kBoolLiteral:
      return "BoolLiteral";
    case NodeType::kNilLiteral:
      return "NilLiteral";
    case NodeType::kListLiteral:
      return "ListLiteral";
    case NodeType::kMapLiteral:
      return "MapLiteral";
    case NodeType::kInExpr:
      return "InExpr";
    case NodeType::kParenExpr:
      return "ParenExpr";
    case NodeType::kAttrExpr:
      return "AttrExpr";
    case NodeType::kIndexExpr:
      return "IndexExpr";
    case NodeType::kUnaryExpr:
      return "UnaryExpr";
    case NodeType::kArithmeticExpr:
      return "ArithmeticExpr";
    case NodeType::kConditionalExpr:
      return "ConditionalExpr";
    case NodeType::kAssignmentExpr:
      return "AssignmentExpr";
    case NodeType::kCallExpr:
      return "CallExpr";
    case NodeType::kSliceExpr:
      return "SliceExpr";
    case NodeType::kBlockStmt:
      return "BlockStmt";
    case NodeType::kIfelseStmt:
      return "IfelseStmt";
    case NodeType::kForStmt:
      return "ForStmt";
    case NodeType::kForInStmt:
      return "ForInStmt";
    case NodeType::kContinueStmt:
      return "ContinueStmt";
    case NodeType::kBreakStmt:
      return "BreakStmt";
  }
  return "Undefined";
}

namespace {

// Calls f(NodePtr&, level) for every child slot of the node's record, where
// level is 1 for a direct child and 2 for a statement of a block the record
// holds. Absent children are passed too (null).
template <typename F>
void ForEachBlockChild(BlockStmt& b, F& f) {
  // A block held by a record is not a node itself but still counts as a level, so its statements
  // lie two below the owner.
  for (NodePtr& s : b.stmts) f(s, 2);
}

// The one place that knows where each record keeps its children. A new child slot must be added
// here too, or Depth misses it and Teardown leaves it to be released recursively. f gets the slot
// itself, not a copy, so it can move the child out.
template <typename F>
void ForEachChild(Node& n, F&& f) {
  // A node can have a type but no record, and then there are no slots to visit.
  if (!n.has_record()) return;
  switch (n.type()) {
    case NodeType::kListLiteral:
      for (NodePtr& c : n.ListLiteral().list) f(c, 1);
      return;
    case NodeType::kMapLiteral:
      for (auto& [k, v] : n.MapLiteral().key_vale_list) {
        f(k, 1);
        f(v, 1);
      }
      return;
    case NodeType::kInExpr:
      f(n.InExpr().lhs, 1);
      f(n.InExpr().rhs, 1);
      return;
    case NodeType::kParenExpr:
      f(n.ParenExpr().param, 1);
      return;
    case NodeType::kAttrExpr:
      f(n.AttrExpr().obj, 1);
      f(n.AttrExpr().attr, 1);
      return;
    case NodeType::kIndexExpr:
      // obj holds a name and a position directly and is not a node slot, so only the index
      // expressions are visited.
      for (NodePtr& c : n.IndexExpr().index) f(c, 1);
      return;
    case NodeType::kUnaryExpr:
      f(n.UnaryExpr().rhs, 1);
      return;
    case NodeType::kArithmeticExpr:
      f(n.ArithmeticExpr().lhs, 1);
      f(n.ArithmeticExpr().rhs, 1);
      return;
    case NodeType::kConditionalExpr:
      f(n.ConditionalExpr().lhs, 1);
      f(n.ConditionalExpr().rhs, 1);
      return;
    case NodeType::kAssignmentExpr:
      for (NodePtr& c : n.AssignmentExpr().lhs) f(c, 1);
      for (NodePtr& c : n.AssignmentExpr().rhs) f(c, 1);
      return;
    case NodeType::kCallExpr:
      // param_normalized only refers to nodes of `param` again.
      for (NodePtr& c : n.CallExpr().param) f(c, 1);
      return;
    case NodeType::kSliceExpr: {
      auto& s = n.SliceExpr();
      f(s.obj, 1);
      f(s.start, 1);
      f(s.end, 1);
      f(s.step, 1);
      return;
    }
    case NodeType::kBlockStmt:
      for (NodePtr& c : n.BlockStmt().stmts) f(c, 1);
      return;
    case NodeType::kIfelseStmt: {
      auto& s = n.IfelseStmt();
      for (IfStmtElem& e : s.if_list) {
        f(e.condition, 1);
        ForEachBlockChild(e.block, f);
      }
      if (s.else_block) ForEachBlockChild(*s.else_block, f);
      return;
    }
    case NodeType::kForStmt: {
      auto& s = n.ForStmt();
      f(s.init, 1);
      f(s.cond, 1);
      f(s.loop, 1);
      ForEachBlockChild(s.body, f);
      return;
    }
    case NodeType::kForInStmt: {
      auto& s = n.ForInStmt();
      f(s.varb, 1);
      f(s.iter, 1);
      ForEachBlockChild(s.body, f);
      return;
    }
    default:
      return;
  }
}

// The record has to be in the node before the depth is set, since Depth reads the children through
// the node. Both happen before the node is handed out, so callers get it with its depth in place.
template <typename R>
NodePtr Wrap(R r) {
  auto node = std::make_shared<internal::RecordNode<R>>(std::move(r));
  node->RaiseDepth(internal::Depth(*node));
  return node;
}

}  // namespace

namespace internal {

// One more than the deepest child, or 1 without children. It uses the depths stored in the
// children and does not walk further down. A literal has depth 1 and `a + 1` depth 2; an if whose
// block holds that sum has depth 4, because the block adds a level.
uint32_t Depth(const Node& node) {
  uint32_t depth = 1;
  // The cast is needed because the visitor hands out mutable slots, which TakeChildren relies on.
  // This callback only reads them.
  ForEachChild(const_cast<Node&>(node), [&depth](NodePtr& c, int level) {
    if (c != nullptr) {
      depth = std::max(depth, c->depth() + static_cast<uint32_t>(level));
    }
  });
  return depth;
}

// Empties the slots: each child moves to `out` and leaves a null pointer behind, so the node no
// longer stands for its expression afterwards.
void TakeChildren(Node& node, std::vector<NodePtr>* out) {
  ForEachChild(node, [out](NodePtr& c, int) {
    if (c != nullptr) out->push_back(std::move(c));
  });
}

// Uses a work list in place of nested destructors, whose recursion could exhaust the stack on a
// long chain such as `a + b + c + ...`. Each turn takes one node, moves its children to the list
// and releases the node, by then childless, when the turn ends. The root itself stays, with empty
// slots.
void Teardown(Node& root) {
  std::vector<NodePtr> work;
  TakeChildren(root, &work);
  while (!work.empty()) {
    // The pointer leaves the list before the count is tested, so `n` is the only reference held
    // for this entry. A node listed twice is opened only on its last turn.
    NodePtr n = std::move(work.back());
    work.pop_back();
    // A node held elsewhere too survives this release; its last holder
    // tears it down.
    if (n.use_count() == 1) TakeChildren(*n, &work);
  }
}

}  // namespace internal

// One wrapper per record type gives other code access to the local Wrap template. The children
// must be complete when a wrapper is called, because their depths are read at that moment.
NodePtr WrapIdentifier(Identifier r) { return Wrap(std::move(r)); }
NodePtr WrapStringLiteral(StringLiteral r) { return Wrap(std::move(r)); }
NodePtr WrapIntegerLiteral(IntegerLiteral r) { return Wrap(std::move(r)); }
NodePtr WrapFloatLiteral(FloatLiteral r) { return Wrap(std::move(r)); }
NodePtr WrapBoolLiteral(BoolLiteral r) { return Wrap(std::move(r)); }
NodePtr WrapNilLiteral(NilLiteral r) { return Wrap(std::move(r)); }
NodePtr WrapListInitExpr(ListLiteral r) { return Wrap(std::move(r)); }
NodePtr WrapMapLiteral(MapLiteral r) { return Wrap(std::move(r)); }
NodePtr WrapInExpr(InExpr r) { return Wrap(std::move(r)); }
NodePtr WrapParenExpr(ParenExpr r) { return Wrap(std::move(r)); }
NodePtr WrapAttrExpr(AttrExpr r) { return Wrap(std::move(r)); }
NodePtr WrapIndexExpr(IndexExpr r) { return Wrap(std::move(r)); }
NodePtr WrapUnaryExpr(UnaryExpr r) { return Wrap(std::move(r)); }
NodePtr WrapArithmeticExpr(ArithmeticExpr r) { return Wrap(std::move(r)); }
NodePtr WrapConditionExpr(ConditionalExpr r) { return Wrap(std::move(r)); }
NodePtr WrapAssignmentStmt(AssignmentExpr r) { return Wrap(std::move(r)); }
NodePtr WrapCallExpr(CallExpr r) { return Wrap(std::move(r)); }
NodePtr WrapSliceExpr(SliceExpr r) { return Wrap(std::move(r)); }
NodePtr WrapIfelseStmt(IfelseStmt r) { return Wrap(std::move(r)); }
NodePtr WrapForStmt(ForStmt r) { return Wrap(std::move(r)); }
NodePtr WrapForInStmt(ForInStmt r) { return Wrap(std::move(r)); }
NodePtr WrapContinueStmt(ContinueStmt r) { return Wrap(std::move(r)); }
NodePtr WrapBreakStmt(BreakStmt r) { return Wrap(std::move(r)); }

LnColPos Node::StartPos() const {
  if (!has_record_) return token::kInvalidLnColPos;
  // Binary expressions start where their left side starts; a left-deep
  // chain is followed without recursion.
  const Node* n = this;
  // Each pass returns or steps to a left operand. For `a + b + c` it goes from the whole sum to `a
  // + b` and then to `a`, whose start is the result.
  while (true) {
    switch (n->type_) {
      case NodeType::kIdentifier:
        return n->Identifier().start;
      case NodeType::kStringLiteral:
        return n->StringLiteral().start;
      case NodeType::kIntLiteral:
        return n->IntegerLiteral().start;
      case NodeType::kFloatLiteral:
        return n->FloatLiteral().start;
      case NodeType::kBoolLiteral:
        return n->BoolLiteral().start;
      case NodeType::kNilLiteral:
        return n->NilLiteral().start;
      case NodeType::kAttrExpr:
        return n->AttrExpr().start;
      case NodeType::kContinueStmt:
        return n->ContinueStmt().start;
      case NodeType::kBreakStmt:
        return n->BreakStmt().start;
      case NodeType::kListLiteral:
        return n->ListLiteral().lbracket;
      case NodeType::kMapLiteral:
        return n->MapLiteral().lbrace;
      case NodeType::kParenExpr:
        return n->ParenExpr().lparen;
      case NodeType::kIndexExpr: {
        const auto& r = n->IndexExpr();
        if (r.obj) return r.obj->start;
        // Without an object the first bracket stands for the expression.
        return r.lbracket.empty() ? token::kInvalidLnColPos : r.lbracket[0];
      }
      case NodeType::kUnaryExpr:
        return n->UnaryExpr().op_pos;
      case NodeType::kInExpr:
        n = n->InExpr().lhs.get();
        break;
      case NodeType::kArithmeticExpr:
        n = n->ArithmeticExpr().lhs.get();
        break;
      case NodeType::kConditionalExpr:
        n = n->ConditionalExpr().lhs.get();
        break;
      case NodeType::kAssignmentExpr: {
        // An assignment can have several targets; the first one gives the position.
        const auto& lhs = n->AssignmentExpr().lhs;
        if (lhs.empty()) return token::kInvalidLnColPos;
        n = lhs[0].get();
        break;
      }
      case NodeType::kCallExpr:
        return n->CallExpr().name_pos;
      case NodeType::kSliceExpr:
        return n->SliceExpr().lbracket;
      case NodeType::kBlockStmt:
        return n->BlockStmt().lbrace_pos;
      case NodeType::kIfelseStmt: {
        const auto& list = n->IfelseStmt().if_list;
        // The first element is the `if` branch, so its start is that of the whole statement.
        return list.empty() ? token::kInvalidLnColPos : list[0].start;
      }
      case NodeType::kForStmt:
        return n->ForStmt().for_pos;
      case NodeType::kForInStmt:
        return n->ForInStmt().for_pos;
      default:
        return token::kInvalidLnColPos;
    }
    // A left side may be missing or have no record. Without this check the next pass would follow
    // a null pointer or read a record that is not there.
    if (n == nullptr || !n->has_record_) return token::kInvalidLnColPos;
  }
}

// Spares callers the null test for optional children.
LnColPos NodeStartPos(const Node* node) {
  return node == nullptr ? token::kInvalidLnColPos : node->StartPos();
}

// ---------------------------------------------------------------------------
// Source-like text. Everything appends to one buffer; the recursion follows
// the tree, whose depth the parser bounds.

namespace {

// Closes the recursion: the record overloads below pass their children here, and AppendString
// picks the overload for the child. A null child adds nothing, so a slice without a start prints
// as `a[:2]` with no special case.
void Append(std::string* out, const NodePtr& n) {
  if (n != nullptr) n->AppendString(out);
}

// The separator depends on position only, so an absent node still leaves its separator behind.
void AppendJoined(std::string* out, const std::vector<NodePtr>& nodes,
                  std::string_view sep) {
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0) out->append(sep);
    Append(out, nodes[i]);
  }
}

void Append(std::string* out, const Identifier& r) { out->append(r.name); }
void Append(std::string* out, const StringLiteral& r) {
  out->push_back('\'');
  out->append(r.val);
  out->push_back('\'');
}
void Append(std::string* out, const IntegerLiteral& r) {
  out->append(std::to_string(r.val));
}
void Append(std::string* out, const FloatLiteral& r) {
  base::AppendFloat(out, r.val, 'f', 6);
}
void Append(std::string* out, const BoolLiteral& r) {
  out->append(r.val ? "true" : "false");
}
void Append(std::string* out, const NilLiteral&) { out->append("nil"); }
void Append(std::string* out, const ListLiteral& r) {
  out->push_back('[');
  AppendJoined(out, r.list, ", ");
  out->push_back(']');
}
void Append(std::string* out, const MapLiteral& r) {
  out->push_back('{');
  for (size_t i = 0; i < r.key_vale_list.size(); ++i) {
    if (i > 0) out->append(", ");
    Append(out, r.key_vale_list[i].first);
    out->append(": ");
    Append(out, r.key_vale_list[i].second);
  }
  out->push_back('}');
}
// Adds no parentheses for precedence. Grouping written in the source has its own ParenExpr node,
// which is why `(a + b) * c` keeps its meaning in print.
void AppendBinary(std::string* out, const NodePtr& lhs, std::string_view op,
                  const NodePtr& rhs) {
  Append(out, lhs);
  out->push_back(' ');
  out->append(op);
  out->push_back(' ');
  Append(out, rhs);
}
void Append(std::string* out, const InExpr& r) {
  AppendBinary(out, r.lhs, r.op, r.rhs);
}
void Append(std::string* out, const ArithmeticExpr& r) {
  AppendBinary(out, r.lhs, r.op, r.rhs);
}
void Append(std::string* out, const ConditionalExpr& r) {
  AppendBinary(out, r.lhs, r.op, r.rhs);
}
void Append(std::string* out, const UnaryExpr& r) {
  out->append(r.op);
  Append(out, r.rhs);
}
void Append(std::string* out, const ParenExpr& r) {
  out->push_back('(');
  Append(out, r.param);
  out->push_back(')');
}
void Append(std::string* out, const AttrExpr& r) {
  Append(out, r.obj);
  out->push_back('.');
  Append(out, r.attr);
}
void Append(std::string* out, const IndexExpr& r) {
  // Without an identifier only the brackets are printed, such as `[0][1]`.
  if (r.obj) out->append(r.obj->name);
  for (const NodePtr& i : r.index) {
    out->push_back('[');
    Append(out, i);
    out->push_back(']');
  }
}
void Append(std::string* out, const CallExpr& r) {
  // The name is printed in lower case, so `Len(x)` gives `len(x)`.
  base::AppendLower(out, r.name);
  out->push_back('(');
  AppendJoined(out, r.param, ", ");
  out->push_back(')');
}
void Append(std::string* out, const SliceExpr& r) {
  Append(out, r.obj);
  out->push_back('[');
  Append(out, r.start);
  out->push_back(':');
  Append(out, r.end);
  // A step brings the second colon with it. Without a step, colon2 alone decides whether the text
  // is `a[1:2:]` or `a[1:2]`.
  if (r.step != nullptr) {
    out->push_back(':');
    Append(out, r.step);
  } else if (r.colon2) {
    out->push_back(':');
  }
  out->push_back(']');
}
// Both sides print as bracketed lists separated by spaces, even with one entry each: `a = 1` gives
// `[a] = [1]`.
void Append(std::string* out, const AssignmentExpr& r) {
  out->push_back('[');
  AppendJoined(out, r.lhs, " ");
  out->append("] ");
  out->append(r.op);
  out->append(" [");
  AppendJoined(out, r.rhs, " ");
  out->push_back(']');
}
// Statement bodies are not written out. Blocks and loops print as fixed words, so the recursion
// ends at them.
void Append(std::string* out, const BlockStmt&) { out->append("block stmt"); }
void Append(std::string* out, const IfStmtElem& r) {
  Append(out, r.condition);
  out->append(" { block stmt }");
}
// The position picks the keyword: two branches print as `if a { block stmt } elif b { block stmt
// }`. An empty list prints nothing.
void Append(std::string* out, const IfList& r) {
  for (size_t i = 0; i < r.size(); ++i) {
    out->append(i == 0 ? "if " : " elif ");
    Append(out, r[i]);
  }
}
void Append(std::string* out, const IfelseStmt& r) {
  Append(out, r.if_list);
  // An else block without statements prints as if there were no else.
  if (r.else_block && !r.else_block->stmts.empty()) {
    out->append(" else { block stmt }");
  }
}
void Append(std::string* out, const ForStmt&) { out->append("for stmt"); }
void Append(std::string* out, const ForInStmt&) { out->append("for in stmt"); }
void Append(std::string* out, const ContinueStmt&) { out->append("continue"); }
void Append(std::string* out, const BreakStmt&) { out->append("break"); }

template <typename R>
std::string ToString(const R& r) {
  std::string out;
  Append(&out, r);
  return out;
}

}  // namespace

// Chooses the Append overload by the stored type, so each case must call the accessor that belongs
// to its type. Nested nodes come back here with the same buffer, which avoids a temporary string
// per level.
void Node::AppendString(std::string* out) const {
  if (!has_record_) {
    // The qualifier is needed because plain String would find the member of Node and not the free
    // function that names a type.
    out->append(ast::String(type_));
    return;
  }
  switch (type_) {
    case NodeType::kIdentifier:
      return Append(out, Identifier());
    case NodeType::kStringLiteral:
      return Append(out, StringLiteral());
    case NodeType::kIntLiteral:
      return Append(out, IntegerLiteral());
    case NodeType::kFloatLiteral:
      return Append(out, FloatLiteral());
    case NodeType::kBoolLiteral:
      return Append(out, BoolLiteral());
    case NodeType::kNilLiteral:
      return Append(out, NilLiteral());
    case NodeType::kListLiteral:
      return Append(out, ListLiteral());
    case NodeType::kMapLiteral:
      return Append(out, MapLiteral());
    case NodeType::kInExpr:
      return Append(out, InExpr());
    case NodeType::kParenExpr:
      return Append(out, ParenExpr());
    case NodeType::kAttrExpr:
      return Append(out, AttrExpr());
    case NodeType::kIndexExpr:
      return Append(out, IndexExpr());
    case NodeType::kUnaryExpr:
      return Append(out, UnaryExpr());
    case NodeType::kArithmeticExpr:
      return Append(out, ArithmeticExpr());
    case NodeType::kConditionalExpr:
      return Append(out, ConditionalExpr());
    case NodeType::kAssignmentExpr:
      return Append(out, AssignmentExpr());
    case NodeType::kCallExpr:
      return Append(out, CallExpr());
    case NodeType::kSliceExpr:
      return Append(out, SliceExpr());
    case NodeType::kBlockStmt:
      return Append(out, BlockStmt());
    case NodeType::kIfelseStmt:
      return Append(out, IfelseStmt());
    case NodeType::kForStmt:
      return Append(out, ForStmt());
    case NodeType::kForInStmt:
      return Append(out, ForInStmt());
    case NodeType::kContinueStmt:
      return Append(out, ContinueStmt());
    case NodeType::kBreakStmt:
      return Append(out, BreakStmt());
    default:
      out->append(ast::String(type_));
      return;
  }
}

std::string Node::String() const {
  std::string out;
  AppendString(&out);
  return out;
}

// These print a bare record with the same text its node would give. IfStmtElem and IfList have no
// node type, so outside an if statement they can be printed only in this form.
std::string String(const Identifier& r) { return ToString(r); }
std::string String(const StringLiteral& r) { return ToString(r); }
std::string String(const IntegerLiteral& r) { return ToString(r); }
std::string String(const FloatLiteral& r) { return ToString(r); }
std::string String(const BoolLiteral& r) { return ToString(r); }
std::string String(const NilLiteral& r) { return ToString(r); }
std::string String(const ListLiteral& r) { return ToString(r); }
std::string String(const MapLiteral& r) { return ToString(r); }
std::string String(const InExpr& r) { return ToString(r); }
std::string String(const ParenExpr& r) { return ToString(r); }
std::string String(const AttrExpr& r) { return ToString(r); }
std::string String(const IndexExpr& r) { return ToString(r); }
std::string String(const UnaryExpr& r) { return ToString(r); }
std::string String(const ArithmeticExpr& r) { return ToString(r); }
std::string String(const ConditionalExpr& r) { return ToString(r); }
std::string String(const AssignmentExpr& r) { return ToString(r); }
std::string String(const CallExpr& r) { return ToString(r); }
std::string String(const SliceExpr& r) { return ToString(r); }
std::string String(const BlockStmt& r) { return ToString(r); }
std::string String(const IfStmtElem& r) { return ToString(r); }
std::string String(const IfList& r) { return ToString(r); }
std::string String(const IfelseStmt& r) { return ToString(r); }
std::string String(const ForStmt& r) { return ToString(r); }
std::string String(const ForInStmt& r) { return ToString(r); }
std::string String(const ContinueStmt& r) { return ToString(r); }
std::string String(const BreakStmt& r) { return ToString(r); }

// Puts a newline between statements but none after the last. An empty list gives empty text.
std::string String(const Stmts& stmts) {
  std::string out;
  AppendJoined(&out, stmts, "\n");
  return out;
}

}  // namespace quorvane::pelidra::ast
