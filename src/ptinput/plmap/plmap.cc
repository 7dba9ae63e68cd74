/*
 * Turns added values into running aggregates and those into points. Callers get a bucket from
 * AggBuckets and add to it; the bucket finds group, series and field and updates one Metric. Three
 * paths empty it through Flush: the count limit in AddMetric, the timer task and Stop. Each builds
 * its points under the bucket's lock and uploads them after releasing it. The set's lock may be
 * held while a bucket's is taken, as in CreateBucket, but not the other way round, so new code
 * must keep that order.
 */
#include "src/ptinput/plmap/plmap.h"

#include <exception>
#include <optional>
#include <type_traits>
#include <variant>

#include "src/base/hash.h"
#include "src/base/strconv.h"
#include "src/point/kvs.h"
#include "src/point/new_point.h"
#include "src/point/option.h"
#include "src/ptinput/utils/utils.h"

namespace quorvane::ptinput::plmap {
namespace {

enum class Action { kSet, kSum, kAvg, kMin, kMax };

std::optional<Action> ParseAction(std::string_view a) {
  if (a == "set") return Action::kSet;
  if (a == "sum") return Action::kSum;
  if (a == "avg") return Action::kAvg;
  if (a == "min") return Action::kMin;
  if (a == "max") return Action::kMax;
  return std::nullopt;
}

// What an added value counts as.
double ToFloat(const pelidra::ast::Value& v) {
  return std::visit(
      [](const auto& x) -> double {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return x ? 1 : 0;
        } else if constexpr (std::is_arithmetic_v<T>) {
          return static_cast<double>(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // Text that does not parse still counts as an addition of 0, so it lowers an average:
          // "x" and then 6 average to 3.
          auto f = base::ParseFloat(x);
          return f.ok() ? *f : 0;
        } else {
          return 0;
        }
      },
      static_cast<const pelidra::ast::ValueVariant&>(v));
}

}  // namespace

// The running aggregate of one field of one series.
struct Bucket::Metric {
  // Chosen when the field is first added and not changed by later additions.
  Action action;
  double value = 0;  // set, sum (also of avg), min, max
  double count = 0;  // avg
  // Lets min and max take their first value as it is. Compared with the initial 0, a first min of
  // 4 would be lost.
  bool inserted = false;

