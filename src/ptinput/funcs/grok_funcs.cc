/*
 * Matches text against grok patterns in two phases. While a script is checked, `add_pattern`
 * stores its pattern in the task, and `grok` compiles its literal with the task's patterns and
 * keeps the result on the call node. At run time `grok` only reads that result, matches the key's
 * text, writes the captures to the point and returns a bool through the task's registers. An
 * installed observer is told about each match and its cost.
 */
#include "src/ptinput/funcs/grok_funcs.h"

#include <execinfo.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/mutex.h"
#include "src/grok/grok.h"
#include "src/grok/pattern.h"
#include "src/point/point.h"
#include "src/ptinput/funcs/funcs_log.h"
#include "src/ptinput/funcs/keyref.h"
#include "src/ptinput/funcs/node_kind.h"
#include "src/ptinput/ptinput.h"

namespace quorvane::ptinput::funcs {

namespace {

using pelidra::ast::CallExpr;
using pelidra::ast::NodeType;

// The observer slot. Installed observers are kept for the life of the
// process: a run that loaded one may still be calling it when another is
// put in its place.
class ObserverSlot {
 public:
  // The acquire load pairs with the release store in `Set`, so a run that sees the pointer also
  // sees the finished observer without taking the lock.
  const GrokRunObserver* Get() const {
    return current_.load(std::memory_order_acquire);
  }

  void Set(GrokRunObserver observer) QV_EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    // An empty function is stored as null, so a run can tell from the pointer alone that there is
    // nothing to time or call.
    if (!observer) {
      current_.store(nullptr, std::memory_order_release);
      return;
    }
    // A separate heap object keeps each observer's address fixed when the vector grows; held by
    // value, they would move away from under `current_`.
    kept_.push_back(std::make_unique<GrokRunObserver>(std::move(observer)));
    current_.store(kept_.back().get(), std::memory_order_release);
  }

 private:
  base::Mutex mu_;
  std::vector<std::unique_ptr<GrokRunObserver>> kept_ QV_GUARDED_BY(mu_);
  std::atomic<const GrokRunObserver*> current_{nullptr};
};

ObserverSlot& Slot() {
  static ObserverSlot* const slot = new ObserverSlot;
  return *slot;
}

// The calling thread's stack, one frame a line.
std::string StackTrace() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  std::string out;
  char** names = backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += '\n';
    // `backtrace_symbols` returns null when it cannot allocate, and the raw frame addresses are
    // printed then.
    if (names != nullptr) {
      out += names[i];
    } else {
      out += fmt::format("{}", frames[i]);
    }
  }
  std::free(names);  // NOLINT: backtrace_symbols allocates with malloc
  return out;
}

