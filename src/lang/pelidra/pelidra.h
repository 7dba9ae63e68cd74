#pragma once

// The script object: the face the Pelidra language core shows to the rest
// of the system. `NewScripts` compiles a set of named script texts for one
// data category into `PlScript` objects; `Run` of a `PlScript` runs it over
// one point input at a time: it hands the input the script's aggregation
// buckets, expiring cache and point windows, runs the compiled script,
// normalises the status of logging points, and turns a "time" key of the
// point and of every point the script created into the point's time.
//
// Lifetime: a `PlScript` owns what its option factories made for it; its
// destruction stops the buckets' flush tasks and the cache's loop and joins
// them, and retires its windows (`Cleanup`). The compiled script it holds
// keeps the scripts it uses alive.
//
// Thread-safety: a `PlScript` is immutable once made; any number of threads
// may run it at once, each with its own input and signal. Its buckets,
// windows and cache are shared by those runs and lock themselves.
// `NewScripts` shares nothing with other calls.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "src/lang/opt.h"
#include "src/pelidra/engine/engine.h"
#include "src/pelidra/engine/runtime/script.h"
#include "src/pelidra/engine/runtime/task.h"
#include "src/pelidra/engine/script_error.h"
#include "src/point/category.h"
#include "src/ptinput/plcache/plcache.h"
#include "src/ptinput/plmap/plmap.h"
#include "src/ptinput/ptinput.h"
#include "src/ptinput/ptwindow/ptwindow.h"

namespace quorvane::lang::pelidra {

using ::quorvane::pelidra::engine::ScriptContents;
using ::quorvane::pelidra::engine::ScriptError;
using ::quorvane::pelidra::engine::ScriptErrors;
namespace plrt = ::quorvane::pelidra::engine::runtime;

using MetaMap = std::map<std::string, std::string, std::less<>>;

// The settings of one script.
struct Opt {
  MetaMap meta;
  point::Category cat = point::Category::kUnknown;
  std::string name_space;
  std::shared_ptr<ptinput::plmap::AggBuckets> bucket;
  std::shared_ptr<ptinput::ptwindow::WindowPool> pt_window;
  std::shared_ptr<ptinput::plcache::Cache> cache;
};

class PlScript {
 public:
  // A script object without a compiled script: every run answers "no
  // script".
  PlScript() = default;
  PlScript(std::string name, std::string content,
           std::shared_ptr<const plrt::Script> proc, Opt opt,
           int64_t update_ts);
  // Cleanup.
  ~PlScript();
  PlScript(const PlScript&) = delete;
  PlScript& operator=(const PlScript&) = delete;

  // RunWithRuntimeOpts without run options.
  ScriptError Run(ptinput::PlInputPt* input, plrt::Signal* signal,
                  const LogOption* log) const;

  // Runs the script over `input` (null: "no data"), polling `signal` (may
  // be null) after every statement and loop iteration; `log` (may be null)
  // is read for logging points. A run cut short by the signal is no error.
  // On a run error the input keeps every change made before it, and
  // neither its status nor its time key is touched.
  ScriptError RunWithRuntimeOpts(ptinput::PlInputPt* input,
                                 plrt::Signal* signal, const LogOption* log,
                                 std::span<const plrt::Opt> opts) const;

  // Stops the aggregation buckets (flushing what they hold), stops the
  // cache and retires the point windows, each when present. Later calls do
  // nothing more; runs that still hold the resources see them stopped.
  void Cleanup();

  // The compiled script; null when there is none.
  const plrt::Script* Engine() const { return proc_.get(); }
  const std::string& Name() const { return name_; }
  point::Category Category() const { return opt_.cat; }
  const std::string& NS() const { return opt_.name_space; }
  const MetaMap& Meta() const { return opt_.meta; }
  const std::string& Content() const { return content_; }
  // When the object was made, in nanoseconds since the Unix epoch.
  int64_t UpdateTS() const { return update_ts_; }

 private:
  std::string name_;
  std::string content_;
  std::shared_ptr<const plrt::Script> proc_;
  Opt opt_;
  int64_t update_ts_ = 0;
};

using PlScripts = std::map<std::string, std::shared_ptr<PlScript>, std::less<>>;

struct Scripts {
  PlScripts scripts;
  // The parse, check and link error of every other script.
  ScriptErrors errors;
};

// Compiles `contents` with the options applied in order to an empty
// `lang::Opt` (an absent option is skipped). The category "metrics" is taken
// as "metric"; without WithFn the default function tables apply. Every
// script gets its own buckets, windows and cache from the options'
// factories. Every name of `contents` is in exactly one of the results.
Scripts NewScripts(const ScriptContents& contents,
                   std::span<const LangOpt> opts = {});

// Installs the function library's tables as the default ones of
// `NewScripts`; until then the defaults are empty, so every call of a
// script compiled without WithFn is unknown. Called once at process start.
void InstallDefaultFuncs(plrt::FuncCallMap fn_call,
                         plrt::FuncCheckMap fn_check);

}  // namespace quorvane::lang::pelidra
