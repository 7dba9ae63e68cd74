// Operators: membership, comparisons and logical operators, arithmetic and
// unary operators.

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "src/pelidra/engine/runtime/interp.h"
#include "src/pelidra/engine/runtime/values.h"

namespace quorvane::pelidra::engine::runtime {

namespace {

// `kOther` is the answer for text that is no operator here; the switches below send it to their
// error branch.
enum class Op {
  kAdd,
  kSub,
  kMul,
  kDiv,
  kMod,
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
  kAnd,
  kOr,
  kNot,
  kOther,
};

// Matching is exact, and empty text falls through to `kOther`. "+=" is not known either, so a
// compound assignment has to hand `Arith` the plain "+" as `op` and use "+=" just for `shown_op`.
Op ParseOp(std::string_view op) {
  if (op.size() == 1) {
    switch (op[0]) {
      case '+':
        return Op::kAdd;
      case '-':
        return Op::kSub;
      case '*':
        return Op::kMul;
      case '/':
        return Op::kDiv;
      case '%':
        return Op::kMod;
      case '<':
        return Op::kLt;
      case '>':
        return Op::kGt;
      case '!':
        return Op::kNot;
      default:
        return Op::kOther;
    }
  }
  if (op == "==") return Op::kEq;
  if (op == "!=") return Op::kNe;
  if (op == "<=") return Op::kLe;
  if (op == ">=") return Op::kGe;
  if (op == "&&") return Op::kAnd;
  if (op == "||") return Op::kOr;
  return Op::kOther;
}

// Kinds that compare and combine as numbers.
bool CmpType(DType t) {
  return t == DType::kBool || t == DType::kInt || t == DType::kFloat;
}

// Text is let in for the sake of "+", which joins two texts; `Arith` refuses its other uses later,
// with a message that names both kinds.
bool ArithType(DType t) { return CmpType(t) || t == DType::kStr; }

// A number of kind bool, int or float as a float (false 0, true 1).
double AsFloat(const Value& v) {
  if (const double* f = std::get_if<double>(&v)) return *f;
  if (const int64_t* i = std::get_if<int64_t>(&v)) {
    return static_cast<double>(*i);
  }
  if (const bool* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  return 0;
}

// A float answers 0 here and is not truncated, so callers must take the float path first, as
// `Arith` and `CondOp` do.
int64_t AsInt(const Value& v) {
  if (const int64_t* i = std::get_if<int64_t>(&v)) return *i;
  if (const bool* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  return 0;
}

// This reads a bool and converts nothing: an int 1 answers false. Callers test the kind first.
bool AsBool(const Value& v) {
  const bool* b = std::get_if<bool>(&v);
  return b != nullptr && *b;
}

// The reference points into `v` and lives no longer than it does. The fallback is static so that
// it, too, can be returned by reference.
const std::string& AsStr(const Value& v) {
  static const std::string kEmpty;
  const std::string* s = std::get_if<std::string>(&v);
  return s != nullptr ? *s : kEmpty;
}

base::Error TooDeep() { return base::Error::New(std::string(kErrTooDeep)); }

// "==" by the left kind.
base::Result<bool> Equals(const Value& l, const Value& r, DType lt, DType rt) {
  // The left kind picks the rule, so swapping the sides can change the answer: nil on the left
  // asks for kind nil on the right, while void on the left goes to `DeepEqual`, which sees the
  // values without their kinds.
  switch (lt) {
    case DType::kNil:
      return rt == DType::kNil;
    case DType::kBool:
    case DType::kInt:
    case DType::kFloat:
      // Two ints are compared as doubles as well, so ints beyond 2^53 can be equal after rounding:
      // 9007199254740993 becomes 9007199254740992.0 and equals 9007199254740992. The ordering
      // operators in `CondOp` compare two ints exactly.
      return CmpType(rt) && AsFloat(l) == AsFloat(r);
    case DType::kStr:
      return rt == DType::kStr && AsStr(l) == AsStr(r);
    default:
      switch (DeepEqual(l, r)) {
        case Equality::kEqual:
          return true;
        case Equality::kUnequal:
          return false;
        case Equality::kTooDeep:
          // Leaves just the inner switch, to reach the error below it.
          break;
      }
      return TooDeep();
  }
}

// What "!" answers: true for every empty, zero or absent value.
bool Falsy(const Value& v, DType t) {
  switch (t) {
    case DType::kBool:
    case DType::kInt:
    case DType::kStr:
    case DType::kList:
    case DType::kMap:
      return !CondTrue(v, t);
    case DType::kFloat:
      // NaN is not zero and so not falsy.
      return AsFloat(v) == 0;
    default:
      // Nil and void end here, so `!nil` is true.
      return true;
  }
}

Eval Bool(bool b) {
  Eval e;
  e.value = b;
  e.dtype = DType::kBool;
  return e;
}

}  // namespace

base::Result<int64_t> ArithOpInt(int64_t l, int64_t r, std::string_view op) {
  // Unsigned arithmetic wraps without undefined behaviour.
  const auto ul = static_cast<uint64_t>(l);
  const auto ur = static_cast<uint64_t>(r);
  switch (ParseOp(op)) {
    case Op::kAdd:
      return static_cast<int64_t>(ul + ur);
    case Op::kSub:
      return static_cast<int64_t>(ul - ur);
    case Op::kMul:
      return static_cast<int64_t>(ul * ur);
    case Op::kDiv:
      if (r == 0) return base::Error::New("integer division by zero");
      // The most negative value has no positive counterpart in 64 bits, and the plain signed
      // division would be undefined. Subtracting from 0 in unsigned arithmetic gives 2^63 again,
      // which is the same value once cast back; for 7 it gives -7.
      if (r == -1) return static_cast<int64_t>(0 - ul);
      return l / r;
    case Op::kMod:
      if (r == 0) return base::Error::New("integer modulo by zero");
      // The remainder by -1 is 0 for every `l`, but `l % r` would be undefined for the most
      // negative one, because its quotient overflows.
      if (r == -1) return int64_t{0};
      return l % r;
    default:
      return base::Error::New(fmt::format("unsupported op: {}", op));
  }
}

base::Result<double> ArithOpFloat(std::string_view op, double l, double r) {
  switch (ParseOp(op)) {
    case Op::kAdd:
      return l + r;
    case Op::kSub:
      return l - r;
    case Op::kMul:
      return l * r;
    case Op::kDiv:
      // Minus zero equals 0 and is refused too. NaN does not, so 1.0 / NaN goes on and gives NaN.
      if (r == 0) return base::Error::New("float division by zero");
      return l / r;
    default:
      // Whatever is not one of the four operators above ends here, which is how `7 % 2.0` gets its
      // message.
      return base::Error::New("float does not support modulo operations");
  }
}

base::Error Arith(const Value& l, DType lt, const Value& r, DType rt,
                  std::string_view op, std::string_view shown_op, Value* out,
                  DType* out_dtype) {
  // The left kind is tested first, so `nil + nil` complains about the left side. Errors carry no
  // position; callers that have one add it.
  if (!ArithType(lt)) {
    return base::Error::New(
        fmt::format("unsupported lhs data type: {}", ast::String(lt)));
  }
  if (!ArithType(rt)) {
    return base::Error::New(
        fmt::format("unsupported rhs data type: {}", ast::String(rt)));
  }
  if (lt != DType::kStr && rt != DType::kStr) {
    // One float side turns both into floats: 1 + 1.5 is 2.5. Without a float, bools count as ints,
    // so true + true is the int 2.
    if (lt == DType::kFloat || rt == DType::kFloat) {
      base::Result<double> f = ArithOpFloat(op, AsFloat(l), AsFloat(r));
      if (!f.ok()) return f.error();
      *out = *f;
      *out_dtype = DType::kFloat;
      return base::Error();
    }
    base::Result<int64_t> i = ArithOpInt(AsInt(l), AsInt(r), op);
    if (!i.ok()) return i.error();
    *out = *i;
    *out_dtype = DType::kInt;
    return base::Error();
  }
  // The numeric pairs have returned above, so at least one side is text from here on.
  if (lt == DType::kStr && rt == DType::kStr && ParseOp(op) == Op::kAdd) {
    const std::string& a = AsStr(l);
    const std::string& b = AsStr(r);
    // The joined text is built apart from `*out`, which may be the very value that `a` refers to;
    // writing there first would destroy text still to be read.
    std::string s;
    s.reserve(a.size() + b.size());
    s.append(a).append(b);
    *out = std::move(s);
    *out_dtype = DType::kStr;
    return base::Error();
  }
  return base::Error::New(
      fmt::format("unsupported operand type(s) for {}: {} and {}", shown_op,
                  ast::String(lt), ast::String(rt)));
}

base::Result<bool> CondOp(const Value& l, const Value& r, DType lt, DType rt,
                          std::string_view op) {
  const Op code = ParseOp(op);
  switch (code) {
    case Op::kEq:
    case Op::kNe: {
      base::Result<bool> eq = Equals(l, r, lt, rt);
      if (!eq.ok()) return eq;
      return code == Op::kEq ? *eq : !*eq;
    }
    case Op::kLt:
    case Op::kLe:
    case Op::kGt:
    case Op::kGe: {
      // Text has no order here: `'a' < 'b'` is an error, although `'a' == 'b'` is not.
      if (!CmpType(lt) || !CmpType(rt)) {
        return base::Error::New("not compareable");
      }
      if (lt == DType::kFloat || rt == DType::kFloat) {
        // With NaN on either side all four comparisons are false, so `>=` must not be computed as
        // the negation of `<`.
        const double a = AsFloat(l), b = AsFloat(r);
        switch (code) {
          case Op::kLt:
            return a < b;
          case Op::kLe:
            return a <= b;
          case Op::kGt:
            return a > b;
          default:
            return a >= b;
        }
      }
      const int64_t a = AsInt(l), b = AsInt(r);
      switch (code) {
        case Op::kLt:
          return a < b;
        case Op::kLe:
          return a <= b;
        case Op::kGt:
          return a > b;
        default:
          return a >= b;
      }
    }
    case Op::kAnd:
    case Op::kOr:
      // Kinds are refused in two steps: nil or text gets the short message, while an int or float
      // passes this test and gets the one below that names both kinds.
      if (!CmpType(lt) || !CmpType(rt)) {
        return base::Error::New("not compareable");
      }
      if (lt == DType::kBool && rt == DType::kBool) {
        const bool a = AsBool(l), b = AsBool(r);
        return code == Op::kAnd ? (a && b) : (a || b);
      }
      return base::Error::New(
          fmt::format("unsupported operand type(s) for {}: {} and {}", op,
                      ast::String(lt), ast::String(rt)));
    default:
      return base::Error::New("op error");
  }
}

Eval RunInExpr(Task& task, const ast::InExpr& r) {
  Eval l = RunStmt(task, r.lhs);
  if (l.err) return l;
  Eval rr = RunStmt(task, r.rhs);
  if (rr.err) return rr;
  // Turns a message into a run error at the position of the operator.
  auto fail = [&](std::string msg) {
    return Eval::Error(NewRunError(task, std::move(msg), r.op_pos));
  };
  switch (rr.dtype) {
    case DType::kStr:
      if (l.dtype != DType::kStr) {
        return fail(
            fmt::format("unsupported lhs data type: {}", ast::String(l.dtype)));
      }
      // This searches bytes, and an empty left text is found in every text.
      return Bool(AsStr(rr.value).find(AsStr(l.value)) != std::string::npos);
    case DType::kList: {
      const auto* list = std::get_if<ast::ListRef>(&rr.value);
      if (list == nullptr || *list == nullptr) return Bool(false);
      for (const Value& e : **list) {
        // `DeepEqual` does not convert between number kinds, unlike "==": `1 in [1.0]` is false
        // while `1 == 1.0` is true.
        switch (DeepEqual(l.value, e)) {
          case Equality::kEqual:
            return Bool(true);
          case Equality::kUnequal:
            // Leaves the switch, not the loop; the next element is tried.
            break;
          case Equality::kTooDeep:
            // The search ends at the first element too deep to compare, even if a later one would
            // have matched.
            return fail(std::string(kErrTooDeep));
        }
      }
      return Bool(false);
    }
    case DType::kMap: {
      if (l.dtype != DType::kStr) {
        return fail(
            fmt::format("unsupported lhs data type: {}", ast::String(l.dtype)));
      }
      // Keys are looked up; the map's values play no part.
      const auto* map = std::get_if<ast::MapRef>(&rr.value);
      return Bool(map != nullptr && *map != nullptr &&
                  (*map)->find(AsStr(l.value)) != (*map)->end());
    }
    default:
      return fail(
          fmt::format("unsupported rhs data type: {}", ast::String(rr.dtype)));
  }
}

Eval RunConditionExpr(Task& task, const ast::ConditionalExpr& r) {
  Eval l = RunStmt(task, r.lhs);
  if (l.err) return l;
  // Just a bool on the left can decide alone. The right side is then neither run nor checked for
  // its kind: `false && 1` is false, but `true && 1` is an error. With nil on the left the right
  // side still runs, and its own error comes before any complaint about kinds.
  if (l.dtype == DType::kBool) {
    const Op code = ParseOp(r.op);
    const bool b = AsBool(l.value);
    if (code == Op::kAnd && !b) return Bool(false);
    if (code == Op::kOr && b) return Bool(true);
  }
  Eval rr = RunStmt(task, r.rhs);
  if (rr.err) return rr;
  base::Result<bool> res = CondOp(l.value, rr.value, l.dtype, rr.dtype, r.op);
  if (!res.ok()) {
    return Eval::Error(NewRunError(task, res.error().message(), r.op_pos));
  }
  return Bool(*res);
}

Eval RunArithmeticExpr(Task& task, const ast::ArithmeticExpr& r) {
  Eval l = RunStmt(task, r.lhs);
  if (l.err) return l;
  Eval rr = RunStmt(task, r.rhs);
  if (rr.err) return Eval::Error(std::move(rr.err));
  // The result takes the left operand's place, so that `l` is the one
  // object returned and is built in the caller's.
  base::Error err = Arith(l.value, l.dtype, rr.value, rr.dtype, r.op, r.op,
                          &l.value, &l.dtype);
  if (!err.ok()) {
    return Eval::Error(NewRunError(task, err.message(), r.op_pos));
  }
  return l;
}

Eval RunUnaryExpr(Task& task, const ast::UnaryExpr& r) {
  Eval v = RunStmt(task, r.rhs);
  if (v.err) return v;
  const Op code = ParseOp(r.op);
  // "!" takes a value of any kind, so it is answered before the kinds are looked at.
  if (code == Op::kNot) return Bool(Falsy(v.value, v.dtype));
  if (code != Op::kAdd && code != Op::kSub) {
    return Eval::Error(NewRunError(
        task, fmt::format("unsupported op for unary expr: {}", r.op),
        r.op_pos));
  }
  const bool neg = code == Op::kSub;
  Eval out;
  switch (v.dtype) {
    case DType::kBool: {
      const bool b = AsBool(v.value);
      // A sign turns a bool into an int: -true is -1, +true is 1 and -false is 0.
      out.value = int64_t{b ? (neg ? -1 : 1) : 0};
      out.dtype = DType::kInt;
      return out;
    }
    case DType::kInt: {
      const int64_t i = AsInt(v.value);
      // Negating in unsigned arithmetic lets the most negative value wrap to itself.
      out.value = neg ? static_cast<int64_t>(0 - static_cast<uint64_t>(i)) : i;
      out.dtype = DType::kInt;
      return out;
    }
    case DType::kFloat: {
      const double f = AsFloat(v.value);
      // Negation, unlike 0 - f, keeps the sign of zero: 0.0 becomes -0.0.
      out.value = neg ? -f : f;
      out.dtype = DType::kFloat;
      return out;
    }
    default:
      return Eval::Error(
          NewRunError(task,
                      fmt::format("unsuppored operand type for unary op {}: {}",
                                  r.op, ast::String(v.dtype)),
                      r.op_pos));
  }
}

}  // namespace quorvane::pelidra::engine::runtime
