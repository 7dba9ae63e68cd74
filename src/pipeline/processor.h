#pragma once

// `Processor`: the compile cache of flow scripts and the run of one
// category's script over the points of one batch, with a time budget per
// point.
//
// A flow script is compiled once per category name and script text, as
// the script "flow.zqk", with the language's built-in functions except the
// refused ones (category.h). A blank script compiles to nothing: its
// category passes through unchanged. A run wraps each point in a point
// input, runs the script with a deadline 100 ms ahead as its exit signal,
// and groups what survives by category; one point that overruns its budget
// fails the whole batch (a partial result is never handed on).
//
// Thread-safety: `Compile` serialises on the cache's mutex, the compilation
// included; compiled scripts then run without it, on any number of threads
// at once, each run with its own points.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/base/clock.h"
#include "src/base/error.h"
#include "src/base/json_writer.h"
#include "src/base/log.h"
#include "src/base/mutex.h"
#include "src/base/result.h"
#include "src/pelidra/engine/runtime/task.h"
#include "src/point/category.h"
#include "src/point/point.h"
#include "src/ptinput/ptinput.h"

namespace quorvane::pipeline {

// The name every flow script is compiled under; its error positions name it.
inline constexpr std::string_view kScriptName = "flow.zqk";
// The cache is emptied when a new script would make it hold more.
inline constexpr size_t kMaxCachedScripts = 128;
// The run-time budget of one point.
inline constexpr std::chrono::milliseconds kPointBudget{100};

inline constexpr base::ErrorSentinel ErrNoScript{"脚本编译未生成结果"};
inline constexpr base::ErrorSentinel ErrPointBudget{
    "Pipeline 单条处理超过 100ms"};

// The function tables of one compilation.
struct FuncTables {
  pelidra::engine::runtime::FuncCallMap run;
  pelidra::engine::runtime::FuncCheckMap check;
};

// Every name of `run` except the refused ones, with its run entry and its
// check entry (when `check` has one). The given tables are only read.
FuncTables AllowedFuncs(const pelidra::engine::runtime::FuncCallMap& run,
                        const pelidra::engine::runtime::FuncCheckMap& check);

// A compiled script as the adapter runs it.
// Thread-safety: shared read-only; any number of runs at once.
class Script {
 public:
  virtual ~Script() = default;
  // Runs the script over one point input. `signal` is polled after every
  // statement and loop iteration; once it answers true the run ends without
  // an error. Answers the run's error.
  virtual base::Error Run(ptinput::PlInputPt* input,
                          pelidra::engine::runtime::Signal* signal) const = 0;
};

// Compiles `text` as the script kScriptName of `category`, where only the
// functions of `funcs` can be called. Answers the script, the language's
// positioned error, or nullptr when the language made neither.
using Compiler = std::function<base::Result<std::shared_ptr<const Script>>(
    std::string_view text, point::Category category, const FuncTables& funcs)>;

// The exit signal of one point's run: true once the clock is past `at`.
class Deadline final : public pelidra::engine::runtime::Signal {
 public:
  Deadline(const base::Clock& clock, base::Clock::MonoTime at)
      : clock_(clock), at_(at) {}
  bool ExitSignal() override { return clock_.MonoNow() > at_; }

 private:
  const base::Clock& clock_;
  const base::Clock::MonoTime at_;
};

// One output group of a run.
struct Result {
  std::string category{};  // a canonical category name
  std::vector<point::Point> points{};
  int64_t dropped = 0;  // points the script dropped; only in the last result
};

// {"category":..,"points":[point JSON forms],"dropped":n}, as previews
// show a result. Fails only for a point the point model cannot write.
base::Error WriteJson(base::JsonWriter& w, const Result& r);

// The Pelidra language: `NewScripts` of the script object with the
// category and the allowed tables; a run without log or run options.
Compiler PelidraCompiler();

struct ProcessorOptions {
  // The deadlines' clock; the system clock when null. Must outlive the
  // processor.
  const base::Clock* clock = nullptr;
  // The language; PelidraCompiler() when empty.
  Compiler compiler;
  // The built-in function tables the allowed ones are copied from at each
  // compilation (only read); the function library's when null. Must
  // outlive the processor.
  const pelidra::engine::runtime::FuncCallMap* run_table = nullptr;
  const pelidra::engine::runtime::FuncCheckMap* check_table = nullptr;
  // Where a fault inside a run is reported; the process logger when null.
  // Must outlive the processor.
  const base::Logger* logger = nullptr;
};

class Processor {
 public:
  explicit Processor(ProcessorOptions options = {});
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  // The compiled script of `text` under the category name `category`;
  // nullptr (and no error) for a blank script. Errors: a refused category,
  // the language's compile error, ErrNoScript.
  base::Result<std::shared_ptr<const Script>> Compile(std::string_view category,
                                                      std::string_view text)
      QV_EXCLUDES(mu_);

  // Runs the script over `points` in order. The results: one per category
  // that kept points, in the order their first point appeared, then a last
  // one of the batch's category with no points and the dropped count. A
  // blank script gives the batch's category with every point (when there
  // is one) and the last result.
  base::Result<std::vector<Result>> Run(std::string_view category,
                                        std::string_view text,
                                        std::vector<point::Point> points)
      QV_EXCLUDES(mu_);

  // The number of cached scripts.
  size_t CachedScripts() const QV_EXCLUDES(mu_);

 private:
  const base::Clock& clock_;
  const Compiler compiler_;
  const pelidra::engine::runtime::FuncCallMap* const run_table_;
  const pelidra::engine::runtime::FuncCheckMap* const check_table_;
  const base::Logger& logger_;
  // One record per fault text a minute, with the count held back.
  base::LogThrottle fault_log_;

  mutable base::Mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const Script>> scripts_
      QV_GUARDED_BY(mu_);
};

}  // namespace quorvane::pipeline
