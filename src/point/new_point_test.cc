/*
 * Checks how points are built under construction settings: defaults, time, option order, the
 * option sets of the categories, extra tags and the deprecated entry points. Many cases compare
 * the resulting key list, since a setting that is missed or leaks from another lease shows up as a
 * key added, dropped or renamed. Settings come from a pool, so several tests also make sure that
 * one lease leaves nothing behind for the next. The decoder is included where it has to agree with
 * `NewPoint` on the source of the current time.
 */
#include "src/point/new_point.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "src/base/clock.h"
#include "src/point/category.h"
#include "src/point/decode.h"
#include "src/point/point_pb.h"
#include "src/testing/fake_clock.h"

namespace quorvane::point {
namespace {

int64_t NowNs() { return base::UnixNanos(std::chrono::system_clock::now()); }

// Keys in list order, so comparing the result checks the order of the KVs as well as which ones
// are there.
std::vector<std::string> KeysOfPoint(const Point& pt) {
  std::vector<std::string> out;
  for (const Field& f : pt.KVs()) out.push_back(f.key);
  return out;
}

TEST(NewPointTest, Defaults) {
  const int64_t before = NowNs();
  Point pt = NewPoint("", {NewKV("f", Value(int64_t{1}))});
  EXPECT_EQ(pt.Name(), "__default");  // the checker ran
  EXPECT_TRUE(pt.HasFlag(kFlagChecked));
  EXPECT_FALSE(pt.HasFlag(kFlagProtobuf));
  EXPECT_GE(pt.UnixNano(), before);
  EXPECT_LE(pt.UnixNano(), NowNs());

  // The default encoding is shared by the whole process, so it is put back as soon as the point is
  // built; otherwise later points would carry the protobuf flag too.
  SetDefaultEncoding(Encoding::kProtobuf);
  Point pb = NewPoint("m", {NewKV("f", Value(int64_t{1}))});
  SetDefaultEncoding(Encoding::kLineProtocol);
  EXPECT_TRUE(pb.HasFlag(kFlagProtobuf));
  // Compares the whole flag word: protobuf and checked are set and no other bit is.
  EXPECT_EQ(pb.flags(), 4u + 16u);
}

TEST(NewPointTest, Timestamps) {
  // Zero is kept as a time. Only negative values, such as the -5 below, mean "take the clock".
  EXPECT_EQ(NewPoint("m", {}, {WithTimestamp(0)}).UnixNano(), 0);
  EXPECT_EQ(NewPoint("m", {}, {WithTimestamp(42)}).UnixNano(), 42);
  const int64_t before = NowNs();
  EXPECT_GE(NewPoint("m", {}, {WithTimestamp(-5)}).UnixNano(), before);
  const SysTime t(std::chrono::nanoseconds(1700000000123456789));
  EXPECT_EQ(NewPoint("m", {}, {WithTime(t)}).Time(), t);
}

// Every way a point gets "now" reads the clock of its settings, so a fixed
// clock fixes the time of untimed points whatever builds them.
TEST(NewPointTest, UntimedPointsTakeTheTimeOfTheSettingsClock) {
  // A fixed moment in the past, so a path that read the system clock instead would fail the
  // equality checks.
  constexpr int64_t kNow = 1704164645123456789;
  testing::FakeClock clock{
      base::Clock::WallTime(std::chrono::nanoseconds(kNow))};

  EXPECT_EQ(NewPoint("m", {NewKV("f", Value(int64_t{1}))}, {WithClock(clock)})
                .UnixNano(),
            kNow);

  // Encodes one point with the given time. It uses `EXPECT_TRUE` because the fatal assertions
  // return without a value, which a lambda returning a string does not allow.
  auto pb_payload = [](int64_t time) {
    PBPoints pbs;
    PBPoint& p = pbs.arr.emplace_back();
    p.name = "m";
    p.fields.push_back(NewKV("f", Value(int64_t{1})));
    p.time = time;
    auto bytes = pbs.Marshal();
    EXPECT_TRUE(bytes.ok());
    return bytes.value_or("");
  };
  struct Case {
    const char* name;
    Encoding enc;
    bool streaming;
    std::string payload;
  };
  // Lines leave the time out, while protobuf records always have a time field, so there zero or a
  // negative number stands for "no time".
  const Case cases[] = {
      {"line without a time", Encoding::kLineProtocol, false, "m f=1i"},
      {"two lines without a time", Encoding::kLineProtocol, false,
       "m f=1i\nn g=2i"},
      {"protobuf with time zero", Encoding::kProtobuf, false, pb_payload(0)},
      {"streamed protobuf with time zero", Encoding::kProtobuf, true,
       pb_payload(0)},
      {"streamed protobuf with a negative time", Encoding::kProtobuf, true,
       pb_payload(-1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecoderLease dec =
        GetDecoder({WithDecEncoding(c.enc), WithDecStreaming(c.streaming)});
    std::vector<Point> pts;
    ASSERT_TRUE(dec->Decode(c.payload, &pts, {WithClock(clock)}).ok());
    ASSERT_FALSE(pts.empty());
    for (const Point& pt : pts) EXPECT_EQ(pt.UnixNano(), kNow);
  }

  // The setting does not outlive the lease.
  EXPECT_EQ(GetCfg()->clock, &base::SystemClock());
}

TEST(NewPointTest, OptionsApplyInOrderAndLeasesComeBackClean) {
  {
    // Options run from left to right and a null one is skipped. For a plain value the last one
    // wins, so 20 replaces 10; disabled keys accumulate instead, 1 + 2 = 3, in the order given.
    auto cfg = GetCfg({WithMaxFieldValLen(10), nullptr, WithMaxFieldValLen(20),
                       WithDisabledKeys({KeySource()}),
                       WithDisabledKeys({KeyDate(), KeyClass()}),
                       WithPrecision(Precision::kSecond)});
    EXPECT_EQ(cfg->max_field_val_len, 20);
    ASSERT_EQ(cfg->disabled_keys.size(), 3u);
    EXPECT_EQ(cfg->disabled_keys[2].GetKey(), "class");
    EXPECT_EQ(cfg->precision, Precision::kSecond);
  }
  {
    auto cfg = GetCfg(DefaultObjectOptions());
    EXPECT_FALSE(cfg->enable_dot_in_key);
    EXPECT_EQ(cfg->required_keys.size(), 1u);
    // Changes made directly on the leased record, not through options, have to be undone on return
    // as well.
    cfg->extra_tags.push_back(NewKV("x", Value("y")));
    cfg->key_sorted = true;
  }
  // Whichever record the pool hands out next holds the defaults.
  auto cfg = GetCfg();
  EXPECT_TRUE(cfg->disabled_keys.empty());
  EXPECT_TRUE(cfg->required_keys.empty());
  EXPECT_TRUE(cfg->extra_tags.empty());
  EXPECT_TRUE(cfg->enable_dot_in_key);
  EXPECT_FALSE(cfg->key_sorted);
  EXPECT_EQ(cfg->max_field_val_len, 32 * 1024 * 1024);
  EXPECT_EQ(cfg->precision, Precision::kNanosecond);
  EXPECT_EQ(cfg->timestamp, -1);
}

TEST(NewPointTest, CategoryOptionSets) {
  // Class and date are disabled for objects and dropped, the dot in cpu.load becomes an
  // underscore, and the required name is added with its default: 3 - 2 + 1 = 2 keys.
  Point obj =
      NewPoint("host",
               {NewKV("class", Value("c")), NewKV("date", Value(int64_t{1})),
                NewKV("cpu.load", Value(1.5))},
               DefaultObjectOptions());
  EXPECT_EQ(KeysOfPoint(obj), (std::vector<std::string>{"cpu_load", "name"}));
  EXPECT_EQ(obj.GetS("name"), "default");
  // A required key that was missing is added as a field, not as a tag.
  EXPECT_FALSE(obj.KVs()[1].is_tag);

  // Source and date are dropped here, and the missing status is appended with the value "info".
  Point log =
      NewPoint("app",
               {NewKV("source", Value("s")), NewKV("date", Value(int64_t{1})),
                NewKV("msg", Value("hello"))},
               DefaultLoggingOptions());
  EXPECT_EQ(KeysOfPoint(log), (std::vector<std::string>{"msg", "status"}));
  EXPECT_EQ(log.GetS("status"), "info");

  // Metrics keep the dot in a key but lose string and byte values, so only the float remains.
  Point metric = NewPoint("cpu",
                          {NewKV("a.b", Value(1.5)), NewKV("s", Value("text")),
                           NewKV("d", Value(Bytes{"b"}))},
                          DefaultMetricOptions());
  EXPECT_EQ(KeysOfPoint(metric), (std::vector<std::string>{"a.b"}));
}

TEST(NewPointTest, ExtraTagsAndSorting) {
  Cfg cfg;
  cfg.key_sorted = true;
  // Three cases: a new key, a key the point already has, and a value that is not text.
  cfg.extra_tags = {NewKV("host", Value("h"), {WithKVTagSet(true)}),
                    NewKV("b", Value("ignored"), {WithKVTagSet(true)}),
                    NewKV("num", Value(int64_t{3}))};
  Point pt = NewPointWithCfg(
      "m", {NewKV("c", Value(int64_t{1})), NewKV("b", Value(int64_t{2}))}, cfg);
  // The input has c before b; sorting covers the extra tags too.
  EXPECT_EQ(KeysOfPoint(pt),
            (std::vector<std::string>{"b", "c", "host", "num"}));
  EXPECT_EQ(pt.GetI("b"), 2);  // a present key is not replaced
  EXPECT_EQ(pt.GetTag("host"), "h");
  EXPECT_EQ(pt.GetTag("num"), "");  // no text: an empty tag

  // Without the check the empty name stays empty, where the checker would have put "__default".
  cfg.precheck = false;
  Point unchecked = NewPointWithCfg("", {}, cfg);
  EXPECT_EQ(unchecked.Name(), "");
  EXPECT_FALSE(unchecked.HasFlag(kFlagChecked));
}

TEST(NewPointTest, Deprecated) {
  // Tags do not count as fields, so a tag alone is still refused.
  auto none = NewPointDeprecated("m", {{"t", "v"}}, {});
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(ErrNoFields));
  EXPECT_EQ(none.error().message(), "no fields");

  // Key k is both a field and a tag. The tag is set last and replaces the field, which leaves two
  // KVs rather than three.
  auto pt = NewPointDeprecated("m", {{"k", "tag"}},
                               {{"k", Value(int64_t{1})}, {"f", Value(2.5)}},
                               {WithTimestamp(7)});
  ASSERT_TRUE(pt.ok());
  EXPECT_EQ(pt->GetTag("k"), "tag");
  EXPECT_EQ(pt->KVs().size(), 2u);
  EXPECT_EQ(pt->UnixNano(), 7);
}

TEST(NewPointTest, ConcurrentConstructionsSeeOnlyTheirOwnOptions) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  // Each thread counts in its own element, so no lock is needed.
  std::vector<int> bad(kThreads, 0);
  {
    // The threads join when this vector goes out of scope, so the inner block must end before the
    // counts are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &bad] {
        for (int i = 0; i < kPerThread; ++i) {
          // Even threads build objects, odd ones plain points; a leaked
          // option would add or drop keys.
          const bool object = t % 2 == 0;
          Point pt = object ? NewPoint("o",
                                       {NewKV("class", Value("c")),
                                        NewKV("v", Value(int64_t{i}))},
                                       DefaultObjectOptions())
                            : NewPoint("p", {NewKV("class", Value("c")),
                                             NewKV("v", Value(int64_t{i}))});
          // An object loses class and gets name appended after v; a plain point keeps both of its
          // keys in the order given. Options leaking between threads in either direction would
          // therefore change the list.
          const std::vector<std::string> want =
              object ? std::vector<std::string>{"v", "name"}
                     : std::vector<std::string>{"class", "v"};
          if (KeysOfPoint(pt) != want) ++bad[t];
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << t;
}

}  // namespace
}  // namespace quorvane::point
