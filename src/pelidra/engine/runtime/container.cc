// List and map literals, index reads, assignment and slices.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "src/pelidra/engine/runtime/interp.h"
#include "src/pelidra/engine/runtime/values.h"

namespace quorvane::pelidra::engine::runtime {

namespace {

using ast::ListRef;
using ast::MapRef;
using ast::NodePtr;

// Turns a message and a position into a failed Eval, for the functions here that return a value.
// ChangeListOrMapValue returns the bare error and calls NewRunError itself.
Eval Fail(const Task& task, std::string msg, const token::LnColPos& pos) {
  return Eval::Error(NewRunError(task, std::move(msg), pos));
}

// The text of a value of kind str and the number of one of kind int; a
// built-in that broke the kind contract gets empty ones.
const std::string& StrOf(const Value& v) {
  // Static, so that the reference returned for a mismatch stays valid after the call. Otherwise
  // the result points into `v` and must not outlive it.
  static const std::string kEmpty;
  const auto* s = std::get_if<std::string>(&v);
  return s != nullptr ? *s : kEmpty;
}

int64_t IntOf(const Value& v) {
  const auto* i = std::get_if<int64_t>(&v);
  return i != nullptr ? *i : 0;
}

bool IsContainer(DType t) { return t == DType::kList || t == DType::kMap; }

// The arithmetic operator of a compound assignment; empty for "=" and for
// anything unknown.
std::string_view Assign2ArithOp(std::string_view op) {
  // The length test comes first and keeps both character reads in range. "+=" gives "+", while
  // "==" or "<=" pass this test and end in the empty default, which the caller refuses as an
  // unsupported operator.
  if (op.size() != 2 || op[1] != '=') return {};
  switch (op[0]) {
    case '+':
      return "+";
    case '-':
      return "-";
    case '*':
      return "*";
    case '/':
      return "/";
    case '%':
      return "%";
    default:
      return {};
  }
}

// The index walk of a read, from `cur` (a copy: the walk holds what it
// reads while the indexes are evaluated, whatever they change).
Eval SearchListAndMap(Task& task, Value cur,
                      const std::vector<NodePtr>& index) {
  for (const NodePtr& node : index) {
    // The index is evaluated before the container is looked into, so no iterator or element
    // reference is held while script code runs.
    Eval ix = RunStmt(task, node);
    if (ix.err) return ix;
    if (const auto* m = std::get_if<MapRef>(&cur)) {
      if (ix.dtype != DType::kStr) {
        return Fail(task, "key type is not string", ast::NodeStartPos(node));
      }
      const ast::Map* map = m->get();
      const auto it = map == nullptr ? ast::Map::const_iterator()
                                     : map->find(StrOf(ix.value));
      // A missing key ends the walk with nil, and later indexes are not evaluated: on `{"a": 1}`
      // the path ["b"]["c"] gives nil. A key that is present but holds no container differs:
      // ["a"]["c"] fails with "not found".
      if (map == nullptr || it == map->end()) {
        Eval nil;
        nil.dtype = DType::kNil;
        return nil;
      }
      // The element is copied out first, because replacing `cur` may drop the last reference to
      // the container that holds it.
      Value next = it->second;
      cur = std::move(next);
    } else if (const auto* l = std::get_if<ListRef>(&cur)) {
      if (ix.dtype != DType::kInt) {
        return Fail(task, "key type is not int", ast::NodeStartPos(node));
      }
      const int64_t size =
          *l == nullptr ? 0 : static_cast<int64_t>((*l)->size());
      int64_t i = IntOf(ix.value);
      // Negative indexes count from the end. With 3 elements -1 becomes 2, while -4 becomes -1 and
      // is out of range. An empty or null list has size 0 and refuses every index.
      if (i < 0) i += size;
      if (i < 0 || i >= size) {
        return Fail(task, "list index out of range", ast::NodeStartPos(node));
      }
      Value next = (**l)[static_cast<size_t>(i)];
      cur = std::move(next);
    } else {
      return Fail(task, "not found", ast::NodeStartPos(node));
    }
  }
  Eval out;
  // Containers store values without a type beside them, so the type of the result is worked out
  // from the value reached.
  std::tie(out.value, out.dtype) = ast::DectDataType(cur);
  return out;
}

// The index walk of an element write into `cur`. Only the last step
// changes anything, so a write that fails changes nothing.
PlErrorPtr ChangeListOrMapValue(Task& task, Value cur,
                                const std::vector<NodePtr>& index,
                                Value value) {
  const bool nests = std::holds_alternative<ListRef>(value) ||
                     std::holds_alternative<MapRef>(value);
  for (size_t k = 0; k < index.size(); ++k) {
    const NodePtr& node = index[k];
    // Must precede the lookups below: evaluating the index can run script code that changes this
    // container, which would leave an iterator or slot taken earlier dangling.
    Eval ix = RunStmt(task, node);
    if (ix.err) return ix.err;
    const bool last = k + 1 == index.size();
    const auto* m = std::get_if<MapRef>(&cur);
    const auto* l = std::get_if<ListRef>(&cur);
    // Null references are excluded here and for lists, so a write into one ends in "obj not map or
    // list". SearchListAndMap instead reads a null map as having no keys.
    if (m != nullptr && *m != nullptr) {
      if (ix.dtype != DType::kStr) {
        return NewRunError(task, "key type is not string",
                           ast::NodeStartPos(node));
      }
      const auto it = (*m)->find(StrOf(ix.value));
      if (last) {
        // Called only when the new value is itself a list or map, and before the container
        // changes. The list branch keeps the same order.
        if (nests) task.NoteNestedWrite(cur);
        if (it != (*m)->end()) {
          // The old element goes to ReleaseValue while the slot still holds it; after the
          // assignment it could no longer be reached from here.
          ReleaseValue(it->second);
          it->second = std::move(value);
        } else {
          (*m)->emplace(StrOf(ix.value), std::move(value));
        }
        return nullptr;
      }
      // Maps on the way are not created. Writing to m["a"]["b"] needs "a" to exist already; only
      // the last key may be new.
      if (it == (*m)->end()) {
        return NewRunError(task, "key not found", ast::NodeStartPos(node));
      }
      Value next = it->second;
      cur = std::move(next);
    } else if (l != nullptr && *l != nullptr) {
      if (ix.dtype != DType::kInt) {
        return NewRunError(task, "key type is not int",
                           ast::NodeStartPos(node));
      }
      const auto size = static_cast<int64_t>((*l)->size());
      int64_t i = IntOf(ix.value);
      if (i < 0) i += size;
      if (i < 0 || i >= size) {
        return NewRunError(task, "list index out of range",
                           ast::NodeStartPos(node));
      }
      // A reference and not a copy, so that the last step writes into the list itself. Steps
      // before the last copy the slot and go on from there.
      Value& slot = (**l)[static_cast<size_t>(i)];
      if (last) {
        if (nests) task.NoteNestedWrite(cur);
        ReleaseValue(slot);
        slot = std::move(value);
        return nullptr;
      }
      Value next = slot;
      cur = std::move(next);
    } else {
      return NewRunError(task, "obj not map or list", ast::NodeStartPos(node));
    }
  }
  return nullptr;
}

// The new value of a compound assignment, or its error at the operator.
Eval RunAssignArith(Task& task, const Varb& cur, const Eval& value,
                    std::string_view op, const token::LnColPos& op_pos) {
  Eval out;
  base::Error err = Arith(cur.value, cur.dtype, value.value, value.dtype,
                          Assign2ArithOp(op), op, &out.value, &out.dtype);
  if (!err.ok()) return Fail(task, err.message(), op_pos);
  return out;
}

Eval Nil() {
  Eval e;
  e.dtype = DType::kNil;
  return e;
}

}  // namespace

// Builds a new list on each evaluation, so a literal inside a loop does not share its list between
// rounds. The first failing element ends the evaluation, and the partly filled list is dropped.
Eval RunListInitExpr(Task& task, const ast::ListLiteral& r) {
  auto list = std::make_shared<ast::List>();
  list->reserve(r.list.size());
  for (const NodePtr& node : r.list) {
    Eval e = RunStmt(task, node);
    if (e.err) return e;
    // A void element is stored as the absent value it holds.
    list->push_back(std::move(e.value));
  }
  Eval out;
  out.value = std::move(list);
  out.dtype = DType::kList;
  return out;
}

Eval RunMapInitExpr(Task& task, const ast::MapLiteral& r) {
  auto map = std::make_shared<ast::Map>();
  for (const auto& [key_node, value_node] : r.key_vale_list) {
    Eval key = RunStmt(task, key_node);
    if (key.err) return key;
    // The key is tested before its value is evaluated, so a bad key keeps the value expression
    // from running. Keys that the check pass could not judge, such as names and calls, are decided
    // here.
    if (key.dtype != DType::kStr) {
      return Fail(
          task,
          fmt::format("unsupported key data type: {}", ast::String(key.dtype)),
          ast::NodeStartPos(key_node));
    }
    Eval value = RunStmt(task, value_node);
    if (value.err) return value;
    switch (value.dtype) {
      case DType::kNil:
      case DType::kBool:
      case DType::kInt:
      case DType::kFloat:
      case DType::kStr:
      case DType::kList:
      case DType::kMap:
        break;
      // Unlike a list literal, a map literal refuses a void value.
      default:
        return Fail(task,
                    fmt::format("unsupported value data type: {}",
                                ast::String(value.dtype)),
                    ast::NodeStartPos(value_node));
    }
    // With a repeated key the last value wins: `{"a": 1, "a": 2}` holds 2, though both values were
    // evaluated.
    map->insert_or_assign(StrOf(key.value), std::move(value.value));
  }
  Eval out;
  out.value = std::move(map);
  out.dtype = DType::kMap;
  return out;
}

Eval RunIndexExprGet(Task& task, const ast::IndexExpr& r) {
  // The object-less form is only a key path that built-ins read.
  if (!r.obj) return Eval();
  base::Result<KeyRef> key = task.GetKey(r.obj->name);
  if (!key.ok()) return Fail(task, key.error().message(), r.obj->start);
  const Varb& var = key->get();
  if (!IsContainer(var.dtype)) {
    return Fail(task,
                fmt::format("unindexable type: {}", ast::String(var.dtype)),
                r.obj->start);
  }
  // The value is passed by copy, so the walk no longer depends on the variable once it starts. An
  // index expression may assign to the same name without disturbing it.
  return SearchListAndMap(task, var.value, r.index);
}

Eval RunAssignmentExpr(Task& task, const ast::AssignmentExpr& r,
                       bool want_value) {
  if (r.lhs.size() != 1 || r.rhs.size() != 1) {
    return Fail(task,
                "it does not support assigning values to multiple variables "
                "at the same time",
                r.op_pos);
  }
  // The right side is evaluated before the operator and the target are looked at, so its effects
  // and its errors come first.
  Eval value = RunStmt(task, r.rhs[0]);
  if (value.err) return value;
  const bool plain = r.op.size() == 1 && r.op[0] == '=';
  if (!plain && Assign2ArithOp(r.op).empty()) {
    return Fail(task, "unsupported op", r.op_pos);
  }
  const ast::Node* target = r.lhs[0].get();
  if (target == nullptr || !target->has_record()) return Eval();

  // `value` is the one named object returned, so it is built in the
  // caller's; the stored copy is made only when the caller reads it.
  if (target->type() == ast::NodeType::kIdentifier) {
    const std::string& name = target->Identifier().name;
    if (!plain) {
      base::Result<KeyRef> cur = task.GetKey(name);
      // A compound assignment needs a current value. When the lookup of a plain name fails,
      // nothing is stored and the result is nil, whereas an indexed target whose root name is not
      // found is an error.
      if (!cur.ok()) return Nil();
      value = RunAssignArith(task, cur->get(), value, r.op, r.op_pos);
      if (value.err) return value;
    }
    // Without a reader the value is moved into the variable and an empty result returned.
    // Otherwise the variable gets a copy, since `value` is still needed for the return.
    if (!want_value) {
      (void)task.SetVarb(name, std::move(value.value), value.dtype);
      return Eval();
    }
    (void)task.SetVarb(name, value.value, value.dtype);
    return value;
  }

  if (target->type() == ast::NodeType::kIndexExpr) {
    const ast::IndexExpr& ix = target->IndexExpr();
    if (!ix.obj) return Eval();
    base::Result<KeyRef> key = task.GetKey(ix.obj->name);
    if (!key.ok()) return Fail(task, key.error().message(), ix.obj->start);
    // Holds the container by itself, so the walks below keep working on it even if an index
    // expression assigns something else to the name.
    const Value root = key->get().value;
    if (!plain) {
      Eval cur = SearchListAndMap(task, root, ix.index);
      // A failed read, like failed arithmetic below, returns before the write, so the element
      // keeps its old value.
      if (cur.err) return Eval::Error(std::move(cur.err));
      value = RunAssignArith(task, Varb{std::move(cur.value), cur.dtype}, value,
                             r.op, r.op_pos);
      if (value.err) return value;
    }
    PlErrorPtr err = ChangeListOrMapValue(
        task, root, ix.index,
        want_value ? Value(value.value) : std::move(value.value));
    // Must come before the result is returned: the write can still fail, for instance on an index
    // out of range, and the assignment then yields that error and not the value.
    if (err) return Eval::Error(std::move(err));
    if (!want_value) return Eval();
    return value;
  }

  // An attribute path, a literal, a call or a slice: nothing to assign to.
  return Eval();
}

Eval RunSliceExpr(Task& task, const ast::SliceExpr& r) {
  // All four parts are evaluated before any type is tested, so an error inside the step expression
  // is reported ahead of an invalid object type.
  Eval obj = RunStmt(task, r.obj);
  if (obj.err) return obj;
  Eval start = RunStmt(task, r.start);
  if (start.err) return start;
  Eval end = RunStmt(task, r.end);
  if (end.err) return end;
  Eval step = RunStmt(task, r.step);
  if (step.err) return step;

  // These point into `obj`, which has to stay unmoved until the walk is over. If the value does
  // not fit its type, both stay null and the length 0, so nothing is visited.
  const std::string* text = nullptr;
  const ast::List* list = nullptr;
  int64_t len = 0;
  if (obj.dtype == DType::kStr) {
    text = std::get_if<std::string>(&obj.value);
    // Text is measured and indexed in bytes, so a character outside ASCII counts as several
    // positions.
    if (text != nullptr) len = static_cast<int64_t>(text->size());
  } else if (obj.dtype == DType::kList) {
    const auto* ref = std::get_if<ListRef>(&obj.value);
    if (ref != nullptr && *ref != nullptr) {
      list = ref->get();
      len = static_cast<int64_t>(list->size());
    }
  } else {
    return Fail(task, "invalid obj type", ast::NodeStartPos(r.obj));
  }

  // A bound that evaluates to nil counts as left out, just like one that is absent, and gets the
  // default for the direction.
  auto written = [](const Eval& e) {
    return e.dtype != DType::kNil && e.dtype != DType::kVoid;
  };
  int64_t step_n = 1;
  if (written(step)) {
    if (step.dtype != DType::kInt) {
      return Fail(task, "step type must be integer", ast::NodeStartPos(r.step));
    }
    step_n = IntOf(step.value);
    // A step of zero would never move the walk, so it is refused here.
    if (step_n == 0) {
      return Fail(task, "step must be non-zero", ast::NodeStartPos(r.step));
    }
  }
  // The defaults depend on the direction, so the step has to be settled first. On a text of length
  // 5, [::2] starts at 0 and [::-1] at 4.
  int64_t from = step_n > 0 ? 0 : len - 1;
  if (written(start)) {
    if (start.dtype != DType::kInt) {
      return Fail(task, "start type must be integer",
                  ast::NodeStartPos(r.start));
    }
    from = IntOf(start.value);
    // With length 5 a start of -2 becomes 3. A start of -9 becomes -4 and is still negative; the
    // walk below deals with that. The sum cannot overflow, as the two signs differ.
    if (from < 0) from += len;
  }
  // Without an end a reverse slice runs down to the first element; an
  // explicit -1 means the last one.
  int64_t to = step_n > 0 ? len : -1;
  if (written(end)) {
    if (end.dtype != DType::kInt) {
      return Fail(task, "end type must be integer", ast::NodeStartPos(r.end));
    }
    to = IntOf(end.value);
    if (to < 0) to += len;
  }

  std::string out_text;
  // Elements go into a new list, so replacing one in the slice leaves the source as it was. Nested
  // lists and maps are still shared, since only their references are copied.
  auto out_list = list != nullptr ? std::make_shared<ast::List>() : nullptr;
  auto visit = [&](int64_t p) {
    if (list != nullptr) {
      out_list->push_back((*list)[static_cast<size_t>(p)]);
    } else if (text != nullptr) {
      // A byte is the character of that number.
      const auto b =
          static_cast<unsigned char>((*text)[static_cast<size_t>(p)]);
      if (b < 0x80) {
        out_text.push_back(static_cast<char>(b));
      } else {
        // Writes the byte as a two-byte UTF-8 sequence: 0xE9 gives 0xC3 and 0xA9. The result can
        // thus be longer in bytes than the range taken.
        out_text.push_back(static_cast<char>(0xC0 | (b >> 6)));
        out_text.push_back(static_cast<char>(0x80 | (b & 0x3F)));
      }
    }
  };
  // A step past the end of the range stops the walk rather than
  // overflowing, however large it is.
  if (step_n > 0) {
    // Both ends are clamped, which keeps every visited position inside the object. "abcde"[1:9:2]
    // stops at 5, visits 1 and 3 and gives "bd".
    const int64_t stop = std::min(to, len);
    for (int64_t p = std::max<int64_t>(from, 0); p < stop;) {
      visit(p);
      if (__builtin_add_overflow(p, step_n, &p)) break;
    }
  } else {
    // The mirror case: the start is held at the last element and the stop at -1. "abcde"[9:1:-2]
    // starts at 4, visits 4 and 2 and gives "ec". On an empty object the start is at most -1, so
    // the loop is not entered.
    const int64_t stop = std::max<int64_t>(to, -1);
    for (int64_t p = std::min(from, len - 1); p > stop;) {
      visit(p);
      if (__builtin_add_overflow(p, step_n, &p)) break;
    }
  }

  Eval out;
  if (obj.dtype == DType::kList) {
    // A null source list made no output list above, so the result is a new empty list and not a
    // null reference.
    out.value = out_list != nullptr ? std::move(out_list)
                                    : std::make_shared<ast::List>();
    out.dtype = DType::kList;
  } else {
    out.value = std::move(out_text);
    out.dtype = DType::kStr;
  }
  return out;
}

}  // namespace quorvane::pelidra::engine::runtime
