/*
 * Exercises a task's registers, variables, scopes, patterns, stop flags and function tables, and
 * its return to the pool. Most tests take a prepared task from `RunTask` with a `FakeInput` as the
 * record; those about checks, options or function tables call `GetContext` and prepare the task
 * themselves. Each `TaskPtr` puts its task back when the test ends, so later tests on the same
 * thread may get a used one and rely on `Zero` having cleared it.
 */
#include "src/pelidra/engine/runtime/task.h"

#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "src/pelidra/engine/runtime/runtime_test_util.h"

namespace quorvane::pelidra::engine::runtime {
namespace {

using testing::CountingSignal;
using testing::FakeInput;

// The task keeps a pointer to the function table after this returns, so the table has to be
// static. The call references are copied into the task.
TaskPtr RunTask(FakeInput* input, Signal* signal = nullptr) {
  static const FuncCallMap kNoFuncs;
  static const std::vector<ast::CallExpr*> kNoRefs;
  TaskPtr t = GetContext();
  t->InitCtx(input, &kNoFuncs, kNoRefs, signal, "t");
  return t;
}

// `std::get` throws when the value holds another type, so a wrongly typed variable fails the test
// and is not misread.
int64_t IntOf(const Varb& v) { return std::get<int64_t>(v.value); }

TEST(PlRegTest, SixResultsAndNoMore) {
  PlReg regs;
  base::Result<Varb> fresh = regs.Get(0);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->dtype, DType::kInvalid);
  for (int64_t i = 0; i < 6; ++i) {
    EXPECT_TRUE(regs.ReturnAppend(i, DType::kInt));
  }
  // The loop has filled registers 0 to 5 with their own index; the seventh value is refused, and
  // register 5 still holds 5.
  EXPECT_FALSE(regs.ReturnAppend(int64_t{6}, DType::kInt));
  EXPECT_EQ(regs.Count(), 6u);
  EXPECT_EQ(IntOf(*regs.Get(5)), 5);
  EXPECT_EQ(regs.Get(6).error().message(), "invalid r6");
  regs.Reset();
  EXPECT_EQ(regs.Count(), 0u);
  // `Get` answers although `Count()` is 0. The two ways of emptying differ in the type they leave:
  // void after `Reset`, invalid after `Zero`.
  EXPECT_EQ(regs.Get(0)->dtype, DType::kVoid);
  EXPECT_TRUE(regs.Get(0)->value.is_absent());
  regs.Zero();
  EXPECT_EQ(regs.Get(0)->dtype, DType::kInvalid);
}

TEST(TaskTest, UnderscoreIsMessage) {
  FakeInput input;
  TaskPtr t = RunTask(&input);
  // Without a variable, "_" asks the input for "message".
  EXPECT_FALSE(t->GetKey("_").ok());
  EXPECT_EQ(input.gets, (std::vector<std::string>{"message"}));
  (void)t->SetVarb("_", int64_t{7}, DType::kInt);
  // Both spellings reach one slot: 7 written as "_" is read as "message", and 8 written as
  // "message" is read back as "_".
  EXPECT_EQ(IntOf(t->GetKey("message")->get()), 7);
  (void)t->SetVarb("message", int64_t{8}, DType::kInt);
  EXPECT_EQ(IntOf(t->GetKey("_")->get()), 8);
}

TEST(TaskTest, GetKey) {
  FakeInput input;
  input.Set("k", int64_t{1}, DType::kInt);
  input.Set("v", int64_t{2}, DType::kInt);
  TaskPtr t = RunTask(&input);
  (void)t->SetVarb("v", int64_t{3}, DType::kInt);

  base::Result<KeyRef> v = t->GetKey("v");
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v->is_variable());
  EXPECT_EQ(IntOf(v->get()), 3) << "a variable wins over the record";
  // Writes through the `KeyRef` into the variable's slot, so the next lookup sees 30. The same
  // write for "k" further down changes only the copy inside its `KeyRef`.
  v->get().value = int64_t{30};
  EXPECT_EQ(IntOf(t->GetKey("v")->get()), 30) << "a variable's own record";

  base::Result<KeyRef> k = t->GetKey("k");
  ASSERT_TRUE(k.ok());
  EXPECT_FALSE(k->is_variable());
  k->get().value = int64_t{10};
  EXPECT_EQ(std::get<int64_t>(input.keys["k"].first), 1)
      << "a record key's copy is linked to nothing";

