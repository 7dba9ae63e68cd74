// The decoder's line-protocol path against the way it used to work (parse
// every line into a line object, build each point with NewPoint, check it
// under default settings, again in the bridge and again in the decoder),
// the checker's settled/unchanged answers that let the new path skip those
// checks, and the decoder's memory bound.
//
// Payloads: the fuzz corpus (fuzz/corpus, first byte of each input is the
// fuzzer's mode byte), each of its lines alone, and lines written for the
// checker's corner cases.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "src/base/clock.h"
#include "src/base/strconv.h"
#include "src/models/points.h"
#include "src/point/check.h"
#include "src/point/decode.h"
#include "src/point/lp.h"
#include "src/point/memory_bound_testing.h"
#include "src/point/new_point.h"
#include "src/testing/corpus.h"

namespace quorvane::point {
namespace {

// Lines that drive the checker into each of its repairs.
const char* const kCraftedLines[] = {
    "m,t=v f=1",
    "m,a.b=1,a_b=2 f.x=1,f_x=2i",
    "m,t=abc\\\\def f=1",
    "m,t=ab\\\\\\\\cdef f=1",
    "m,t=abcdefgh f=\"0123456789\"",
    ("m,longtagkey=1 longfieldkey=2,s=\"x\",u=18446744073709551615u,"
     "i=9223372036854775807u"),
    "m f=1,f=2,f=3i,g=\"a\",g=4",
    "m,f=tag f=1,g=2",
    "m,source=s,date=1,class=c,name=n status=\"x\",f=1",
    "a\\ very\\ long\\ measurement\\ name f=1",
    "m f=[1i,2i],g=[\"a\",\"b\"],h=[1.5,2],k=[true,false]",
    "m f=[1i,\"a\"]",
    "m f=\"AQ==\"b,g=[\"AQ==\"b]",
    "m,t=x f=1e308,g=-1e308",
    "m f=1 -5",
    "m f=1 0",
    "m,z=1,y=2,x=3 c=1,b=2,a=3 17",
};

std::vector<std::string> Payloads() {
  std::vector<std::string> out;
  std::vector<std::string> inputs = testing::FuzzCorpus("lineprotocol");
  EXPECT_FALSE(inputs.empty()) << "fuzz/corpus/lineprotocol not found";
  // The decoder's corpus: its line-protocol inputs (encoding bits 0).
  for (std::string& input : testing::FuzzCorpus("decode")) {
    if (!input.empty() && (input[0] & 3) == 0) inputs.push_back(input);
  }
  for (std::string& data : inputs) {
    if (data.empty()) continue;
    data.erase(0, 1);  // the fuzzer's mode byte
    out.push_back(data);
    std::istringstream lines(data);
    for (std::string line; std::getline(lines, line);) out.push_back(line);
  }
  std::string all;
  for (const char* line : kCraftedLines) {
    out.push_back(line);
    all += line;
    all += "\n";
  }
  out.push_back(all);
  return out;
}

struct Settings {
  const char* label;
  std::vector<Option> opts;
};

std::vector<Settings> AllSettings() {
  auto tight = [](Cfg& c) {
    c.max_tags = 2;
    c.max_fields = 2;
    c.max_tag_key_len = 3;
    c.max_field_key_len = 3;
    c.max_tag_val_len = 4;
    c.max_field_val_len = 4;
    c.max_measurement_len = 3;
    c.enable_u64_field = false;
    c.enable_dot_in_key = false;
  };
  auto tight_logging = [tight](Cfg& c) {
    tight(c);
    c.max_fields = 1;
  };
  auto sorted = [](Cfg& c) { c.key_sorted = true; };
  auto unchecked = [](Cfg& c) { c.precheck = false; };
  auto extra = [](Cfg& c) {
    c.extra_tags = {NewKV("host", Value("h1"), {WithKVTagSet(true)}),
                    NewKV("t", Value("x y,z"), {WithKVTagSet(true)})};
  };
  std::vector<Settings> out = {
      {"default", {}},
      {"metric", DefaultMetricOptions()},
      {"logging", DefaultLoggingOptions()},
      {"object", DefaultObjectOptions()},
      {"tight", {tight}},
      {"tight logging", DefaultLoggingOptions()},
      {"sorted", {sorted}},
      {"unchecked", {unchecked}},
      {"extra tags", {extra}},
  };
  out[5].opts.push_back(tight_logging);
  for (Settings& s : out) s.opts.push_back(WithTimestamp(1234));
  return out;
}

int64_t NowNano() { return base::UnixNanos(std::chrono::system_clock::now()); }

// The decoder's line-protocol path as it was: the parser's line objects,
// FromModelsLP (NewPoint under default settings), the bridge's check, then
// the decoder's time handling and its own check.
base::Error OldDecode(std::string_view payload, const Cfg& cfg,
                      std::vector<Point>* out) {
  out->clear();
  const int64_t default_ns = cfg.timestamp == 0 ? NowNano() : cfg.timestamp;
  models::ParsedPoints parsed = models::ParsePointsWithPrecision(
      payload, models::Time::FromUnixNano(default_ns), "ns");
  if (!parsed.error.ok()) return parsed.error;
  Checker checker(cfg);
  std::vector<bool> has_time;
  for (models::Point& lp : parsed.points) {
    for (const Field& tag : cfg.extra_tags) {
      if (!lp.HasTag(tag.key)) lp.AddTag(tag.key, TagText(tag));
    }
    auto pt = FromModelsLP(lp);
    if (!pt.ok()) return pt.error();
    if (cfg.key_sorted) SortKVs(pt->KVs());
    pt->Warns().clear();
    checker.Check(*pt);
    if (cfg.key_sorted) SortKVs(pt->KVs());
    out->push_back(std::move(pt).value());
    has_time.push_back(!lp.TimestampText().empty());
  }
  const int64_t default_time = cfg.timestamp > 0 ? cfg.timestamp : NowNano();
  for (size_t i = 0; i < out->size(); ++i) {
    Point& pt = (*out)[i];
    if (pt.UnixNano() == 0) {
      pt.PBPoint().time = default_time;
    } else if (has_time[i]) {
      auto t = ScaleTime(pt.UnixNano(), cfg.precision);
      if (!t.ok()) return t.error();
      pt.PBPoint().time = *t;
    }
    if (cfg.precheck) checker.Check(pt);
  }
  return {};
}

// Times taken from the clock (lines with a negative timestamp) differ by
// the moment they were read.
bool SameTime(int64_t a, int64_t b) {
  if (a == b) return true;
  const int64_t now = NowNano();
  constexpr int64_t kHour = int64_t{3600} * 1'000'000'000;
  return std::abs(a - now) < kHour && std::abs(b - now) < kHour;
}

TEST(LPDecodeTest, SameAsTheOldPath) {
  const std::vector<std::string> payloads = Payloads();
  int compared = 0;
  for (const Settings& s : AllSettings()) {
    SCOPED_TRACE(s.label);
    for (const std::string& payload : payloads) {
      SCOPED_TRACE(base::Quote(payload));
      if (payload.empty()) continue;
      CfgLease cfg = GetCfg(s.opts);
      std::vector<Point> want;
      const base::Error want_err = OldDecode(payload, *cfg, &want);
      std::vector<Point> got;
      const base::Error got_err = GetDecoder()->Decode(payload, &got, s.opts);
      ASSERT_EQ(want_err.ok(), got_err.ok()) << got_err.message();
      if (!want_err.ok()) continue;
      ASSERT_EQ(want.size(), got.size());
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_TRUE(SameTime(want[i].UnixNano(), got[i].UnixNano()));
        got[i].PBPoint().time = want[i].UnixNano();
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

// The points of a payload before any check: name, fields by key (the last
// of a key wins), then the tags set over them.
std::vector<Point> Unchecked(std::string_view payload) {
  std::vector<Point> out;
  models::ParsedPoints parsed =
      models::ParsePointsWithPrecision(payload, models::Time(), "ns");
  for (const models::Point& lp : parsed.points) {
    auto fields = lp.Fields();
    if (!fields.ok()) continue;
    KVs kvs;
    for (const auto& [key, value] : **fields) {
      Value v;
      if (const auto* i = std::get_if<int64_t>(&value.variant())) {
        v = *i;
      } else if (const auto* d = std::get_if<double>(&value.variant())) {
        v = *d;
      } else if (const auto* t = std::get_if<std::string>(&value.variant())) {
        v = *t;
      } else if (const auto* b = std::get_if<bool>(&value.variant())) {
        v = *b;
      } else if (const auto* u = std::get_if<uint64_t>(&value.variant())) {
        v = *u;
      }
      kvs.push_back(NewKV(key, v));
    }
    for (const models::Tag& tag : lp.Tags()) SetTag(kvs, tag.key, tag.value);
    PBPoint pb;
    pb.name = lp.Name();
    pb.fields = std::move(kvs);
    out.emplace_back(std::move(pb));
  }
  return out;
}

// A repeated check under the same settings changes nothing and adds no
// warning whenever the first one says it settled the point; that is what
// lets the decoder skip its repeat.
TEST(LPDecodeTest, SettledCheckIsIdempotent) {
  int settled = 0;
  int unsettled = 0;
  for (const Settings& s : AllSettings()) {
    SCOPED_TRACE(s.label);
    CfgLease cfg = GetCfg(s.opts);
    Checker checker(*cfg);
    for (const std::string& payload : Payloads()) {
      for (const Point& raw : Unchecked(payload)) {
        SCOPED_TRACE(raw.PBPoint().String());
        Point once = raw;
        checker.Check(once);
        const bool is_settled = checker.settled();
        Point twice = once;
        checker.Check(twice);
        if (is_settled) {
          ++settled;
          EXPECT_TRUE(once.PBPoint().Equal(twice.PBPoint()))
              << "second check: " << twice.PBPoint().String();
        } else {
          ++unsettled;
        }
      }
    }
  }
  EXPECT_GT(settled, 100);
  EXPECT_GT(unsettled, 0);
}

// The cases that do not settle in one check, each changed or warned again
// by a second.
TEST(LPDecodeTest, UnsettledChecksNeedTheRepeat) {
  struct Case {
    const char* label;
    const char* line;
    std::vector<Option> opts;
  };
  const Case cases[] = {
      {"tag value cut before a backslash", "m,t=abc\\\\def f=1", {[](Cfg& c) {
         c.max_tag_val_len = 4;
       }}},
      {"required KV over the field limit", "m f=1", {[](Cfg& c) {
         c.max_fields = 1;
         c.required_keys = {NewKey("status", KeyType::S, Value("info"))};
       }}},
      // As decoded records may hold it.
      {"field without a value", nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CfgLease cfg = GetCfg(c.opts);
    Checker checker(*cfg);
    std::vector<Point> pts;
    if (c.line != nullptr) {
      pts = Unchecked(c.line);
    } else {
      PBPoint pb;
      pb.name = "m";
      pb.fields.emplace_back().key = "f";
      pts.emplace_back(std::move(pb));
    }
    ASSERT_EQ(pts.size(), 1u);
    Point once = pts[0];
    checker.Check(once);
    EXPECT_FALSE(checker.settled());
    Point twice = once;
    checker.Check(twice);
    EXPECT_FALSE(once.PBPoint().Equal(twice.PBPoint()));
  }
}

// LeavesUnchanged is what lets the bridge skip NewPoint's check under
// default settings: when it says so, a check keeps the name and the list,
// and when it also says silent, the check adds no warning either.
TEST(LPDecodeTest, LeavesUnchangedHolds) {
  int unchanged = 0;
  int changed = 0;
  for (const Settings& s : AllSettings()) {
    SCOPED_TRACE(s.label);
    CfgLease cfg = GetCfg(s.opts);
    Checker checker(*cfg);
    for (const std::string& payload : Payloads()) {
      for (const Point& raw : Unchecked(payload)) {
        SCOPED_TRACE(raw.PBPoint().String());
        Point checked = raw;
        checker.Check(checked);
        const bool same =
            checked.Name() == raw.Name() &&
            checked.KVs().size() == raw.KVs().size() &&
            std::equal(
                checked.KVs().begin(), checked.KVs().end(), raw.KVs().begin(),
                [](const Field& a, const Field& b) { return a.Equal(b); });
        bool silent = false;
        if (checker.LeavesUnchanged(raw, &silent)) {
          ++unchanged;
          EXPECT_TRUE(same) << checked.PBPoint().String();
          // Silent: the check does nothing at all.
          if (silent) {
            EXPECT_TRUE(checked.Warns().empty());
          }
        } else {
          ++changed;
          // Conservative answers are allowed, but the tests above show it
          // is exact for these payloads.
          EXPECT_FALSE(same);
        }
      }
    }
  }
  EXPECT_GT(unchanged, 50);
  EXPECT_GT(changed, 50);
}

// No payload makes the decoder build points taking more than its bound:
// lines of tiny real metrics decode, lines packed with tiny fields (each
// record far larger than its text) are refused.
TEST(LPDecodeTest, MemoryBound) {
  struct Case {
    const char* label;
    std::string payload;
    bool refused;
  };
  auto repeat = [](std::string_view line, size_t bytes) {
    std::string s;
    while (s.size() < bytes) s.append(line);
    return s;
  };
  // 1000 distinct two-letter keys of five bytes each.
  std::string packed = "a ";
  constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (int i = 0; i < 1000; ++i) {
    if (i > 0) packed += ',';
    packed += kLetters[i % 50];
    packed += kLetters[i / 50];
    packed += "=1";
  }
  packed += '\n';
  const Case cases[] = {
      {"typical lines",
       repeat("cpu,host=server-1001,region=eu-west-1 usage=0.5,idle=99.5 "
              "1797510896000000000\n",
              1 << 20),
       false},
      {"a few tiny lines", repeat("a b=1\n", 1 << 10), false},
      {"a branch of tiny metrics", repeat("a b=1\n", 500 * 6), false},
      {"tiny lines", repeat("a b=1\n", 1 << 20), false},
      {"lines packed with tiny fields", repeat(packed, 1 << 20), true},
      {"blank lines and comments", repeat("\n\n# x\n", 1 << 20) + "a b=1",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<Point> pts;
    base::Error err = GetDecoder()->Decode(c.payload, &pts);
    EXPECT_EQ(base::Is(err, ErrDecodeMemoryBound), c.refused) << err.message();
    if (c.refused) {
      EXPECT_TRUE(pts.empty());
      EXPECT_TRUE(IsMemoryBoundRefusal(err, "line-protocol", c.payload.size(),
                                       c.payload.size()));
      continue;
    }
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_TRUE(WithinDecodeMemoryBound(c.payload.size(), pts));
  }
}

}  // namespace
}  // namespace quorvane::point
