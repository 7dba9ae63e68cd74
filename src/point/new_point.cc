/*
 * Builds points from a name and a KV list; each overload ends in `NewPointWithCfg`, which applies
 * extra tags, flags, sorting, the check and the time in that order. The option overloads lease a
 * `Cfg` for the length of the call, and the deprecated ones first turn their maps into a KV list.
 */
#include "src/point/new_point.h"

#include <chrono>

#include "src/base/clock.h"
#include "src/point/check.h"

namespace quorvane::point {

Point NewPointWithCfg(std::string name, KVs kvs, const Cfg& cfg) {
  PBPoint pb;
  pb.name = std::move(name);
  pb.fields = std::move(kvs);
  Point pt(std::move(pb));

  for (const Field& tag : cfg.extra_tags) {
    // A key already in the list is kept, so extra tags never override the caller's data.
    AddTag(pt.KVs(), tag.key, std::string(TagText(tag)));
  }
  if (cfg.enc == Encoding::kProtobuf) pt.SetFlag(kFlagProtobuf);
  if (cfg.key_sorted) SortKVs(pt.KVs());
  if (cfg.precheck) {
    Checker checker(cfg);
    checker.Check(pt);
    pt.SetFlag(kFlagChecked);
  }
  // The check can rename keys or append required ones, which breaks the earlier order.
  if (cfg.key_sorted) SortKVs(pt.KVs());
  // Zero is a real time here; only a negative timestamp reads the clock.
  pt.PBPoint().time = cfg.timestamp >= 0
                          ? cfg.timestamp
                          : base::UnixNanos(cfg.clock->WallNow());
  return pt;
}

Point NewPoint(std::string name, KVs kvs, std::span<const Option> opts) {
  CfgLease cfg = GetCfg(opts);
  return NewPointWithCfg(std::move(name), std::move(kvs), *cfg);
}

Point NewPoint(std::string name, KVs kvs, std::initializer_list<Option> opts) {
  return NewPoint(std::move(name), std::move(kvs),
                  std::span<const Option>(opts.begin(), opts.size()));
}

base::Result<Point> NewPointDeprecated(
    std::string name,
    const std::map<std::string, std::string, std::less<>>& tags,
    const Dict& fields, std::span<const Option> opts) {
  if (fields.empty()) return ErrNoFields;
  KVs kvs = NewKVs(fields);
  for (const auto& [k, v] : tags) SetTag(kvs, k, v);
  return NewPoint(std::move(name), std::move(kvs), opts);
}

base::Result<Point> NewPointDeprecated(
    std::string name,
    const std::map<std::string, std::string, std::less<>>& tags,
    const Dict& fields, std::initializer_list<Option> opts) {
  return NewPointDeprecated(std::move(name), tags, fields,
                            std::span<const Option>(opts.begin(), opts.size()));
}

}  // namespace quorvane::point
