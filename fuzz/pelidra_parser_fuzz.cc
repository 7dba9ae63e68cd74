// Fuzzes the Pelidra parser end to end (lexer, grammar, node constructors).
//
// Checked for every input:
//  - the parse never faults: it answers a tree or one script error;
//  - a script error has exactly one position, in the script, named after it;
//  - a tree is never deeper than the parser allows, every node has a start
//    position within the text or the invalid one, and the printer runs;
//  - deep input (brackets, prefix operators, long sums) ends in a parse
//    error without exhausting the stack.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/pelidra/ast/ast.h"
#include "src/pelidra/parser/parser.h"
#include "src/pelidra/token/pos.h"

namespace {

using quorvane::pelidra::ast::Node;
using quorvane::pelidra::ast::NodePtr;
using quorvane::pelidra::ast::NodeType;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

using quorvane::pelidra::token::PosCache;

// The line table of the input being checked.
const PosCache* g_cache = nullptr;

void CheckStmts(const quorvane::pelidra::ast::Stmts& stmts, size_t size);

void CheckNode(const NodePtr& n, size_t size) {
  if (n == nullptr) return;
  if (n->depth() > quorvane::pelidra::ast::kMaxDepth) {
    Fail("tree too deep", n->String().substr(0, 100));
  }
  const auto pos = quorvane::pelidra::ast::NodeStartPos(n);
  if (pos.pos > static_cast<int64_t>(size) || (pos.pos < 0 && pos.ln != -1)) {
    Fail("start position outside the text", n->String().substr(0, 100));
  }
  if (pos.pos >= 0 && !(g_cache->LnCol(pos.pos) == pos)) {
    Fail("line and column disagree with the line table",
         n->String().substr(0, 100));
  }
  switch (n->type()) {
    case NodeType::kListLiteral:
      for (const auto& c : n->ListLiteral().list) CheckNode(c, size);
      break;
    case NodeType::kMapLiteral:
      for (const auto& [k, v] : n->MapLiteral().key_vale_list) {
        CheckNode(k, size);
        CheckNode(v, size);
      }
      break;
    case NodeType::kArithmeticExpr:
      CheckNode(n->ArithmeticExpr().lhs, size);
      CheckNode(n->ArithmeticExpr().rhs, size);
      break;
    case NodeType::kConditionalExpr:
      CheckNode(n->ConditionalExpr().lhs, size);
      CheckNode(n->ConditionalExpr().rhs, size);
      break;
    case NodeType::kUnaryExpr:
      CheckNode(n->UnaryExpr().rhs, size);
      break;
    case NodeType::kParenExpr:
      CheckNode(n->ParenExpr().param, size);
      break;
    case NodeType::kAssignmentExpr:
      CheckStmts(n->AssignmentExpr().lhs, size);
      CheckStmts(n->AssignmentExpr().rhs, size);
      break;
    case NodeType::kCallExpr:
      CheckStmts(n->CallExpr().param, size);
      break;
    case NodeType::kIfelseStmt:
      for (const auto& e : n->IfelseStmt().if_list) {
        CheckNode(e.condition, size);
        CheckStmts(e.block.stmts, size);
      }
      if (n->IfelseStmt().else_block) {
        CheckStmts(n->IfelseStmt().else_block->stmts, size);
      }
      break;
    case NodeType::kForInStmt:
      if (n->ForInStmt().varb->type() != NodeType::kIdentifier) {
        Fail("for-in variable is no name", n->String());
      }
      CheckStmts(n->ForInStmt().body.stmts, size);
      break;
    case NodeType::kForStmt:
      CheckStmts(n->ForStmt().body.stmts, size);
      break;
    default:
      break;
  }
}

void CheckStmts(const quorvane::pelidra::ast::Stmts& stmts, size_t size) {
  for (const NodePtr& n : stmts) {
    if (n == nullptr) Fail("absent node in a returned tree", "");
    CheckNode(n, size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  quorvane::pelidra::parser::ParseResult r =
      quorvane::pelidra::parser::ParsePipeline("f.p", text);
  if (!r.fault.ok()) Fail("internal fault", r.fault.message());
  if (r.error != nullptr) {
    if (!r.stmts.empty()) Fail("statements beside an error", r.ErrorText());
    const auto& chain = r.error->pos_chain();
    if (chain.size() != 1 || chain[0].file != "f.p" || chain[0].ln < 1 ||
        chain[0].col < 1 || chain[0].pos > static_cast<int64_t>(size)) {
      Fail("bad error position", r.ErrorText());
    }
    return 0;
  }
  const PosCache cache(text);
  g_cache = &cache;
  CheckStmts(r.stmts, size);
  g_cache = nullptr;
  (void)quorvane::pelidra::ast::String(r.stmts);
  return 0;
}
