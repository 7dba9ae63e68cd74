// The interpreter over 100,000 records: one run per record of a 20-statement
// script (assignments, arithmetic, a branch, record key reads, and key
// writes through the stand-in built-in `set_field`), with a stop signal
// that reads the monotonic clock at every poll, as the delivery engine's
// does. Items are records, one thread.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/error.h"
#include "src/pelidra/ast/input.h"
#include "src/pelidra/ast/value.h"
#include "src/pelidra/engine/runtime/interp.h"
#include "src/pelidra/engine/runtime/script.h"
#include "src/pelidra/engine/runtime/task.h"
#include "src/pelidra/parser/parser.h"

namespace quorvane {
namespace {

using pelidra::ast::DType;
using pelidra::ast::Value;
namespace rt = pelidra::engine::runtime;

constexpr int kRecords = 100000;

// Twenty statements; the if counts as one, its taken branch as another
// statement polled inside it.
constexpr std::string_view kScript = R"(status = status_code
dur = duration / 1000.0
size = bytes_sent + bytes_recv
rate = size / (dur + 1)
ok = status < 400
level = 'info'
if status >= 500 {
  level = 'error'
} elif status >= 400 {
  level = 'warn'
}
set_field(level, level)
set_field(duration_ms, dur)
total = size * 2 + 1
set_field(total_bytes, total)
n = status % 7
n -= 3
score = n * 10 + rate
set_field(score, score)
slow = dur > 0.5 && ok
set_field(slow, slow)
host_tag = host + ':' + service
set_field(host_tag, host_tag)
set_field(attempt, attempts + 1)
)";

// A record as the point input keeps one: an ordered list of keys, looked
// up from the front; writes replace a key in place or append it.
class Record : public pelidra::ast::Input {
 public:
  struct Field {
    std::string key;
    Value value;
    DType dtype;
  };

  explicit Record(int i) {
    // Room for what the script writes, as a decoded point has.
    fields_.reserve(16);
    Add("status_code", int64_t{200 + (i % 7) * 50}, DType::kInt);
    Add("duration", 120.5 + i % 1000, DType::kFloat);
    Add("bytes_sent", int64_t{512 + i % 4096}, DType::kInt);
    Add("bytes_recv", int64_t{128 + i % 256}, DType::kInt);
    Add("host", std::string("api-gateway-") + std::to_string(i % 16),
        DType::kStr);
    Add("service", std::string("checkout"), DType::kStr);
    Add("attempts", int64_t{i % 3}, DType::kInt);
    Add("message", std::string("GET /api/v1/cart 200"), DType::kStr);
    base_ = fields_.size();
  }

  // Drops what the last run wrote.
  void Reset() { fields_.resize(base_); }

  base::Error Get(std::string_view key, Value* value, DType* kind) override {
    for (const Field& f : fields_) {
      if (f.key == key) {
        *value = f.value;
        *kind = f.dtype;
        return base::Error();
      }
    }
    return kErrNoKey;
  }

  void Set(std::string_view key, Value value, DType dtype) {
    for (Field& f : fields_) {
      if (f.key == key) {
        f.value = std::move(value);
        f.dtype = dtype;
        return;
      }
    }
    fields_.push_back(Field{std::string(key), std::move(value), dtype});
  }

 private:
  static constexpr base::ErrorSentinel kErrNoKey{"key not exist"};

  void Add(std::string key, Value value, DType dtype) {
    fields_.push_back(Field{std::move(key), std::move(value), dtype});
  }

  std::vector<Field> fields_;
  size_t base_ = 0;
};

// The stand-in key writer: set_field(name, value) stores the value under
// the name written as its first argument.
rt::PlErrorPtr SetField(rt::Task& task, const pelidra::ast::CallExpr& call) {
  if (call.param.size() != 2 ||
      call.param[0]->type() != pelidra::ast::NodeType::kIdentifier) {
    return rt::NewRunError(task, "set_field(name, value)", call.name_pos);
  }
  rt::Eval e = rt::RunStmt(task, call.param[1]);
  if (e.err) return e.err;
  static_cast<Record*>(task.InData())
      ->Set(call.param[0]->Identifier().name, std::move(e.value), e.dtype);
  return nullptr;
}

// True once 100 ms have passed since the record's run began.
class Deadline : public rt::Signal {
 public:
  void Start() {
    deadline_ =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  }
  bool ExitSignal() override {
    return std::chrono::steady_clock::now() >= deadline_;
  }

 private:
  std::chrono::steady_clock::time_point deadline_;
};

void BM_InterpretRecords(benchmark::State& state) {
  pelidra::parser::ParseResult parsed =
      pelidra::parser::ParsePipeline("bench", kScript);
  if (!parsed.ok()) {
    state.SkipWithError(parsed.ErrorText().c_str());
    return;
  }
  rt::Script script;
  script.name = "bench";
  script.func_call = {{"set_field", &SetField}};
  script.ast = std::move(parsed.stmts);

  // Built once: the benchmark calls this function several times.
  static std::vector<Record>& records = *[] {
    auto* r = new std::vector<Record>();
    r->reserve(kRecords);
    for (int i = 0; i < kRecords; ++i) r->emplace_back(i);
    return r;
  }();

  // Argument 0 runs without a signal, to show what the clock reads cost.
  const bool with_signal = state.range(0) != 0;
  Deadline signal;
  int64_t failed = 0;
  for (auto _ : state) {
    for (Record& r : records) {
      r.Reset();
      if (with_signal) signal.Start();
      if (script.Run(&r, with_signal ? &signal : nullptr) != nullptr) {
        ++failed;
      }
    }
  }
  if (failed > 0) state.SkipWithError("a run failed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRecords);
}
BENCHMARK(BM_InterpretRecords)
    ->ArgName("clock_signal")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvane
