// The agent's point write path through Adapter::HTTP.

#include <gtest/gtest.h>
#include <zstd.h>

#include <chrono>
#include <string>
#include <vector>

#include "src/base/budget.h"
#include "src/point/decode.h"
#include "src/point/encode.h"
#include "src/point/encoding.h"
#include "src/point/kvs.h"
#include "src/point/new_point.h"
#include "src/point/option.h"
#include "src/source/adapter.h"
#include "src/source/push.h"
#include "src/source/source_test_util.h"
#include "src/transport/gzip.h"

namespace quorvane::source {
namespace {

// Sizes the buffer for the worst case, so a single call is enough, then trims it to what was
// written.
std::string Zstd(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const size_t n =
      ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 1);
  // The library returns errors through the same number as the size, so it must be tested before it
  // is used as a length.
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// On failure the test is marked failed and an empty body returned, as a failed result has no value
// to read.
std::string Gz(const std::string& s) {
  base::Result<std::string> g = transport::Gzip(s);
  EXPECT_TRUE(g.ok());
  return g.ok() ? *g : "";
}

// One point with the name and time of the first line in WritesOnePointBatchPerRequest, so that
// test can make the same checks for both input formats.
std::string Protobuf() {
  point::KVs kvs;
  point::Add(kvs, "value", point::Value(int64_t{7}));
  std::vector<point::Point> pts = {
      point::NewPoint("cpu", std::move(kvs), {point::WithTimestamp(42)})};
  point::EncoderLease enc =
      point::GetEncoder({point::WithEncEncoding(point::Encoding::kProtobuf)});
  base::Result<std::vector<std::string>> p = enc->Encode(pts);
  EXPECT_TRUE(p.ok());
  return p.ok() && !p->empty() ? (*p)[0] : "";
}

// Reads Protobuf whatever the push was sent as, because the adapter emits its batches in that
// format for line protocol too.
std::vector<point::Point> Decode(const model::Batch& b) {
  point::DecoderLease dec =
      point::GetDecoder({point::WithDecEncoding(point::Encoding::kProtobuf)});
  std::vector<point::Point> pts;
  EXPECT_TRUE(dec->Decode(b.data.value_or(""), &pts).ok());
  return pts;
}

struct Push {
  std::string path;
  std::string content_type = "-";  // "-": header absent
  std::string encoding = "-";
  std::string body;
};

// An empty string still sends the header, with an empty value; only "-" leaves it out. The
// "renamed category" case depends on that difference.
PushResult Post(Adapter& a, const Push& p) {
  base::StringReader body(p.body);
  PushRequest req;
  req.path = p.path;
  if (p.content_type != "-") {
    req.headers.emplace_back("Content-Type", p.content_type);
  }
  if (p.encoding != "-") {
    req.headers.emplace_back("Content-Encoding", p.encoding);
  }
  // The request holds a pointer to the local reader, which works because HTTP is finished with it
  // when it returns.
  req.body = &body;
  return a.HTTP(req);
}

TEST(FennickTest, WritesOnePointBatchPerRequest) {
  const std::string lp = "cpu,host=a value=1i 42\nmem value=2i 43\n";
  // The expected category can differ from the last part of the path: "metrics" gives "metric",
  // "siem_logging" gives "execution_log" and "langfuse-v2" gives "llm". The "identity" case sends
  // a gzip body under a header that denies it and must still decode, so the header alone does not
  // decide. The encoding's name is matched without regard to case or a trailing blank.
  struct Case {
    const char* label;
    Push push;
    const char* category;
    size_t points;
  } cases[] = {
      {"second metric path", {"v1/write/metrics", "-", "-", lp}, "metric", 2},
      {"leading slash",
       {"/v1/write/metric", "text/plain", "-", lp},
       "metric",
       2},
      {"renamed category",
       {"v1/write/siem_logging", "", "-", lp},
       "execution_log",
       2},
      {"llm path",
       {"v1/write/langfuse-v2", "application/line-protocol", "-", lp},
       "llm",
       2},
      {"gzip", {"v1/write/logging", "-", "gzip", Gz(lp)}, "logging", 2},
      {"gzip sent as identity",
       {"v1/write/logging", "-", "identity", Gz(lp)},
       "logging",
       2},
      {"zstd in capitals with a blank",
       {"v1/write/rum", "-", "ZSTD ", Zstd(lp)},
       "rum",
       2},
      {"protobuf with a charset",
       {"v1/write/object", "application/x-protobuf; charset=utf-8", "-",
        Protobuf()},
       "object",
       1},
      {"protobuf in zstd",
       {"v1/write/tracing", "application/protobuf", "zstd", Zstd(Protobuf())},
       "tracing",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Recorder rec;
    Adapter a = rec.Make("fennick", R"({"token":"t"})");
    PushResult got = Post(a, c.push);
    ASSERT_TRUE(got.error.ok()) << got.error.message();
    EXPECT_FALSE(got.reply.has_value());
    // The two lines name different measurements, yet they must arrive together in one batch.
    ASSERT_EQ(rec.batches.size(), 1u);
    EXPECT_EQ(rec.batches[0].format, "protobuf");
    EXPECT_EQ(rec.batches[0].category, c.category);
    std::vector<point::Point> pts = Decode(rec.batches[0]);
    ASSERT_EQ(pts.size(), c.points);
    EXPECT_EQ(pts[0].Name(), "cpu");
    // Line-protocol times are nanoseconds, whatever their size.
    EXPECT_EQ(pts[0].Time().time_since_epoch().count(), 42);
  }
}

TEST(FennickTest, RefusesInTheOrderOfItsChecks) {
  // One byte over the limit, and all the same letter, so it compresses to very little. The cases
  // that use it can therefore be refused only for their size after decompression.
  const std::string big(kMaxPushBytes + 1, 'a');
  // A frame without content that declares a 64 MiB window.
  const std::string wide("\x28\xb5\x2f\xfd\x00\x80\x01\x00\x00", 9);
  // The case "path before content type" has a bad path, content type and encoding at once and must
  // report the path. The header cases send an empty body, which by itself would be accepted, so
  // their error comes from the header.
  struct Case {
    const char* label;
    Push push;
    const char* err;  // the whole text, or its start when it ends in "…"
  } cases[] = {
      {"unknown category",
       {"v1/write/unknown", "-", "-", ""},
       "不支持的 Fennick Point 上报路径"},
      {"dynamic category",
       {"v1/write/dynamic_vq", "-", "-", ""},
       "不支持的 Fennick Point 上报路径"},
      {"trailing slash",
       {"v1/write/metric/", "-", "-", ""},
       "不支持的 Fennick Point 上报路径"},
      {"no such name",
       {"v1/write/metrix", "-", "-", ""},
       "不支持的 Fennick Point 上报路径"},
      {"path before content type",
       {"v1/write/x", "a b", "deflate", ""},
       "不支持的 Fennick Point 上报路径"},
      {"broken content type",
       {"v1/write/metric", "text/", "-", ""},
       "Fennick Content-Type 无效"},
      {"json refused",
       {"v1/write/metric", "application/json", "-", ""},
       "Fennick 上报需使用 Point Protobuf 或行协议"},
      {"deflate refused",
       {"v1/write/metric", "-", "deflate", ""},
       "Fennick 压缩方式需为 gzip、zstd 或 identity"},
      {"zstd window above 32 MiB",
       {"v1/write/metric", "-", "zstd", wide},
       "Fennick 请求体解码失败: zstd: …"},
      {"zstd past 32 MiB",
       {"v1/write/metric", "-", "zstd", Zstd(big)},
       "Fennick 请求解压后超过 32 MiB"},
      {"gzip past 32 MiB",
       {"v1/write/metric", "-", "gzip", Gz(big)},
       "Fennick 请求体解码失败: 请求解压后超过 32 MiB"},
      {"broken gzip",
       {"v1/write/metric", "-", "gzip", "xx"},
       "Fennick 请求体解码失败: gzip: invalid header"},
      {"bad line protocol",
       {"v1/write/metric", "-", "-", "cpu 42\n"},
       "Fennick Point 解码失败: …"},
      {"bad protobuf",
       {"v1/write/metric", "application/protobuf", "-", "\xff"},
       "Fennick Point 解码失败: …"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Recorder rec;
    Adapter a = rec.Make("fennick", R"({"token":"t"})");
    PushResult got = Post(a, c.push);
    std::string want = c.err;
    const std::string ellipsis = "…";
    // Sizes are in bytes, and the ellipsis takes three in UTF-8. For "Fennick Point 解码失败: …"
    // everything up to the blank after the colon must match, and the decoder's own wording after
    // it is left open.
    if (want.size() > ellipsis.size() &&
        want.compare(want.size() - ellipsis.size(), ellipsis.size(),
                     ellipsis) == 0) {
      want.resize(want.size() - ellipsis.size());
      EXPECT_EQ(got.error.message().substr(0, want.size()), want)
          << got.error.message();
    } else {
      EXPECT_EQ(got.error.message(), want);
    }
    EXPECT_TRUE(rec.batches.empty());
  }
}

TEST(FennickTest, EmptyBodyAndTimelessLines) {
  Recorder rec;
  Adapter a = rec.Make("fennick", R"({"token":"t"})");
  // Blank lines decode to no points: nothing is emitted, and that is fine.
  PushResult got = Post(a, {"v1/write/metric", "-", "-", "\n\n"});
  EXPECT_TRUE(got.error.ok()) << got.error.message();
  EXPECT_TRUE(rec.batches.empty());

  // A line without a time gets the time of its arrival, which can't be known exactly, so it is
  // bracketed by a clock reading on either side of the push.
  const auto before = std::chrono::system_clock::now();
  got = Post(a, {"v1/write/metric", "-", "-", "cpu value=1i\n"});
  ASSERT_TRUE(got.error.ok()) << got.error.message();
  ASSERT_EQ(rec.batches.size(), 1u);
  std::vector<point::Point> pts = Decode(rec.batches[0]);
  ASSERT_EQ(pts.size(), 1u);
  EXPECT_GE(pts[0].Time(), before);
  EXPECT_LE(pts[0].Time(), std::chrono::system_clock::now());
}

// The decoded memory of a push is drawn from its charge as it is built: the
// body, then the points line by line, then the store's copies. A push that
// would pass the charge's ceiling stops there, emitting nothing; one that
// fits holds what it drew until the charge ends.
TEST(FennickTest, DecodedMemoryIsDrawnFromTheCharge) {
  std::string lines;
  // Seven bytes a line, 1,400,000 in all. That is well below the 4 MiB ceiling of the first case,
  // so there the body fits and it is the points built from it that pass the ceiling. The last case
  // sets its ceiling one byte below the body, sent uncompressed.
  for (int i = 0; i < 200000; ++i) lines += "m f=1i\n";
  struct Case {
    const char* label;
    std::string encoding;
    std::string body;
    size_t ceiling;
    bool refused;
  } cases[] = {
      {"zstd lines past the ceiling", "zstd", Zstd(lines), size_t{4} << 20,
       true},
      {"the same within a larger one", "zstd", Zstd(lines), size_t{1} << 30,
       false},
      {"a body alone past it", "-", lines, lines.size() - 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // As large as the highest ceiling in the table, so a refusal comes from the charge's ceiling
    // and not from a budget that ran out.
    base::ByteBudget budget(size_t{1} << 30);
    {
      // Declared before the adapter, which keeps a pointer to it, and inside a block of its own,
      // so that it ends before the last check on the budget.
      base::ByteCharge charge(&budget, c.ceiling);
      Recorder rec;
      Adapter a = rec.Make("fennick", R"({"token":"t"})");
      a.charge = &charge;
      PushResult got = Post(a, {"v1/write/metric", "-", c.encoding, c.body});
      if (c.refused) {
        EXPECT_TRUE(got.error.Is(base::ErrOverCeiling))
            << got.error.message();
        EXPECT_TRUE(rec.batches.empty());
        // The request that would pass the ceiling is not counted, though what was drawn before it
        // may still be held.
        EXPECT_LE(charge.held(), c.ceiling);
      } else {
        ASSERT_TRUE(got.error.ok()) << got.error.message();
        ASSERT_EQ(rec.batches.size(), 1u);
        EXPECT_EQ(Decode(rec.batches[0]).size(), 200000u);
        // More than the 1,400,000 bytes of the body, so the points or their copies were charged as
        // well.
        EXPECT_GT(charge.held(), lines.size());
      }
      // The charge is the budget's only user here, so the two figures must agree after a refusal
      // as well.
      EXPECT_EQ(budget.used(), charge.held());
    }
    // The end of the charge gives back all it held, whether the push was accepted or refused.
    EXPECT_EQ(budget.used(), 0u);
  }
}

}  // namespace
}  // namespace quorvane::source
