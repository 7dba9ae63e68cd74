/*
 * Turns call arguments into point keys, reads and writes the point behind a task's input, and
 * converts values between kinds. An accessor first passes its input through `GetPoint`, which
 * sorts out a missing or foreign input, then maps the name with `PtKeyName` and hands over to
 * `PlInputPt`. What a caller sees without a point differs: an error, false, an empty text or the
 * current time. `DoCast` is independent of the point: it resolves the target name once, then
 * leaves the work to one helper per target kind, each of which starts from a zero value and
 * overwrites it when the input can be converted.
 */
#include "src/ptinput/funcs/keyref.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "src/base/clock.h"
#include "src/base/strconv.h"
#include "src/base/strings.h"
#include "src/pelidra/ast/conv.h"

namespace quorvane::ptinput::funcs {

namespace {

using pelidra::ast::DType;
using pelidra::ast::Input;
using pelidra::ast::NodeType;
using pelidra::ast::Value;

// 2^53: every integer up to it in magnitude is exact as a float.
constexpr int64_t kExactFloatInt = int64_t{1} << 53;

}  // namespace

// The result is a view of either a literal or the caller's own text, so it must not outlive `key`.
// Mapping twice is harmless, since "message" maps to itself.
std::string_view PtKeyName(std::string_view key) {
  return key == "_" ? std::string_view("message") : key;
}

pelidra::errchain::PlErrorPtr ArgError(
    const pelidra::engine::runtime::Task& task, const pelidra::ast::Node* node,
    std::string msg) {
  return pelidra::engine::runtime::NewRunError(
      task, std::move(msg), pelidra::ast::NodeStartPos(node));
}

pelidra::errchain::PlErrorPtr CallError(
    const pelidra::engine::runtime::Task& task,
    const pelidra::ast::CallExpr& call, std::string msg) {
  return pelidra::engine::runtime::NewRunError(task, std::move(msg),
                                               call.name_pos);
}

base::Result<std::string> GetKeyName(const pelidra::ast::Node* node) {
  const NodeType type = node == nullptr ? NodeType::kInvalid : node->type();
  // The record accessors below are reached only when the node has its record; without one even an
  // identifier node ends in the error, which still names its kind.
  if (node != nullptr && node->has_record()) {
    switch (type) {
      case NodeType::kIdentifier:
        return node->Identifier().name;
      case NodeType::kStringLiteral:
        return node->StringLiteral().val;
      case NodeType::kAttrExpr:
        return node->String();
      default:
        break;
    }
  }
  return base::Error::New(
      "expect StringLiteral or Identifier or AttrExpr, got " +
      std::string(pelidra::ast::String(type)));
}

pelidra::errchain::PlErrorPtr CheckKeyRef(
    const pelidra::engine::runtime::Task& task,
    const pelidra::ast::NodePtr& node) {
  base::Result<std::string> key = GetKeyName(node);
  if (key.ok()) return nullptr;
  return ArgError(task, node, key.error().message());
}

// An empty result does not prove a refused node: the literal '' resolves to the empty name as
// well. Validity has to be settled by `CheckKeyRef` beforehand.
std::string CheckedKeyName(const pelidra::ast::NodePtr& node) {
  base::Result<std::string> key = GetKeyName(node);
  return key.ok() ? *std::move(key) : std::string();
}

std::string_view ValueTypeName(DType kind) {
  switch (kind) {
    case DType::kBool:
      return "bool";
    case DType::kInt:
      return "int64";
    case DType::kFloat:
      return "float64";
    case DType::kStr:
      return "string";
    case DType::kList:
      return "list";
    case DType::kMap:
      return "map";
    default:
      return "nil";
  }
}

base::Result<PlInputPt*> GetPoint(Input* input) {
  // Tested before the cast because `dynamic_cast` of a null pointer yields null too, and a missing
  // input would then be reported as `ErrNotPoint`.
  if (input == nullptr) return ErrNilInput;
  auto* pt = dynamic_cast<PlInputPt*>(input);
  if (pt == nullptr) return ErrNotPoint;
  return pt;
}

namespace {

base::Error ReadKey(Input* input, std::string_view key, bool raw, Value* value,
                    DType* kind) {
  // Both outputs are overwritten on failure, so a caller that reuses its variables cannot mistake
  // an earlier read for this one.
  base::Result<PlInputPt*> pt = GetPoint(input);
  if (!pt.ok()) {
    *value = Value();
    *kind = DType::kInvalid;
    return pt.error();
  }
  return raw ? (*pt)->GetRaw(PtKeyName(key), value, kind)
             : (*pt)->Get(PtKeyName(key), value, kind);
}

}  // namespace

base::Error GetPtKey(Input* input, std::string_view key, Value* value,
                     DType* kind) {
  return ReadKey(input, key, false, value, kind);
}

base::Error GetPtKeyRaw(Input* input, std::string_view key, Value* value,
                        DType* kind) {
  return ReadKey(input, key, true, value, kind);
}

bool AddKey2PtWithVal(Input* input, std::string_view key, Value value,
                      DType kind, KeyKind key_kind) {
  base::Result<PlInputPt*> pt = GetPoint(input);
  if (!pt.ok()) return false;
  if (key_kind == KeyKind::kTag) {
    return (*pt)->SetTag(PtKeyName(key), std::move(value), kind);
  }
  return (*pt)->Set(PtKeyName(key), std::move(value), kind);
}

void DeletePtKey(Input* input, std::string_view key) {
  base::Result<PlInputPt*> pt = GetPoint(input);
  if (pt.ok()) (*pt)->Delete(PtKeyName(key));
}

base::Error RenamePtKey(Input* input, std::string_view new_key,
                        std::string_view old_key) {
  // Both names are mapped before they are compared, so renaming "_" to "message" counts as equal
  // and succeeds before the input is even looked at.
  new_key = PtKeyName(new_key);
  old_key = PtKeyName(old_key);
  if (new_key == old_key) return base::Error();
  base::Result<PlInputPt*> pt = GetPoint(input);
  if (!pt.ok()) return pt.error();
  // The order flips here: this function takes the new name first, `RenameKey` the old one.
  return (*pt)->RenameKey(old_key, new_key);
}

base::Error SetPtName(Input* input, std::string name) {
  base::Result<PlInputPt*> pt = GetPoint(input);
  if (!pt.ok()) return pt.error();
  (*pt)->SetPtName(std::move(name));
  return base::Error();
}

std::string GetPtName(Input* input) {
  base::Result<PlInputPt*> pt = GetPoint(input);
  // Callers cannot tell this from a point whose name is empty.
  if (!pt.ok()) return std::string();
  return (*pt)->GetPtName();
}

base::Error MarkPtDrop(Input* input) {
  base::Result<PlInputPt*> pt = GetPoint(input);
  if (!pt.ok()) return pt.error();
  (*pt)->MarkDrop(true);
  return base::Error();
}

int64_t PointTime(Input* input) {
  base::Result<PlInputPt*> pt = GetPoint(input);
  if (!pt.ok()) {
    return base::UnixNanos(base::SystemClock().WallNow());
  }
  // `count()` is taken without a conversion, so the nanosecond promise rests on the tick of the
  // time point that `PtTime` returns.
  return (*pt)->PtTime().time_since_epoch().count();
}

int64_t FloatToInt(double f) {
  // NaN compares false with both bounds below, so without this test it would reach the cast, which
  // is undefined for it.
  if (std::isnan(f)) return 0;
  // -2^63 and 2^63 are exact floats; everything strictly between them
  // truncates to an int64.
  constexpr double kTwo63 = 9223372036854775808.0;
  // The bounds are uneven on purpose: 2^63 is one above the largest int64 and must be clamped,
  // while -2^63 is itself an int64 and may go on to the cast. Casting a value outside the range
  // would be undefined behaviour.
  if (f >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (f < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);
}

namespace {

enum class CastTo { kInt, kFloat, kBool, kStr, kNone };

CastTo CastTarget(std::string_view type) {
  const std::string lower = base::ToLower(type);
  if (lower == "int") return CastTo::kInt;
  if (lower == "float") return CastTo::kFloat;
  if (lower == "bool") return CastTo::kBool;
  if (lower == "str" || lower == "string") return CastTo::kStr;
  return CastTo::kNone;
}

// A text read as a float; 0 for anything that is not one, surrounding
// spaces and values beyond the float range included.
double TextToFloat(const std::string& s) {
  base::Result<double> f = base::ParseFloat(s);
  return f.ok() ? *f : 0;
}

// Beyond 2^53 the result is what the nearest float holds: 9007199254740993 lies halfway between
// two floats and becomes 9007199254740992. The way back needs the clamp in `FloatToInt`, because
// INT64_MAX rounds up to 2^63.
int64_t IntToInt(int64_t i) {
  if (i >= -kExactFloatInt && i <= kExactFloatInt) return i;
  return FloatToInt(static_cast<double>(i));
}

// `kind` picks the branch and `get_if` confirms that the value really holds that type; if the two
// disagree, the result stays 0 instead of throwing.
std::pair<Value, DType> ToInt(const Value& v, DType kind) {
  int64_t out = 0;
  switch (kind) {
    case DType::kBool:
      if (const bool* b = std::get_if<bool>(&v)) out = *b ? 1 : 0;
      break;
    case DType::kInt:
      if (const int64_t* i = std::get_if<int64_t>(&v)) out = IntToInt(*i);
      break;
    case DType::kFloat:
      if (const double* f = std::get_if<double>(&v)) out = FloatToInt(*f);
      break;
    case DType::kStr:
      if (const auto* s = std::get_if<std::string>(&v)) {
        // Going through a float lets "12.9" give 12, but costs large integers their exactness even
        // in plain digits: "9007199254740993" gives 9007199254740992.
        out = FloatToInt(TextToFloat(*s));
      }
      break;
    default:
      break;
  }
  return {Value(out), DType::kInt};
}

std::pair<Value, DType> ToFloat(const Value& v, DType kind) {
  double out = 0;
  switch (kind) {
    case DType::kBool:
      if (const bool* b = std::get_if<bool>(&v)) out = *b ? 1 : 0;
      break;
    case DType::kInt:
      if (const int64_t* i = std::get_if<int64_t>(&v)) {
        out = static_cast<double>(*i);
      }
      break;
    case DType::kFloat:
      if (const double* f = std::get_if<double>(&v)) out = *f;
      break;
    case DType::kStr:
      if (const auto* s = std::get_if<std::string>(&v)) out = TextToFloat(*s);
      break;
    default:
      break;
  }
  return {Value(out), DType::kFloat};
}

std::pair<Value, DType> ToBool(const Value& v, DType kind) {
  bool out = false;
  switch (kind) {
    case DType::kBool:
      if (const bool* b = std::get_if<bool>(&v)) out = *b;
      break;
    case DType::kInt:
      if (const int64_t* i = std::get_if<int64_t>(&v)) out = *i != 0;
      break;
    case DType::kFloat:
      // NaN is not 0, so it is true.
      if (const double* f = std::get_if<double>(&v)) out = *f != 0;
      break;
    case DType::kStr:
      if (const auto* s = std::get_if<std::string>(&v)) {
        base::Result<bool> b = base::ParseBool(*s);
        // Text counts as true only if `ParseBool` both accepts it and reads it as true, so "yes"
        // gives false although a nonzero number gives true.
        out = b.ok() && *b;
      }
      break;
    default:
      break;
  }
  return {Value(out), DType::kBool};
}

std::pair<Value, DType> ToStr(const Value& v, DType kind) {
  switch (kind) {
    case DType::kBool:
    case DType::kInt:
    case DType::kFloat:
    case DType::kStr:
      return {Value(PlainText(v)), DType::kStr};
    default:
      // Lists, maps and nil become empty text here, not JSON; the JSON form comes from the
      // converted read of a key, not from a cast.
      return {Value(std::string()), DType::kStr};
  }
}

}  // namespace

std::pair<Value, DType> DoCast(const Value& value, DType kind,
                               std::string_view type) {
  switch (CastTarget(type)) {
    case CastTo::kInt:
      return ToInt(value, kind);
    case CastTo::kFloat:
      return ToFloat(value, kind);
    case CastTo::kBool:
      return ToBool(value, kind);
    case CastTo::kStr:
      return ToStr(value, kind);
    case CastTo::kNone:
      break;
  }
  // Reached for an unknown type name: the value is dropped and the nil kind tells the caller that
  // no conversion took place.
  return {Value(), DType::kNil};
}

}  // namespace quorvane::ptinput::funcs
