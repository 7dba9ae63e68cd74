#pragma once

// Test helpers: a record input held in a map, a few built-ins that show
// what a script computed, and a runner from script text to outputs and
// error.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/pelidra/ast/input.h"
#include "src/pelidra/ast/value.h"
#include "src/pelidra/engine/runtime/script.h"
#include "src/pelidra/engine/runtime/task.h"

namespace quorvane::pelidra::engine::runtime::testing {

// A record of keys; writes through `set_key` land here, and `out` appends
// what it shows to `out`.
class FakeInput : public ast::Input {
 public:
  base::Error Get(std::string_view key, Value* value, DType* kind) override;

  void Set(std::string key, Value value, DType dtype) {
    keys[std::move(key)] = {std::move(value), dtype};
  }

  std::map<std::string, std::pair<Value, DType>, std::less<>> keys;
  std::vector<std::string> out;
  std::vector<std::string> gets;  // every key asked for, in order
  std::vector<std::weak_ptr<ast::List>> watched_lists;
  std::vector<std::weak_ptr<ast::Map>> watched_maps;
};

// A value as "kind(text)": int(3), float(3.5), str(ab), bool(true), nil,
// void, invalid, list[int(1) str(a)], map{a:int(1)}; nests deeper than
// eight levels print "...".
std::string Show(const Value& value, DType dtype);

// A signal that turns true at its `fire_at`-th poll (0: never).
class CountingSignal : public Signal {
 public:
  explicit CountingSignal(int fire_at = 0) : fire_at_(fire_at) {}
  bool ExitSignal() override {
    ++polls_;
    return fire_at_ > 0 && polls_ >= fire_at_;
  }
  int polls() const { return polls_; }

 private:
  int fire_at_;
  int polls_ = 0;
};

// The test built-ins:
//   out(x, ...)       appends Show of each argument to the input's `out`
//   ret(x, ...)       returns each argument as one result
//   none()            returns nothing
//   exit()            ends the run
//   fail()            fails with "failed" at the call's name
//   set_key(k, v)     writes v under the name k (an identifier) into the
//                     input
//   use('name')       runs the script linked into the call node
//   watch(x, ...)     keeps a weak reference to each list or map argument
//   regs()            returns the register count seen after evaluating its
//                     one argument, then the argument itself
FuncCallMap TestFuncs();

// A script parsed from `text` (named `name`) with the test built-ins, or
// the parse error text in `*parse_error`.
std::unique_ptr<Script> Compile(std::string_view name, std::string_view text,
                                std::string* parse_error);

// Links every use('x') call among the top-level statements and blocks of
// `scripts` to the script named x.
void Link(const std::map<std::string, Script*>& scripts);

struct Outcome {
  std::string out;  // the outputs joined by single spaces
  std::string err;  // the parse or run error text, or empty
};

// Parses and runs `text` (named "t") over `input`.
Outcome RunText(std::string_view text, FakeInput* input,
                Signal* signal = nullptr);

}  // namespace quorvane::pelidra::engine::runtime::testing
