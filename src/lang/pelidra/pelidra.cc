/*
 * Compiles a set of script texts into `PlScript` objects and runs such an object over a point
 * input. `NewScripts` folds the options into one `lang::Opt`, falls back to the process-wide
 * function tables when none were given, parses all texts in one call and then builds an object
 * with its own resources for each script that compiled. A run lends those resources to the input,
 * executes the script and, only when that succeeds, normalises the logging status and converts the
 * time keys.
 */
#include "src/lang/pelidra/pelidra.h"

#include <chrono>
#include <utility>

#include "src/base/clock.h"
#include "src/base/mutex.h"
#include "src/lang/status.h"

namespace quorvane::lang::pelidra {

namespace {

inline constexpr base::ErrorSentinel kErrNoScript{"no script"};
inline constexpr base::ErrorSentinel kErrNoData{"no data"};

// Both tables sit under one mutex, so a reader copies a run table and a check table that were
// installed together.
struct DefaultFuncs {
  base::Mutex mu;
  plrt::FuncCallMap fn_call QV_GUARDED_BY(mu);
  plrt::FuncCheckMap fn_check QV_GUARDED_BY(mu);
};

DefaultFuncs& Defaults() {
  // Allocated once and never deleted, so the tables stay usable while other static objects are
  // destroyed at exit.
  static DefaultFuncs* defaults = new DefaultFuncs();
  return *defaults;
}

MetaMap ScriptMeta(const lang::Opt& opt, const std::string& name) {
  MetaMap meta{{"lang", "pelidra"},
               {"category", std::string(point::String(opt.cat))},
               {"name", name},
               {"namespace", opt.name_space}};
  // `try_emplace` keeps a key that is already there: an extra "name" is dropped, an extra "owner"
  // is added.
  for (const auto& [key, value] : opt.meta) meta.try_emplace(key, value);
  return meta;
}

int64_t NowNanos() { return base::UnixNanos(base::SystemClock().WallNow()); }

}  // namespace

PlScript::PlScript(std::string name, std::string content,
                   std::shared_ptr<const plrt::Script> proc, Opt opt,
                   int64_t update_ts)
    : name_(std::move(name)),
      content_(std::move(content)),
      proc_(std::move(proc)),
      opt_(std::move(opt)),
      update_ts_(update_ts) {}

PlScript::~PlScript() { Cleanup(); }

ScriptError PlScript::Run(ptinput::PlInputPt* input, plrt::Signal* signal,
                          const LogOption* log) const {
  return RunWithRuntimeOpts(input, signal, log, {});
}

ScriptError PlScript::RunWithRuntimeOpts(
    ptinput::PlInputPt* input, plrt::Signal* signal, const LogOption* log,
    std::span<const plrt::Opt> opts) const {
  // Tested first, so an object without a compiled script answers "no script" even for a null
  // input.
  if (proc_ == nullptr) return base::Error(kErrNoScript);
  if (input == nullptr) return base::Error(kErrNoData);
  input->SetAggBuckets(opt_.bucket);
  input->SetCache(opt_.cache);
  input->SetPtWinPool(opt_.pt_window);
  if (plrt::PlErrorPtr err = proc_->Run(input, signal, opts)) return err;
  // Asked after the run, because the script itself can switch the mapping off.
  if (opt_.cat == point::Category::kLogging && input->GetStatusMapping()) {
    if (log != nullptr) {
      ProcLoggingStatus(input, log->disable_add_status_field,
                        log->ignore_status);
    } else {
      ProcLoggingStatus(input, false, {});
    }
  }
  input->KeyTime2Time();
  // Created points get the time conversion only; the status step above covers the input point
  // alone.
  for (const auto& sub : input->GetSubPoint()) sub->KeyTime2Time();
  return ScriptError();
}

void PlScript::Cleanup() {
  if (opt_.bucket != nullptr) opt_.bucket->StopAllBukScanner();
  if (opt_.cache != nullptr) opt_.cache->Stop();
  if (opt_.pt_window != nullptr) opt_.pt_window->Deprecated();
}

Scripts NewScripts(const ScriptContents& contents,
                   std::span<const LangOpt> opts) {
  lang::Opt opt;
  for (const LangOpt& o : opts) {
    if (o) o(opt);
  }
  // Done after the last option, so the meta entry and the stored category agree.
  if (opt.cat == point::Category::kMetrics) opt.cat = point::Category::kMetric;
  // The flag decides, not the size of the tables: empty tables given through `WithFn` stay empty.
  if (!opt.custom_fn_set) {
    DefaultFuncs& defaults = Defaults();
    // Held only while copying; parsing works on the copies and a later install cannot change them.
    base::MutexLock lock(&defaults.mu);
    opt.fn_call = defaults.fn_call;
    opt.fn_check = defaults.fn_check;
  }

  ::quorvane::pelidra::engine::ParsedScripts parsed =
      ::quorvane::pelidra::engine::ParseScript(contents, opt.fn_call,
                                               opt.fn_check);
  Scripts out;
  const int64_t now = NowNanos();
  for (auto& [name, proc] : parsed.scripts) {
    Opt settings;
    settings.meta = ScriptMeta(opt, name);
    settings.cat = opt.cat;
    settings.name_space = opt.name_space;
    // Factories run inside this loop, so a script that failed to compile costs no resources.
    if (opt.bucket) settings.bucket = opt.bucket();
    if (opt.pt_window) settings.pt_window = opt.pt_window();
    if (opt.cache) settings.cache = opt.cache();
    const auto text = contents.find(name);
    out.scripts.emplace(
        name, std::make_shared<PlScript>(name, text->second, std::move(proc),
                                         std::move(settings), now));
  }
  out.errors = std::move(parsed.errors);
  return out;
}

void InstallDefaultFuncs(plrt::FuncCallMap fn_call,
                         plrt::FuncCheckMap fn_check) {
  DefaultFuncs& defaults = Defaults();
  base::MutexLock lock(&defaults.mu);
  defaults.fn_call = std::move(fn_call);
  defaults.fn_check = std::move(fn_check);
}

}  // namespace quorvane::lang::pelidra