  void Append(double x) {
    switch (action) {
      case Action::kSet:
        value = x;
        break;
      case Action::kSum:
        value += x;
        break;
      case Action::kAvg:
        // Sum and count are kept apart and divided only on reading, so a kept bucket can go on
        // adding after a flush: 1, 5 and 3 give 9 / 3 = 3.
        value += x;
        count += 1;
        break;
      case Action::kMin:
        if (!inserted || x < value) value = x;
        break;
      case Action::kMax:
        if (!inserted || x > value) value = x;
        break;
    }
    inserted = true;
  }
  double Value() const {
    // The count is at least 1 here, because AddMetric appends to a new Metric under the same lock
    // that created it.
    return action == Action::kAvg ? value / count : value;
  }
};

struct Bucket::Series {
  std::vector<std::string> tags;  // the by-values it was created with
  std::map<std::string, Metric, std::less<>> fields;
};

Bucket::Bucket(point::Category category, std::string name,
               std::chrono::nanoseconds interval, int count_limit,
               bool keep_value, UploadFunc upload, GlobalTags global_tags,
               Env env)
    : category_(category),
      name_(std::move(name)),
      interval_(interval),
      count_limit_(count_limit),
      keep_value_(keep_value),
      upload_(std::move(upload)),
      global_tags_(std::move(global_tags)),
      env_(std::move(env)) {}

// The task uses this bucket's mutex and maps, so it has to end before the members go. The
// destructor of std::jthread alone would not do: it requests a stop through its own token, which
// the task does not watch, and would then wait for a sleep nobody cancels.
Bucket::~Bucket() { EndFlushTask(); }

bool Bucket::AddMetric(std::string_view field, std::string_view action,
                       const std::vector<std::string>& by_names,
                       const std::vector<std::string>& by_values,
                       const pelidra::ast::Value& value) {
  const uint64_t group_key = base::Fnv1a64Concat(by_names);
  const uint64_t series_key = base::Fnv1a64Concat(by_values);
  std::vector<point::Point> points;
  bool upload = false;
  {
    base::MutexLock lock(&mu_);
    // Recorded next to the group, since Flush needs the names to turn the stored values back into
    // tags. Names already there for this key stay.
    by_.try_emplace(group_key, by_names);
    auto [series, created] = group_[group_key].try_emplace(series_key);
    if (created) series->second.tags = by_values;
    auto& fields = series->second.fields;
    auto metric = fields.find(field);
    if (metric == fields.end()) {
      // The action is parsed only for a new field, which is why an unknown one is accepted for a
      // field that exists.
      auto a = ParseAction(action);
      if (!a) return false;
      metric = fields.emplace(std::string(field), Metric{*a}).first;
    }
    metric->second.Append(ToFloat(value));
    // With a limit of 3 the third successful addition brings the count to 3, flushes and resets it
    // to 0. A limit of 0 or less turns counting off.
    if (count_limit_ > 0 && ++cur_count_ >= count_limit_) {
      if (upload_) {
        points = Flush();
        upload = true;
      }
      cur_count_ = 0;
    }
  }
  // Called after the lock's scope has ended, because the upload may add to this same bucket and
  // would otherwise wait for a mutex its own thread holds.
  if (upload) Upload(std::move(points));
  return true;
}

void Bucket::SetExtraTags(Tags tags) {
  base::MutexLock lock(&mu_);
  extra_tags_ = std::move(tags);
}

void Bucket::Upload(std::vector<point::Point> points) const {
  (void)upload_(category_, name_, std::move(points));
}

// Leaves cur_count_ alone, so a timed flush does not restart the count towards the limit.
std::vector<point::Point> Bucket::Flush() {
  std::vector<point::Point> points;
  for (const auto& [group_key, group] : group_) {
    auto names = by_.find(group_key);
    if (names == by_.end()) continue;
    for (const auto& [series_key, series] : group) {
      // SeriesPoint indexes the values by the position of the names, so lists of different length
      // must not reach it.
      if (series.tags.size() != names->second.size()) continue;
      points.push_back(SeriesPoint(names->second, series));
    }
  }
  // Both maps are emptied together, so the next addition stores names and group anew. With
  // keep_value_ the aggregates stay and later flushes report running totals.
  if (!keep_value_) {
    by_.clear();
    group_.clear();
  }
  return points;
}

point::Point Bucket::SeriesPoint(const std::vector<std::string>& by_names,
                                 const Series& series) {
  // Later sources win: grouping tags over extra tags over global tags.
  Tags tags;
  for (const auto& [k, v] : global_tags_) tags.insert_or_assign(k, v);
  for (const auto& [k, v] : extra_tags_) tags.insert_or_assign(k, v);
  for (size_t i = 0; i < by_names.size(); ++i) {
    tags.insert_or_assign(by_names[i], series.tags[i]);
  }
  point::KVs kvs = point::NewTags(tags);
  for (const auto& [k, m] : series.fields) {
    kvs.push_back(point::NewKV(k, point::Value(m.Value())));
  }
  std::vector<point::Option> opts = utils::PtCatOption(category_);
  // The clock is read for each point, so points of one flush may differ slightly in time.
  opts.push_back(
      point::WithTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(
          env_.clock->WallNow())));
  return point::NewPoint(name_, std::move(kvs), opts);
}

// Needs an interval above 0, which CreateBucket checks: with 0 the loop that looks for the next
// tick would not end.
void Bucket::StartFlushTask() {
  std::pair<base::Context, base::CancelFunc> stop =
      base::WithCancel(base::Context());
  base::MutexLock lock(&mu_);
  cancel_task_ = std::move(stop.second);
  // After an upload the task uses only its own copies: the upload may have
  // stopped and released the bucket.
  task_ =
      std::jthread([this, ctx = std::move(stop.first), clock = env_.clock,
                    interval = interval_, upload = upload_,
                    logger = env_.logger, category = category_, name = name_] {
        auto next = clock->MonoNow();
        for (;;) {
          // Ticks missed while uploading are dropped, not caught up.
          const auto now = clock->MonoNow();
          // With a 10s interval started at 0, an upload that begins at 10 and returns at 35 moves
          // the next tick over 20 and 30 to 40.
          do next += interval;
          while (next <= now);
          // Cancelling ends the sleep with an error, and the task leaves without flushing. What is
          // left is for Stop to flush.
          if (!clock->SleepUntil(ctx, next).ok()) return;
          try {
            std::vector<point::Point> points;
            {
              base::MutexLock lock(&mu_);
              points = Flush();
            }
            // Unlike count and stop flushes, a tick with nothing to report makes no upload.
            if (!points.empty() && upload) {
              (void)upload(category, name, std::move(points));
            }
          } catch (const std::exception& e) {
            // An exception leaving a thread function would terminate the process, so it is logged
            // and ends only this task. Count flushes and the flush at stop still work.
            logger.Error(e.what(), {{"bucket", name}});
            return;
          } catch (...) {
            logger.Error("flush failed", {{"bucket", name}});
            return;
          }
        }
      });
}

