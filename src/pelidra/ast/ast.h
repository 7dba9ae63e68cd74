#pragma once

// The syntax tree of a Pelidra script.
//
// A `Node` is a kind (`NodeType`) and the record of that kind. The parser
// builds trees through the `Wrap...` constructors; a parsed script is a
// `Stmts` list. Parents hold their children by shared reference.
//
// Nodes own their texts (names, string values), so a tree does not depend on
// the script text it was parsed from.
//
// Every node knows its depth (1 for a leaf, else 1 + its deepest child; the
// statements of a block count one level below the block). The parser refuses
// trees deeper than `kMaxDepth`, so the recursive walks over a parsed tree
// (check, interpreter, printer) have a bounded stack; destruction does not
// recurse deeply at all.
//
// Thread-safety: a tree is immutable once the check pass has filled its call
// nodes (`CallExpr::param_normalized`, `private_data`, `grok`, `re`); from
// then on any number of threads may read it.

#include <algorithm>
#include <any>
#include <cassert>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/pelidra/token/pos.h"

namespace quorvane::grok {
class GrokRegexp;
}  // namespace quorvane::grok
namespace re2 {
class RE2;
}  // namespace re2

namespace quorvane::pelidra::ast {

using token::LnColPos;

// The deepest tree the parser builds.
inline constexpr uint32_t kMaxDepth = 1000;

// Node kinds. The numbers and their texts appear in messages.
enum class NodeType : uint64_t {
  kInvalid = 0,
  kIdentifier = 1,
  kStringLiteral = 2,
  kIntLiteral = 3,
  kFloatLiteral = 4,
  kBoolLiteral = 5,
  kNilLiteral = 6,
  kListLiteral = 7,
  kMapLiteral = 8,
  kInExpr = 9,
  kParenExpr = 10,
  kAttrExpr = 11,
  kIndexExpr = 12,
  kUnaryExpr = 13,
  kArithmeticExpr = 14,
  kConditionalExpr = 15,
  kAssignmentExpr = 16,
  kCallExpr = 17,
  kSliceExpr = 18,
  kBlockStmt = 19,
  kIfelseStmt = 20,
  kForStmt = 21,
  kForInStmt = 22,
  kContinueStmt = 23,
  kBreakStmt = 24,
};

// "Identifier", "IntLiteral", ...; "Undefined" for other numbers.
std::string_view String(NodeType t);

class Node;
using NodePtr = std::shared_ptr<Node>;
using Stmts = std::vector<NodePtr>;

// Records, one per node kind. Position members are resolved positions;
// optional node members are null when absent.

struct Identifier {
  std::string name;
  LnColPos start;
};

struct StringLiteral {
  std::string val;  // unquoted
  LnColPos start;
};

struct IntegerLiteral {
  int64_t val = 0;
  LnColPos start;
};

struct FloatLiteral {
  double val = 0;
  LnColPos start;
};

struct BoolLiteral {
  bool val = false;
  LnColPos start;
};

struct NilLiteral {
  LnColPos start;  // "nil" or "null"
};

struct ListLiteral {
  std::vector<NodePtr> list;
  LnColPos lbracket;
  LnColPos rbracket;
};

struct MapLiteral {
  // Key and value, in source order.
  std::vector<std::pair<NodePtr, NodePtr>> key_vale_list;
  LnColPos lbrace;
  LnColPos rbrace;
};

struct InExpr {
  std::string op = "in";
  NodePtr lhs;
  NodePtr rhs;
  LnColPos op_pos;
};

struct ParenExpr {
  NodePtr param;
  LnColPos lparen;
  LnColPos rparen;
};

struct AttrExpr {
  NodePtr obj;   // identifier, index or attribute expression
  NodePtr attr;  // identifier or index expression
  LnColPos start;
};

// a[1][2] is one node with two indexes; `.[0]` has no object.
struct IndexExpr {
  std::optional<Identifier> obj;
  std::vector<NodePtr> index;
  std::vector<LnColPos> lbracket;
  std::vector<LnColPos> rbracket;
};

struct UnaryExpr {
  std::string op;
  NodePtr rhs;
  LnColPos op_pos;
};

struct ArithmeticExpr {
  std::string op;
  NodePtr lhs;
  NodePtr rhs;
  LnColPos op_pos;
};

struct ConditionalExpr {
  std::string op;
  NodePtr lhs;
  NodePtr rhs;
  LnColPos op_pos;
};

struct AssignmentExpr {
  std::vector<NodePtr> lhs;  // at least one
  std::vector<NodePtr> rhs;
  std::string op;
  LnColPos op_pos;
};

struct CallExpr {
  LnColPos name_pos;
  LnColPos lparen;
  LnColPos rparen;
  std::string name;  // as written
  // A named argument is an AssignmentExpr whose one target is the name.
  std::vector<NodePtr> param;
  // Filled by the built-in's check: the arguments in parameter order.
  std::vector<NodePtr> param_normalized;
  // Whatever the built-in's check prepares for its run, or the script that
  // a use() call is linked to.
  std::any private_data;
  std::shared_ptr<const grok::GrokRegexp> grok;
  std::shared_ptr<const re2::RE2> re;
};

struct SliceExpr {
  NodePtr obj;
  NodePtr start;        // optional
  NodePtr end;          // optional
  NodePtr step;         // optional
  bool colon2 = false;  // a second colon was written
  LnColPos lbracket;
  LnColPos rbracket;
};

struct BlockStmt {
  LnColPos lbrace_pos;
  LnColPos rbrace_pos;
  Stmts stmts;
};

struct IfStmtElem {
  NodePtr condition;
  BlockStmt block;
  LnColPos start;  // "if" or "elif"
};

// The if branch, then its elif branches.
using IfList = std::vector<IfStmtElem>;

struct IfelseStmt {
  IfList if_list;  // at least one
  std::optional<BlockStmt> else_block;
  LnColPos else_pos;
};

struct ForStmt {
  NodePtr init;  // optional
  NodePtr cond;  // optional
  NodePtr loop;  // optional
  BlockStmt body;
  LnColPos for_pos;
};

struct ForInStmt {
  NodePtr varb;
  NodePtr iter;
  BlockStmt body;
  LnColPos for_pos;
  LnColPos in_pos;
};

struct ContinueStmt {
  LnColPos start;
};

struct BreakStmt {
  LnColPos start;
};

namespace internal {
template <typename R>
struct KindOf;
#define QV_PELIDRA_KIND_(R, K)                     \
  template <>                                      \
  struct KindOf<R> {                               \
    static constexpr NodeType kType = NodeType::K; \
  }
QV_PELIDRA_KIND_(Identifier, kIdentifier);
QV_PELIDRA_KIND_(StringLiteral, kStringLiteral);
QV_PELIDRA_KIND_(IntegerLiteral, kIntLiteral);
QV_PELIDRA_KIND_(FloatLiteral, kFloatLiteral);
QV_PELIDRA_KIND_(BoolLiteral, kBoolLiteral);
QV_PELIDRA_KIND_(NilLiteral, kNilLiteral);
QV_PELIDRA_KIND_(ListLiteral, kListLiteral);
QV_PELIDRA_KIND_(MapLiteral, kMapLiteral);
QV_PELIDRA_KIND_(InExpr, kInExpr);
QV_PELIDRA_KIND_(ParenExpr, kParenExpr);
QV_PELIDRA_KIND_(AttrExpr, kAttrExpr);
QV_PELIDRA_KIND_(IndexExpr, kIndexExpr);
QV_PELIDRA_KIND_(UnaryExpr, kUnaryExpr);
QV_PELIDRA_KIND_(ArithmeticExpr, kArithmeticExpr);
QV_PELIDRA_KIND_(ConditionalExpr, kConditionalExpr);
QV_PELIDRA_KIND_(AssignmentExpr, kAssignmentExpr);
QV_PELIDRA_KIND_(CallExpr, kCallExpr);
QV_PELIDRA_KIND_(SliceExpr, kSliceExpr);
QV_PELIDRA_KIND_(BlockStmt, kBlockStmt);
QV_PELIDRA_KIND_(IfelseStmt, kIfelseStmt);
QV_PELIDRA_KIND_(ForStmt, kForStmt);
QV_PELIDRA_KIND_(ForInStmt, kForInStmt);
QV_PELIDRA_KIND_(ContinueStmt, kContinueStmt);
QV_PELIDRA_KIND_(BreakStmt, kBreakStmt);
#undef QV_PELIDRA_KIND_

template <typename R>
class RecordNode;
}  // namespace internal

class Node {
 public:
  // A node of a kind without a record (as a rule kInvalid).
  explicit Node(NodeType type) : type_(type) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  virtual ~Node() = default;

