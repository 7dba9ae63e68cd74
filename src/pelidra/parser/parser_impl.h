#pragma once

// The parser record behind ParsePipeline, shared by the generated grammar
// and the node constructors. Internal to the package.
//
// Thread-safety: one parse on one thread owns a Parser; idle ones sit in
// the pool.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/pelidra/ast/ast.h"
#include "src/pelidra/parser/item.h"
#include "src/pelidra/parser/lexer.h"
#include "src/pelidra/parser/parser.h"
#include "src/pelidra/token/pos.h"

namespace quorvane::pelidra::parser {

namespace yy {
class Grammar;
}  // namespace yy

// Values of one kind of grammar symbol during a parse, addressed by slot
// number. A value is put once and taken once; the storage is kept for the
// next parse.
template <typename T>
class SlotTable {
 public:
  uint32_t Put(T value) {
    values_.push_back(std::move(value));
    return static_cast<uint32_t>(values_.size() - 1);
  }
  T Take(uint32_t slot) { return std::move(values_[slot]); }
  T& At(uint32_t slot) { return values_[slot]; }
  void Clear() { values_.clear(); }

 private:
  std::vector<T> values_;
};

class Parser {
 public:
  Parser();
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Sets the parser up for a text: no injection, no errors, no result, the
  // lexer at the start, the line table built.
  void Reset(std::string_view text);
  // Runs the grammar; false after an internal fault (`fault()` tells).
  bool Run();

  const ParseErrors& errs() const { return errs_; }
  ast::Stmts TakeResult() { return std::move(parse_result_); }
  const std::string& fault() const { return fault_; }
  const token::PosCache& pos_cache() const { return pos_cache_; }

  // ---- For the grammar.

  // The token source: the next token code, filling `item` for real tokens.
  int Lex(Item* item);
  // Puts one token code in front of the stream: the start symbol, or the
  // end marker (0). Anything else, or a second injection while one is
  // pending, is an internal fault that ends the parse.
  void InjectItem(int code);
  void SetResult(ast::Stmts stmts) { parse_result_ = std::move(stmts); }

  // Slot tables of the symbol values (see grammar.yy).
  uint32_t PutNode(ast::NodePtr n) { return nodes_.Put(std::move(n)); }
  ast::NodePtr TakeNode(uint32_t slot) { return nodes_.Take(slot); }
  uint32_t PutList(ast::Stmts l) { return lists_.Put(std::move(l)); }
  ast::Stmts TakeList(uint32_t slot) { return lists_.Take(slot); }
  // A new list of the node in `node_slot`.
  uint32_t NewList(uint32_t node_slot) {
    ast::Stmts list;
    list.push_back(TakeNode(node_slot));
    return PutList(std::move(list));
  }
  // Appends the node in `node_slot` to the list in `list_slot`.
  uint32_t Append(uint32_t list_slot, uint32_t node_slot) {
    lists_.At(list_slot).push_back(TakeNode(node_slot));
    return list_slot;
  }
  uint32_t PutBlock(ast::BlockStmt b) { return blocks_.Put(std::move(b)); }
  ast::BlockStmt TakeBlock(uint32_t slot) { return blocks_.Take(slot); }
  uint32_t PutIfElem(ast::IfStmtElem e) { return if_elems_.Put(std::move(e)); }
  uint32_t NewIfList(uint32_t elem_slot) {
    ast::IfList list;
    list.push_back(if_elems_.Take(elem_slot));
    return if_lists_.Put(std::move(list));
  }
  uint32_t AppendIf(uint32_t list_slot, uint32_t elem_slot) {
    if_lists_.At(list_slot).push_back(if_elems_.Take(elem_slot));
    return list_slot;
  }
  ast::IfList TakeIfList(uint32_t slot) { return if_lists_.Take(slot); }

  // Records the syntax error at the last-read token, unless that token is a
  // lexer error (already recorded) or an error is already recorded (only the
  // first is ever reported, and recovery meets the error rule once per
  // discarded token).
  void Unexpected();

  // ---- Node constructors. A constructor that records an error yields a
  // null node; given a null operand (after an earlier error) it yields null
  // and records nothing.

  ast::NodePtr NewIdentifier(const Item& tok);
  ast::NodePtr NewQuotedIdentifier(const Item& tok);
  ast::NodePtr NewNumberLiteral(const Item& tok);
  ast::NodePtr NewBoolLiteral(const Item& tok, bool val);
  ast::NodePtr NewStringLiteral(const Item& tok);
  ast::NodePtr NewMultilineStringLiteral(const Item& tok);
  ast::NodePtr NewNilLiteral(const Item& tok);

