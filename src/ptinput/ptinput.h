#pragma once

// The point input: what a running script, the built-in functions and the
// delivery engine read and change one data point through.
//
// `PlInputPt` is the interface, `Pt` its implementation over one point of
// the point model with the point's category, a drop mark, the
// status-mapping switch, the points a script creates beside it
// (sub-points) and the script object's attachments: aggregation buckets, a
// window pool, an expiring cache and an IP database.
//
// Values cross between the point's typed key/values and the language's
// kinds here: integers of both signs read as int (an unsigned value as the
// signed value of its bits), bytes as str, an array or dict field as its
// JSON text (`Get`) or as a list or map (`GetRaw`); a written list of
// scalars is stored as an array field, a map of scalars as a dict field
// (whatever the process-wide dict switch says), anything else composite as
// its JSON text.
//
// Every lookup walks the key/values from the front and takes the first of
// the key. Scalar reads and writes allocate nothing beyond the texts they
// copy.
//
// Thread-safety: a `Pt` and its sub-points belong to the one task that
// processes the record; the wrapped point is changed in place, so nobody
// else may use it during the run. The attachments lock themselves.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/pelidra/ast/input.h"
#include "src/pelidra/ast/value.h"
#include "src/point/category.h"
#include "src/point/point.h"
#include "src/ptinput/ipdb/ipdb.h"
#include "src/ptinput/plcache/plcache.h"
#include "src/ptinput/plmap/plmap.h"
#include "src/ptinput/ptwindow/ptwindow.h"

namespace quorvane::ptinput {

inline constexpr base::ErrorSentinel ErrKeyNotExist{"key not exist"};

class PlInputPt : public pelidra::ast::Input {
 public:
  using Value = pelidra::ast::Value;
  using DType = pelidra::ast::DType;

  // Appends a point the script made; no check for repeats.
  virtual void AppendSubPoint(std::shared_ptr<PlInputPt> pt) = 0;
  // The window step of this record after its run: the points its window
  // passes on (a copy of this record's point among them when it is dropped
  // and the window is hit). Empty without a pool or a registered window.
  virtual std::vector<point::Point> CallbackPtWinMove() = 0;
  virtual point::Category Category() const = 0;
  // Removes every key/value of the key; the last one moves into each freed
  // place.
  virtual void Delete(std::string_view key) = 0;
  virtual bool Dropped() const = 0;
  // Every key/value that is not a tag, as its plain value (a dict only
  // while the process-wide dict switch is on); a later key wins.
  virtual std::map<std::string, point::Value, std::less<>> Fields() const = 0;
  // `Get` (of pelidra::ast::Input): ErrKeyNotExist for an absent key, nil
  // for a key without value; array and dict fields as JSON text, or as a
  // list or map when they have none (a NaN inside).
  virtual plmap::AggBuckets* GetAggBuckets() const = 0;
  virtual plcache::Cache* GetCache() const = 0;
  virtual ipdb::IPdb* GetIPDB() const = 0;
  virtual const std::string& GetPtName() const = 0;
  // Like Get, but array and dict fields as a list or map.
  virtual base::Error GetRaw(std::string_view key, Value* value,
                             DType* kind) = 0;
  virtual bool GetStatusMapping() const = 0;
  virtual const std::vector<std::shared_ptr<PlInputPt>>& GetSubPoint()
      const = 0;
  // Moves an int "time" other than 0 into the point time, then removes
  // every "time" key.
  virtual void KeyTime2Time() = 0;
  virtual void MarkDrop(bool drop) = 0;
  // The wrapped point itself.
  virtual point::Point* Point() = 0;
  virtual point::SysTime PtTime() const = 0;
  // Marks this record's window hit.
  virtual void PtWinHit() = 0;
  // Registers this record's window, once per record; nothing happens for
  // empty or unequal lists or without a pool.
  virtual void PtWinRegister(int before, int after,
                             std::vector<std::string> names,
                             std::vector<std::string> values) = 0;
  // Gives the last key/value named `from` the key `to`, in place; the last
  // one named `to`, if any, is removed by moving the list's last element
  // into its place. Never fails.
  virtual base::Error RenameKey(std::string_view from, std::string_view to) = 0;
  // Writes the key as a field, or as a tag when it is a tag already; the
  // kind comes from the value, not from `kind`. Replaces the first
  // key/value of the key in place or appends. Always true.
  virtual bool Set(std::string_view key, Value value, DType kind) = 0;
  // Set with a text value, written without building one.
  virtual bool SetStr(std::string_view key, std::string_view text) {
    return Set(key, Value(std::string(text)), DType::kStr);
  }
  virtual void SetAggBuckets(std::shared_ptr<plmap::AggBuckets> b) = 0;
  virtual void SetCache(std::shared_ptr<plcache::Cache> c) = 0;
  virtual void SetIPDB(std::shared_ptr<ipdb::IPdb> db) = 0;
  virtual void SetPtName(std::string name) = 0;
  virtual void SetPtWinPool(std::shared_ptr<ptwindow::WindowPool> pool) = 0;
  virtual void SetStatusMapping(bool on) = 0;
  // Writes the key as a tag holding the value's text (empty for nil or a
  // value without text). Always true.
  virtual bool SetTag(std::string_view key, Value value, DType kind) = 0;
  // Every tag holding text; a later key wins.
  virtual std::map<std::string, std::string, std::less<>> Tags() const = 0;
};

class Pt final : public PlInputPt {
 public:
  // Wraps `pt` (not copied); status mapping on, nothing attached.
  Pt(point::Category category, std::shared_ptr<point::Point> pt);

