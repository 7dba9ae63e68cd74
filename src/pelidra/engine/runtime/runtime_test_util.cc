/*
 * Turns script text into printed results for tests: the text is parsed, run over a map-backed
 * record, and what the built-ins showed is joined into one string. Each built-in gets the raw call
 * node, evaluates whichever arguments it needs through RunStmt, and finds the record by casting
 * the task's input, so with another input type the arguments still run but nothing is recorded.
 * Scripts that call use() need Link after Compile and before the run, and the scripts in the
 * linked map must outlive every run.
 */
#include "src/pelidra/engine/runtime/runtime_test_util.h"

#include <any>

#include "src/base/strconv.h"
#include "src/pelidra/engine/runtime/interp.h"
#include "src/pelidra/parser/parser.h"

namespace quorvane::pelidra::engine::runtime::testing {

namespace {

inline constexpr base::ErrorSentinel kErrNoKey{"key not exist"};

// The dtype alone picks which alternative std::get reads, so a value that does not match its dtype
// throws std::bad_variant_access.
std::string ShowAt(const Value& value, DType dtype, int depth) {
  const std::string kind(ast::String(dtype));
  switch (dtype) {
    case DType::kNil:
    case DType::kVoid:
    case DType::kInvalid:
      return kind;
    case DType::kBool:
      return kind + "(" + (std::get<bool>(value) ? "true" : "false") + ")";
    case DType::kInt:
      return kind + "(" + std::to_string(std::get<int64_t>(value)) + ")";
    case DType::kFloat:
      return kind + "(" + base::FormatFloatV(std::get<double>(value)) + ")";
    case DType::kStr:
      return kind + "(" + std::get<std::string>(value) + ")";
    case DType::kList: {
      // The outermost value has depth 0, so containers at depths 0 to 8 are opened and one at
      // depth 9 becomes "...". The limit also ends the recursion for a list that contains itself.
      if (depth > 8) return "...";
      std::string s = "list[";
      const ast::ListRef& l = std::get<ast::ListRef>(value);
      // A null list reference skips the loop and shows as "list[]".
      for (size_t i = 0; l && i < l->size(); ++i) {
        if (i > 0) s += " ";
        auto [v, t] = ast::DectDataType((*l)[i]);
        s += ShowAt(v, t, depth + 1);
      }
      return s + "]";
    }
    case DType::kMap: {
      if (depth > 8) return "...";
      std::string s = "map{";
      const ast::MapRef& m = std::get<ast::MapRef>(value);
      bool first = true;
      // Both arms yield a temporary map, a copy of *m or an empty one for null, and the range-for
      // keeps it alive until the loop ends.
      for (const auto& [k, e] : m ? *m : ast::Map()) {
        if (!first) s += " ";
        first = false;
        auto [v, t] = ast::DectDataType(e);
        s += k + ":" + ShowAt(v, t, depth + 1);
      }
      return s + "}";
    }
  }
  return "?";
}

// Values are appended as they are evaluated, so when the third argument fails the first two are
// already in the record.
PlErrorPtr Out(Task& task, const ast::CallExpr& call) {
  auto* input = dynamic_cast<FakeInput*>(task.InData());
  for (const ast::NodePtr& arg : call.param) {
    Eval e = RunStmt(task, arg);
    if (e.err) return e.err;
    if (input != nullptr) input->out.push_back(Show(e.value, e.dtype));
  }
  return nullptr;
}

// All arguments are evaluated before the first append, because a nested call ends with RunCallExpr
// resetting these same registers. In ret(1, ret(2)), appending 1 early would lose it.
PlErrorPtr Ret(Task& task, const ast::CallExpr& call) {
  std::vector<Eval> args;
  for (const ast::NodePtr& arg : call.param) {
    args.push_back(RunStmt(task, arg));
    if (args.back().err) return args.back().err;
  }
  for (Eval& e : args) {
    (void)task.Regs().ReturnAppend(std::move(e.value), e.dtype);
  }
  return nullptr;
}

PlErrorPtr None(Task&, const ast::CallExpr&) { return nullptr; }

PlErrorPtr Exit(Task& task, const ast::CallExpr&) {
  task.SetExit();
  return nullptr;
}

PlErrorPtr Fail(Task& task, const ast::CallExpr& call) {
  return NewRunError(task, "failed", call.name_pos);
}

// The first argument is never evaluated: set_key(a, 1) writes the key "a" whatever a variable of
// that name holds.
PlErrorPtr SetKey(Task& task, const ast::CallExpr& call) {
  if (call.param.size() != 2 ||
      call.param[0]->type() != ast::NodeType::kIdentifier) {
    return NewRunError(task, "set_key(name, value)", call.name_pos);
  }
  Eval e = RunStmt(task, call.param[1]);
  if (e.err) return e.err;
  if (auto* input = dynamic_cast<FakeInput*>(task.InData())) {
    input->Set(call.param[0]->Identifier().name, std::move(e.value), e.dtype);
  }
  return nullptr;
}

PlErrorPtr Use(Task& task, const ast::CallExpr& call) {
  const Script* script = LinkedScript(call);
  if (script == nullptr) {
    return NewRunError(task, "not linked", call.name_pos);
  }
  if (PlErrorPtr err = script->RefRun(task)) {
    // The error already describes the failure inside the used script; this adds the calling
    // script's name and the place of its use() call.
    err->ChainAppend(task.Name(), call.name_pos);
    return err;
  }
  return nullptr;
}

// The weak references do not prolong a container's life, so a test can tell after the run whether
// a list or map was released.
PlErrorPtr Watch(Task& task, const ast::CallExpr& call) {
  auto* input = dynamic_cast<FakeInput*>(task.InData());
  for (const ast::NodePtr& arg : call.param) {
    Eval e = RunStmt(task, arg);
    if (e.err) return e.err;
    if (input == nullptr) continue;
    if (auto* l = std::get_if<ast::ListRef>(&e.value)) {
      input->watched_lists.push_back(*l);
    } else if (auto* m = std::get_if<ast::MapRef>(&e.value)) {
      input->watched_maps.push_back(*m);
    }
  }
  return nullptr;
}

PlErrorPtr Regs(Task& task, const ast::CallExpr& call) {
  Eval e = RunStmt(task, call.param.at(0));
  if (e.err) return e.err;
  // Read before the two appends, so this call's own results are not counted. The count goes first
  // because RunCallExpr hands on only the first result.
  const auto count = static_cast<int64_t>(task.Regs().Count());
  (void)task.Regs().ReturnAppend(count, DType::kInt);
  (void)task.Regs().ReturnAppend(std::move(e.value), e.dtype);
  return nullptr;
}

void LinkNode(const ast::NodePtr& node,
              const std::map<std::string, Script*>& scripts);

void LinkStmts(const ast::Stmts& stmts,
               const std::map<std::string, Script*>& scripts) {
  for (const ast::NodePtr& s : stmts) LinkNode(s, scripts);
}

// Descends into call arguments, assignment right sides, if conditions and blocks, and loop bodies.
// Other nodes end the walk, so a use() inside a list literal stays unlinked and reports "not
// linked" when run.
void LinkNode(const ast::NodePtr& node,
              const std::map<std::string, Script*>& scripts) {
  if (node == nullptr) return;
  switch (node->type()) {
    case ast::NodeType::kCallExpr: {
      ast::CallExpr& call = node->CallExpr();
      for (const ast::NodePtr& p : call.param) LinkNode(p, scripts);
      if (call.name == "use" && call.param.size() == 1 &&
          call.param[0]->type() == ast::NodeType::kStringLiteral) {
        const auto it = scripts.find(call.param[0]->StringLiteral().val);
        // The test owns the scripts: the reference holds no ownership.
        if (it != scripts.end()) {
          // The aliasing constructor pairs an empty owner with the raw pointer, so get() works
          // while nothing is counted. The stored type must be exactly ScriptRef, since
          // LinkedScript asks any_cast for that type.
          call.private_data = ScriptRef(ScriptRef(), it->second);
        }
      }
      return;
    }
    case ast::NodeType::kAssignmentExpr:
      for (const ast::NodePtr& v : node->AssignmentExpr().rhs) {
        LinkNode(v, scripts);
      }
      return;
    case ast::NodeType::kIfelseStmt:
      for (const ast::IfStmtElem& b : node->IfelseStmt().if_list) {
        LinkNode(b.condition, scripts);
        LinkStmts(b.block.stmts, scripts);
      }
      if (node->IfelseStmt().else_block) {
        LinkStmts(node->IfelseStmt().else_block->stmts, scripts);
      }
      return;
    case ast::NodeType::kForStmt:
      LinkStmts(node->ForStmt().body.stmts, scripts);
      return;
    case ast::NodeType::kForInStmt:
      LinkStmts(node->ForInStmt().body.stmts, scripts);
      return;
    default:
      return;
  }
}

}  // namespace

base::Error FakeInput::Get(std::string_view key, Value* value, DType* kind) {
  // Recorded before the lookup, so misses are listed too. On a miss the outputs keep their old
  // contents.
  gets.emplace_back(key);
  const auto it = keys.find(key);
  if (it == keys.end()) return kErrNoKey;
  *value = it->second.first;
  *kind = it->second.second;
  return base::Error();
}

std::string Show(const Value& value, DType dtype) {
  return ShowAt(value, dtype, 0);
}

FuncCallMap TestFuncs() {
  return FuncCallMap{
      {"out", &Out},   {"ret", &Ret},   {"none", &None},
      {"exit", &Exit}, {"fail", &Fail}, {"set_key", &SetKey},
      {"use", &Use},   {"regs", &Regs}, {"watch", &Watch},
  };
}

// Writes `*parse_error` only when it answers null. The script is neither checked nor linked here:
// call_ref stays empty.
std::unique_ptr<Script> Compile(std::string_view name, std::string_view text,
                                std::string* parse_error) {
  parser::ParseResult parsed = parser::ParsePipeline(name, text);
  if (!parsed.ok()) {
    *parse_error = parsed.ErrorText();
    return nullptr;
  }
  auto script = std::make_unique<Script>();
  script->name = std::string(name);
  script->content = std::string(text);
  script->func_call = TestFuncs();
  script->ast = std::move(parsed.stmts);
  return script;
}

void Link(const std::map<std::string, Script*>& scripts) {
  for (const auto& entry : scripts) LinkStmts(entry.second->ast, scripts);
}

// `input` must not be null. Its outputs are not cleared first, so a reused input also shows those
// of earlier runs.
Outcome RunText(std::string_view text, FakeInput* input, Signal* signal) {
  Outcome o;
  std::unique_ptr<Script> script = Compile("t", text, &o.err);
  if (script == nullptr) return o;
  // Outputs made before a run error are kept: out(1) followed by fail() gives "int(1)" along with
  // the error text.
  if (PlErrorPtr err = script->Run(input, signal)) o.err = err->Error();
  for (const std::string& s : input->out) {
    if (!o.out.empty()) o.out += " ";
    o.out += s;
  }
  return o;
}

}  // namespace quorvane::pelidra::engine::runtime::testing
