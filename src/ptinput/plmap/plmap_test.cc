/*
 * Tests the buckets through AggBuckets, mostly by comparing uploaded points as text. Uploads is
 * the collecting upload function: it queues what each flush delivers, whichever thread runs it.
 * Tests with interval 0 have no flush task, so their uploads happen on the test's thread during
 * AddMetric or the stop. Timed tests drive a FakeClock and must wait until the flush task sleeps
 * before advancing it and, to see a tick finished, until it sleeps again. The last tests call the
 * set from inside an upload.
 */
#include "src/ptinput/plmap/plmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/base/channel.h"
#include "src/base/strconv.h"
#include "src/testing/fake_clock.h"

namespace quorvane::ptinput::plmap {
namespace {

using pelidra::ast::Value;
using point::Category;
using std::chrono::seconds;

// "name tag=v,... field=x,..." with tags and fields in key order.
std::string Text(const point::Point& p) {
  std::string out = p.Name();
  for (const auto& [k, v] : p.MapTags()) out += " " + k + "=" + v;
  for (const auto& [k, v] : p.InfluxFields()) {
    // Aggregates are doubles, so any other field type shows up as "?" and fails the comparison.
    const double* f = std::get_if<double>(&v);
    out += " " + k + "=" + (f ? base::FormatFloatV(*f) : "?");
  }
  return out;
}

struct Upload {
  Category category;
  std::string name;
  std::vector<std::string> points;  // sorted texts
};

// Collects uploads; `Next` waits for one.
class Uploads {
 public:
  // The function holds `this`, so the collector must outlive the buckets using it. A set still
  // uploads from its destructor, so the collector is declared before the set.
  UploadFunc Func() {
    return [this](Category c, const std::string& name,
                  std::vector<point::Point> pts) {
      Upload u{c, name, {}};
      for (const auto& p : pts) u.points.push_back(Text(p));
      // Buckets are walked in the order of hashed keys, so the texts are sorted to make
      // expectations independent of it.
      std::sort(u.points.begin(), u.points.end());
      queue_.Push(std::move(u));
      return base::Error();
    };
  }
  // Blocks until an upload arrives, so a missing one shows as a hanging test, not as a failed
  // check.
  Upload Next() { return *queue_.Pop(); }
  // Looks only at this moment and takes the upload it finds, so it proves something only once the
  // flush in question must be over.
  bool None() { return !queue_.TryPop().has_value(); }

