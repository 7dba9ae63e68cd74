#pragma once

// `NewPoint`: a point built under construction settings (option.h), with
// extra tags, optional key sorting, the checker and the time applied.
//
// Thread-safety: each call works on its own arguments and leased settings;
// calls may run side by side.

#include <functional>
#include <initializer_list>
#include <map>
#include <span>
#include <string>

#include "src/base/error.h"
#include "src/base/result.h"
#include "src/point/kvs.h"
#include "src/point/option.h"
#include "src/point/point.h"
#include "src/point/val.h"

namespace quorvane::point {

// Builds a point under a leased `Cfg`: extra tags, flags, optional key
// sorting, the checker when `precheck` is on, and the time. The point takes
// over `kvs`.
Point NewPoint(std::string name, KVs kvs, std::span<const Option> opts);
Point NewPoint(std::string name, KVs kvs,
               std::initializer_list<Option> opts = {});
// The same under a `Cfg` the caller already holds.
Point NewPointWithCfg(std::string name, KVs kvs, const Cfg& cfg);

// Fields from the map (at least one, else "no fields"), then the tags set
// over them, then `NewPoint`.
inline constexpr base::ErrorSentinel ErrNoFields{"no fields"};
base::Result<Point> NewPointDeprecated(
    std::string name,
    const std::map<std::string, std::string, std::less<>>& tags,
    const Dict& fields, std::span<const Option> opts);
base::Result<Point> NewPointDeprecated(
    std::string name,
    const std::map<std::string, std::string, std::less<>>& tags,
    const Dict& fields, std::initializer_list<Option> opts = {});

}  // namespace quorvane::point
