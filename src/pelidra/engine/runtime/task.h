#pragma once

// `Task`: the whole state of one run, or one static check, of one script:
// the chain of variable scopes (and the grok patterns that checks store in
// them), the six result registers of built-in functions, the run and check
// function tables, the input, the stop signal, the break/continue/exit
// flags, the `use()` call references and the script name that every error
// position carries. The interpreter and the check pass keep all their state
// here, and it is all a built-in function sees besides its call node.
//
// Life of a task: `GetContext` takes a zeroed one from the pool;
// `InitCtx` (run) or `InitCtxForCheck` (check) prepares it; one run or
// check uses it; dropping the `TaskPtr` zeroes it and puts it back.
//
// Thread-safety: a task belongs to the one run on one thread from
// `GetContext` until it is put back; nothing in it is locked. The pool keeps
// idle tasks per thread, so taking and returning take no lock either.

#include <any>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/base/error.h"
#include "src/base/result.h"
#include "src/grok/pattern.h"
#include "src/pelidra/ast/ast.h"
#include "src/pelidra/ast/input.h"
#include "src/pelidra/ast/value.h"
#include "src/pelidra/engine/runtime/values.h"
#include "src/pelidra/errchain/errchain.h"
#include "src/pelidra/token/pos.h"

namespace quorvane::pelidra::engine::runtime {

using ast::DType;
using ast::Value;
using errchain::PlErrorPtr;

class Task;

// One variable.
struct Varb {
  Value value;
  DType dtype = DType::kInvalid;
};

// What `GetKey` resolves a name to: the variable itself (a change made
// through it changes the variable), or a copy of the record key's value
// that is linked to nothing.
class KeyRef {
 public:
  explicit KeyRef(Varb* var) : var_(var) {}
  KeyRef(Value value, DType dtype) : own_{std::move(value), dtype} {}

  Varb& get() { return var_ != nullptr ? *var_ : own_; }
  const Varb& get() const { return var_ != nullptr ? *var_ : own_; }
  Varb* operator->() { return &get(); }
  const Varb* operator->() const { return &get(); }
  // True when the name is a variable.
  bool is_variable() const { return var_ != nullptr; }

 private:
  Varb* var_ = nullptr;
  Varb own_;
};

// Tells a run to stop: `ExitSignal` answers true once the run must end
// (the delivery engine's does 100 ms after the record's run began). It is
// polled after every statement and every loop iteration, so it must be
// cheap.
class Signal {
 public:
  virtual ~Signal() = default;
  virtual bool ExitSignal() = 0;
};

// A register index, 0 to 5.
using PlRegRange = uint64_t;

// The six result registers of a task. A built-in returns its values
// through `ReturnAppend`; the call's value is register 0.
class PlReg {
 public:
  static constexpr size_t kSize = 6;

  // Every filled register becomes void with no value.
  void Reset() {
    for (uint64_t i = 0; i < count_; ++i) {
      dtypes_[i] = DType::kVoid;
      ReleaseValue(values_[i]);
    }
    count_ = 0;
  }
  // Stores the next result; false (and nothing stored) once all six are
  // filled.
  bool ReturnAppend(Value value, DType dtype) {
    if (count_ >= kSize) return false;
    values_[count_] = std::move(value);
    dtypes_[count_] = dtype;
    ++count_;
    return true;
  }
  uint64_t Count() const { return count_; }
  // A register's content, filled by the current call or not; "invalid
  // r<i>" above 5.
  base::Result<Varb> Get(PlRegRange i) const;

  // Register 0, moved out. REQUIRES: Count() > 0.
  Varb TakeFirst() { return Varb{std::move(values_[0]), dtypes_[0]}; }

  // Every register back to a fresh task's: invalid, no value.
  void Zero();

