/*
 * Compiles pipeline scripts and runs them over points one by one. Run checks the category, gets
 * the script from Compile, which keeps compiled ones in a cache under mu_, and gives each point
 * its own time budget. Kept points and the sub-points a script creates are gathered in Groups by
 * category name, and a closing entry carries the count of dropped points. A blank script passes
 * the points through unchanged. The first error ends the whole call, and the results gathered so
 * far go with it.
 */
#include "src/pipeline/processor.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "src/base/strings.h"
#include "src/lang/opt.h"
#include "src/lang/pelidra/pelidra.h"
#include "src/pipeline/category.h"
#include "src/point/json.h"
#include "src/ptinput/funcs/funcs.h"

namespace quorvane::pipeline {

namespace {

using base::Error;
namespace rt = pelidra::engine::runtime;

bool Refused(std::string_view name) {
  return std::find(kRefusedFuncs.begin(), kRefusedFuncs.end(), name) !=
         kRefusedFuncs.end();
}

// A script error as an error value: the plain one, or the positioned
// script error's text.
Error FromScriptError(const pelidra::engine::ScriptError& err) {
  if (err.ok()) return {};
  if (err.pl_error() == nullptr) return err.plain();
  return Error::New(err.Error());
}

class PelidraScript final : public Script {
 public:
  explicit PelidraScript(std::shared_ptr<lang::pelidra::PlScript> script)
      : script_(std::move(script)) {}
  Error Run(ptinput::PlInputPt* input, rt::Signal* signal) const override {
    return FromScriptError(
        script_->RunWithRuntimeOpts(input, signal, nullptr, {}));
  }

 private:
  std::shared_ptr<lang::pelidra::PlScript> script_;
};

// A point the run keeps, by category name, in the order groups appear.
class Groups {
 public:
  // The search is linear and a new name is appended, which may move the vector's elements: use the
  // returned reference at once, before the next call to Of.
  std::vector<point::Point>& Of(std::string_view name) {
    for (Result& r : results_) {
      if (r.category == name) return r.points;
    }
    results_.push_back(Result{.category = std::string(name), .points = {}});
    return results_.back().points;
  }
  // The dropped count gets an entry of its own with no points, even when it is 0 or a group of
  // that name exists. The results are moved out, so this must be the last call.
  std::vector<Result> Finish(std::string_view name, int64_t dropped) {
    results_.push_back(Result{
        .category = std::string(name), .points = {}, .dropped = dropped});
    return std::move(results_);
  }

