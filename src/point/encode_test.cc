/*
 * Checks the encoder's two ways of working, whole payloads from `Encode` and parts from `EncodeV2`
 * plus `Next`, and then the decoder that reads such payloads back. Helpers build points straight
 * from records, and most protobuf results are parsed again so that the tests compare point names
 * instead of bytes. Encoders and decoders come from pools as leases, so a test that needs fresh
 * counters or a cleared error takes another lease. Several tests reuse one lease on purpose, to
 * show what carries over between calls.
 */
#include "src/point/encode.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "src/base/clock.h"
#include "src/point/decode.h"
#include "src/point/encoding.h"
#include "src/point/lp.h"

namespace quorvane::point {
namespace {

int64_t NowNs() { return base::UnixNanos(std::chrono::system_clock::now()); }

// Fills the record directly, so a test can make points that have no fields, only tags, or time 0,
// and the time is kept exactly as given.
Point RawPoint(std::string name, KVs kvs, int64_t time) {
  PBPoint rec;
  rec.name = std::move(name);
  rec.fields = std::move(kvs);
  rec.time = time;
  return Point(std::move(rec));
}

// A point without fields whose approximate size is `n` (its name's length).
Point Sized(size_t n, char c) { return RawPoint(std::string(n, c), {}, 1); }

// One tag and one integer field, the smallest point here that has a line form. With one-character
// name, value and time the line is 15 bytes, as in `a,host=h v=1i 5`.
Point Metric(std::string name, int64_t v, int64_t time = 1) {
  KVs kvs;
  AddTag(kvs, "host", "h");
  Add(kvs, "v", Value(v));
  return RawPoint(std::move(name), std::move(kvs), time);
}

// Uses EXPECT because ASSERT needs a function returning void; a payload that does not parse fails
// the test, but the function still returns.
std::vector<std::string> Names(std::string_view payload) {
  PBPoints pbs;
  EXPECT_TRUE(pbs.Unmarshal(payload).ok());
  std::vector<std::string> out;
  for (const PBPoint& p : pbs.arr) out.push_back(p.name);
  return out;
}

// Parsing ignores case, and unknown or empty text falls back to line protocol instead of failing.
TEST(EncodingTest, Names) {
  EXPECT_EQ(EncodingStr("V2"), Encoding::kProtobuf);
  EXPECT_EQ(EncodingStr("PBJSON"), Encoding::kPBJSON);
  EXPECT_EQ(EncodingStr("Json"), Encoding::kJSON);
  EXPECT_EQ(EncodingStr("xml"), Encoding::kLineProtocol);
  EXPECT_EQ(EncodingStr(""), Encoding::kLineProtocol);
  EXPECT_EQ(String(Encoding::kPBJSON), "pbjson");
  // `Encoding` has a fixed underlying type, so casting 9 is well defined and must reach the
  // fallback name.
  EXPECT_EQ(String(static_cast<Encoding>(9)), "line-protocol");
  EXPECT_EQ(HTTPContentType(Encoding::kProtobuf),
            "application/protobuf; proto=com.vendelor.Point");
  EXPECT_EQ(HTTPContentType(static_cast<Encoding>(-1)),
            "application/line-protocol");
}

// A payload is closed only after the point that takes it past the limit, so it may be larger than
// the limit. With 100 bytes, 60 is still under, the second 60 makes 120 and ends the first
// payload, and the 10 goes into the next.
TEST(EncodeTest, SplitsByApproximateBytes) {
  std::vector<Point> pts = {Sized(60, 'a'), Sized(60, 'b'), Sized(10, 'c')};
  ASSERT_EQ(pts[0].Size(), 60u);
  // Declared before the lease, so it is still alive for as long as the encoder holds the callback
  // that refers to it.
  std::vector<int> counts;
  auto enc =
      GetEncoder({WithEncEncoding(Encoding::kProtobuf), WithEncBatchBytes(100),
                  WithEncFn([&](int n, std::string_view) {
                    counts.push_back(n);
                    return base::Error();
                  })});
  auto payloads = enc->Encode(pts);
  ASSERT_TRUE(payloads.ok()) << payloads.error().message();
  ASSERT_EQ(payloads->size(), 2u);
  EXPECT_EQ(
      Names((*payloads)[0]),
      (std::vector<std::string>{std::string(60, 'a'), std::string(60, 'b')}));
  EXPECT_EQ(Names((*payloads)[1]),
            std::vector<std::string>{std::string(10, 'c')});
  EXPECT_EQ(counts, (std::vector<int>{2, 1}));

  // A point over the limit alone forms a payload of its own.
  std::vector<Point> big = {Sized(10, 'x'), Sized(500, 'y'), Sized(10, 'z')};
  payloads = enc->Encode(big);
  ASSERT_TRUE(payloads.ok());
  // x brings the sum to 10, so y is still added and closes the payload at 510; z starts the second
  // one.
  ASSERT_EQ(payloads->size(), 2u);
  EXPECT_EQ(Names((*payloads)[0]).size(), 2u);
}

TEST(EncodeTest, BatchSizesAndEmptyInput) {
  int calls = 0;
  auto enc = GetEncoder({WithEncEncoding(Encoding::kProtobuf),
                         WithEncFn([&](int, std::string_view) {
                           ++calls;
                           return base::Error();
                         })});
  // No points means no payload at all and no callback, which differs from points that all turn out
  // to have no line form.
  auto none = enc->Encode({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(calls, 0);

  std::vector<Point> five;
  for (int i = 0; i < 5; ++i)
    five.push_back(Metric("m" + std::to_string(i), i));
  // With neither a byte limit nor a batch size, all points go into one payload.
  auto all = enc->Encode(five);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(Names((*all)[0]).size(), 5u);

  enc->set_batch_size(2);
  auto parts = enc->Encode(five);
  ASSERT_TRUE(parts.ok());
  // Five points in batches of two give 2, 2 and 1, so the last payload holds only m4.
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ(Names((*parts)[2]), std::vector<std::string>{"m4"});

  enc->set_fn([](int, std::string_view) { return base::Error::New("nope"); });
  // The callback's error comes back unchanged as the result of the whole call.
  EXPECT_EQ(enc->Encode(five).error().message(), "nope");
}

// A point with only tags has no line form: it is left out and counted as skipped, and the call
// still succeeds.
TEST(EncodeTest, LineProtocolAndJSONPayloads) {
  KVs only_tags;
  AddTag(only_tags, "t", "v");
  std::vector<Point> pts = {Metric("a", 1, 5), RawPoint("bad", only_tags, 1),
                            Metric("b", 2, 6)};
  std::vector<int> counts;
  auto enc = GetEncoder({WithEncEncoding(Encoding::kLineProtocol),
                         WithEncFn([&](int n, std::string_view) {
                           counts.push_back(n);
                           return base::Error();
                         })});
  auto payloads = enc->Encode(pts);
  ASSERT_TRUE(payloads.ok());
  ASSERT_EQ(payloads->size(), 1u);
  // `Encode` puts newlines between lines only, while the parts from `Next` end each line with one.
  EXPECT_EQ((*payloads)[0], "a,host=h v=1i 5\nb,host=h v=2i 6");
  // The callback hears of the lines written, not of the point left out.
  EXPECT_EQ(counts, std::vector<int>{2});
  EXPECT_EQ(enc->SkippedPoints(), 1);

  // All points without a line form: an empty payload, still passed on.
  counts.clear();
  std::vector<Point> bad = {RawPoint("bad", only_tags, 1)};
  payloads = enc->Encode(bad);
  ASSERT_TRUE(payloads.ok());
  EXPECT_EQ((*payloads)[0], "");
  EXPECT_EQ(counts, std::vector<int>{0});

  enc->set_encoding(Encoding::kJSON);
  // An encoder without a callback must work too.
  enc->set_fn(nullptr);
  std::vector<Point> mixed = {Metric("a", 1, 5), Metric("b", 2, 6)};
  // The flag selects the JSON form point by point, so one array can mix both. The flagged point
  // lists its fields under `name` and writes 64-bit integers as strings, such as "2" and "6".
  mixed[1].SetFlag(kFlagProtobuf);
  payloads = enc->Encode(mixed);
  ASSERT_TRUE(payloads.ok());
  EXPECT_EQ(
      (*payloads)[0],
      R"([{"measurement":"a","tags":{"host":"h"},"fields":{"v":1},"time":5},)"
      R"({"name":"b","fields":[{"key":"host","s":"h","is_tag":true},{"key":"v","i":"2"}],"time":"6"}])");

  enc->set_encoding(Encoding::kPBJSON);
  // Protobuf JSON is refused as an encoding of its own, even though kJSON just wrote a flagged
  // point in that form.
  EXPECT_EQ(enc->Encode(mixed).error().message(), "not support encode pbjson");
}

TEST(EncodeTest, PooledEncodersComeBackReset) {
  // The default encoding is shared by the whole process, and a reset encoder takes it, so it is
  // fixed here to make the expected text certain.
  SetDefaultEncoding(Encoding::kLineProtocol);
  {
    auto enc =
        GetEncoder({WithEncEncoding(Encoding::kJSON), WithEncBatchBytes(9)});
    EXPECT_NE(enc->String().find("encoding: json"), std::string::npos);
  }
  auto enc = GetEncoder();
  // Whether the pool returns the used encoder or a new one, no setting of the first lease may
  // show.
  EXPECT_EQ(enc->String(),
            "encoding: line-protocol, parts: 0, byte size: 0, e.batchSize: 0, "
            "lastPtsIdx: 0, total pts: 0, total bytes: 0, trimmed: 0, skipped: "
            "0, lastErr: <nil>");
}

TEST(EncodeV2Test, ProtobufParts) {
  std::vector<Point> pts;
  for (int i = 0; i < 10; ++i)
    pts.push_back(Metric("m" + std::to_string(i), i));
  // The 2 holds only while the body is under 128 bytes, where the length varint takes a single
  // byte.
  const size_t one = 2 + pts[0].PBSize();  // entry: tag, length, body
  std::vector<char> buf(one * 3 + 1);
  auto enc = GetEncoder({WithEncEncoding(Encoding::kProtobuf)});
  enc->EncodeV2(pts);
  std::vector<std::string> seen;
  // The loop does not fix how many points a part carries. It requires that each part fits the
  // buffer and parses alone, and that the names together cover the input.
  for (;;) {
    auto [part, ok] = enc->Next(buf);
    if (!ok) break;
    EXPECT_LE(part.size(), buf.size());
    for (auto& n : Names(part)) seen.push_back(n);
  }
  // `Next` returns false both at the end and on failure, so only `LastErr` tells the two apart.
  EXPECT_TRUE(enc->LastErr().ok());
  ASSERT_EQ(seen.size(), 10u);
  EXPECT_EQ(seen[9], "m9");
  EXPECT_EQ(enc->TotalPoints(), 10);

  // A buffer of exactly one entry takes one point per part.
  auto exact = GetEncoder({WithEncEncoding(Encoding::kProtobuf)});
  exact->EncodeV2(std::span<const Point>(pts).first(2));
  std::vector<char> small(one);
  // The two points use up two calls, and the third finds nothing left.
  EXPECT_TRUE(exact->Next(small).second);
  EXPECT_TRUE(exact->Next(small).second);
  EXPECT_FALSE(exact->Next(small).second);

  // Too small for the first point.
  std::vector<char> tiny(5);
  // `EncodeV2` resets neither the read position nor the counters, so each scenario starts with its
  // own lease.
  auto fail = GetEncoder({WithEncEncoding(Encoding::kProtobuf)});
  fail->EncodeV2(pts);
  EXPECT_FALSE(fail->Next(tiny).second);
  EXPECT_TRUE(base::Is(fail->LastErr(), ErrTooSmallBuffer));
  EXPECT_EQ(fail->LastErr().message(), "too small buffer: need at least " +
                                           std::to_string(pts[0].PBSize()) +
                                           " bytes, only 5 available");
  EXPECT_FALSE(fail->Next(buf).second);  // the error sticks

  // Or skip what can never fit.
  std::vector<Point> with_big = {Sized(200, 'x'), Metric("a", 1)};
  auto skip = GetEncoder(
      {WithEncEncoding(Encoding::kProtobuf), WithEncIgnoreLargePoint(true)});
  skip->EncodeV2(with_big);
  // The point that cannot fit is passed over within the same call, which goes on to return the
  // next one that does.
  auto [part, ok] = skip->Next(buf);
  ASSERT_TRUE(ok);
  EXPECT_EQ(Names(part), std::vector<std::string>{"a"});
  EXPECT_EQ(skip->SkippedPoints(), 1);
}

// A part is a `PBPoints` payload: each point goes into the caller's buffer
// with its entry's tag byte and length varint, so the buffer must hold the
// whole entry; the refusal names the point's own size. Sizes around the
// one-byte/two-byte length boundary.
TEST(EncodeV2Test, ProtobufBufferBoundaries) {
  // An entry is one tag byte, the length varint and the point. A 12-byte point needs 1 + 1 + 12 =
  // 14 bytes and a 127-byte one 129, but at 128 the length takes two bytes, giving 1 + 2 + 128 =
  // 131.
  struct Case {
    const char* label;
    size_t name_len;  // a point of just a name: 2 + name_len bytes
    size_t pb_size;   // the point's own encoding
    size_t buf;
    const char* err;  // "" when the part is written
  };
  // Each size is tried one byte short and with an exact fit. The first case shows that a buffer of
  // just the size named in the message is still refused.
  const Case cases[] = {
      {"12-byte point, 12 bytes", 10, 12, 12,
       "too small buffer: need at least 12 bytes, only 12 available"},
      {"12-byte point, 13 bytes", 10, 12, 13,
       "too small buffer: need at least 12 bytes, only 13 available"},
      {"12-byte point, 14 bytes", 10, 12, 14, ""},
      {"127-byte point, 128 bytes", 125, 127, 128,
       "too small buffer: need at least 127 bytes, only 128 available"},
      {"127-byte point, 129 bytes", 125, 127, 129, ""},
      {"128-byte point, 130 bytes", 125 + 1, 128, 130,
       "too small buffer: need at least 128 bytes, only 130 available"},
      {"128-byte point, 131 bytes", 125 + 1, 128, 131, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Point pt;
    pt.SetName(std::string(c.name_len, 'n'));
    // Guards the table: the name costs a tag byte, a length byte and its text, and nothing else
    // may be written, so a name of 10 gives 12.
    ASSERT_EQ(pt.PBSize(), c.pb_size);
    std::vector<Point> pts = {pt};
    std::vector<char> buf(c.buf);
    auto enc = GetEncoder({WithEncEncoding(Encoding::kProtobuf)});
    enc->EncodeV2(pts);
    auto [part, ok] = enc->Next(buf);
    if (*c.err == 0) {
      ASSERT_TRUE(ok) << enc->LastErr().message();
      // The part must fill the buffer to its last byte, which proves that the limit is exact.
      EXPECT_EQ(part.size(), c.buf);
      PBPoints back;
      ASSERT_TRUE(back.Unmarshal(part).ok());
      ASSERT_EQ(back.arr.size(), 1u);
      EXPECT_EQ(back.arr[0].name, pt.Name());
    } else {
      EXPECT_FALSE(ok);
      EXPECT_TRUE(base::Is(enc->LastErr(), ErrTooSmallBuffer));
      EXPECT_EQ(enc->LastErr().message(), c.err);
    }
  }
}

TEST(EncodeV2Test, LineProtocolParts) {
  std::vector<Point> pts = {Metric("a", 1, 5), Metric("b", 2, 6),
                            Metric("c", 3, 7)};
  std::vector<char> buf(34);  // two lines of 16 bytes plus newline
  auto enc = GetEncoder({WithEncEncoding(Encoding::kLineProtocol)});
  enc->EncodeV2(pts);
  // A line takes 16 bytes with its newline, so two use 32 of the 34, and the third waits for the
  // next call.
  auto [p1, ok1] = enc->Next(buf);
  ASSERT_TRUE(ok1);
  EXPECT_EQ(p1, "a,host=h v=1i 5\nb,host=h v=2i 6\n");
  auto [p2, ok2] = enc->Next(buf);
  ASSERT_TRUE(ok2);
  EXPECT_EQ(p2, "c,host=h v=3i 7\n");
  EXPECT_FALSE(enc->Next(buf).second);

  std::vector<char> tiny(4);
  auto small = GetEncoder({WithEncEncoding(Encoding::kLineProtocol)});
  small->EncodeV2(pts);
  EXPECT_FALSE(small->Next(tiny).second);
  // Line protocol reports the bare sentinel text, without the sizes that the protobuf message
  // adds.
  EXPECT_EQ(small->LastErr().message(), "too small buffer");
}

// Detection goes by magnitude: 9'999'999'999 still counts as seconds, and one more makes it
// milliseconds. Small negative values count as seconds.
TEST(DecodeTest, TimePrecision) {
  struct Case {
    int64_t in;
    Precision want;
  };
  const Case cases[] = {
      {1'700'000'000, Precision::kSecond},
      {9'999'999'999, Precision::kSecond},
      {10'000'000'000, Precision::kMillisecond},
      {1'700'000'000'000, Precision::kMillisecond},
      {1'700'000'000'000'000, Precision::kMicrosecond},
      {1'700'000'000'000'000'000, Precision::kNanosecond},
      {-5, Precision::kSecond},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(DetectTimestampPrecision(c.in), c.want);
  }
  // Auto detects seconds first and then multiplies by 1'000'000'000.
  EXPECT_EQ(*ScaleTime(1'700'000'000, Precision::kAuto),
            1'700'000'000'000'000'000);
  EXPECT_EQ(*ScaleTime(-5, Precision::kAuto), -5'000'000'000);
  EXPECT_EQ(*ScaleTime(2, Precision::kDay), 2 * 86'400'000'000'000);
  EXPECT_EQ(*ScaleTime(1, Precision::kWeek), 604'800'000'000'000);
  // A precision outside the enum leaves the number as it is.
  EXPECT_EQ(*ScaleTime(7, static_cast<Precision>(42)), 7);
  // Seconds beyond year 2262 do not fit: an error, not a wrapped time.
  auto over = ScaleTime(9'500'000'000, Precision::kAuto);
  // 9'500'000'000 is read as seconds and would become 9.5e18 nanoseconds, above the int64 maximum
  // of about 9.22e18.
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(base::Is(over.error(), ErrTimeOutOfRange));
}

TEST(DecodeTest, Protobuf) {
  std::vector<Point> in = {Metric("a", 1, 0), Metric("b", 2, 1'700'000'000)};
  auto enc = GetEncoder({WithEncEncoding(Encoding::kProtobuf)});
  auto payload = enc->Encode(in);
  ASSERT_TRUE(payload.ok());

  // Both decoding modes must give the same points, defaults and errors.
  for (bool streaming : {false, true}) {
    SCOPED_TRACE(streaming);
    auto dec = GetDecoder(
        {WithDecEncoding(Encoding::kProtobuf), WithDecStreaming(streaming)});
    std::vector<Point> pts;
    // Taken before the decoding, so a time filled in by the decoder cannot be earlier.
    const int64_t before = NowNs();
    ASSERT_TRUE(dec->Decode((*payload)[0], &pts).ok());
    ASSERT_EQ(pts.size(), 2u);
    EXPECT_GE(pts[0].UnixNano(), before);  // time 0: now
    EXPECT_EQ(pts[1].UnixNano(), 1'700'000'000);
    EXPECT_EQ(pts[1].GetI("v"), 2);

    ASSERT_TRUE(
        dec->Decode((*payload)[0], &pts,
                    {WithTimestamp(42), WithPrecision(Precision::kSecond)})
            .ok());
    // Decoding replaces the contents of `pts`, so index 0 is again the first point of this
    // payload.
    EXPECT_EQ(pts[0].UnixNano(), 42);  // the default time is not scaled
    EXPECT_EQ(pts[1].UnixNano(), 1'700'000'000'000'000'000);

    // An empty protobuf payload is a valid list of no points and clears the old ones; line
    // protocol refuses empty input.
    ASSERT_TRUE(dec->Decode("", &pts).ok());
    EXPECT_TRUE(pts.empty());

    // Scaling that overflows refuses the payload.
    std::vector<Point> far = {Metric("a", 1, 9'500'000'000)};
    auto far_payload = enc->Encode(far);
    base::Error err =
        dec->Decode((*far_payload)[0], &pts, {WithPrecision(Precision::kAuto)});
    EXPECT_TRUE(base::Is(err, ErrTimeOutOfRange));
    EXPECT_TRUE(pts.empty());
  }
}

TEST(DecodeTest, LineProtocol) {
  auto dec = GetDecoder();
  std::vector<Point> pts;
  // The first line is valid, but the broken second one refuses the whole payload, so no points are
  // handed over.
  base::Error err = dec->Decode("m f=1i 1\nm f=", &pts);
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(pts.empty());
  EXPECT_TRUE(base::Is(dec->DetailedError(), ErrInvalidLineProtocol));
  EXPECT_NE(dec->DetailedError().message().find("Origin data: "),
            std::string::npos);

  // Times in seconds; a line without one keeps the default time, unscaled.
  const int64_t before = NowNs();
  ASSERT_TRUE(dec->Decode("m f=1i 1700000000\nm f=2i", &pts,
                          {WithPrecision(Precision::kSecond)})
                  .ok());
  ASSERT_EQ(pts.size(), 2u);
  EXPECT_EQ(pts[0].UnixNano(), 1'700'000'000'000'000'000);
  // These bounds also prove that the default was not scaled, since seconds precision would have
  // multiplied it.
  EXPECT_GE(pts[1].UnixNano(), before);
  EXPECT_LE(pts[1].UnixNano(), NowNs());
  // A later success does not clear the detailed error.
  EXPECT_FALSE(dec->DetailedError().ok());

  EXPECT_EQ(dec->Decode("", &pts).message(), "empty data");
}

TEST(DecodeTest, JSONAndCallbacks) {
  auto dec = GetDecoder({WithDecEncoding(Encoding::kJSON)});
  std::vector<Point> pts;
  ASSERT_TRUE(
      dec->Decode(
             R"([{"measurement":"a","fields":{"v":1},"time":5},{"name":"b","time":"6"}])",
             &pts)
          .ok());
  ASSERT_EQ(pts.size(), 2u);
  // The key used for the name decides the form: `measurement` is the plain one, while `name` with
  // a quoted time is the protobuf one and sets the flag.
  EXPECT_FALSE(pts[0].HasFlag(kFlagProtobuf));
  EXPECT_TRUE(pts[1].HasFlag(kFlagProtobuf));
  EXPECT_EQ(pts[1].UnixNano(), 6);

  // The top level must be a complete array whose elements are objects; an object, a null, a number
  // and a cut-off array are refused.
  EXPECT_FALSE(dec->Decode("{}", &pts).ok());
  EXPECT_FALSE(dec->Decode("[null]", &pts).ok());
  EXPECT_FALSE(dec->Decode("[1]", &pts).ok());
  EXPECT_FALSE(dec->Decode("[", &pts).ok());

  // A settings callback that drops every point.
  Callback drop = [](Point) -> base::Result<std::optional<Point>> {
    // An ok result without a point means drop it, which is not an error.
    return std::optional<Point>();
  };
  ASSERT_TRUE(dec->Decode(R"([{"name":"a"}])", &pts,
                          {[&](Cfg& c) { c.callback = drop; }})
                  .ok());
  EXPECT_TRUE(pts.empty());

  // A decoder callback that fails: points and error together.
  dec->set_fn([](std::vector<Point>&) { return base::Error::New("late"); });
  base::Error err = dec->Decode(R"([{"name":"a"}])", &pts);
  EXPECT_EQ(err.message(), "late");
  // The points are filled in although the call failed, so a caller must check the error and not
  // the size.
  EXPECT_EQ(pts.size(), 1u);

  dec->set_encoding(Encoding::kPBJSON);
  // The failing callback is still set, yet its "late" is not reported: the encoding is refused
  // instead.
  EXPECT_EQ(dec->Decode("[]", &pts).message(), "not support encode: pbjson");
}

}  // namespace
}  // namespace quorvane::point