 private:
  uint64_t count_ = 0;
  std::array<DType, kSize> dtypes_{};
  std::array<Value, kSize> values_;
};

// The run half and the check half of a built-in function. The check half
// runs once per call site during the check pass and may prepare the call
// node (`param_normalized`, `private_data`, `grok`, `re`); the run half runs
// on every evaluation, reads the call node only (the tree is shared by
// concurrent runs), evaluates the arguments it uses with `RunStmt` before
// it appends any result, and returns values only through `Regs()`. Both
// answer null to go on, or a `PlError` positioned at the offending node.
using FuncCall = PlErrorPtr (*)(Task& task, const ast::CallExpr& call);
using FuncCheck = PlErrorPtr (*)(Task& task, ast::CallExpr& call);

struct FuncNameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const {
    return std::hash<std::string_view>()(s);
  }
};

// Function name, as scripts write it, to its run or check half.
using FuncCallMap =
    std::unordered_map<std::string, FuncCall, FuncNameHash, std::equal_to<>>;
using FuncCheckMap =
    std::unordered_map<std::string, FuncCheck, FuncNameHash, std::equal_to<>>;

// A run option, applied to the task before the run sets its own fields.
using Opt = std::function<void(Task&)>;

// A `PlError` at `pos` of the running script.
PlErrorPtr NewRunError(const Task& task, std::string msg,
                       const token::LnColPos& pos);

class Task final : public grok::PatternStorageIface {
 public:
  Task();
  ~Task() override;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Prepares a taken task for a run: a new empty global scope, `opts`
  // applied in order, registers reset, then the input, run table, call
  // references, signal and name set and every flag cleared.
  // REQUIRES: the tables, the name and the call references outlive the
  // run (they belong to the script).
  void InitCtx(ast::Input* input, const FuncCallMap* func_call,
               const std::vector<ast::CallExpr*>& call_ref, Signal* signal,
               std::string_view name, std::span<const Opt> opts = {});
  // The same for a check: no input, no signal, an empty call-reference
  // list, and the check table.
  void InitCtxForCheck(const FuncCallMap* func_call,
                       const FuncCheckMap* func_check, std::string_view name);

  std::string_view Name() const { return name_; }

  // Task-private values that a run option supplied.
  bool PValue(std::string_view key, std::any* value) const;
  void SetPValue(std::string key, std::any value);

  // The run's input; null in a check.
  ast::Input* InData() const { return input_; }
  // The run's signal, possibly null; a built-in that runs another script
  // passes it on.
  runtime::Signal* Signal() const { return signal_; }

  PlReg& Regs() { return regs_; }

  // Assigns a variable: the nearest scope that holds the name, else a new
  // variable in the current scope. The name "_" means "message". Never
  // fails.
  base::Error SetVarb(std::string_view name, Value value, DType dtype);

  // A variable of that name, else the input's key of that name (a copy),
  // else "key not found". "_" means "message".
  base::Result<KeyRef> GetKey(std::string_view name);

  // Resolves like `GetKey` and answers the value's text form
  // (`ast::Conv2String`): "nil" when neither a variable nor a record key
  // has the name, the conversion's error for a value that has no text.
  base::Result<std::string> GetKeyConv2Str(std::string_view name);

  // The variable of that name ("_" meaning "message"), or null.
  Varb* FindVarb(std::string_view name);

  // What an identifier evaluates to: the variable, else the input's key,
  // else nil.
  void ReadName(std::string_view name, Value* value, DType* dtype);

  // Ends the run after the current statement.
  void SetExit() { proc_exit_ = true; }

  // Appends a `use` call node (check pass).
  void SetCallRef(ast::CallExpr* call) { call_ref_.push_back(call); }
  const std::vector<ast::CallExpr*>& CallRef() const { return call_ref_; }
  std::vector<ast::CallExpr*> TakeCallRef() { return std::move(call_ref_); }

  bool GetFuncCall(std::string_view name, FuncCall* fn) const;
  bool GetFuncCheck(std::string_view name, FuncCheck* fn) const;

  // Scopes. Every `StackEnterNew` is matched by one `StackExitCur`; the
  // global scope is never left (`StackExitCur` there does nothing).
  void StackEnterNew() { frames_.push_back(Frame{nvars_, nullptr}); }
  void StackExitCur();
  // Empties the current scope's variables and patterns; it stays current.
  void StackClear();

