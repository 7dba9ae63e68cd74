// Point creation and sampling: create_point, sample.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "src/pelidra/engine/runtime/interp.h"
#include "src/pelidra/engine/runtime/script.h"
#include "src/ptinput/funcs/families.h"
#include "src/ptinput/funcs/funcs_log.h"
#include "src/ptinput/funcs/keyref.h"
#include "src/ptinput/funcs/node_kind.h"
#include "src/ptinput/funcs/point_docs.h"
#include "src/ptinput/funcs/point_funcs.h"
#include "src/ptinput/funcs/wrap.h"

namespace quorvane::ptinput::funcs {

using pelidra::ast::CallExpr;
using pelidra::ast::NodePtr;
using pelidra::ast::NodeType;
using pelidra::engine::runtime::Eval;
using pelidra::engine::runtime::RunStmt;

std::optional<point::Category> ScriptCategory(std::string_view text) {
  using point::Category;
  // Each category has two rows, short form and long name. The documentation pages of
  // create_point() list the same names, so a new row belongs there too.
  static constexpr std::pair<std::string_view, Category> kTable[] = {
      {"M", Category::kMetric},         {"metric", Category::kMetric},
      {"N", Category::kNetwork},        {"network", Category::kNetwork},
      {"O", Category::kObject},         {"object", Category::kObject},
      {"CO", Category::kCustomObject},  {"custom_object", Category::kCustomObject},
      {"L", Category::kLogging},        {"logging", Category::kLogging},
      {"T", Category::kTracing},        {"tracing", Category::kTracing},
      {"R", Category::kRUM},            {"rum", Category::kRUM},
      {"S", Category::kSecurity},       {"security", Category::kSecurity},
      {"DT", Category::kDialTesting},   {"dialtesting", Category::kDialTesting},
  };
  // The whole text must be equal, so "Metric" and "m" run through the table and give no category.
  for (const auto& [name, category] : kTable) {
    if (name == text) return category;
  }
  return std::nullopt;
}

PlErrorPtr CheckUseArgs(Task& task, const CallExpr& call) {
  // The count comes first because the next test reads param[0]. These are the arguments as
  // written, not the normalized ones.
  if (call.param.size() != 1) {
    return CallError(task, call,
                     fmt::format("func {} expects 1 args", call.name));
  }
  if (KindOf(call.param[0]) != NodeType::kStringLiteral) {
    return ArgError(task, call.param[0],
                    "param key expects StringLiteral, got " +
                        KindName(call.param[0]));
  }
  return nullptr;
}

PlErrorPtr UseChecking(Task& task, CallExpr& call) {
  if (PlErrorPtr err = CheckUseArgs(task, call)) return err;
  // Recorded only after the checks have passed, so a recorded call has exactly one string literal
  // as its argument. The task gets a pointer to the node, which must therefore outlive its use in
  // the link step.
  task.SetCallRef(&call);
  return nullptr;
}

namespace {

// Null stands for the system clock.
std::atomic<const base::Clock*> sample_clock{nullptr};

const base::Clock& SampleClock() {
  // Loaded once into a local, so that the null test and the use see the same pointer even if
  // another thread replaces it in between. The acquire pairs with the release in
  // SetSampleClockForTesting, which makes the clock's earlier setup visible here.
  const base::Clock* c = sample_clock.load(std::memory_order_acquire);
  return c != nullptr ? *c : base::SystemClock();
}

}  // namespace

void SetSampleClockForTesting(const base::Clock* clock) {
  sample_clock.store(clock, std::memory_order_release);
}

namespace {

// ---- create_point ----

constexpr std::string_view kCreatePointArgs[] = {
    "name", "tags", "fields", "ts", "category", "after_use"};
// Positions in kCreatePointArgs, and so in param_normalized. The two lists must change together,
// and kAfterUse must stay the last, since CreatePoint expects kAfterUse + 1 = 6 slots.
constexpr size_t kName = 0, kTags = 1, kFields = 2, kTs = 3, kCategory = 4,
                 kAfterUse = 5;

// The use() node that create_point()'s check builds for its after_use
// literal; the link step stores the named script in it.
using AfterUse = std::shared_ptr<CallExpr>;

// Puts the arguments into their named slots and turns an after_use literal into a use() call that
// the link step can resolve. The finished node is kept in private_data, where CreatePoint looks
// for it at run time.
PlErrorPtr CreatePointChecking(Task& task, CallExpr& call) {
  // The 3 makes name, tags and fields required, so a call with two arguments fails to compile with
  // "parameter fields is required". Later slots may stay null.
  if (PlErrorPtr err =
          NormalizeFuncArgsDeprecated(task, call, kCreatePointArgs, 3)) {
    return err;
  }
  const NodePtr& after_use = call.param_normalized[kAfterUse];
  // private_data stays empty on this path, which is how CreatePoint knows that there is no script
  // to run.
  if (after_use == nullptr) return nullptr;
  if (KindOf(after_use) != NodeType::kStringLiteral) {
    return ArgError(task, after_use,
                    "param after_use expects StringLiteral, got " +
                        KindName(after_use));
  }
  auto use = std::make_shared<CallExpr>();
  use->name = "use";
  // Placing the made-up call at the literal lets link errors point there: for create_point('p',
  // nil, nil, after_use = 't') they name column 41, where 't' begins.
  use->name_pos = pelidra::ast::NodeStartPos(after_use);
  use->param.push_back(after_use);
  // The call node owns the use() node, so the call reference the task
  // records lives as long as the script.
  call.private_data = AfterUse(use);
  // The literal test in UseChecking cannot fail here, as the kind was checked above; the call is
  // made to record the reference.
  return UseChecking(task, *use);
}

PlErrorPtr TypeError(Task& task, const NodePtr& node, std::string_view want,
                     DType got) {
  return ArgError(task, node,
                  fmt::format("type of parameter expected to be {}, got {}",
                              want, ValueTypeName(got)));
}

// A field value as the new point keeps it: integers of every width as
// int64, floats as float64, bytes as text; nothing for nil, lists and maps.
std::optional<Value> FieldValue(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::optional<Value> {
        using T = std::decay_t<decltype(x)>;
        // bool has to be named before the integral branch, because it is an integral type too and
        // true would otherwise be stored as the integer 1.
        if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int64_t> ||
                      std::is_same_v<T, double> ||
                      std::is_same_v<T, std::string>) {
          return Value(x);
        } else if constexpr (std::is_integral_v<T>) {
          return Value(static_cast<int64_t>(x));
        } else if constexpr (std::is_same_v<T, float>) {
          return Value(static_cast<double>(x));
        } else if constexpr (std::is_same_v<T, pelidra::ast::Bytes>) {
          return Value(x.data);
        } else {
          return std::nullopt;
        }
      },
      static_cast<const pelidra::ast::ValueVariant&>(v));
}