  EXPECT_EQ(t->GetKey("absent").error().message(), "key not found");
}

TEST(TaskTest, GetKeyConv2Str) {
  FakeInput input;
  input.Set("k", 2.5, DType::kFloat);
  TaskPtr t = RunTask(&input);
  // This list holds itself, so its count cannot reach zero unaided. The element is stored
  // directly, without `NoteNestedWrite`, so `Zero` would not collect it; the test's last statement
  // opens the cycle by hand.
  auto self = std::make_shared<ast::List>(ast::List{Value()});
  (*self)[0] = self;
  (void)t->SetVarb("nil", Value(), DType::kNil);
  (void)t->SetVarb("list",
                   std::make_shared<ast::List>(
                       ast::List{Value(int64_t{1}), Value(std::string("a"))}),
                   DType::kList);
  (void)t->SetVarb("void", Value(), DType::kVoid);
  (void)t->SetVarb("self", self, DType::kList);
  // An empty `err` means success, since a result without an error has an empty message. Only "k"
  // comes from the input, and "nil" shows that a nil variable gives empty text while an absent
  // name is an error.
  struct Case {
    const char* name;
    const char* want;
    const char* err;
  } cases[] = {
      {"nil", "", ""},
      {"list", "[1,\"a\"]", ""},
      {"k", "2.5", ""},
      {"absent", "", "nil"},
      {"void", "", "unsupported data type 1"},
      {"self", "", "json: unsupported value: encountered a cycle via list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> s = t->GetKeyConv2Str(c.name);
    EXPECT_EQ(s.error().message(), c.err);
    if (s.ok()) {
      EXPECT_EQ(*s, c.want);
    }
  }
  (*self)[0] = Value();
}

// Slots in order: "outer" is 0, "inner" 1 and "innermost" 2, with scopes starting at 0, 1 and 2.
// `StackClear` cuts the count from 3 to 2, the first exit leaves it at 2, and the second cuts it
// to 1.
TEST(TaskTest, Scopes) {
  FakeInput input;
  TaskPtr t = RunTask(&input);
  (void)t->SetVarb("outer", int64_t{1}, DType::kInt);
  t->StackEnterNew();
  (void)t->SetVarb("outer", int64_t{2}, DType::kInt);
  (void)t->SetVarb("inner", int64_t{3}, DType::kInt);
  t->StackEnterNew();
  EXPECT_EQ(IntOf(*t->FindVarb("inner")), 3);
  (void)t->SetVarb("innermost", int64_t{4}, DType::kInt);
  t->StackClear();
  EXPECT_EQ(t->FindVarb("innermost"), nullptr);
  EXPECT_NE(t->FindVarb("inner"), nullptr);
  t->StackExitCur();
  t->StackExitCur();
  EXPECT_EQ(t->FindVarb("inner"), nullptr);
  EXPECT_EQ(IntOf(*t->FindVarb("outer")), 2);
  // The global scope is never left.
  t->StackExitCur();
  EXPECT_EQ(IntOf(*t->FindVarb("outer")), 2);
}

TEST(TaskTest, ManyVariablesKeepTheirPlaces) {
  FakeInput input;
  TaskPtr t = RunTask(&input);
  (void)t->SetVarb("first", int64_t{1}, DType::kInt);
  Varb* first = t->FindVarb("first");
  // Together with "first" this makes 201 variables, which need seven chunks of 32. "v199" sits in
  // slot 200, which is chunk 6, position 8, while the pointer taken before the growth must still
  // match.
  for (int64_t i = 0; i < 200; ++i) {
    (void)t->SetVarb("v" + std::to_string(i), i, DType::kInt);
  }
  EXPECT_EQ(t->FindVarb("first"), first);
  EXPECT_EQ(IntOf(*t->FindVarb("v199")), 199);
}

TEST(TaskTest, PatternsFollowTheScopes) {
  TaskPtr t = GetContext();
  FuncCallMap funcs;
  FuncCheckMap checks;
  t->InitCtxForCheck(&funcs, &checks, "t");
  const grok::GrokPatternRef word = t->GetPattern("WORD");
  ASSERT_NE(word, nullptr) << "the default table answers last";
  EXPECT_EQ(t->GetPattern("NO_SUCH_PATTERN"), nullptr);

  // Compared by pointer below, which tells this pattern from the default "WORD" whatever their
  // contents.
  auto mine = std::make_shared<const grok::GrokPattern>(
      "x", "x", std::map<std::string, std::string, std::less<>>());
  t->StackEnterNew();
  t->SetPattern("WORD", mine);
  t->StackEnterNew();
  EXPECT_EQ(t->GetPattern("WORD"), mine) << "inner blocks see it";
  t->StackExitCur();
  EXPECT_EQ(t->GetPattern("WORD"), mine);
  t->StackExitCur();
  EXPECT_EQ(t->GetPattern("WORD"), word) << "gone with its block";
}

TEST(TaskTest, StopTest) {
  FakeInput input;
  struct Toggle : Signal {
    bool up = false;
    bool ExitSignal() override { return up; }
  } signal;
  TaskPtr t = RunTask(&input, &signal);
  EXPECT_FALSE(t->StmtRetrun());
  t->set_loop_continue(true);
  EXPECT_TRUE(t->StmtRetrun());
  t->set_loop_continue(false);
  signal.up = true;
  EXPECT_TRUE(t->ProcExit());
  // Lowering the signal changes nothing: `PollSignal` has set the exit flag and does not ask the
  // signal again.
  signal.up = false;
  EXPECT_TRUE(t->StmtRetrun()) << "the exit flag stays once set";
  EXPECT_TRUE(t->ProcExit());
}

TEST(TaskTest, OptionsAndPrivateValues) {
  FakeInput input;
  const FuncCallMap funcs;
  const std::vector<ast::CallExpr*> refs;
  TaskPtr t = GetContext();
  std::any v;
  const std::vector<Opt> opts = {
      [](Task& task) { task.SetPValue("p", std::string("x")); }};
  t->InitCtx(&input, &funcs, refs, nullptr, "t", opts);
  ASSERT_TRUE(t->PValue("p", &v));
  EXPECT_EQ(std::any_cast<std::string>(v), "x");
  EXPECT_FALSE(t->PValue("q", &v));
}

TEST(TaskTest, PooledTasksComeBackZeroed) {
  FakeInput input;
  CountingSignal signal;
  Task* first = nullptr;
  {
    TaskPtr t = RunTask(&input, &signal);
    first = t.get();
    (void)t->SetVarb("x", int64_t{1}, DType::kInt);
    (void)t->Regs().ReturnAppend(int64_t{1}, DType::kInt);
    t->SetExit();
    // The null only makes the list non-empty; nothing here dereferences it.
    t->SetCallRef(nullptr);
  }
  TaskPtr t = GetContext();
  // Holds because `GetContext` takes the task returned last, even if earlier tests left others
  // idle.
  EXPECT_EQ(t.get(), first) << "reused from this thread's pool";
  EXPECT_EQ(t->Name(), "");
  EXPECT_EQ(t->InData(), nullptr);
  EXPECT_EQ(t->Signal(), nullptr);
  EXPECT_EQ(t->FindVarb("x"), nullptr);
  EXPECT_EQ(t->Regs().Count(), 0u);
  EXPECT_EQ(t->Regs().Get(0)->dtype, DType::kInvalid);
  EXPECT_TRUE(t->CallRef().empty());
  EXPECT_FALSE(t->ProcExit());
  // May stay uninitialized: with the table pointer null, `GetFuncCall` returns false without
  // writing to it.
  FuncCall fn;
  EXPECT_FALSE(t->GetFuncCall("out", &fn));
}

TEST(TaskTest, FunctionTables) {
  TaskPtr t = GetContext();
  const FuncCallMap funcs = testing::TestFuncs();
  FuncCheckMap checks = {
      {"out", [](Task&, ast::CallExpr&) -> PlErrorPtr { return nullptr; }}};
  t->InitCtxForCheck(&funcs, &checks, "t");
  FuncCall fn = nullptr;
  FuncCheck check = nullptr;
  EXPECT_TRUE(t->GetFuncCall("out", &fn));
  EXPECT_FALSE(t->GetFuncCall("Out", &fn)) << "names keep their case";
  EXPECT_TRUE(t->GetFuncCheck("out", &check));
  EXPECT_FALSE(t->GetFuncCheck("ret", &check));
  EXPECT_EQ(t->InData(), nullptr);
}

}  // namespace
}  // namespace quorvane::pelidra::engine::runtime