 private:
  base::BoundedQueue<Upload> queue_{1000};
};

// Lets expected lists stand inside the gtest macros, where the parentheses keep the commas of a
// braced list from splitting the argument.
std::vector<std::string> V(std::initializer_list<std::string> l) { return l; }

// The limit of 3 counts accepted additions only. The first flush comes after 1, 2 and 3 (f=6),
// past one refusal; the second after 4, 5 and 6, where f=9 shows that the first flush emptied the
// bucket.
TEST(BucketTest, CountLimitFlushesEveryNthSuccessfulAddition) {
  Uploads uploads;
  AggBuckets set(uploads.Func(), {});
  set.CreateBucket(Category::kMetric, "b", seconds(0), 3, false, {});
  auto b = set.GetBucket(Category::kMetric, "b");
  ASSERT_NE(b, nullptr);
  struct Step {
    const char* field;
    const char* action;
    double value;
    bool ok;
    std::vector<std::string> flushed;  // empty: no upload
  };
  const Step steps[] = {
      {"f", "sum", 1, true, {}},
      {"g", "median", 1, false, {}},  // refused: not counted
      {"f", "sum", 2, true, {}},
      {"f", "bogus", 3, true, {"b f=6"}},  // a known field keeps its sum
      {"f", "sum", 4, true, {}},
      {"g", "bogus", 4, false, {}},
      {"f", "sum", 5, true, {}},
      {"h", "max", 6, true, {"b f=9 h=6"}},
  };
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(++i);
    EXPECT_EQ(b->AddMetric(s.field, s.action, {}, {}, Value(s.value)), s.ok);
    // Conclusive right away, since a count flush uploads before AddMetric returns.
    if (s.flushed.empty()) {
      EXPECT_TRUE(uploads.None());
    } else {
      Upload u = uploads.Next();
      EXPECT_EQ(u.category, Category::kMetric);
      EXPECT_EQ(u.name, "b");
      EXPECT_EQ(u.points, s.flushed);
    }
  }
}

TEST(BucketTest, AggregatesAndValueConversion) {
  struct Case {
    const char* label;
    const char* action;
    std::vector<Value> values;
    std::string want;
  };
  // The case that averages unconvertible values has four zeros and a 6, so 6 / 5 = 1.2 shows that
  // the zeros are counted too. In "widths" the largest uint64 rounds to 2^64 as a double, where
  // adding 0.5 and -1 is too small to change it.
  const Case cases[] = {
      {"set keeps the last",
       "set",
       {Value(int64_t{1}), Value(5.0), Value(int64_t{3})},
       "b f=3"},
      {"sum",
       "sum",
       {Value(int64_t{1}), Value(5.0), Value(int64_t{3})},
       "b f=9"},
      {"avg",
       "avg",
       {Value(int64_t{1}), Value(5.0), Value(int64_t{3})},
       "b f=3"},
      {"min",
       "min",
       {Value(int64_t{4}), Value(-2.5), Value(int64_t{3})},
       "b f=-2.5"},
      {"max", "max", {Value(-4.0), Value(-2.5), Value(-3.0)}, "b f=-2.5"},
      {"min takes the first even when large",
       "min",
       {Value(1e300)},
       "b f=1e+300"},
      {"bools count 1 and 0",
       "sum",
       {Value(true), Value(true), Value(false)},
       "b f=2"},
      {"decimal text",
       "sum",
       {Value(std::string("2.5")), Value(std::string("1e1"))},
       "b f=12.5"},
      {"what does not convert counts 0",
       "avg",
       {Value(std::string("x")), Value(), Value(pelidra::ast::Bytes{"7"}),
        Value(std::make_shared<pelidra::ast::List>()), Value(int64_t{6})},
       "b f=1.2"},
      {"widths",
       "sum",
       {Value(std::numeric_limits<uint64_t>::max()), Value(0.5f),
        Value(int8_t{-1})},
       "b f=1.8446744073709552e+19"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Uploads uploads;
    AggBuckets set(uploads.Func(), {});
    // Neither interval nor count limit, so the stop below is the only flush and its upload holds
    // the finished aggregate.
    set.CreateBucket(Category::kMetric, "b", seconds(0), 0, false, {});
    auto b = set.GetBucket(Category::kMetric, "b");
    for (const auto& v : c.values)
      EXPECT_TRUE(b->AddMetric("f", c.action, {}, {}, v));
    set.StopAllBukScanner();  // flushes what an interval-0 bucket holds
    EXPECT_EQ(uploads.Next().points, V({c.want}));
    // The test still holds the bucket, but the set no longer lists it.
    EXPECT_EQ(set.GetBucket(Category::kMetric, "b"), nullptr);
  }
}

// Covers how series are told apart and which tag wins when sources share a name: "dc" is both
// global and extra, "env" is global, extra and in one group also a grouping tag.
TEST(BucketTest, GroupsSeriesAndTags) {
  Uploads uploads;
  AggBuckets set(uploads.Func(), {{"env", "global"}, {"dc", "g"}});
  set.CreateBucket(Category::kMetric, "b", seconds(0), 0, false,
                   {{"env", "extra"}, {"team", "t"}, {"dc", "e"}});
  auto b = set.GetBucket(Category::kMetric, "b");
  const auto names = V({"host", "region"});
  // Values that run together the same share one series, tagged with the
  // values stored first.
  b->AddMetric("n", "sum", names, V({"a", "bc"}), Value(int64_t{1}));
  // "a" + "bc" and "ab" + "c" both run together to "abc", so this 2 joins the 1 above as n=3 under
  // host=a region=bc.
  b->AddMetric("n", "sum", names, V({"ab", "c"}), Value(int64_t{2}));
  b->AddMetric("n", "sum", names, V({"x", "y"}), Value(int64_t{5}));
  // A grouping tag beats extra and global tags of its name.
  b->AddMetric("m", "max", V({"env"}), V({"by"}), Value(int64_t{7}));
  // A series whose values are fewer than its group's names gives no point.
  b->AddMetric("m", "max", V({"host", "region"}), V({"only"}),
               Value(int64_t{7}));
  set.StopAllBukScanner();
  // Three points for five additions: two share a series and the one with too few values is left
  // out. env=by appears only where "env" is a grouping tag; elsewhere the extra value replaces the
  // global one.
  EXPECT_EQ(uploads.Next().points,
            V({"b dc=e env=by team=t m=7",
               "b dc=e env=extra host=a region=bc team=t n=3",
               "b dc=e env=extra host=x region=y team=t n=5"}));
}

TEST(BucketTest, PointsCarryTheFlushTimeAndCategoryOptions) {
  testing::FakeClock clock;
  std::vector<point::Point> got;
  AggBuckets set(
      [&](Category, const std::string&, std::vector<point::Point> pts) {
        for (auto& p : pts) got.push_back(std::move(p));
        return base::Error();
      },
      {}, Env{&clock});
  // With a limit of 1 the addition itself flushes on this thread, so `got` is filled when
  // AddMetric returns and needs no lock.
  set.CreateBucket(Category::kMetric, "cpu", seconds(0), 1, false,
                   {{"a.b", "dotted"}});
  // Moves the clock between creation and flush, so a point stamped with the creation time would
  // fail.
  clock.Advance(seconds(90));
  set.GetBucket(Category::kMetric, "cpu")
      ->AddMetric("usage", "set", {}, {}, Value(0.5));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(
      got[0].Time(),
      std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.WallNow()));
  EXPECT_EQ(got[0].GetF("usage"), 0.5);
  EXPECT_EQ(got[0].GetTag("a.b"), "dotted");  // metric points allow dots
}

TEST(BucketTest, ExistingBucketChangesOnlyItsExtraTags) {
  Uploads first;
  Uploads second;
  AggBuckets set(first.Func(), {});
  set.CreateBucket(Category::kLogging, "b", seconds(0), 2, false, {{"t", "1"}});
  auto b = set.GetBucket(Category::kLogging, "b");
  set.SetUploadFunc(second.Func());
  // Differs from the first call in limit, keep_value and, through SetUploadFunc, upload function.
  // The checks below show that only the tags took effect.
  set.CreateBucket(Category::kLogging, "b", seconds(0), 1, true, {{"t", "2"}});
  EXPECT_EQ(set.GetBucket(Category::kLogging, "b"), b);
  EXPECT_EQ(set.GetBucket(Category::kMetric, "b"), nullptr);
  b->AddMetric("f", "sum", {}, {}, Value(int64_t{1}));
  EXPECT_TRUE(first.None());  // still a count limit of 2
  b->AddMetric("f", "sum", {}, {}, Value(int64_t{1}));
  Upload u = first.Next();  // still the first upload function
  ASSERT_EQ(u.points.size(), 1u);
  EXPECT_NE(u.points[0].find("t=2"), std::string::npos) << u.points[0];
  // The sum of both additions: had the new limit of 1 applied, the first would have been flushed
  // alone.
  EXPECT_NE(u.points[0].find("f=2"), std::string::npos) << u.points[0];
  set.StopAllBukScanner();
  // The stop uploads even without points, and the empty list shows that keep_value stayed false.
  EXPECT_TRUE(first.Next().points.empty());  // nothing kept: not keepValue
  EXPECT_TRUE(second.None());
}

// Reaches the count limit, a timer tick and the stop with a null upload function; calling an empty
// std::function would throw.
TEST(BucketTest, NoUploadFunctionUploadsNothing) {
  testing::FakeClock clock;
  AggBuckets set(nullptr, {}, Env{&clock});
  set.CreateBucket(Category::kMetric, "b", seconds(10), 1, false, {});
  auto b = set.GetBucket(Category::kMetric, "b");
  // The task works out its first tick from the clock when it starts. Advancing before it sleeps
  // could make that tick 20s instead of 10s, and the advance below would not wake it.
  clock.WaitForSleepers(1);
  EXPECT_TRUE(b->AddMetric("f", "sum", {}, {}, Value(int64_t{1})));
  clock.Advance(seconds(10));
  // Waits until the task sleeps towards a later time, which means the tick just reached has been
  // handled.
  clock.WaitForSleeperAfter(clock.MonoNow());
  set.StopAllBukScanner();
  // A late upload function is not taken over by existing buckets.
  Uploads uploads;
  set.SetUploadFunc(uploads.Func());
  // The bucket is stopped and out of the set, yet still accepts additions. The limit of 1 is
  // reached again, but its own upload function is still null.
  EXPECT_TRUE(b->AddMetric("f", "sum", {}, {}, Value(int64_t{1})));
  EXPECT_TRUE(uploads.None());
}

// Adds 2, then 3, then nothing, with a tick after each. Without keep_value the ticks give 2, 3 and
// no upload; with it the sum runs on as 2, 5 and 5, repeated although nothing was added.
TEST(BucketTest, TimedFlushes) {
  struct Case {
    const char* label;
    bool keep_value;
    std::vector<std::vector<std::string>> ticks;  // uploads of 3 ticks
    std::vector<std::string> at_stop;
  };
  const Case cases[] = {
      {"fresh each time", false, {{"b f=2"}, {"b f=3"}, {}}, {}},
      {"running values", true, {{"b f=2"}, {"b f=5"}, {"b f=5"}}, {"b f=5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::FakeClock clock;
    Uploads uploads;
    AggBuckets set(uploads.Func(), {}, Env{&clock});
    set.CreateBucket(Category::kMetric, "b", seconds(10), 0, c.keep_value, {});
    auto b = set.GetBucket(Category::kMetric, "b");
    clock.WaitForSleepers(1);
    const double adds[] = {2, 3, 0};
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      // Zero stands for a tick without an addition; adding a real 0 would create the field and
      // cause an upload.
      if (adds[i] != 0) b->AddMetric("f", "sum", {}, {}, Value(adds[i]));
      clock.Advance(seconds(10));
      if (!c.ticks[i].empty()) {
        EXPECT_EQ(uploads.Next().points, c.ticks[i]);
      }
      // Once the task sleeps again its upload has returned, so the check for no further upload
      // cannot run too early.
      clock.WaitForSleeperAfter(clock.MonoNow());
      EXPECT_TRUE(uploads.None());
    }
    set.StopAllBukScanner();
    EXPECT_EQ(uploads.Next().points, c.at_stop);  // even when empty
    // The stop joined the task, so no thread is left sleeping on the clock.
    EXPECT_EQ(clock.sleepers(), 0u);
  }
}

// The first upload, made by the timer, throws. The value 1 it carried has already left the bucket,
// so it appears in no later sum.
TEST(BucketTest, FailingUploadEndsOnlyTimedFlushing) {
  testing::FakeClock clock;
  base::BoundedQueue<std::string> lines(100);
  base::Logger logger(base::LogLevel::kInfo, [&](std::string_view line) {
    lines.Push(std::string(line));
  });
  // Atomic because the flush task makes the first call and the test's thread the later ones.
  std::atomic<int> calls = 0;
  Uploads uploads;
  UploadFunc record = uploads.Func();
  AggBuckets set(
      [&](Category c, const std::string& n, std::vector<point::Point> pts) {
        if (calls++ == 0) throw std::runtime_error("boom");
        return record(c, n, std::move(pts));
      },
      {}, Env{&clock, logger.Named("pl-map")});
  set.CreateBucket(Category::kMetric, "b", seconds(10), 2, false, {});
  auto b = set.GetBucket(Category::kMetric, "b");
  clock.WaitForSleepers(1);
  b->AddMetric("f", "sum", {}, {}, Value(int64_t{1}));
  clock.Advance(seconds(10));
  // Waits for the log line, which the task writes after catching the exception and just before it
  // returns.
  std::string line = *lines.Pop();
  EXPECT_NE(line.find("level=ERROR msg=boom logger=pl-map bucket=b"),
            std::string::npos)
      << line;
  // The task is gone: time passes without flushes, additions still count.
  clock.Advance(seconds(30));
  // (A timed flush leaves the count alone: this is the second addition.)
  b->AddMetric("f", "sum", {}, {}, Value(int64_t{4}));
  // The count stood at 1 from before the tick, so this addition reaches the limit of 2, and the
  // flush holds only the 4.
  EXPECT_EQ(uploads.Next().points, V({"b f=4"}));
  b->AddMetric("f", "sum", {}, {}, Value(int64_t{5}));
  EXPECT_TRUE(uploads.None());
  b->AddMetric("f", "sum", {}, {}, Value(int64_t{6}));
  EXPECT_EQ(uploads.Next().points, V({"b f=11"}));
  EXPECT_FALSE(lines.TryPop().has_value());
  EXPECT_EQ(clock.sleepers(), 0u);
}

// Uploads run with no lock held, so an upload can add to buckets, create
// and look them up without deadlocking, from a count flush, a timed flush
// and the flush at stop.
TEST(BucketTest, UploadMayCallBackIntoTheSet) {
  testing::FakeClock clock;
  // Declared before it is filled, so that the upload function can refer to the set it is passed
  // to.
  std::unique_ptr<AggBuckets> set;
  std::atomic<int> calls = 0;
  set = std::make_unique<AggBuckets>(
      [&](Category c, const std::string& name, std::vector<point::Point>) {
        ++calls;
        // Ends the chain: without this return the upload of "sink" would itself add to "sink"
        // again.
        if (name == "sink") return base::Error();
        set->CreateBucket(Category::kMetric, "sink", seconds(0), 0, false, {});
        set->GetBucket(Category::kMetric, "sink")
            ->AddMetric("n", "sum", {}, {}, Value(int64_t{1}));
        // Gone from the set once it is being stopped.
        if (auto self = set->GetBucket(c, name)) {
          self->AddMetric("back", "sum", {}, {}, Value(int64_t{1}));
        }
        return base::Error();
      },
      GlobalTags{}, Env{&clock});
  set->CreateBucket(Category::kMetric, "a", seconds(10), 3, false, {});
  clock.WaitForSleepers(1);
  auto a = set->GetBucket(Category::kMetric, "a");
  for (int i = 0; i < 3; ++i) a->AddMetric("f", "sum", {}, {}, Value(1.0));
  EXPECT_EQ(calls.load(), 1);  // count flush; its own addition counts 1
  clock.Advance(seconds(10));
  clock.WaitForSleeperAfter(clock.MonoNow());
  EXPECT_EQ(calls.load(), 2);  // timed flush of "back"
  // The stop of "a" uploads the "back" value added during the timed flush, which is call 3, and
  // the stop of "sink" is call 4. During call 3 the set is already empty, so the callback creates
  // a new "sink" that this stop does not cover.
  set->StopAllBukScanner();    // stops "a" and "sink" outside the set's lock
  EXPECT_EQ(calls.load(), 4);
}

// An upload on the flush task that stops the whole set ends its own task
// without joining itself.
TEST(BucketTest, UploadMayStopTheSetFromTheFlushTask) {
  // Never destroyed, because the task is detached when the upload stops the set: it reads the
  // clock once more after its upload returns, which may be after the test has ended.
  static testing::FakeClock* const clock = new testing::FakeClock();
  base::BoundedQueue<int> done(10);
  AggBuckets* set_ptr = nullptr;
  std::atomic<int> calls = 0;
  AggBuckets set(
      [&](Category, const std::string&, std::vector<point::Point>) {
        // Only the first call stops the set. The stop's final flush calls this function again on
        // the same thread, and that inner call must just record itself.
        if (calls++ == 0) set_ptr->StopAllBukScanner();
        done.Push(calls.load());
        return base::Error();
      },
      {}, Env{clock});
  set_ptr = &set;
  set.CreateBucket(Category::kMetric, "a", seconds(10), 0, false, {});
  clock->WaitForSleepers(1);
  set.GetBucket(Category::kMetric, "a")
      ->AddMetric("f", "sum", {}, {}, Value(1.0));
  clock->Advance(seconds(10));
  // The inner call raises the count to 2 and pushes it; the outer one then reads the same 2 after
  // the stop returns. Popping both shows that the task did not block on joining itself.
  EXPECT_EQ(*done.Pop(), 2);  // the stop's own flush, inside the first
  EXPECT_EQ(*done.Pop(), 2);
  EXPECT_EQ(set.GetBucket(Category::kMetric, "a"), nullptr);
}

}  // namespace
}  // namespace quorvane::ptinput::plmap