  ast::NodePtr NewListLiteral(const Item& lbracket, ast::NodePtr first);
  ast::NodePtr NewListLiteralAppendExpr(ast::NodePtr list, ast::NodePtr elem);
  ast::NodePtr NewListLiteralEnd(ast::NodePtr list, const Item& rbracket);
  ast::NodePtr NewMapLiteral(const Item& lbrace, ast::NodePtr key,
                             ast::NodePtr value);
  ast::NodePtr NewMapLiteralAppendExpr(ast::NodePtr map, ast::NodePtr key,
                                       ast::NodePtr value);
  ast::NodePtr NewMapLiteralEnd(ast::NodePtr map, const Item& rbrace);
  ast::NodePtr NewEmptyMapLiteral(const ast::BlockStmt& block);

  ast::NodePtr NewParenExpr(const Item& lparen, ast::NodePtr expr,
                            const Item& rparen);
  ast::NodePtr NewUnaryExpr(const Item& op, ast::NodePtr rhs);
  ast::NodePtr NewArithmeticExpr(ast::NodePtr lhs, const Item& op,
                                 ast::NodePtr rhs);
  ast::NodePtr NewConditionalExpr(ast::NodePtr lhs, const Item& op,
                                  ast::NodePtr rhs);
  ast::NodePtr NewInExpr(ast::NodePtr lhs, const Item& op, ast::NodePtr rhs);
  ast::NodePtr NewAssignmentStmt(std::vector<ast::NodePtr> lhs, const Item& op,
                                 std::vector<ast::NodePtr> rhs);
  ast::NodePtr NewAttrExpr(ast::NodePtr obj, ast::NodePtr attr);
  // `obj` is a name, an index expression to extend, or absent (`dotted`:
  // the object-less form).
  ast::NodePtr NewIndexExpr(ast::NodePtr obj, bool dotted, const Item& lbracket,
                            ast::NodePtr index, const Item& rbracket);
  ast::NodePtr NewCallExpr(ast::NodePtr name, const Item& lparen,
                           std::vector<ast::NodePtr> args, const Item& rparen);
  ast::NodePtr NewSliceExpr(ast::NodePtr obj, const Item& lbracket,
                            ast::NodePtr start, ast::NodePtr end,
                            ast::NodePtr step, bool colon2,
                            const Item& rbracket);

  ast::BlockStmt NewBlockStmt(const Item& lbrace, ast::Stmts stmts,
                              const Item& rbrace);
  ast::IfStmtElem NewIfElem(const Item& keyword, ast::NodePtr cond,
                            ast::BlockStmt block);
  ast::NodePtr NewIfElifStmt(ast::IfList list);
  ast::NodePtr NewIfElifelseStmt(ast::IfList list, const Item& else_tok,
                                 ast::BlockStmt block);
  ast::NodePtr NewForStmt(const Item& for_tok, ast::NodePtr init,
                          ast::NodePtr cond, ast::NodePtr loop,
                          ast::BlockStmt body);
  ast::NodePtr NewForInStmt(const Item& for_tok, ast::NodePtr in_expr,
                            ast::BlockStmt body);
  ast::NodePtr NewBreakStmt(const Item& tok);
  ast::NodePtr NewContinueStmt(const Item& tok);

 private:
  // The line and column of a token. Tokens come in text order, so the line
  // of the last lookup, or the one after it, nearly always holds the next
  // one; anything else goes through the table's binary search.
  token::LnColPos Pos(const Item& tok) { return Resolve(tok.pos); }
  token::LnColPos Resolve(token::Pos pos);
  void AddParseErr(PositionRange pos, std::string msg);
  // Records `msg` at the last-read token.
  void ErrAtLastRead(std::string msg);
  // The node itself, or null after recording the depth error when it is
  // deeper than the tree may be.
  ast::NodePtr Checked(ast::NodePtr node);
  std::string UnquoteString(const Item& tok);
  std::string UnquoteMultilineString(const Item& tok);

  std::string_view text_;
  Lexer lexer_;
  token::PosCache pos_cache_;
  std::unique_ptr<yy::Grammar> grammar_;
  ast::Stmts parse_result_;
  SlotTable<ast::NodePtr> nodes_;
  SlotTable<ast::Stmts> lists_;
  SlotTable<ast::BlockStmt> blocks_;
  SlotTable<ast::IfStmtElem> if_elems_;
  SlotTable<ast::IfList> if_lists_;
  ParseErrors errs_;
  Item last_item_;
  size_t line_hint_ = 0;  // index into the line table of the last lookup
  int inject_ = 0;
  bool injecting_ = false;
  std::string fault_;
};

}  // namespace quorvane::pelidra::parser
