#pragma once

// The compile options of Pelidra script objects and the options of a
// logging run.
//
// A compile option (`LangOpt`) changes an `Opt` that `NewScripts`
// (lang/pelidra) starts empty and applies the options to in order: the data
// category of the scripts, the built-in function tables, extra descriptive
// entries, and factories of the resources every script gets its own of
// (aggregation buckets, point windows, an expiring cache).
//
// Thread-safety: options are plain values; an `Opt` belongs to the one
// `NewScripts` call that fills it.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/pelidra/engine/runtime/task.h"
#include "src/point/category.h"
#include "src/ptinput/plcache/plcache.h"
#include "src/ptinput/plmap/plmap.h"
#include "src/ptinput/ptwindow/ptwindow.h"

namespace quorvane::lang {

using BucketFactory =
    std::function<std::shared_ptr<ptinput::plmap::AggBuckets>()>;
using PtWindowFactory =
    std::function<std::shared_ptr<ptinput::ptwindow::WindowPool>()>;
using CacheFactory = std::function<std::shared_ptr<ptinput::plcache::Cache>()>;

struct Opt {
  // Called once per compiled script; absent: the scripts get none.
  BucketFactory bucket;
  PtWindowFactory pt_window;
  CacheFactory cache;
  // True when `fn_call` and `fn_check` were given; else the default tables
  // apply.
  bool custom_fn_set = false;
  pelidra::engine::runtime::FuncCallMap fn_call;
  pelidra::engine::runtime::FuncCheckMap fn_check;
  // Extra descriptive entries for every script.
  std::map<std::string, std::string, std::less<>> meta;
  point::Category cat = point::Category::kUnknown;
  std::string name_space;
};

// A compile option.
using LangOpt = std::function<void(Opt& opt)>;

// The data category of the scripts.
LangOpt WithCat(point::Category cat);

// The built-in functions the scripts may call: the run table decides which
// names exist, the check table holds the check half of each.
LangOpt WithFn(pelidra::engine::runtime::FuncCallMap fn_call,
               pelidra::engine::runtime::FuncCheckMap fn_check);

// Options of one run over a logging point. Only `disable_add_status_field`
// and `ignore_status` are read by the script object.
struct LogOption {
  int max_field_val_len = 0;
  bool disable_add_status_field = false;
  std::vector<std::string> ignore_status;
  std::map<std::string, std::string, std::less<>> script_map;
};

}  // namespace quorvane::lang
