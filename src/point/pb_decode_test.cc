// The decoder's protobuf paths: the streaming reader against the way it
// used to build points (every record through NewPoint, then the decoder's
// own check), and the memory bound of both readers.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "src/base/clock.h"
#include "src/point/check.h"
#include "src/point/decode.h"
#include "src/point/memory_bound_testing.h"
#include "src/point/new_point.h"
#include "src/point/pb_stream.h"

namespace quorvane::point {
namespace {

int64_t NowNano() { return base::UnixNanos(std::chrono::system_clock::now()); }

// The streaming decode as it was: each record's fields read one by one
// (valueless ones and repeated keys passed over), NewPoint under default
// settings with the record's time, the record's warnings and notes put in,
// then the decoder's time handling and check.
base::Error OldStreamingDecode(std::string_view payload, const Cfg& cfg,
                               std::vector<Point>* out) {
  out->clear();
  base::Error point_err;
  base::Error err = WalkPBPointsPayload(payload, [&](std::string_view data) {
    std::string name;
    KVs kvs;
    int64_t time = 0;
    std::vector<Warn> warns;
    std::vector<Debug> debugs;
    ProtoField f;
    while (!data.empty()) {
      if (base::Error e = NextProtoField(&data, &f); !e.ok()) {
        point_err = e;
        return false;
      }
      std::string_view bytes;
      if (f.number == 1 && f.AsString(&bytes)) name.assign(bytes);
      if (f.number == 2 && f.AsString(&bytes)) {
        auto field = UnmarshalField(bytes);
        if (!field.ok()) {
          point_err = field.error();
          return false;
        }
        if (*field && !Has(kvs, (*field)->key)) kvs.push_back(**field);
      }
      if (f.number == 3) f.AsInt64(&time);
      if (f.number == 4 && f.AsString(&bytes)) {
        auto w = UnmarshalWarn(bytes);
        if (w.ok()) warns.push_back(*w);
      }
      if (f.number == 5 && f.AsString(&bytes)) {
        auto d = UnmarshalDebug(bytes);
        if (d.ok()) debugs.push_back(*d);
      }
    }
    Point pt = NewPoint(std::move(name), std::move(kvs), {WithTimestamp(time)});
    pt.Warns() = std::move(warns);
    pt.PBPoint().debugs = std::move(debugs);
    out->push_back(std::move(pt));
    return true;
  });
  if (!err.ok()) return err;
  if (!point_err.ok()) return point_err;
  const int64_t default_time = cfg.timestamp > 0 ? cfg.timestamp : NowNano();
  Checker checker(cfg);
  for (Point& pt : *out) {
    if (pt.UnixNano() == 0) {
      pt.PBPoint().time = default_time;
    } else {
      auto t = ScaleTime(pt.UnixNano(), cfg.precision);
      if (!t.ok()) return t.error();
      pt.PBPoint().time = *t;
    }
    if (cfg.precheck) checker.Check(pt);
  }
  return {};
}

// Records that take the checks down each of their ways.
std::vector<PBPoint> Records() {
  std::vector<PBPoint> out;
  auto add = [&out](std::string name, int64_t time, KVs kvs) {
    PBPoint& p = out.emplace_back();
    p.name = std::move(name);
    p.time = time;
    p.fields = std::move(kvs);
    return &p;
  };
  add("cpu", 1797510896000000000,
      {NewKV("host", Value("h1"), {WithKVTagSet(true)}),
       NewKV("usage", Value(0.5)), NewKV("n", Value(int64_t{3})),
       NewKV("u", Value(uint64_t{1} << 63)), NewKV("s", Value("text"))});
  add("", 5, {NewKV("v", Value(int64_t{1}))});
  add(std::string(2000, 'm'), 6, {NewKV("a.b", Value(int64_t{1}))});
  add("m", -7,
      {NewKV("k", Value(int64_t{1})), NewKV("k", Value(int64_t{2})),
       NewKV("t\\", Value("v\n"), {WithKVTagSet(true)})});
  PBPoint* warned = add("m", 8, {NewKV("f", Value(1.0 / 0.0))});
  warned->warns.push_back(Warn{"old", "warning"});
  warned->debugs.push_back(Debug{"note"});
  add("m", 0, {NewKV(std::string(300, 'k'), Value(int64_t{1}))});
  add("m", 9,
      {NewKV("source", Value("s"), {WithKVTagSet(true)}),
       NewKV("status", Value("ok")), NewKV("d", Value(Bytes{"xyz"}))});
  add("m", 10, {});
  KVs many;
  for (int i = 0; i < 40; ++i) {
    many.push_back(NewKV("k" + std::to_string(i), Value(int64_t{i})));
  }
  add("many", 11, std::move(many));
  return out;
}

std::vector<std::vector<Option>> AllSettings() {
  auto tight = [](Cfg& c) {
    c.max_tags = 1;
    c.max_fields = 2;
    c.max_field_key_len = 3;
    c.max_field_val_len = 2;
    c.enable_u64_field = false;
  };
  return {{},
          DefaultMetricOptions(),
          DefaultLoggingOptions(),
          DefaultObjectOptions(),
          {tight},
          {[](Cfg& c) { c.precheck = false; }},
          {WithPrecision(Precision::kMillisecond)}};
}

TEST(PBDecodeTest, StreamingSameAsTheOldPath) {
  std::vector<std::string> payloads;
  std::string all;
  for (const PBPoint& r : Records()) {
    PBPoints one;
    one.arr.push_back(r);
    payloads.push_back(*one.Marshal());
    all += payloads.back();
  }
  payloads.push_back(all);
  int compared = 0;
  for (size_t s = 0; s < AllSettings().size(); ++s) {
    SCOPED_TRACE(s);
    std::vector<Option> opts = AllSettings()[s];
    opts.push_back(WithTimestamp(1234));
    CfgLease cfg = GetCfg(opts);
    for (const std::string& payload : payloads) {
      std::vector<Point> want;
      const base::Error want_err = OldStreamingDecode(payload, *cfg, &want);
      std::vector<Point> got;
      const base::Error got_err =
          GetDecoder(
              {WithDecEncoding(Encoding::kProtobuf), WithDecStreaming(true)})
              ->Decode(payload, &got, opts);
      ASSERT_EQ(want_err.ok(), got_err.ok()) << got_err.message();
      if (!want_err.ok()) continue;
      ASSERT_EQ(want.size(), got.size());
      for (size_t i = 0; i < want.size(); ++i) {
        // A negative record time reads the clock.
        if (std::abs(want[i].UnixNano() - got[i].UnixNano()) <
            int64_t{3600} * 1'000'000'000) {
          got[i].PBPoint().time = want[i].UnixNano();
        }
        EXPECT_EQ(want[i].flags(), got[i].flags());
        EXPECT_TRUE(want[i].PBPoint().Equal(got[i].PBPoint()))
            << "want " << want[i].PBPoint().String() << "\n got "
            << got[i].PBPoint().String();
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 100);
}

// Neither reader builds points taking more than the bound: payloads of
// empty points or of valueless records are refused, a branch of tiny
// metrics (a name and one short field, a dozen bytes each) decodes.
TEST(PBDecodeTest, MemoryBound) {
  std::string empty_points;
  for (int i = 0; i < (1 << 19); ++i) empty_points.append("\x0A\x00", 2);
  std::string empty_fields = "\x0A\x80\x80\x01";  // one record, 16 KiB
  for (int i = 0; i < (1 << 13); ++i) empty_fields.append("\x12\x00", 2);
  // One record of fields with distinct two-byte keys and an empty Any each:
  // eight bytes that ask for a KV and an Any.
  std::string any_fields;
  for (int i = 0; i < 4096; ++i) {
    any_fields += std::string("\x12\x06\x0A\x02", 4);
    any_fields.push_back(static_cast<char>('A' + i % 64));
    any_fields.push_back(static_cast<char>('A' + i / 64));
    any_fields += std::string("\x3A\x00", 2);
  }
  any_fields = "\x0A" + std::string("\x80\x80\x02", 3) + any_fields;
  std::string typical;
  {
    PBPoints pbs;
    for (int i = 0; i < 2000; ++i) pbs.arr.push_back(Records()[0]);
    typical = *pbs.Marshal();
  }
  auto tiny_metrics = [](int n) {
    PBPoints pbs;
    for (int i = 0; i < n; ++i) {
      PBPoint& p = pbs.arr.emplace_back();
      p.name = "m";
      p.fields.push_back(NewKV("f", Value(int64_t{i % 100})));
    }
    return *pbs.Marshal();
  };
  const std::string branch = tiny_metrics(500);
  const std::string many_tiny = tiny_metrics(20000);
  struct Case {
    const char* label;
    const std::string& payload;
    bool refused;            // by the copying reader
    bool refused_streaming;  // which passes over valueless fields
    size_t fielded;          // points with a field the refusal counts
  };
  const Case cases[] = {
      {"1 MiB of empty points", empty_points, true, true, 0},
      {"one record of empty fields", empty_fields, true, false, 1},
      {"one record of empty Any values", any_fields, true, true, 1},
      {"typical points", typical, false, false, 0},
      {"a branch of tiny metrics", branch, false, false, 0},
      {"many tiny metrics", many_tiny, false, false, 0},
  };
  for (const Case& c : cases) {
    for (bool streaming : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (streaming ? ", streaming" : ""));
      std::vector<Point> pts;
      base::Error err = GetDecoder({WithDecEncoding(Encoding::kProtobuf),
                                    WithDecStreaming(streaming)})
                            ->Decode(c.payload, &pts);
      const bool refused = streaming ? c.refused_streaming : c.refused;
      EXPECT_EQ(base::Is(err, ErrDecodeMemoryBound), refused) << err.message();
      if (refused) {
        EXPECT_TRUE(pts.empty());
        EXPECT_EQ(
            err.message(),
            "decoded points exceed the memory bound: " +
                std::to_string(c.payload.size()) +
                " bytes of protobuf payload would take more than " +
                std::to_string(DecodeMemoryBound(c.payload.size(), c.fielded)) +
                " bytes of points");
        continue;
      }
      ASSERT_TRUE(err.ok()) << err.message();
      EXPECT_TRUE(WithinDecodeMemoryBound(c.payload.size(), pts));
    }
  }
}

}  // namespace
}  // namespace quorvane::point