void ObserveGrokRun(const GrokRunObserver& observer, const Task& task,
                    const CallExpr& call, const grok::RunMeta& meta,
                    base::Clock::MonoTime start) {
  GrokRunInfo info;
  info.script_name = std::string(task.Name());
  info.line = call.name_pos.ln;
  info.column = call.name_pos.col;
  info.pattern_hash = meta.pattern_hash;
  info.path = std::string(grok::String(meta.path));
  info.fallback_reason = std::string(grok::String(meta.fallback_reason));
  info.work_units = meta.work_units;
  // Taken before the observer is called, so the cost leaves out the observer's own time and the
  // field writes that follow.
  info.cost = base::SystemClock().MonoNow() - start;
  std::string failure;
  // An observer's exception stops here and becomes an error line, and the run goes on with its
  // match result. The stack is taken after unwinding, so it shows the path to this call, not the
  // place of the throw.
  try {
    observer(info);
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  BuiltinLog().Log(
      logger::Level::kError,
      fmt::format("grok run observer panic: {}\n{}", failure, StackTrace()));
}

PlErrorPtr Return(Task& task, bool matched) {
  (void)task.Regs().ReturnAppend(Value(matched), DType::kBool);
  return nullptr;
}

// Scratch of the runs, one per thread, so that a warm run allocates only
// the fields it writes.
std::vector<std::string_view>& TextScratch() {
  // The next run on this thread reuses the vector, so its contents must be consumed before `Grok`
  // returns.
  thread_local std::vector<std::string_view> texts;
  return texts;
}
std::vector<grok::CaptureValue>& ValueScratch() {
  thread_local std::vector<grok::CaptureValue> values;
  return values;
}

// The field a typed capture is written as; false for a value of no kind
// the point takes.
bool TypedField(const grok::CaptureValue& v, Value* value, DType* kind) {
  // A capture without a value still succeeds and is written as nil; `false` is left for
  // alternatives not listed here.
  if (std::holds_alternative<std::monostate>(v)) {
    *value = Value();
    *kind = DType::kNil;
  } else if (const bool* b = std::get_if<bool>(&v)) {
    *value = Value(*b);
    *kind = DType::kBool;
  } else if (const int64_t* i = std::get_if<int64_t>(&v)) {
    *value = Value(*i);
    *kind = DType::kInt;
  } else if (const double* f = std::get_if<double>(&v)) {
    *value = Value(*f);
    *kind = DType::kFloat;
  } else if (const auto* s = std::get_if<std::string_view>(&v)) {
    *value = Value(std::string(*s));
    *kind = DType::kStr;
  } else {
    return false;
  }
  return true;
}

// The point the captures go to, with room for `n` more keys and half as
// many again, so that neither writing them one by one nor the few writes a
// script usually makes after a grok regrows its list (each regrowth moves
// every key/value); null without a point input, which refuses every write.
PlInputPt* Target(Task& task, size_t n) {
  base::Result<PlInputPt*> pt = GetPoint(task.InData());
  if (!pt.ok()) return nullptr;
  if (point::Point* p = (*pt)->Point(); p != nullptr) {
    point::KVs& kvs = p->KVs();
    // With 4 keys present and `n` = 6, a capacity below 10 is raised to at least 10 + 10 / 2 = 15;
    // a capacity of 10 or more is left alone.
    if (kvs.capacity() < kvs.size() + n) {
      kvs.reserve(kvs.size() + n + (kvs.size() + n) / 2);
    }
  }
  return *pt;
}

}  // namespace

void SetGrokRunObserver(GrokRunObserver observer) {
  Slot().Set(std::move(observer));
}

PlErrorPtr GrokChecking(Task& task, CallExpr& call) {
  // A call that already holds a compiled pattern keeps it, and its arguments are not examined
  // again.
  if (call.grok != nullptr) return nullptr;
  const auto& args = call.param;
  if (args.size() != 2 && args.size() != 3) {
    return CallError(task, call,
                     fmt::format("func {} expected 2 or 3 args", call.name));
  }
  // Only a literal passes, which lets the run half read the flag from the node without evaluating
  // anything.
  if (args.size() == 3 && KindOf(args[2]) != NodeType::kBoolLiteral) {
    return ArgError(task, args[2],
                    fmt::format("param key expect BoolLiteral, got `{}'",
                                KindName(args[2])));
  }
  if (base::Result<std::string> key = GetKeyName(args[0]); !key.ok()) {
    return ArgError(task, args[0], key.error().message());
  }
  if (KindOf(args[1]) != NodeType::kStringLiteral) {
    return ArgError(task, args[1],
                    "expect StringLiteral, got " + KindName(args[1]));
  }
  base::Result<grok::GrokRegexpRef> re =
      grok::CompilePattern(args[1]->StringLiteral().val, &task);
  if (!re.ok()) return CallError(task, call, re.error().message());
  call.grok = std::move(*re);
  return nullptr;
}