// Evaluates an optional slot. Answers false when the call must end without
// effect (an evaluation error, which create_point swallows for every
// argument but the name).
bool EvalQuiet(Task& task, const NodePtr& node, Eval* out) {
  *out = RunStmt(task, node);
  return out->err == nullptr;
}

// Evaluates the slots in order, builds the point, runs the after_use script over it and only then
// attaches it to the input. A value of the wrong type stops the script with an error at that
// argument. An evaluation error stops it only for the name; for the other slots the call ends
// quietly and no point is made.
PlErrorPtr CreatePoint(Task& task, const CallExpr& call) {
  base::Result<PlInputPt*> input = GetPoint(task.InData());
  // Guards the slot indexes below: a call whose arguments were not normalized has no effect.
  if (!input.ok() || call.param_normalized.size() != kAfterUse + 1) {
    return nullptr;
  }
  const auto& args = call.param_normalized;

  Eval name = RunStmt(task, args[kName]);
  if (name.err) return name.err;
  // Nil is refused as well, so the name is the one slot that must hold a real value.
  if (name.dtype != DType::kStr) {
    return TypeError(task, args[kName], "string", name.dtype);
  }

  std::map<std::string, std::string, std::less<>> tags;
  Eval e;
  // tags and fields need no null test, unlike ts and category below, because the check makes them
  // required. A script leaves them out by passing nil.
  if (!EvalQuiet(task, args[kTags], &e)) return nullptr;
  if (e.dtype != DType::kNil) {
    if (e.dtype != DType::kMap) return TypeError(task, args[kTags], "map", e.dtype);
    for (const auto& [k, v] : *std::get<pelidra::ast::MapRef>(e.value)) {
      // Values of other kinds are skipped without an error: {'a': 1, 'b': 'x'} gives only the tag
      // b.
      if (const auto* s = std::get_if<std::string>(&v)) tags.emplace(k, *s);
    }
  }

  pelidra::ast::Map fields;
  if (!EvalQuiet(task, args[kFields], &e)) return nullptr;
  if (e.dtype != DType::kNil) {
    if (e.dtype != DType::kMap) {
      return TypeError(task, args[kFields], "map", e.dtype);
    }
    for (const auto& [k, v] : *std::get<pelidra::ast::MapRef>(e.value)) {
      if (std::optional<Value> kept = FieldValue(v)) {
        fields.emplace(k, *std::move(kept));
      }
    }
  }

  // Zero means that no time was given, and it stays so when the slot is absent or nil.
  int64_t ts = 0;
  if (args[kTs] != nullptr) {
    if (!EvalQuiet(task, args[kTs], &e)) return nullptr;
    if (e.dtype != DType::kNil) {
      if (e.dtype != DType::kInt) {
        return TypeError(task, args[kTs], "int64", e.dtype);
      }
      ts = std::get<int64_t>(e.value);
    }
  }

  point::Category category = point::Category::kMetric;
  if (args[kCategory] != nullptr) {
    if (!EvalQuiet(task, args[kCategory], &e)) return nullptr;
    if (e.dtype != DType::kNil) {
      if (e.dtype != DType::kStr) {
        return TypeError(task, args[kCategory], "str", e.dtype);
      }
      std::optional<point::Category> c =
          ScriptCategory(std::get<std::string>(e.value));
      // An unknown name such as 'keyevent' drops the point without an error, whereas a category
      // that is not text stops the script.
      if (!c) return nullptr;
      category = *c;
    }
  }

  // ts = 1 gives one nanosecond after the epoch, while 0 and -5 both take the input's time, so a
  // script cannot set a time at or before the epoch.
  const point::SysTime time =
      ts > 0 ? point::SysTime(std::chrono::nanoseconds(ts)) : (*input)->PtTime();
  // The name is moved out of its Eval, which must not be read again after this.
  std::shared_ptr<PlInputPt> made =
      NewPlPt(category, std::get<std::string>(std::move(name.value)), tags,
              fields, time);

  // The pointer form of any_cast gives null for an empty private_data, where the reference form
  // would throw.
  if (const auto* use = std::any_cast<AfterUse>(&call.private_data)) {
    if (const auto* script = pelidra::engine::runtime::LinkedScript(**use)) {
      // Runs before the point is attached, so the script's changes are part of the point, and a
      // failure discards the point with made. The caller's signal is passed on to this inner run.
      if (PlErrorPtr err = script->Run(made.get(), task.Signal())) {
        // Adds the place of this call below the inner error, as in "helper:1:7: ..." followed by
        // "main:2:1:".
        err->ChainAppend(task.Name(), call.name_pos);
        return err;
      }
    }
  }
  (*input)->AppendSubPoint(std::move(made));
  return nullptr;
}

