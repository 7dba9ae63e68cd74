// Node constructors of the grammar: each builds one node, resolves token
// offsets through the line table, and refuses the shapes the grammar lets
// through but the language does not (literal zero divisors, bad for-in
// heads, bad slice bounds, unreadable literals, too deep trees).

#include <fmt/format.h>

#include <cmath>

#include "src/base/strconv.h"
#include "src/pelidra/parser/parser_impl.h"
#include "src/pelidra/parser/unquote.h"

namespace quorvane::pelidra::parser {

using ast::NodePtr;
using ast::NodeType;

namespace {

// A null node marks a part that couldn't be built, and callers answer it with null themselves. An
// empty list has no null, so a call without arguments passes.
bool AnyNull(const std::vector<NodePtr>& nodes) {
  for (const NodePtr& n : nodes) {
    if (n == nullptr) return true;
  }
  return false;
}

std::string OpText(const Item& op) { return std::string(ItemTypeText(op.typ)); }

}  // namespace

// Applied to finished nodes, because the depth is known only once the children are attached. A
// tree of exactly kMaxDepth levels is accepted; one more is reported and dropped. Null passes
// through without a second report.
NodePtr Parser::Checked(NodePtr node) {
  if (node != nullptr && node->depth() > ast::kMaxDepth) {
    ErrAtLastRead(fmt::format("syntax tree too deep: more than {} levels",
                              ast::kMaxDepth));
    return nullptr;
  }
  return node;
}

// A failure is reported and yields an empty string, not a null node, so NewStringLiteral and
// NewQuotedIdentifier still return a node. The report is the only sign of the failure; callers
// can't tell it from a string that is really empty.
std::string Parser::UnquoteString(const Item& tok) {
  auto v = Unquote(tok.val);
  if (!v.ok()) {
    ErrAtLastRead(fmt::format("error unquoting string {}: {}",
                              base::Quote(tok.val), v.error().message()));
    return std::string();
  }
  return std::move(v).value();
}

std::string Parser::UnquoteMultilineString(const Item& tok) {
  auto v = UnquoteMultiline(tok.val);
  if (!v.ok()) {
    ErrAtLastRead(fmt::format("error unquoting multiline string {}: {}",
                              base::Quote(tok.val), v.error().message()));
    return std::string();
  }
  return std::move(v).value();
}

// The name is copied into the node, so the tree doesn't depend on the source text staying alive.
NodePtr Parser::NewIdentifier(const Item& tok) {
  return ast::WrapIdentifier({std::string(tok.val), Pos(tok)});
}

NodePtr Parser::NewQuotedIdentifier(const Item& tok) {
  return ast::WrapIdentifier({UnquoteString(tok), Pos(tok)});
}

// A sign is never part of the token, since the lexer emits it separately; NewUnaryExpr folds it in
// afterwards. By the base rule below, 010 is the integer 8, while 08 is no valid octal number and
// becomes the float 8.
NodePtr Parser::NewNumberLiteral(const Item& tok) {
  // Base from the prefix: 0x hexadecimal, a leading 0 octal, else decimal;
  // what is no integer (08, 1e3, 1.5, inf, too large) is read as a float.
  if (auto i = base::ParseInt(tok.val, 0); i.ok()) {
    return ast::WrapIntegerLiteral({*i, Pos(tok)});
  }
  // Tried only after the integer reading failed, so it is this second error that gets reported.
  auto f = base::ParseFloat(tok.val);
  if (!f.ok()) {
    ErrAtLastRead("error parsing number: " + f.error().message());
    return nullptr;
  }
  return ast::WrapFloatLiteral({*f, Pos(tok)});
}

NodePtr Parser::NewBoolLiteral(const Item& tok, bool val) {
  return ast::WrapBoolLiteral({val, Pos(tok)});
}

NodePtr Parser::NewStringLiteral(const Item& tok) {
  return ast::WrapStringLiteral({UnquoteString(tok), Pos(tok)});
}

NodePtr Parser::NewMultilineStringLiteral(const Item& tok) {
  return ast::WrapStringLiteral({UnquoteMultilineString(tok), Pos(tok)});
}

NodePtr Parser::NewNilLiteral(const Item& tok) {
  return ast::WrapNilLiteral({Pos(tok)});
}

// Opens a list with its first element, or with none when first is null. The closing bracket isn't
// known yet; NewListLiteralEnd fills it in.
NodePtr Parser::NewListLiteral(const Item& lbracket, NodePtr first) {
  ast::ListLiteral r;
  r.lbracket = Pos(lbracket);
  if (first != nullptr) r.list.push_back(std::move(first));
  return Checked(ast::WrapListInitExpr(std::move(r)));
}

// Extends the list in place, so [1, 2, 3] is one node with three children instead of a nested
// chain. A null elem leaves the list unchanged.
NodePtr Parser::NewListLiteralAppendExpr(NodePtr list, NodePtr elem) {
  if (list == nullptr || elem == nullptr) return list;
  // The node was wrapped before this child existed, so the child has to be announced to it. This
  // must precede the move, which leaves elem empty.
  list->NoteChild(elem.get());
  list->ListLiteral().list.push_back(std::move(elem));
  return Checked(std::move(list));
}

NodePtr Parser::NewListLiteralEnd(NodePtr list, const Item& rbracket) {
  if (list == nullptr) return nullptr;
  list->ListLiteral().rbracket = Pos(rbracket);
  return list;
}

// The first pair is stored only when both halves exist, so a stored key is never without its
// value. The closing brace is set by NewMapLiteralEnd.
NodePtr Parser::NewMapLiteral(const Item& lbrace, NodePtr key, NodePtr value) {
  ast::MapLiteral r;
  r.lbrace = Pos(lbrace);
  if (key != nullptr && value != nullptr) {
    r.key_vale_list.emplace_back(std::move(key), std::move(value));
  }
  return Checked(ast::WrapMapLiteral(std::move(r)));
}

NodePtr Parser::NewMapLiteralAppendExpr(NodePtr map, NodePtr key,
                                        NodePtr value) {
  if (map == nullptr || key == nullptr || value == nullptr) return map;
  // Both halves are announced before the moves below empty them, as in NewListLiteralAppendExpr.
  map->NoteChild(key.get());
  map->NoteChild(value.get());
  map->MapLiteral().key_vale_list.emplace_back(std::move(key),
                                               std::move(value));
  return Checked(std::move(map));
}

NodePtr Parser::NewMapLiteralEnd(NodePtr map, const Item& rbrace) {
  if (map == nullptr) return nullptr;
  map->MapLiteral().rbrace = Pos(rbrace);
  return map;
}

// Reuses the brace positions of a block that turned out to be a map. The statements aren't looked
// at, so the caller must pass only a block that has none.
NodePtr Parser::NewEmptyMapLiteral(const ast::BlockStmt& block) {
  return ast::WrapMapLiteral({{}, block.lbrace_pos, block.rbrace_pos});
}

NodePtr Parser::NewParenExpr(const Item& lparen, NodePtr expr,
                             const Item& rparen) {
  if (expr == nullptr) return nullptr;
  return Checked(
      ast::WrapParenExpr({std::move(expr), Pos(lparen), Pos(rparen)}));
}

// Folding applies to the operand as already built, so it also works through repeated signs: for -
// -5 the inner call gives -5 and the outer one 5. A plus changes only the start position. Other
// operators and operands get a unary node.
NodePtr Parser::NewUnaryExpr(const Item& op, NodePtr rhs) {
  if (rhs == nullptr) return nullptr;
  if (op.typ == ItemType::kAdd || op.typ == ItemType::kSub) {
    // A sign on a number literal is folded into it, which then starts at
    // the sign.
    if (rhs->type() == NodeType::kIntLiteral) {
      auto& lit = rhs->IntegerLiteral();
      if (op.typ == ItemType::kSub) {
        // Negated as unsigned, because negating the smallest int64_t directly would overflow,
        // which is undefined; this way it wraps to itself. For 5 the result is 2^64 - 5, which
        // converts to -5.
        lit.val = static_cast<int64_t>(0 - static_cast<uint64_t>(lit.val));
      }
      lit.start = Pos(op);
      return rhs;
    }
    if (rhs->type() == NodeType::kFloatLiteral) {
      auto& lit = rhs->FloatLiteral();
      if (op.typ == ItemType::kSub) lit.val = -lit.val;
      lit.start = Pos(op);
      return rhs;
    }
  }
  return Checked(ast::WrapUnaryExpr({OpText(op), std::move(rhs), Pos(op)}));
}

// Only a bare literal on the right is judged, so x / 0 and x % 0.0 are refused while x / y is
// built whatever y may hold. A folded sign makes no difference, since -0.0 also compares equal to
// 0.
NodePtr Parser::NewArithmeticExpr(NodePtr lhs, const Item& op, NodePtr rhs) {
  if (lhs == nullptr || rhs == nullptr) return nullptr;
  if (op.typ == ItemType::kDiv || op.typ == ItemType::kMod) {
    const bool zero = (rhs->type() == NodeType::kIntLiteral &&
                       rhs->IntegerLiteral().val == 0) ||
                      (rhs->type() == NodeType::kFloatLiteral &&
                       rhs->FloatLiteral().val == 0);
    if (zero) {
      ErrAtLastRead("division or modulo by zero");
      return nullptr;
    }
  }
  return Checked(ast::WrapArithmeticExpr(
      {OpText(op), std::move(lhs), std::move(rhs), Pos(op)}));
}

NodePtr Parser::NewConditionalExpr(NodePtr lhs, const Item& op, NodePtr rhs) {
  if (lhs == nullptr || rhs == nullptr) return nullptr;
  return Checked(ast::WrapConditionExpr(
      {OpText(op), std::move(lhs), std::move(rhs), Pos(op)}));
}

// Besides being an expression of its own, the result can serve as the head of a for-in loop, which
// NewForInStmt takes apart again.
NodePtr Parser::NewInExpr(NodePtr lhs, const Item& op, NodePtr rhs) {
  if (lhs == nullptr || rhs == nullptr) return nullptr;
  return Checked(
      ast::WrapInExpr({OpText(op), std::move(lhs), std::move(rhs), Pos(op)}));
}

// Both sides are lists and one null entry on either side refuses the whole statement. The lengths
// of the two sides aren't compared here.
NodePtr Parser::NewAssignmentStmt(std::vector<NodePtr> lhs, const Item& op,
                                  std::vector<NodePtr> rhs) {
  if (AnyNull(lhs) || AnyNull(rhs)) return nullptr;
  return Checked(ast::WrapAssignmentStmt(
      {std::move(lhs), std::move(rhs), OpText(op), Pos(op)}));
}

NodePtr Parser::NewAttrExpr(NodePtr obj, NodePtr attr) {
  if (obj == nullptr || attr == nullptr) return nullptr;
  // The driver has read the token after the whole expression by now; that
  // token's position is the node's start.
  return Checked(
      ast::WrapAttrExpr({std::move(obj), std::move(attr), Pos(last_item_)}));
}

NodePtr Parser::NewIndexExpr(NodePtr obj, bool dotted, const Item& lbracket,
                             NodePtr index, const Item& rbracket) {
  if (index == nullptr || (!dotted && obj == nullptr)) return nullptr;
  if (!dotted && obj->type() == NodeType::kIndexExpr) {
    obj->NoteChild(index.get());
    auto& r = obj->IndexExpr();
    r.index.push_back(std::move(index));
    r.lbracket.push_back(Pos(lbracket));
    r.rbracket.push_back(Pos(rbracket));
    return Checked(std::move(obj));
  }
  ast::IndexExpr r;
  if (!dotted) {
    // A new chain can start only from a name; an existing chain was handled above.
    if (obj->type() != NodeType::kIdentifier) return nullptr;
    r.obj = obj->Identifier();
  }
  r.index.push_back(std::move(index));
  r.lbracket.push_back(Pos(lbracket));
  r.rbracket.push_back(Pos(rbracket));
  return Checked(ast::WrapIndexExpr(std::move(r)));
}

// The callee must be a plain name. Its text and position are copied into the call, and the
// identifier node itself isn't kept.
NodePtr Parser::NewCallExpr(NodePtr name, const Item& lparen,
                            std::vector<NodePtr> args, const Item& rparen) {
  if (name == nullptr || name->type() != NodeType::kIdentifier ||
      AnyNull(args)) {
    return nullptr;
  }
  ast::CallExpr r;
  r.name = name->Identifier().name;
  r.name_pos = name->Identifier().start;
  r.lparen = Pos(lparen);
  r.rparen = Pos(rparen);
  r.param = std::move(args);
  return Checked(ast::WrapCallExpr(std::move(r)));
}

// A null start, end or step is a bound that was left out, as in a[:2], so only a null obj refuses
// the node. colon2 is stored separately because a null step alone can't tell a[1:2] from a[1:2:].
NodePtr Parser::NewSliceExpr(NodePtr obj, const Item& lbracket, NodePtr start,
                             NodePtr end, NodePtr step, bool colon2,
                             const Item& rbracket) {
  if (obj == nullptr) return nullptr;
  // Refuses bounds whose literal type already rules them out. A name or a calculation passes,
  // because its type isn't known while parsing.
  const auto refused = [](const NodePtr& n) {
    if (n == nullptr) return false;
    const NodeType t = n->type();
    return t == NodeType::kStringLiteral || t == NodeType::kFloatLiteral ||
           t == NodeType::kListLiteral;
  };
  if (refused(start)) {
    ErrAtLastRead(
        fmt::format("invalid slice start type {}", ast::String(start->type())));
    return nullptr;
  }
  if (refused(end)) {
    ErrAtLastRead(
        fmt::format("invalid slice end type {}", ast::String(end->type())));
    return nullptr;
  }
  if (refused(step)) {
    ErrAtLastRead(
        fmt::format("invalid slice step type {}", ast::String(step->type())));
    return nullptr;
  }
  return Checked(ast::WrapSliceExpr({std::move(obj), std::move(start),
                                     std::move(end), std::move(step), colon2,
                                     Pos(lbracket), Pos(rbracket)}));
}

ast::BlockStmt Parser::NewBlockStmt(const Item& lbrace, ast::Stmts stmts,
                                    const Item& rbrace) {
  return ast::BlockStmt{Pos(lbrace), Pos(rbrace), std::move(stmts)};
}

ast::IfStmtElem Parser::NewIfElem(const Item& keyword, NodePtr cond,
                                  ast::BlockStmt block) {
  return ast::IfStmtElem{std::move(cond), std::move(block), Pos(keyword)};
}

// The empty optional records that there is no else branch, which differs from an else with an
// empty block.
NodePtr Parser::NewIfElifStmt(ast::IfList list) {
  return Checked(ast::WrapIfelseStmt({std::move(list), std::nullopt, {}}));
}

NodePtr Parser::NewIfElifelseStmt(ast::IfList list, const Item& else_tok,
                                  ast::BlockStmt block) {
  return Checked(
      ast::WrapIfelseStmt({std::move(list), std::move(block), Pos(else_tok)}));
}

// init, cond and loop go into the node without a null test, so a clause that was left out is
// stored as null.
NodePtr Parser::NewForStmt(const Item& for_tok, NodePtr init, NodePtr cond,
                           NodePtr loop, ast::BlockStmt body) {
  return Checked(
      ast::WrapForStmt({std::move(init), std::move(cond), std::move(loop),
                        std::move(body), Pos(for_tok)}));
}

// The head arrives as an ordinary "in" expression; its two sides move into the loop node and the
// position of its operator is kept. The left side has to be a name, since it receives the loop
// variable.
NodePtr Parser::NewForInStmt(const Item& for_tok, NodePtr in_expr,
                             ast::BlockStmt body) {
  if (in_expr == nullptr || in_expr->type() != NodeType::kInExpr) {
    return nullptr;
  }
  // Refers into in_expr, which stays alive until the return, so its sides can be moved out at the
  // end.
  auto& in = in_expr->InExpr();
  if (in.lhs == nullptr || in.rhs == nullptr) return nullptr;
  if (in.lhs->type() != NodeType::kIdentifier) {
    ErrAtLastRead(fmt::format("{} object is not identifier",
                              ast::String(in.lhs->type())));
    return nullptr;
  }
  // These literals can never be iterated, so they are refused while parsing. Anything else, such
  // as a string, a list or a name, goes through.
  switch (in.rhs->type()) {
    case NodeType::kIntLiteral:
    case NodeType::kFloatLiteral:
    case NodeType::kBoolLiteral:
    case NodeType::kNilLiteral:
      ErrAtLastRead(fmt::format("{} object is not iterable",
                                ast::String(in.rhs->type())));
      return nullptr;
    default:
      break;
  }
  return Checked(
      ast::WrapForInStmt({std::move(in.lhs), std::move(in.rhs), std::move(body),
                          Pos(for_tok), in.op_pos}));
}

NodePtr Parser::NewBreakStmt(const Item& tok) {
  return ast::WrapBreakStmt({Pos(tok)});
}

NodePtr Parser::NewContinueStmt(const Item& tok) {
  return ast::WrapContinueStmt({Pos(tok)});
}

}  // namespace quorvane::pelidra::parser