  // Patterns stored by checks in the scope chain, innermost first, then the
  // default patterns; null when none has the name.
  grok::GrokPatternRef GetPattern(std::string_view name) const override;
  // Stores into the current scope, replacing an entry of that name there.
  void SetPattern(std::string name, grok::GrokPatternRef pattern) override;

  // The stop test, after every statement and loop iteration: polls the
  // signal unless the run is already ending, and answers whether exit,
  // break or continue is set.
  bool StmtRetrun() {
    PollSignal();
    return proc_exit_ || loop_break_ || loop_continue_;
  }
  // Polls the signal like `StmtRetrun`; answers the exit flag alone.
  bool ProcExit() {
    PollSignal();
    return proc_exit_;
  }

  bool loop_break() const { return loop_break_; }
  bool loop_continue() const { return loop_continue_; }
  void set_loop_break(bool v) { loop_break_ = v; }
  void set_loop_continue(bool v) { loop_continue_ = v; }

  // Notes a list or map that received a list or map through an element
  // write: the only way a script closes a reference cycle. At the end of
  // the run, cycles among such containers that nothing else holds are
  // broken.
  void NoteNestedWrite(const Value& container);

  // Everything back to a new task's state (what `PutContext` does).
  void Zero();

 private:
  // One variable slot. Slots never move, so `Varb*` stays valid while the
  // variable's scope lives.
  struct Slot {
    std::string name;
    Varb varb;
  };
  // The length and the first bytes of a name: unequal tags rule a name out
  // without comparing texts.
  // Built in a register: a byte-wise copy through memory would stall the
  // load that reads it back.
  static uint64_t NameTag(std::string_view name) {
    uint64_t tag = name.size();
    const size_t n = name.size() < 7 ? name.size() : 7;
    for (size_t i = 0; i < n; ++i) {
      tag = (tag << 8) | static_cast<unsigned char>(name[i]);
    }
    return tag;
  }
  static constexpr size_t kChunk = 32;
  // One scope: its variables are the slots from `first` on, up to the next
  // scope's `first`.
  struct Frame {
    size_t first;
    std::unique_ptr<grok::PatternMap> patterns;
  };

  Slot& SlotAt(size_t i) { return chunks_[i / kChunk][i % kChunk]; }
  // A new empty global scope, and every flag cleared.
  void Begin();
  void ClearFrom(size_t first);
  void PollSignal() {
    if (!proc_exit_ && signal_ != nullptr && signal_->ExitSignal()) {
      proc_exit_ = true;
    }
  }

  std::map<std::string, std::any, std::less<>> private_;
  PlReg regs_;
  std::vector<std::unique_ptr<Slot[]>> chunks_;
  // NameTag of each slot's name, kept apart so that a lookup scans one
  // small array.
  std::vector<uint64_t> tags_;
  size_t nvars_ = 0;
  std::vector<Frame> frames_;
  const FuncCallMap* func_call_ = nullptr;
  const FuncCheckMap* func_check_ = nullptr;
  ast::Input* input_ = nullptr;
  bool loop_break_ = false;
  bool loop_continue_ = false;
  runtime::Signal* signal_ = nullptr;
  bool proc_exit_ = false;
  std::vector<ast::CallExpr*> call_ref_;
  std::string_view name_;
  std::unordered_map<const void*, ContainerRef> nested_writes_;
};

// One scope of `task` for the life of a construct, left on every way out.
class ScopeGuard {
 public:
  explicit ScopeGuard(Task& task) : task_(task) { task_.StackEnterNew(); }
  ~ScopeGuard() { task_.StackExitCur(); }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  Task& task_;
};

// Puts a task back into the pool, zeroed.
void PutContext(Task* task);

struct TaskReturner {
  void operator()(Task* task) const { PutContext(task); }
};
using TaskPtr = std::unique_ptr<Task, TaskReturner>;

// A zeroed task from the pool; it goes back when the pointer is dropped.
TaskPtr GetContext();

}  // namespace quorvane::pelidra::engine::runtime