PlErrorPtr Grok(Task& task, const CallExpr& call) {
  // Without a stored pattern the run fails the script as well as returning false, unlike the
  // misses below, which only return false.
  if (call.grok == nullptr) {
    (void)Return(task, false);
    return CallError(task, call, "no grok obj");
  }
  const grok::GrokRegexp& re = *call.grok;
  base::Result<std::string> key = GetKeyName(call.param[0]);
  if (!key.ok()) return Return(task, false);
  base::Result<std::string> text = task.GetKeyConv2Str(*key);
  if (!text.ok()) return Return(task, false);
  // Trimming is on when the third argument is left out; the size test comes first so that
  // `param[2]` is not read past the end.
  const bool trim = call.param.size() < 3 || call.param[2]->BoolLiteral().val;

  // Loaded once per run, so the start time and the report belong to the same observer even if
  // another is installed meanwhile.
  const GrokRunObserver* observer = Slot().Get();
  grok::RunMeta meta;
  grok::RunMeta* meta_out = nullptr;
  base::Clock::MonoTime start{};
  if (observer != nullptr) {
    meta_out = &meta;
    start = base::SystemClock().MonoNow();
  }
  const std::vector<std::string>& names = re.MatchNames();
  if (re.WithTypeInfo()) {
    std::vector<grok::CaptureValue>& values = ValueScratch();
    base::Error err =
        re.RunWithTypeInfoToWithMeta(*text, trim, &values, meta_out);
    // Reported before the error is examined, so failed matches reach the observer too.
    if (observer != nullptr) ObserveGrokRun(*observer, task, call, meta, start);
    if (!err.ok()) return Return(task, false);
    PlInputPt* pt = Target(task, names.size());
    if (pt == nullptr) return Return(task, false);
    for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
      Value value;
      DType kind;
      if (!TypedField(values[i], &value, &kind)) continue;
      if (!pt->Set(PtKeyName(names[i]), std::move(value), kind)) {
        return Return(task, false);
      }
    }
    return Return(task, true);
  }
  // Without declared types the captures are plain text, so they go to the point through `SetStr`
  // with no conversion by kind.
  std::vector<std::string_view>& texts = TextScratch();
  base::Error err = re.RunToWithMeta(*text, trim, &texts, meta_out);
  if (observer != nullptr) ObserveGrokRun(*observer, task, call, meta, start);
  if (!err.ok()) return Return(task, false);
  PlInputPt* pt = Target(task, names.size());
  if (pt == nullptr) return Return(task, false);
  for (size_t i = 0; i < names.size() && i < texts.size(); ++i) {
    if (!pt->SetStr(PtKeyName(names[i]), texts[i])) {
      return Return(task, false);
    }
  }
  return Return(task, true);
}

PlErrorPtr AddPatternChecking(Task& task, CallExpr& call) {
  const auto& args = call.param;
  if (args.size() != 2) {
    return CallError(task, call,
                     fmt::format("func {} expected 2 args", call.name));
  }
  // The name is refused at the call, not at the argument.
  if (KindOf(args[0]) != NodeType::kStringLiteral) {
    return CallError(task, call,
                     "expect StringLiteral, got " + KindName(args[0]));
  }
  if (KindOf(args[1]) != NodeType::kStringLiteral) {
    return ArgError(task, args[1],
                    "expect StringLiteral, got " + KindName(args[1]));
  }
  base::Result<grok::GrokPatternRef> pattern =
      grok::DenormalizePattern(args[1]->StringLiteral().val, &task);
  if (!pattern.ok()) return CallError(task, call, pattern.error().message());
  // Stored only after the pattern was accepted, so a refused definition leaves the task's patterns
  // as they were.
  task.SetPattern(args[0]->StringLiteral().val, std::move(*pattern));
  return nullptr;
}

// The work was done during checking; the row still needs a run half, since table building refuses
// one without it.
PlErrorPtr AddPattern(Task&, const CallExpr&) { return nullptr; }

}  // namespace quorvane::ptinput::funcs