// ---- sample ----

PlErrorPtr SampleArgsCheck(Task& task, const CallExpr& call) {
  if (call.param.size() != 1) {
    return CallError(task, call,
                     fmt::format("func {} expects 1 arg", call.name));
  }
  // A bare variable is refused at compile time, while an expression such as 0.1 * 2 passes and has
  // its result checked when it runs.
  if (!KindIn(call.param[0], {NodeType::kIntLiteral, NodeType::kFloatLiteral,
                              NodeType::kArithmeticExpr})) {
    return ArgError(task, call.param[0],
                    "expect NumberLiteral or ArithmeticExpr, got " +
                        KindName(call.param[0]));
  }
  return nullptr;
}

PlErrorPtr SampleChecking(Task& task, CallExpr& call) {
  return SampleArgsCheck(task, call);
}

PlErrorPtr Sample(Task& task, const CallExpr& call) {
  // Repeating the check at run time keeps param[0] valid and leaves arithmetic expressions as the
  // only kind that reaches the default branch below.
  if (PlErrorPtr err = SampleArgsCheck(task, call)) return err;
  const NodePtr& arg = call.param[0];
  double p = 0;
  switch (arg->type()) {
    case NodeType::kIntLiteral:
      p = static_cast<double>(arg->IntegerLiteral().val);
      break;
    case NodeType::kFloatLiteral:
      p = arg->FloatLiteral().val;
      break;
    default: {
      // An expression can pass the check and still give a value that is no number: 'a' + 'b'
      // evaluates to text and ends in the error below.
      Eval e = pelidra::engine::runtime::RunArithmeticExpr(
          task, arg->ArithmeticExpr());
      if (e.err) return e.err;
      if (e.dtype == DType::kInt) {
        p = static_cast<double>(std::get<int64_t>(e.value));
      } else if (e.dtype == DType::kFloat) {
        p = std::get<double>(e.value);
      } else {
        return ArgError(task, arg,
                        "data type of the result of arithmetic expression is "
                        "neither float nor int");
      }
    }
  }
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  // It must not reach the conversion to int64_t below, which is undefined for NaN.
  if (!(p >= 0 && p <= 1)) {
    BuiltinLog().Log(logger::Level::kError,
                     "sampling probability should be in the range [0, 1]");
    // Returns before ReturnAppend, so the call has no value, yet the script goes on.
    return nullptr;
  }
  // Not random: the microseconds of the wall clock. A threshold t answers
  // true for t + 1 of the 100 residues, so 1 is always true.
  const auto threshold = static_cast<int64_t>(p * 100);
  // Nanoseconds / 1000 gives microseconds, and % 100 keeps the last two digits. A time ending in
  // 28999 ns draws 28, which p = 0.29 accepts, since 0.29 * 100 truncates to 28; one microsecond
  // later it draws 29 and the answer is false.
  const int64_t draw = base::UnixNanos(SampleClock().WallNow()) / 1000 % 100;
  task.Regs().ReturnAppend(Value(threshold >= draw), DType::kBool);
  return nullptr;
}

constexpr CategoryLabel kCategoryOther{"其他", "Other"};

constexpr Function kFuncs[] = {
    {.name = "create_point",
     .call = CreatePoint,
     .check = CreatePointChecking,
     .doc_zh = docs::kCreatePointZh,
     .doc_en = docs::kCreatePointEn,
     .category = kCategoryOther},
    {.name = "sample",
     .call = Sample,
     .check = SampleChecking,
     .doc_zh = docs::kSampleZh,
     .doc_en = docs::kSampleEn,
     .category = kCategoryOther},
};
// Stops the build when an entry is out of name order or repeated, so a new function has to be
// inserted at its sorted place.
static_assert(SortedUniqueNames(kFuncs));

}  // namespace

Family RegisterPointFuncs() { return Family{.funcs = kFuncs}; }

}  // namespace quorvane::ptinput::funcs