// Moves the handles out under the lock, then cancels and joins without it: the task may be waiting
// for that mutex to flush, and joining while holding it would deadlock. A second call finds no
// joinable thread and returns.
void Bucket::EndFlushTask() {
  base::CancelFunc cancel;
  std::jthread task;
  {
    base::MutexLock lock(&mu_);
    cancel = std::move(cancel_task_);
    task = std::move(task_);
  }
  if (cancel) cancel();
  if (!task.joinable()) return;
  if (task.get_id() == std::this_thread::get_id()) {
    task.detach();  // it ends once its upload returns
  } else {
    task.join();
  }
}

void Bucket::Stop() {
  {
    base::MutexLock lock(&mu_);
    // Set before the slow work, so a concurrent or nested call returns at once and the final flush
    // happens once.
    if (stopped_) return;
    stopped_ = true;
  }
  // Ending the task first means that, when it is joined, its last timed upload has returned before
  // the final flush starts.
  EndFlushTask();
  if (!upload_) return;
  std::vector<point::Point> points;
  {
    base::MutexLock lock(&mu_);
    points = Flush();
  }
  Upload(std::move(points));
}

AggBuckets::AggBuckets() : AggBuckets(nullptr, {}) {}

AggBuckets::AggBuckets(UploadFunc upload, GlobalTags global_tags, Env env)
    : global_tags_(std::move(global_tags)),
      env_(std::move(env)),
      upload_(std::move(upload)) {}

AggBuckets::~AggBuckets() { StopAllBukScanner(); }

void AggBuckets::CreateBucket(point::Category category, std::string_view name,
                              std::chrono::nanoseconds interval,
                              int count_limit, bool keep_value,
                              Tags extra_tags) {
  // Held over lookup and insertion, so two callers creating the same bucket cannot both start one.
  base::WriterLock lock(&mu_);
  auto& by_name = data_[category];
  auto it = by_name.find(name);
  if (it == by_name.end()) {
    auto bucket = std::make_shared<Bucket>(category, std::string(name),
                                           interval, count_limit, keep_value,
                                           upload_, global_tags_, env_);
    if (interval.count() > 0) bucket->StartFlushTask();
    it = by_name.emplace(std::string(name), std::move(bucket)).first;
  }
  it->second->SetExtraTags(std::move(extra_tags));
}

// The shared pointer keeps the bucket alive for the caller even after the set has dropped it.
std::shared_ptr<Bucket> AggBuckets::GetBucket(point::Category category,
                                              std::string_view name) const {
  base::ReaderLock lock(&mu_);
  auto by_name = data_.find(category);
  if (by_name == data_.end()) return nullptr;
  auto it = by_name->second.find(name);
  if (it == by_name->second.end()) return nullptr;
  return it->second;
}

void AggBuckets::SetUploadFunc(UploadFunc upload) {
  base::WriterLock lock(&mu_);
  upload_ = std::move(upload);
}

// Takes the buckets out under the lock and stops them without it. Stop runs uploads and joins
// tasks that may be inside one, and an upload may call the set; holding the lock here would
// deadlock both. Buckets an upload creates meanwhile go into the emptied map and are not stopped
// by this call.
void AggBuckets::StopAllBukScanner() {
  std::vector<std::shared_ptr<Bucket>> buckets;
  {
    base::WriterLock lock(&mu_);
    for (auto& [category, by_name] : data_) {
      for (auto& [name, bucket] : by_name) buckets.push_back(std::move(bucket));
    }
    data_.clear();
  }
  for (const auto& bucket : buckets) bucket->Stop();
}

}  // namespace quorvane::ptinput::plmap
