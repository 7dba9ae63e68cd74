/*
 * Holds the state of one script run or check and recycles the tasks that carry it. The variables
 * of all scopes lie in one stack of slots: a `Frame` records where its scope starts, `SetVarb`
 * appends at `nvars_`, and leaving a scope cuts the stack back through `ClearFrom`. Names resolve
 * to a variable first and then to the input. A task dropped by its owner passes through
 * `PutContext`, whose `Zero` releases values and breaks noted reference cycles before the task can
 * be reused.
 */
#include "src/pelidra/engine/runtime/task.h"

#include <fmt/format.h>

#include "src/grok/default_patterns.h"
#include "src/pelidra/ast/conv.h"

namespace quorvane::pelidra::engine::runtime {

namespace {

inline constexpr base::ErrorSentinel kErrKeyNotFound{"key not found"};
inline constexpr base::ErrorSentinel kErrNil{"nil"};

// Slots store the mapped name, so no variable is ever called "_". Mapping twice changes nothing;
// callers that go on to ask the input map the name themselves, as `FindVarb` maps only its own
// copy.
std::string_view Canonical(std::string_view name) {
  return name == "_" ? std::string_view("message") : name;
}

}  // namespace

// Checks `i` against the six registers and not against `count_`, so a register the current call
// left unfilled still answers with what `Reset` or `Zero` left there.
base::Result<Varb> PlReg::Get(PlRegRange i) const {
  if (i >= kSize) return base::Error::New(fmt::format("invalid r{}", i));
  return Varb{values_[i], dtypes_[i]};
}

void PlReg::Zero() {
  // Walks all six and not just the first `count_`, because `Reset` sets `count_` to 0 and leaves
  // void types behind.
  for (size_t i = 0; i < kSize; ++i) {
    dtypes_[i] = DType::kInvalid;
    ReleaseValue(values_[i]);
  }
  count_ = 0;
}

PlErrorPtr NewRunError(const Task& task, std::string msg,
                       const token::LnColPos& pos) {
  return errchain::NewErr(task.Name(), pos, std::move(msg));
}

Task::Task() = default;

Task::~Task() { Zero(); }

void Task::Begin() {
  frames_.clear();
  ClearFrom(0);
  frames_.push_back(Frame{0, nullptr});
  loop_break_ = false;
  loop_continue_ = false;
  proc_exit_ = false;
}

void Task::InitCtx(ast::Input* input, const FuncCallMap* func_call,
                   const std::vector<ast::CallExpr*>& call_ref,
                   runtime::Signal* signal, std::string_view name,
                   std::span<const Opt> opts) {
  // Comes before the options, so variables they set stay. The registers are reset after them,
  // which discards any result an option appended, and the input and tables are not yet this run's
  // while they execute.
  Begin();
  for (const Opt& opt : opts) {
    if (opt) opt(*this);
  }
  regs_.Reset();
  input_ = input;
  func_call_ = func_call;
  func_check_ = nullptr;
  call_ref_.assign(call_ref.begin(), call_ref.end());
  signal_ = signal;
  name_ = name;
}

void Task::InitCtxForCheck(const FuncCallMap* func_call,
                           const FuncCheckMap* func_check,
                           std::string_view name) {
  Begin();
  regs_.Reset();
  input_ = nullptr;
  func_call_ = func_call;
  func_check_ = func_check;
  call_ref_.clear();
  signal_ = nullptr;
  name_ = name;
}

bool Task::PValue(std::string_view key, std::any* value) const {
  const auto it = private_.find(key);
  if (it == private_.end()) return false;
  *value = it->second;
  return true;
}

void Task::SetPValue(std::string key, std::any value) {
  private_.insert_or_assign(std::move(key), std::move(value));
}

Varb* Task::FindVarb(std::string_view name) {
  name = Canonical(name);
  // Names are unique along the scope chain (an assignment reaches the
  // outer variable before it would make an inner one); innermost first.
  const uint64_t tag = NameTag(name);
  // The tag holds the whole of a name of up to seven bytes.
  const bool short_name = name.size() <= 7;
  const uint64_t* tags = tags_.data();
  // Runs from the newest slot down. Tags at `nvars_` and above are leftovers of closed scopes and
  // are not looked at.
  for (size_t i = nvars_; i-- > 0;) {
    if (tags[i] != tag) continue;
    Slot& s = SlotAt(i);
    if (short_name || s.name == name) return &s.varb;
  }
  return nullptr;
}

base::Error Task::SetVarb(std::string_view name, Value value, DType dtype) {
  name = Canonical(name);
  if (Varb* v = FindVarb(name)) {
    // `value` owns its own reference, so when it is an element of the variable's old list, it
    // outlives the list released here.
    ReleaseValue(v->value);
    v->value = std::move(value);
    v->dtype = dtype;
    return base::Error();
  }
  // Also true for the first variable (0 == 0 * 32). The 33rd adds a second chunk and grows `tags_`
  // to 64 entries, while existing slots stay where they are.
  if (nvars_ == chunks_.size() * kChunk) {
    chunks_.push_back(std::make_unique<Slot[]>(kChunk));
    tags_.resize(chunks_.size() * kChunk);
  }
  tags_[nvars_] = NameTag(name);
  Slot& s = SlotAt(nvars_++);
  s.name.assign(name);
  s.varb.value = std::move(value);
  s.varb.dtype = dtype;
  return base::Error();
}

base::Result<KeyRef> Task::GetKey(std::string_view name) {
  name = Canonical(name);
  if (Varb* v = FindVarb(name)) return KeyRef(v);
  Value value;
  DType dtype = DType::kNil;
  if (input_ == nullptr || !input_->Get(name, &value, &dtype).ok()) {
    return base::Error(kErrKeyNotFound);
  }
  return KeyRef(std::move(value), dtype);
}

base::Result<std::string> Task::GetKeyConv2Str(std::string_view name) {
  name = Canonical(name);
  if (const Varb* v = FindVarb(name)) {
    return ast::Conv2String(v->value, v->dtype);
  }
  Value value;
  DType dtype = DType::kNil;
  if (input_ == nullptr || !input_->Get(name, &value, &dtype).ok()) {
    return base::Error(kErrNil);
  }
  return ast::Conv2String(value, dtype);
}

void Task::ReadName(std::string_view name, Value* value, DType* dtype) {
  name = Canonical(name);
  if (const Varb* v = FindVarb(name)) {
    *value = v->value;
    *dtype = v->dtype;
    return;
  }
  // `Get` is handed the caller's outputs directly, so after a failure both are overwritten with
  // nil, whatever it may have put there.
  if (input_ != nullptr && input_->Get(name, value, dtype).ok()) return;
  *value = Value();
  *dtype = DType::kNil;
}

bool Task::GetFuncCall(std::string_view name, FuncCall* fn) const {
  if (func_call_ == nullptr) return false;
  const auto it = func_call_->find(name);
  if (it == func_call_->end()) return false;
  *fn = it->second;
  return true;
}

bool Task::GetFuncCheck(std::string_view name, FuncCheck* fn) const {
  if (func_check_ == nullptr) return false;
  const auto it = func_check_->find(name);
  if (it == func_check_->end()) return false;
  *fn = it->second;
  return true;
}

void Task::ClearFrom(size_t first) {
  for (size_t i = first; i < nvars_; ++i) {
    Slot& s = SlotAt(i);
    ReleaseValue(s.varb.value);
    s.varb.dtype = DType::kInvalid;
  }
  // The guard keeps a `first` beyond the end from raising `nvars_`. Names and tags stay in the
  // dropped slots until `SetVarb` overwrites them.
  if (first < nvars_) nvars_ = first;
}

void Task::StackExitCur() {
  if (frames_.size() <= 1) return;
  ClearFrom(frames_.back().first);
  frames_.pop_back();
}

void Task::StackClear() {
  if (frames_.empty()) return;
  ClearFrom(frames_.back().first);
  frames_.back().patterns.reset();
}

grok::GrokPatternRef Task::GetPattern(std::string_view name) const {
  for (size_t i = frames_.size(); i-- > 0;) {
    const grok::PatternMap* m = frames_[i].patterns.get();
    if (m == nullptr) continue;
    if (const auto it = m->find(name); it != m->end()) return it->second;
  }
  const grok::PatternMap& defaults = grok::DenormalizedDefaultPatterns();
  if (const auto it = defaults.find(name); it != defaults.end()) {
    return it->second;
  }
  return nullptr;
}

void Task::SetPattern(std::string name, grok::GrokPatternRef pattern) {
  if (frames_.empty()) frames_.push_back(Frame{nvars_, nullptr});
  auto& m = frames_.back().patterns;
  if (m == nullptr) m = std::make_unique<grok::PatternMap>();
  m->insert_or_assign(std::move(name), std::move(pattern));
}

// Each entry holds a reference, so the address used as its key cannot pass to another container
// meanwhile. Repeated writes to one container leave one entry; null references and plain values
// are ignored.
void Task::NoteNestedWrite(const Value& container) {
  if (const auto* l = std::get_if<ast::ListRef>(&container); l && *l) {
    nested_writes_.try_emplace(l->get(), *l);
  } else if (const auto* m = std::get_if<ast::MapRef>(&container); m && *m) {
    nested_writes_.try_emplace(m->get(), *m);
  }
}

void Task::Zero() {
  frames_.clear();
  // Variables and registers must let go before `CollectCycles`: a reference still held there would
  // count as one from outside and keep its cycle alive.
  ClearFrom(0);
  regs_.Zero();
  if (!nested_writes_.empty()) {
    std::vector<ContainerRef> roots;
    roots.reserve(nested_writes_.size());
    // Moved, so that each root carries a single reference of ours, the one `CollectCycles`
    // discounts.
    for (auto& entry : nested_writes_) roots.push_back(std::move(entry.second));
    nested_writes_.clear();
    CollectCycles(std::move(roots));
  }
  private_.clear();
  func_call_ = nullptr;
  func_check_ = nullptr;
  input_ = nullptr;
  loop_break_ = false;
  loop_continue_ = false;
  signal_ = nullptr;
  proc_exit_ = false;
  call_ref_.clear();
  name_ = std::string_view();
}

namespace {

// Idle tasks of this thread. A run and the runs it makes through use()
// take and return tasks on one thread, so no lock is needed.
constexpr size_t kMaxIdleTasks = 16;

// Uses the default deleter on purpose: `TaskReturner` would put tasks back into this list while
// the list is being destroyed.
struct IdleTasks {
  std::vector<std::unique_ptr<Task>> tasks;
};

IdleTasks& Idle() {
  thread_local IdleTasks idle;
  return idle;
}

}  // namespace

void PutContext(Task* task) {
  if (task == nullptr) return;
  std::unique_ptr<Task> owned(task);
  owned->Zero();
  IdleTasks& idle = Idle();
  // With 16 tasks already idle, `owned` deletes the task on return. A kept task joins the list of
  // the thread that drops it.
  if (idle.tasks.size() < kMaxIdleTasks) idle.tasks.push_back(std::move(owned));
}

TaskPtr GetContext() {
  IdleTasks& idle = Idle();
  if (idle.tasks.empty()) return TaskPtr(new Task());
  Task* t = idle.tasks.back().release();
  idle.tasks.pop_back();
  return TaskPtr(t);
}

}  // namespace quorvane::pelidra::engine::runtime