  void AppendSubPoint(std::shared_ptr<PlInputPt> pt) override;
  std::vector<point::Point> CallbackPtWinMove() override;
  point::Category Category() const override { return category_; }
  void Delete(std::string_view key) override;
  bool Dropped() const override { return drop_; }
  std::map<std::string, point::Value, std::less<>> Fields() const override;
  base::Error Get(std::string_view key, Value* value, DType* kind) override;
  plmap::AggBuckets* GetAggBuckets() const override {
    return agg_buckets_.get();
  }
  plcache::Cache* GetCache() const override { return cache_.get(); }
  ipdb::IPdb* GetIPDB() const override { return ipdb_.get(); }
  const std::string& GetPtName() const override { return pt_->Name(); }
  base::Error GetRaw(std::string_view key, Value* value, DType* kind) override;
  bool GetStatusMapping() const override { return !disable_status_mapping_; }
  const std::vector<std::shared_ptr<PlInputPt>>& GetSubPoint() const override {
    return sub_plpt_;
  }
  void KeyTime2Time() override;
  void MarkDrop(bool drop) override { drop_ = drop; }
  point::Point* Point() override { return pt_.get(); }
  point::SysTime PtTime() const override { return pt_->Time(); }
  void PtWinHit() override;
  void PtWinRegister(int before, int after, std::vector<std::string> names,
                     std::vector<std::string> values) override;
  base::Error RenameKey(std::string_view from, std::string_view to) override;
  bool Set(std::string_view key, Value value, DType kind) override;
  bool SetStr(std::string_view key, std::string_view text) override;
  void SetAggBuckets(std::shared_ptr<plmap::AggBuckets> b) override {
    agg_buckets_ = std::move(b);
  }
  void SetCache(std::shared_ptr<plcache::Cache> c) override {
    cache_ = std::move(c);
  }
  void SetIPDB(std::shared_ptr<ipdb::IPdb> db) override {
    ipdb_ = std::move(db);
  }
  void SetPtName(std::string name) override { pt_->SetName(std::move(name)); }
  void SetPtWinPool(std::shared_ptr<ptwindow::WindowPool> pool) override {
    pt_window_pool_ = std::move(pool);
  }
  void SetStatusMapping(bool on) override { disable_status_mapping_ = !on; }
  bool SetTag(std::string_view key, Value value, DType kind) override;
  std::map<std::string, std::string, std::less<>> Tags() const override;

 private:
  base::Error GetValue(std::string_view key, bool raw, Value* value,
                       DType* kind) const;
  void SetValue(std::string_view key, Value value, bool as_tag);
  std::shared_ptr<ptwindow::PtWindow> Window() const;

  std::shared_ptr<point::Point> pt_;
  point::Category category_;
  std::shared_ptr<plmap::AggBuckets> agg_buckets_;
  std::shared_ptr<ipdb::IPdb> ipdb_;
  std::shared_ptr<plcache::Cache> cache_;
  std::vector<std::shared_ptr<PlInputPt>> sub_plpt_;
  std::shared_ptr<ptwindow::WindowPool> pt_window_pool_;
  std::vector<std::string> win_keys_;
  std::vector<std::string> win_vals_;
  bool pt_window_registered_ = false;
  bool disable_status_mapping_ = false;
  bool drop_ = false;
};

// A point input over `pt` (not copied).
std::shared_ptr<PlInputPt> PtWrap(point::Category category,
                                  std::shared_ptr<point::Point> pt);
// The same over a point the caller keeps. REQUIRES: `pt` outlives the
// input.
std::shared_ptr<PlInputPt> PtWrap(point::Category category, point::Point* pt);

// A new point for a script to emit: one key/value per field (as the point
// model converts it: a list of scalars becomes an array, a map no value),
// then the tags over them (a tag wins over a field of its name), built with
// the category's options and `time` (the current time when absent).
std::shared_ptr<PlInputPt> NewPlPt(
    point::Category category, std::string name,
    const std::map<std::string, std::string, std::less<>>& tags,
    const pelidra::ast::Map& fields, std::optional<point::SysTime> time);

}  // namespace quorvane::ptinput