  NodeType type() const { return type_; }
  bool has_record() const { return has_record_; }

  // 1 for a leaf, else 1 + the depth of the deepest child.
  uint32_t depth() const { return depth_; }
  // Takes a child added to the record after construction into the depth.
  void NoteChild(const Node* child) {
    if (child != nullptr) RaiseDepth(child->depth_ + 1);
  }
  void RaiseDepth(uint32_t depth) { depth_ = std::max(depth_, depth); }

  // The record. REQUIRES: type() is the record's kind.
  const ast::Identifier& Identifier() const { return Rec<ast::Identifier>(); }
  ast::Identifier& Identifier() { return Rec<ast::Identifier>(); }
  const ast::StringLiteral& StringLiteral() const {
    return Rec<ast::StringLiteral>();
  }
  ast::StringLiteral& StringLiteral() { return Rec<ast::StringLiteral>(); }
  const ast::IntegerLiteral& IntegerLiteral() const {
    return Rec<ast::IntegerLiteral>();
  }
  ast::IntegerLiteral& IntegerLiteral() { return Rec<ast::IntegerLiteral>(); }
  const ast::FloatLiteral& FloatLiteral() const {
    return Rec<ast::FloatLiteral>();
  }
  ast::FloatLiteral& FloatLiteral() { return Rec<ast::FloatLiteral>(); }
  const ast::BoolLiteral& BoolLiteral() const {
    return Rec<ast::BoolLiteral>();
  }
  ast::BoolLiteral& BoolLiteral() { return Rec<ast::BoolLiteral>(); }
  const ast::NilLiteral& NilLiteral() const { return Rec<ast::NilLiteral>(); }
  ast::NilLiteral& NilLiteral() { return Rec<ast::NilLiteral>(); }
  const ast::ListLiteral& ListLiteral() const {
    return Rec<ast::ListLiteral>();
  }
  ast::ListLiteral& ListLiteral() { return Rec<ast::ListLiteral>(); }
  const ast::MapLiteral& MapLiteral() const { return Rec<ast::MapLiteral>(); }
  ast::MapLiteral& MapLiteral() { return Rec<ast::MapLiteral>(); }
  const ast::InExpr& InExpr() const { return Rec<ast::InExpr>(); }
  ast::InExpr& InExpr() { return Rec<ast::InExpr>(); }
  const ast::ParenExpr& ParenExpr() const { return Rec<ast::ParenExpr>(); }
  ast::ParenExpr& ParenExpr() { return Rec<ast::ParenExpr>(); }
  const ast::AttrExpr& AttrExpr() const { return Rec<ast::AttrExpr>(); }
  ast::AttrExpr& AttrExpr() { return Rec<ast::AttrExpr>(); }
  const ast::IndexExpr& IndexExpr() const { return Rec<ast::IndexExpr>(); }
  ast::IndexExpr& IndexExpr() { return Rec<ast::IndexExpr>(); }
  const ast::UnaryExpr& UnaryExpr() const { return Rec<ast::UnaryExpr>(); }
  ast::UnaryExpr& UnaryExpr() { return Rec<ast::UnaryExpr>(); }
  const ast::ArithmeticExpr& ArithmeticExpr() const {
    return Rec<ast::ArithmeticExpr>();
  }
  ast::ArithmeticExpr& ArithmeticExpr() { return Rec<ast::ArithmeticExpr>(); }
  const ast::ConditionalExpr& ConditionalExpr() const {
    return Rec<ast::ConditionalExpr>();
  }
  ast::ConditionalExpr& ConditionalExpr() {
    return Rec<ast::ConditionalExpr>();
  }
  const ast::AssignmentExpr& AssignmentExpr() const {
    return Rec<ast::AssignmentExpr>();
  }
  ast::AssignmentExpr& AssignmentExpr() { return Rec<ast::AssignmentExpr>(); }
  const ast::CallExpr& CallExpr() const { return Rec<ast::CallExpr>(); }
  ast::CallExpr& CallExpr() { return Rec<ast::CallExpr>(); }
  const ast::SliceExpr& SliceExpr() const { return Rec<ast::SliceExpr>(); }
  ast::SliceExpr& SliceExpr() { return Rec<ast::SliceExpr>(); }
  const ast::BlockStmt& BlockStmt() const { return Rec<ast::BlockStmt>(); }
  ast::BlockStmt& BlockStmt() { return Rec<ast::BlockStmt>(); }
  const ast::IfelseStmt& IfelseStmt() const { return Rec<ast::IfelseStmt>(); }
  ast::IfelseStmt& IfelseStmt() { return Rec<ast::IfelseStmt>(); }
  const ast::ForStmt& ForStmt() const { return Rec<ast::ForStmt>(); }
  ast::ForStmt& ForStmt() { return Rec<ast::ForStmt>(); }
  const ast::ForInStmt& ForInStmt() const { return Rec<ast::ForInStmt>(); }
  ast::ForInStmt& ForInStmt() { return Rec<ast::ForInStmt>(); }
  const ast::ContinueStmt& ContinueStmt() const {
    return Rec<ast::ContinueStmt>();
  }
  ast::ContinueStmt& ContinueStmt() { return Rec<ast::ContinueStmt>(); }
  const ast::BreakStmt& BreakStmt() const { return Rec<ast::BreakStmt>(); }
  ast::BreakStmt& BreakStmt() { return Rec<ast::BreakStmt>(); }