 private:
  std::vector<Result> results_;
};

// The script's run over one input. A fault raised inside the language or a
// built-in function (rather than an error it returns) is a bug of ours, not
// of the data: the run still fails with its text, and the fault is logged
// as one.
Error RunGuarded(const Script& script, ptinput::PlInputPt* input,
                 rt::Signal* signal, const base::Logger& log,
                 base::LogThrottle& throttle) {
  std::string fault;
  try {
    return script.Run(input, signal);
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown fault";
  }
  // The throttle decides only about the log line; the caller gets the error either way.
  if (std::optional<uint64_t> held = throttle.Admit(fault)) {
    log.Error("pipeline: internal fault in a script run",
              {{"fault", std::string_view(fault)}, {"suppressed", *held}});
  }
  return Error::New("Pipeline 执行异常: " + fault);
}

}  // namespace

Compiler PelidraCompiler() {
  return [](std::string_view text, point::Category category,
            const FuncTables& funcs)
             -> base::Result<std::shared_ptr<const Script>> {
    const std::string name(kScriptName);
    const lang::LangOpt opts[] = {lang::WithCat(category),
                                  lang::WithFn(funcs.run, funcs.check)};
    lang::pelidra::Scripts set =
        lang::pelidra::NewScripts({{name, std::string(text)}}, opts);
    // Errors are looked up before scripts. An entry that turns out to hold no error falls through
    // to the scripts, and a name found in neither yields a null script, which Compile reports as
    // ErrNoScript.
    if (auto it = set.errors.find(name); it != set.errors.end()) {
      Error err = FromScriptError(it->second);
      if (!err.ok()) return err;
    }
    if (auto it = set.scripts.find(name); it != set.scripts.end()) {
      return std::shared_ptr<const Script>(
          std::make_shared<PelidraScript>(it->second));
    }
    return std::shared_ptr<const Script>();
  };
}

FuncTables AllowedFuncs(const rt::FuncCallMap& run,
                        const rt::FuncCheckMap& check) {
  // The run table decides what is allowed: a check is copied only along with its function, and a
  // function without a check is still kept.
  FuncTables out;
  for (const auto& [name, fn] : run) {
    if (Refused(name)) continue;
    out.run.emplace(name, fn);
    if (auto it = check.find(name); it != check.end()) {
      out.check.emplace(name, it->second);
    }
  }
  return out;
}

Error WriteJson(base::JsonWriter& w, const Result& r) {
  w.BeginObject();
  w.StringMember("category", r.category);
  w.Key("points");
  w.BeginArray();
  for (const point::Point& pt : r.points) {
    // Returning here leaves the array and the object open, so after an error the writer's text is
    // incomplete.
    QV_RETURN_IF_ERROR(point::WriteJSON(w, pt));
  }
  w.EndArray();
  w.IntMember("dropped", r.dropped);
  w.EndObject();
  return {};
}

// Unset options fall back to the system clock, the default logger and the Pelidra compiler.
// Function tables left unset stay so here, and Compile picks the library's own each time.
Processor::Processor(ProcessorOptions options)
    : clock_(options.clock ? *options.clock : base::SystemClock()),
      compiler_(options.compiler ? std::move(options.compiler)
                                 : PelidraCompiler()),
      run_table_(options.run_table),
      check_table_(options.check_table),
      logger_(options.logger ? *options.logger : base::DefaultLogger()),
      fault_log_(std::chrono::minutes(1), &clock_) {}

base::Result<std::shared_ptr<const Script>> Processor::Compile(
    std::string_view category, std::string_view text) {
  // Blank text returns a null script before the category is looked at, so a caller that needs the
  // category checked must do it itself, as Run does.
  if (base::IsBlank(text)) return std::shared_ptr<const Script>();
  QV_ASSIGN_OR_RETURN(point::Category cat, Category(category));
  std::string key;
  key.reserve(category.size() + 1 + text.size());
  // The zero byte keeps the two parts apart: without it, category "" with text "loggingx" and
  // category "logging" with text "x" would share a key. The caller's spelling is used, so "" and
  // "logging" are cached separately.
  key.append(category).push_back('\0');
  key.append(text);

  // Held through the compilation too: callers with the same new text compile it once, and others
  // wait meanwhile.
  base::MutexLock lock(&mu_);
  if (auto it = scripts_.find(key); it != scripts_.end()) return it->second;
  // The library's tables are complete only once its start-up ran: copied
  // at each compilation, never kept.
  const FuncTables funcs = AllowedFuncs(
      run_table_ ? *run_table_ : ptinput::funcs::FuncRunTable(),
      check_table_ ? *check_table_ : ptinput::funcs::FuncCheckTable());
  QV_ASSIGN_OR_RETURN(std::shared_ptr<const Script> script,
                      compiler_(text, cat, funcs));
  if (script == nullptr) return ErrNoScript;
  // A full cache is emptied as a whole. Runs in progress are not affected, since each holds its
  // script by a shared pointer. Failed compilations returned above and are never stored.
  if (scripts_.size() >= kMaxCachedScripts) scripts_.clear();
  scripts_.emplace(std::move(key), script);
  return script;
}

base::Result<std::vector<Result>> Processor::Run(
    std::string_view category, std::string_view text,
    std::vector<point::Point> points) {
  QV_ASSIGN_OR_RETURN(point::Category cat, Category(category));
  QV_ASSIGN_OR_RETURN(std::shared_ptr<const Script> script,
                      Compile(category, text));
  const std::string_view name = point::String(cat);
  Groups groups;
  if (script == nullptr) {
    // Without points no group is made, and the result is only the closing entry.
    if (!points.empty()) groups.Of(name) = std::move(points);
    return groups.Finish(name, 0);
  }

  int64_t dropped = 0;
  for (point::Point& pt : points) {
    // The input borrows the point: no owner, no allocation for it.
    ptinput::Pt input(
        cat, std::shared_ptr<point::Point>(std::shared_ptr<void>(), &pt));
    const base::Clock::MonoTime at = clock_.MonoNow() + kPointBudget;
    Deadline deadline(clock_, at);
    QV_RETURN_IF_ERROR(
        RunGuarded(*script, &input, &deadline, logger_, fault_log_));
    // A script can end without an error and still be late, so the time is compared once more;
    // ending exactly at the deadline passes.
    if (clock_.MonoNow() > at) return ErrPointBudget;
    if (input.Dropped()) {
      ++dropped;
    } else {
      // Dropped has been read by now; from here on the input refers to a point that has been moved
      // from.
      groups.Of(name).push_back(std::move(pt));
    }
    // Sub-points are kept even when their input was dropped, and dropped ones are not counted: a
    // dropped input with one kept sub-point adds 1 to the count and one point to a group.
    for (const std::shared_ptr<ptinput::PlInputPt>& sub : input.GetSubPoint()) {
      if (sub->Dropped()) continue;
      const std::string_view sub_name = point::String(sub->Category());
      // A script may choose a sub-point's category, and one that Category refuses fails the whole
      // call.
      QV_RETURN_IF_ERROR(Category(sub_name).error());
      groups.Of(sub_name).push_back(std::move(*sub->Point()));
    }
  }
  return groups.Finish(name, dropped);
}

size_t Processor::CachedScripts() const {
  base::MutexLock lock(&mu_);
  return scripts_.size();
}

}  // namespace quorvane::pipeline
