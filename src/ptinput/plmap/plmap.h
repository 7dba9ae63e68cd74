#pragma once

// Aggregation buckets: scripts add values across records into named
// buckets, which turn what they hold into metric points and hand them to an
// upload function on a timer, every `count_limit` additions, and at stop.
//
// A bucket groups its values by the names of the grouping tags (group key)
// and then by their values (series key), both FNV-1a over the texts run
// together, and keeps one running aggregate (set, sum, avg, min, max) per
// field of each series.
//
// Threads: a bucket with an interval above 0 owns one flush task, started by
// `CreateBucket` and stopped and joined by the bucket's stop (through
// `StopAllBukScanner` or the set's destruction). The upload function is
// called with no lock held, so it may add to, create or look up buckets; it
// runs on the flush task for timed flushes and on the adding thread for
// count flushes.
//
// Thread-safety: `AggBuckets` and `Bucket` are safe for concurrent use.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/log.h"
#include "src/base/mutex.h"
#include "src/pelidra/ast/value.h"
#include "src/point/category.h"
#include "src/point/point.h"

namespace quorvane::ptinput::plmap {

// Receives the points of one flush of bucket `name`. Its error is ignored.
using UploadFunc =
    std::function<base::Error(point::Category category, const std::string& name,
                              std::vector<point::Point> points)>;

using Tags = std::map<std::string, std::string, std::less<>>;
using GlobalTags = std::vector<std::pair<std::string, std::string>>;

// What a set's buckets share besides their upload function.
struct Env {
  // Ticks of the flush tasks and the time of flushed points.
  const base::Clock* clock = &base::SystemClock();
  // Where a failing flush task reports.
  base::Logger logger = base::DefaultLogger().Named("pl-map");
};

class Bucket {
 public:
  Bucket(point::Category category, std::string name,
         std::chrono::nanoseconds interval, int count_limit, bool keep_value,
         UploadFunc upload, GlobalTags global_tags, Env env);
  // Stops the flush task, if any, without flushing.
  ~Bucket();
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

  // Adds `value` (a number, a bool as 1 or 0, a decimal text; anything else
  // counts as 0) to field `field` of the series `by_values` of the group
  // `by_names`. A field new to its series takes the aggregate named by
  // `action` ("set", "sum", "avg", "min", "max"); a field already there
  // keeps its own whatever `action` says. False when the field is new and
  // the action unknown: nothing is added and nothing counted. With a count
  // limit and an upload function, every `count_limit`-th successful addition
  // flushes and uploads (an empty list too).
  bool AddMetric(std::string_view field, std::string_view action,
                 const std::vector<std::string>& by_names,
                 const std::vector<std::string>& by_values,
                 const pelidra::ast::Value& value) QV_EXCLUDES(mu_);

  const std::string& name() const { return name_; }
  point::Category category() const { return category_; }

 private:
  friend class AggBuckets;

  struct Metric;
  struct Series;
  using Group = std::map<uint64_t, Series>;

  void SetExtraTags(Tags tags) QV_EXCLUDES(mu_);
  void StartFlushTask() QV_EXCLUDES(mu_);
  // Ends the flush task and, with an upload function, flushes and uploads
  // what the bucket holds, whether or not it has an interval. Later calls do
  // nothing.
  void Stop() QV_EXCLUDES(mu_);
  // Cancels and joins the flush task; hands its thread to the caller when
  // called from the task itself (an upload that stops the set), which must
  // then let it end on its own.
  void EndFlushTask() QV_EXCLUDES(mu_);

  // The points of every series, emptying the bucket unless `keep_value_`.
  std::vector<point::Point> Flush() QV_REQUIRES(mu_);
  point::Point SeriesPoint(const std::vector<std::string>& by_names,
                           const Series& series) QV_REQUIRES(mu_);
  void Upload(std::vector<point::Point> points) const;

  const point::Category category_;
  const std::string name_;
  const std::chrono::nanoseconds interval_;
  const int count_limit_;
  const bool keep_value_;
  const UploadFunc upload_;
  const GlobalTags global_tags_;
  const Env env_;

  base::Mutex mu_;
  int cur_count_ QV_GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::vector<std::string>> by_ QV_GUARDED_BY(mu_);
  std::map<uint64_t, Group> group_ QV_GUARDED_BY(mu_);
  Tags extra_tags_ QV_GUARDED_BY(mu_);
  bool stopped_ QV_GUARDED_BY(mu_) = false;
  base::CancelFunc cancel_task_ QV_GUARDED_BY(mu_);
  std::jthread task_ QV_GUARDED_BY(mu_);
};

class AggBuckets {
 public:
  // No upload function, no global tags.
  AggBuckets();
  AggBuckets(UploadFunc upload, GlobalTags global_tags, Env env = Env());
  // Stops every bucket (see StopAllBukScanner).
  ~AggBuckets();
  AggBuckets(const AggBuckets&) = delete;
  AggBuckets& operator=(const AggBuckets&) = delete;

  // Creates bucket (category, name) with these settings, the set's current
  // upload function and its global tags, and starts its flush task when
  // `interval` is above 0. An existing bucket keeps its settings, upload
  // function and task. Either way the bucket's extra tags become
  // `extra_tags`.
  void CreateBucket(point::Category category, std::string_view name,
                    std::chrono::nanoseconds interval, int count_limit,
                    bool keep_value, Tags extra_tags) QV_EXCLUDES(mu_);
  // Null when there is no such bucket.
  std::shared_ptr<Bucket> GetBucket(point::Category category,
                                    std::string_view name) const
      QV_EXCLUDES(mu_);
  // The upload function of buckets created from now on.
  void SetUploadFunc(UploadFunc upload) QV_EXCLUDES(mu_);
  // Removes every bucket from the set, then stops each: its flush task ends
  // and, with an upload function, what it holds is flushed and uploaded
  // (also for buckets without interval, whose data would be lost
  // otherwise). Buckets still held by callers go on counting.
  void StopAllBukScanner() QV_EXCLUDES(mu_);

 private:
  const GlobalTags global_tags_;
  const Env env_;
  mutable base::WriterPreferringMutex mu_;
  UploadFunc upload_ QV_GUARDED_BY(mu_);
  std::map<point::Category,
           std::map<std::string, std::shared_ptr<Bucket>, std::less<>>>
      data_ QV_GUARDED_BY(mu_);
};

}  // namespace quorvane::ptinput::plmap