  // Where the node starts; the invalid position for kinds without one.
  LnColPos StartPos() const;

  // Source-like text: the record's, or the kind's name without a record.
  std::string String() const;
  void AppendString(std::string* out) const;

 private:
  template <typename R>
  friend class internal::RecordNode;

  Node(NodeType type, bool has_record) : type_(type), has_record_(has_record) {}

  template <typename R>
  const R& Rec() const;
  template <typename R>
  R& Rec() {
    return const_cast<R&>(static_cast<const Node*>(this)->Rec<R>());
  }

  NodeType type_;
  bool has_record_ = false;
  uint32_t depth_ = 1;
};

namespace internal {

// Moves the child nodes of `node`'s record into `out`, so that dropping the
// node no longer recurses into them.
void TakeChildren(Node& node, std::vector<NodePtr>* out);
// Releases a deep subtree with an explicit work list instead of recursion.
void Teardown(Node& root);
// 1 + the deepest child of the record (+ 2 for a statement of a block the
// record holds).
uint32_t Depth(const Node& node);

template <typename R>
class RecordNode final : public Node {
 public:
  explicit RecordNode(R r) : Node(KindOf<R>::kType, true), rec(std::move(r)) {}
  ~RecordNode() override {
    // Shallow trees go the plain recursive way.
    if (depth() > 16) Teardown(*this);
  }
  R rec;
};

}  // namespace internal

template <typename R>
const R& Node::Rec() const {
  assert(type_ == internal::KindOf<R>::kType && has_record_);
  return static_cast<const internal::RecordNode<R>*>(this)->rec;
}

// Constructors: wrap a record into a new node of its kind, its depth taken
// from the record's children. (No wrapper for kind 19: blocks are held as
// records by the statements that own them.)
NodePtr WrapIdentifier(Identifier r);
NodePtr WrapStringLiteral(StringLiteral r);
NodePtr WrapIntegerLiteral(IntegerLiteral r);
NodePtr WrapFloatLiteral(FloatLiteral r);
NodePtr WrapBoolLiteral(BoolLiteral r);
NodePtr WrapNilLiteral(NilLiteral r);
NodePtr WrapListInitExpr(ListLiteral r);
NodePtr WrapMapLiteral(MapLiteral r);
NodePtr WrapInExpr(InExpr r);
NodePtr WrapParenExpr(ParenExpr r);
NodePtr WrapAttrExpr(AttrExpr r);
NodePtr WrapIndexExpr(IndexExpr r);
NodePtr WrapUnaryExpr(UnaryExpr r);
NodePtr WrapArithmeticExpr(ArithmeticExpr r);
NodePtr WrapConditionExpr(ConditionalExpr r);
NodePtr WrapAssignmentStmt(AssignmentExpr r);
NodePtr WrapCallExpr(CallExpr r);
NodePtr WrapSliceExpr(SliceExpr r);
NodePtr WrapIfelseStmt(IfelseStmt r);
NodePtr WrapForStmt(ForStmt r);
NodePtr WrapForInStmt(ForInStmt r);
NodePtr WrapContinueStmt(ContinueStmt r);
NodePtr WrapBreakStmt(BreakStmt r);

// The start position of a possibly absent node.
LnColPos NodeStartPos(const Node* node);
inline LnColPos NodeStartPos(const NodePtr& node) {
  return NodeStartPos(node.get());
}

// Source-like texts. The text of an attribute expression (a.b, a[0].b) is
// the key name that built-in functions use for it.
std::string String(const Identifier& r);
std::string String(const StringLiteral& r);
std::string String(const IntegerLiteral& r);
std::string String(const FloatLiteral& r);
std::string String(const BoolLiteral& r);
std::string String(const NilLiteral& r);
std::string String(const ListLiteral& r);
std::string String(const MapLiteral& r);
std::string String(const InExpr& r);
std::string String(const ParenExpr& r);
std::string String(const AttrExpr& r);
std::string String(const IndexExpr& r);
std::string String(const UnaryExpr& r);
std::string String(const ArithmeticExpr& r);
std::string String(const ConditionalExpr& r);
std::string String(const AssignmentExpr& r);
std::string String(const CallExpr& r);
std::string String(const SliceExpr& r);
std::string String(const BlockStmt& r);
std::string String(const IfStmtElem& r);
std::string String(const IfList& r);
std::string String(const IfelseStmt& r);
std::string String(const ForStmt& r);
std::string String(const ForInStmt& r);
std::string String(const ContinueStmt& r);
std::string String(const BreakStmt& r);
// The statements' texts joined by newlines.
std::string String(const Stmts& stmts);

}  // namespace quorvane::pelidra::ast
