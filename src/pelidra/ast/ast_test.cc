/*
 * Exercises the syntax tree on hand-built nodes, without a parser: kind names, start positions,
 * printed texts, depth counts and the release of very deep trees. Short builders fill a record
 * with made-up positions and pass it to the matching wrapper, and the tests nest these calls to
 * form trees. Names, positions and texts are checked over tables of cases, while depth and release
 * are checked on single trees step by step.
 */
#include "src/pelidra/ast/ast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvane::pelidra::ast {
namespace {

// The first member runs one below the column, so At(4) is {3, 1, 4}. Different columns compare
// unequal, which lets a test tell which part of a node its start came from.
LnColPos At(int64_t col) { return LnColPos{col - 1, 1, col}; }

NodePtr Id(std::string name, int64_t col = 1) {
  return WrapIdentifier({std::move(name), At(col)});
}
NodePtr Int(int64_t v, int64_t col = 1) {
  return WrapIntegerLiteral({v, At(col)});
}
NodePtr Float(double v) { return WrapFloatLiteral({v, At(1)}); }
NodePtr Str(std::string v) { return WrapStringLiteral({std::move(v), At(1)}); }
NodePtr List(std::vector<NodePtr> elems) {
  return WrapListInitExpr({std::move(elems), At(1), At(2)});
}
NodePtr Arith(NodePtr lhs, std::string op, NodePtr rhs) {
  return WrapArithmeticExpr(
      {std::move(op), std::move(lhs), std::move(rhs), At(3)});
}
// Without a name the record's `obj` stays empty, which is the object-less form `.[0]`.
NodePtr Index(std::optional<std::string> obj, std::vector<NodePtr> idx) {
  IndexExpr r;
  if (obj) r.obj = Identifier{*obj, At(1)};
  // Brackets are spaced as if each index were one character wide: a[1][2] opens at columns 2 and 5
  // and closes at 4 and 7.
  for (size_t i = 0; i < idx.size(); ++i) {
    r.lbracket.push_back(At(2 + 3 * static_cast<int64_t>(i)));
    r.rbracket.push_back(At(4 + 3 * static_cast<int64_t>(i)));
  }
  // Moved only after the loop, which still needs the size of `idx` to place one bracket pair per
  // index.
  r.index = std::move(idx);
  return WrapIndexExpr(std::move(r));
}
// `start`, `end` and `step` may be null. `colon2` is passed separately because a null step does
// not tell a[1:] from a[1::].
NodePtr Slice(NodePtr obj, NodePtr start, NodePtr end, NodePtr step,
              bool colon2) {
  return WrapSliceExpr({std::move(obj), std::move(start), std::move(end),
                        std::move(step), colon2, At(2), At(9)});
}
// Returns a plain record, not a node, since the if and for records hold their blocks by value.
BlockStmt Block(Stmts stmts = {}) {
  return BlockStmt{At(5), At(9), std::move(stmts)};
}

TEST(NodeTypeTest, Names) {
  struct Case {
    uint64_t t;
    const char* want;
  };
  // 25 is the first number past the last kind and 1 << 20 lies far beyond it; both must give the
  // fallback text.
  const Case cases[] = {
      {0, "Invalid"},     {1, "Identifier"},      {3, "IntLiteral"},
      {7, "ListLiteral"}, {16, "AssignmentExpr"}, {19, "BlockStmt"},
      {24, "BreakStmt"},  {25, "Undefined"},      {1u << 20, "Undefined"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(String(static_cast<NodeType>(c.t)), c.want);
  }
}

TEST(NodeTest, StartPositions) {
  // The parenthesis is at column 1 and `a` at column 2, so the product below starts at 1 only if
  // the parenthesis itself is used and not the expression inside it.
  NodePtr paren =
      WrapParenExpr({Arith(Id("a", 2), "+", Id("b", 6)), At(1), At(7)});
  struct Case {
    const char* label;
    NodePtr node;
    LnColPos want;
  };
  NodePtr minus_five = Int(-5, 4);  // folded literal: starts at its sign
  // The parts of a node mostly sit at different columns, so a wrong choice shows. In `x in y` the
  // operands are at 4 and 9 and the operator at 6, hence 4 can only come from the left operand.
  const Case cases[] = {
      {"absent node", nullptr, token::kInvalidLnColPos},
      {"kind 0 without record", std::make_shared<Node>(NodeType::kInvalid),
       token::kInvalidLnColPos},
      {"kind 25 without record",
       std::make_shared<Node>(static_cast<NodeType>(25)),
       token::kInvalidLnColPos},
      {"(a + b) * c starts at the parenthesis", Arith(paren, "*", Id("c", 11)),
       At(1)},
      {"x in y starts at x", WrapInExpr({"in", Id("x", 4), Id("y", 9), At(6)}),
       At(4)},
      {"a[1:2] starts at the bracket",
       Slice(Id("a"), Int(1), Int(2), nullptr, false), At(2)},
      {"-5", minus_five, At(4)},
      {"unary at its operator", WrapUnaryExpr({"!", Id("a", 2), At(1)}), At(1)},
      {"index at its name", Index("arr", {Int(0)}), At(1)},
      {"object-less index at its bracket", Index(std::nullopt, {Int(0)}),
       At(2)},
      {"assignment at its first target",
       WrapAssignmentStmt({{Id("a", 3), Id("b", 6)}, {Int(1)}, "=", At(8)}),
       At(3)},
      {"if at its first branch",
       WrapIfelseStmt(
           {{IfStmtElem{Id("c", 4), Block(), At(1)}}, std::nullopt, {}}),
       At(1)},
      {"list at its bracket", List({}), At(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Goes through the free function because the first case is a null pointer, on which the member
    // function could not be called.
    EXPECT_EQ(NodeStartPos(c.node), c.want);
  }
}

TEST(NodeTest, SourceText) {
  CallExpr call;
  // Mixed case on purpose: the printed text is lower-cased, while the stored name has to stay as
  // written, which is checked after the loop.
  call.name = "Add_Key";
  call.param = {Id("a"), Int(1)};
  NodePtr call_node = WrapCallExpr(call);

  MapLiteral map;
  map.key_vale_list = {{Str("a"), Int(1)},
                       {Str("b"), List({Int(1), Int(2)})},
                       {Id("k"), WrapNilLiteral({At(1)})}};

  IfelseStmt ifelse;
  ifelse.if_list = {
      IfStmtElem{Id("a"), Block(), At(1)},
      IfStmtElem{WrapConditionExpr({"==", Id("b"), Int(2), At(3)}), Block(),
                 At(1)}};
  ifelse.else_block = Block({Id("x")});
  // The copy has its own else block but shares the condition nodes with `ifelse`. Its else block
  // is present yet empty, and the printer is expected to leave it out.
  IfelseStmt empty_else = ifelse;
  empty_else.else_block = Block();

  struct Case {
    const char* label;
    NodePtr node;
    const char* want;
  };
  // The text is not meant to be parsed back: quotes inside strings are not escaped, block contents
  // are shortened to a fixed phrase, and a product whose left operand is a + b prints as "a + b *
  // c" unless the tree has a parenthesis node.
  const Case cases[] = {
      {"float six digits", Float(2.0), "2.000000"},
      {"float half", Float(1.5), "1.500000"},
      {"infinity", Float(std::numeric_limits<double>::infinity()), "+Inf"},
      {"minus infinity", Float(-std::numeric_limits<double>::infinity()),
       "-Inf"},
      {"not a number", Float(std::nan("")), "NaN"},
      {"string quotes not escaped", Str("it's"), "'it's'"},
      {"int", Int(-42), "-42"},
      {"bool", WrapBoolLiteral({true, At(1)}), "true"},
      {"nil", WrapNilLiteral({At(1)}), "nil"},
      {"call lower-cases its name", call_node, "add_key(a, 1)"},
      {"map", WrapMapLiteral(map), "{'a': 1, 'b': [1, 2], k: nil}"},
      {"empty list", List({}), "[]"},
      {"chained index", Index("a", {Int(1), Int(2)}), "a[1][2]"},
      {"object-less index", Index(std::nullopt, {Int(0)}), "[0]"},
      {"slice step only", Slice(Id("a"), nullptr, nullptr, Int(2), true),
       "a[::2]"},
      {"slice from", Slice(Id("a"), Int(1), nullptr, nullptr, false), "a[1:]"},
      {"slice second colon", Slice(Id("a"), Int(1), nullptr, nullptr, true),
       "a[1::]"},
      {"slice full", Slice(Id("s"), Int(1), Int(5), Int(2), true), "s[1:5:2]"},
      {"assignment", WrapAssignmentStmt({{Id("a")}, {Int(1)}, "=", At(3)}),
       "[a] = [1]"},
      {"multi assignment",
       WrapAssignmentStmt({{Id("a"), Id("b")}, {Int(1), Int(2)}, "+=", At(3)}),
       "[a b] += [1 2]"},
      {"no parentheses added",
       Arith(Arith(Id("a"), "+", Id("b")), "*", Id("c")), "a + b * c"},
      {"in", WrapInExpr({"in", Id("x"), List({Int(1)}), At(3)}), "x in [1]"},
      {"unary", WrapUnaryExpr({"-", Id("a"), At(1)}), "-a"},
      {"paren", WrapParenExpr({Id("a"), At(1), At(3)}), "(a)"},
      {"attr", WrapAttrExpr({Index("a", {Int(0)}), Id("b"), At(1)}), "a[0].b"},
      {"if elif else", WrapIfelseStmt(ifelse),
       "if a { block stmt } elif b == 2 { block stmt } else { block stmt }"},
      {"empty else not printed", WrapIfelseStmt(empty_else),
       "if a { block stmt } elif b == 2 { block stmt }"},
      {"for", WrapForStmt({nullptr, nullptr, nullptr, Block(), At(1)}),
       "for stmt"},
      {"for in", WrapForInStmt({Id("k"), Id("m"), Block(), At(1), At(7)}),
       "for in stmt"},
      {"break", WrapBreakStmt({At(1)}), "break"},
      {"continue", WrapContinueStmt({At(1)}), "continue"},
      {"record-less node prints its kind",
       std::make_shared<Node>(NodeType::kInvalid), "Invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.node->String(), c.want);
  }
  EXPECT_EQ(call_node->CallExpr().name, "Add_Key");
  // A statement list is a plain vector with no node of its own, so it is printed by the free
  // function.
  EXPECT_EQ(String(Stmts{Id("a"), Int(1)}), "a\n1");
}

TEST(NodeTest, Depth) {
  EXPECT_EQ(Id("a")->depth(), 1u);
  EXPECT_EQ(Arith(Id("a"), "+", Int(1))->depth(), 2u);
  EXPECT_EQ(Arith(Arith(Id("a"), "+", Int(1)), "+", Int(1))->depth(), 3u);
  // Statements of a block sit one level below the block.
  NodePtr loop = WrapForStmt(
      {nullptr, nullptr, nullptr, Block({Arith(Id("a"), "+", Int(1))}), At(1)});
  // The sum has depth 2, the block holding it counts as 3 and the loop as 4.
  EXPECT_EQ(loop->depth(), 4u);
  NodePtr list = List({Int(1)});
  // Changing the record directly leaves the stored depth at 2, so the parent has to be told about
  // the new child.
  list->ListLiteral().list.push_back(List({List({})}));
  // The added child has depth 2, which raises the parent to 2 + 1 = 3.
  list->NoteChild(list->ListLiteral().list.back().get());
  EXPECT_EQ(list->depth(), 3u);
}

TEST(NodeTest, VeryDeepTreesAreReleasedWithoutRecursion) {
  // Far deeper than the parser allows: destruction must not follow the
  // tree on the stack.
  NodePtr n = Id("a");
  // Moving `n` into its new parent leaves that parent as the only owner, so one reset later
  // releases the whole chain.
  for (int i = 0; i < 200'000; ++i) {
    n = WrapUnaryExpr({"!", std::move(n), At(1)});
  }
  // One leaf plus 200'000 operators around it.
  EXPECT_EQ(n->depth(), 200'001u);
  NodePtr chain = Id("a");
  for (int i = 0; i < 100'000; ++i) {
    chain = Arith(std::move(chain), "+", Int(1));
  }
  // A subtree held elsewhere outlives its parent intact.
  NodePtr inner = chain->ArithmeticExpr().lhs;
  n.reset();
  chain.reset();
  // `chain` had depth 100'001 and `inner` is its left operand, one less. Releasing the parent must
  // neither free this node nor empty its record, because `inner` still refers to it.
  EXPECT_EQ(inner->depth(), 100'000u);
  // A sum starts where its left operand starts, so this lookup leads down the whole left side to
  // `a` and would show a broken link.
  EXPECT_EQ(NodeStartPos(inner), At(1));
  // Drops the last reference, so the remaining deep tree is released inside the test too.
  inner.reset();
}

}  // namespace
}  // namespace quorvane::pelidra::ast
