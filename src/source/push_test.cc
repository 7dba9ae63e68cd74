/*
 * Runs the push intake end to end in memory, without a listener or a socket. The body tests feed
 * bytes through Read into ReadBody and compare the text or the error message. The HTTP tests build
 * an Adapter from a Recorder, which stands where the store would be, call HTTP once and then look
 * at both sides of the result: the reply and error handed back, and the batches the recorder
 * holds. Each case makes its own recorder and adapter, so nothing stored by one case can show up
 * in the next.
 */
#include "src/source/push.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "src/base/json/parse.h"
#include "src/model/batch_limits.h"
#include "src/source/adapter.h"
#include "src/source/source_test_util.h"
#include "src/store/errors.h"
#include "src/testing/fake_clock.h"
#include "src/transport/gzip.h"

namespace quorvane::source {
namespace {

// Compresses `s` over and over, each round taking the previous round's output, so Gz(text, 2) is a
// gzip stream whose content is itself a gzip stream. A failed round is recorded as a test failure.
std::string Gz(const std::string& s, int times = 1) {
  std::string out = s;
  for (int i = 0; i < times; ++i) {
    base::Result<std::string> g = transport::Gzip(out);
    EXPECT_TRUE(g.ok());
    out = *g;
  }
  return out;
}

// Reads `body` as a request with the given Content-Encoding ("-": none).
base::Result<std::string> Read(const std::string& body, std::string coding) {
  // The request holds only a pointer to the reader, so both live in this frame until ReadBody has
  // returned its own copy of the data.
  base::StringReader r(body);
  PushRequest req;
  // The name is given in lower case, so finding it also relies on header names matching without
  // regard to case. The value keeps its case, which the "GZIP" row needs.
  if (coding != "-") req.headers.emplace_back("content-encoding", coding);
  req.body = &r;
  return ReadBody(req);
}

// At most two layers come off: one for the header, one for the magic. Three layers sent with
// "gzip" therefore leave Gz(text, 1), while "GZIP" is not the exact value and only the magic
// removes a layer. The two magic bytes alone come back as data instead of failing as a cut stream,
// and an empty body is a valid empty result.
TEST(PushBodyTest, DecompressesAsTheHeaderAndTheMagicSay) {
  const std::string text = "line one\nline two\n";
  struct Case {
    const char* label;
    std::string body;
    const char* coding;
    std::string want;
  } cases[] = {
      {"plain", text, "-", text},
      {"gzip by header", Gz(text), "gzip", text},
      {"other letter case: only the magic rule", Gz(text), "GZIP", text},
      {"gzip without header", Gz(text), "-", text},
      {"gzip twice", Gz(text, 2), "gzip", text},
      {"gzip three times: one layer remains", Gz(text, 3), "gzip", Gz(text, 1)},
      {"the bare magic", std::string("\x1f\x8b", 2), "-",
       std::string("\x1f\x8b", 2)},
      {"empty", "", "-", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<std::string> got = Read(c.body, c.coding);
    ASSERT_TRUE(got.ok()) << got.error().message();
    // Compared as a bool so that a mismatch does not print raw compressed bytes.
    EXPECT_TRUE(*got == c.want);
  }
}

// The bound is inclusive: 33554432 bytes pass and 33554433 fail, whether they come from gzip or
// arrive plain. With two layers the first result is still small, so it is the second one that
// overflows, and that has its own message. Bad or cut gzip input keeps the decompressor's error
// text.
TEST(PushBodyTest, RefusesWhatGrowsPastTheBound) {
  const std::string full(kMaxPushBytes, 'a');
  const std::string over(kMaxPushBytes + 1, 'a');
  struct Case {
    const char* label;
    std::string body;
    const char* coding;
    const char* err;  // empty: accepted
  } cases[] = {
      {"exactly 32 MiB", Gz(full), "gzip", ""},
      {"one byte more", Gz(over), "gzip", "请求解压后超过 32 MiB"},
      {"one byte more, plain", over, "-", "请求解压后超过 32 MiB"},
      {"second layer grows past", Gz(over, 2), "gzip", "gzip 数据过大"},
      {"not gzip after all", "hello", "gzip", "gzip: invalid header"},
      {"cut gzip", Gz(full).substr(0, 100), "gzip", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<std::string> got = Read(c.body, c.coding);
    // An empty expected message marks the accepted row, where the size is checked instead of the
    // 32 MiB of content.
    if (*c.err == 0) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->size(), kMaxPushBytes);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

// What one stored batch must hold. The other batch fields are the same for every row and are
// checked in the loop.
struct Emitted {
  const char* format;
  const char* data;
};

// One row per decoder rule. In the first, the outer host, index and event become one object and
// `fields` is dropped; in the second, the event's own "h2" wins over the outer "h", and 1.50 and
// 1.0 keep their spelling. "5 hello0 3 abc" reads as a frame of 5, a frame of 0 and a frame of 3,
// hence the blank line in "hello\n\nabc". A row with an error expects no batch even where an
// earlier record was good.
TEST(PushHttpTest, KindsMakeTheirBatchesAndReplies) {
  struct Case {
    const char* label;
    const char* kind;
    const char* config;
    std::string body;
    std::vector<Emitted> want;
    const char* reply;  // nullptr: none
    const char* err;    // empty: success
  } cases[] = {
      {"hec events in order",
       "splunk_hec",
       "{}",
       (R"({"event":"a","host":"h","fields":{"x":1},"index":"i"} )"
        R"({"event":{"message":"m","host":"h2","n":1.50},"host":"h","time":1.0})"),
       {{"json", (R"([{"host":"h","index":"i","message":"a"},)"
                  R"({"host":"h2","message":"m","n":1.50,"time":1.0}])")}},
       R"({"text":"Success","code":0})",
       ""},
      {"hec empty body",
       "splunk_hec",
       "{}",
       "",
       {{"json", "[]"}},
       R"({"text":"Success","code":0})",
       ""},
      {"hec null has no event",
       "splunk_hec",
       "{}",
       "null",
       {},
       nullptr,
       "HEC event 缺失"},
      {"hec event missing after a good one",
       "splunk_hec",
       "{}",
       R"({"event":1}{"host":"h"})",
       {},
       nullptr,
       "HEC event 缺失"},
      {"hec array",
       "splunk_hec",
       "{}",
       "[1]",
       {},
       nullptr,
       ("json: cannot unmarshal array into Go value of type "
        "map[string]interface {}")},
      {"logplex frames",
       "heroku_logs",
       "{}",
       "5 hello0 3 abc",
       {{"text", "hello\n\nabc"}},
       nullptr,
       ""},
      {"logplex empty body",
       "heroku_logs",
       "{}",
       "",
       {{"text", ""}},
       nullptr,
       ""},
      {"logplex length past the end",
       "heroku_logs",
       "{}",
       "6 hello",
       {},
       nullptr,
       "Logplex 帧长度无效"},
      {"logplex leading space",
       "heroku_logs",
       "{}",
       " 5 hello",
       {},
       nullptr,
       "Logplex 帧长度缺失"},
      {"logplex no space",
       "heroku_logs",
       "{}",
       "5hello",
       {},
       nullptr,
       "Logplex 帧长度缺失"},
      {"logplex negative",
       "heroku_logs",
       "{}",
       "-1 x",
       {},
       nullptr,
       "Logplex 帧长度无效"},
      {"http server with its format",
       "http_server",
       R"({"format":"ndjson"})",
       "{\"a\":1}\n",
       {{"ndjson", "{\"a\":1}\n"}},
       nullptr,
       ""},
      {"logpush destination test",
       "cloudflare_logpush",
       "{}",
       " {\"content\":\"tests\"}\n",
       {},
       R"({"ok":true})",
       ""},
      {"logpush test object with a space is data",
       "cloudflare_logpush",
       "{}",
       "{\"content\": \"tests\"}",
       {{"ndjson", "{\"content\": \"tests\"}"}},
       nullptr,
       ""},
      {"firehose records",
       "aws_kinesis_firehose",
       "{}",
       R"({"requestId":"r1","records":[{"data":"aGVsbG8="},{"data":"d29ybGQ="}]})",
       {{"json", "hello"}, {"json", "world"}},
       R"({"requestId":"r1","timestamp":1700000000123})",
       ""},
      {"firehose no records",
       "aws_kinesis_firehose",
       "{}",
       "{}",
       {},
       R"({"requestId":"","timestamp":1700000000123})",
       ""},
      {"firehose bad base64 stores no record",
       "aws_kinesis_firehose",
       "{}",
       R"({"records":[{"data":"aGVsbG8="},{"data":"!!"}]})",
       {},
       nullptr,
       "illegal base64 data at input byte 0"},
      {"not a push kind",
       "syslog",
       "{}",
       "x",
       {},
       nullptr,
       "syslog 不支持 HTTP 接入"},
      {"remote write that is no snappy block",
       "prometheus_remote_write",
       "{}",
       "x",
       {},
       nullptr,
       "snappy: corrupt input"},
  };
  // Held still because the firehose reply carries the current time: this instant is the
  // 1700000000123 in the expected replies.
  testing::FakeClock clock(std::chrono::system_clock::time_point(
      std::chrono::milliseconds(1700000000123)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Recorder rec;
    Adapter a = rec.Make(c.kind, c.config);
    a.clock = &clock;
    base::StringReader body(c.body);
    PushRequest req;
    req.body = &body;
    PushResult got = a.HTTP(req);
    // Success is an error with an empty message, so this one comparison covers both outcomes.
    EXPECT_EQ(got.error.message(), c.err);
    if (c.reply == nullptr) {
      // The reply is streamed only when the check fails, that is when it has a value, so the
      // dereference is sound.
      EXPECT_FALSE(got.reply.has_value()) << *got.reply;
    } else {
      ASSERT_TRUE(got.reply.has_value());
      EXPECT_EQ(*got.reply, c.reply);
    }
    // Must stop the test on a mismatch, since the loop below indexes both vectors by the same `i`.
    ASSERT_EQ(rec.batches.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(rec.batches[i].format, c.want[i].format);
      // A batch without data shows as "<null>", which keeps it apart from the empty string that an
      // empty logplex body must store.
      EXPECT_EQ(rec.batches[i].data.value_or("<null>"), c.want[i].data);
      EXPECT_EQ(rec.batches[i].category, "");
      EXPECT_TRUE(rec.batches[i].tags.empty());
      // The intake leaves the receive time, like the category and tags, unset even though the
      // adapter has a clock.
      EXPECT_EQ(rec.batches[i].received_at, 0);
    }
  }
}

// The store's refusal must still be recognisable by its sentinel after passing through HTTP, so
// that a caller can tell a full queue from a bad request.
TEST(PushHttpTest, EmitErrorsPassUnchanged) {
  Recorder rec;
  rec.fail = store::ErrQueueFull;
  Adapter a = rec.Make("splunk_hec", "{}");
  base::StringReader body(R"({"event":"x"})");
  PushRequest req;
  req.body = &body;
  PushResult got = a.HTTP(req);
  EXPECT_TRUE(got.error.Is(store::ErrQueueFull));
  // The reply stands beside the error; the listener answers the error.
  EXPECT_TRUE(got.reply.has_value());
}

// A request whose records pass one delivery batch goes to the store as
// several batches in one call, so they are committed together or not at
// all; one that no batch can take stores nothing.
TEST(PushHttpTest, RequestGoesToTheStoreTogether) {
  constexpr size_t kMax = model::kMaxBatchRecords;
  std::string hec;
  // Runs to kMax inclusive, which makes kMax + 1 events: one full batch and one batch of a single
  // event.
  for (size_t i = 0; i <= kMax; ++i) hec += R"({"event":"e"})";
  std::string firehose = R"({"records":[)";
  // Three records with a trailing comma and then one without give four records in valid JSON.
  for (int i = 0; i < 3; ++i) firehose += R"({"data":"eyJhIjoxfQ=="},)";
  firehose += R"({"data":"eyJhIjoxfQ=="}]})";
  struct Case {
    const char* label;
    const char* kind;
    const char* config;
    std::string body;
    std::vector<size_t> records;  // per stored batch; empty: none stored
    const char* err;
  } cases[] = {
      {"hec one event past a batch", "splunk_hec", "{}", hec, {kMax, 1}, ""},
      {"firehose records", "aws_kinesis_firehose", "{}", firehose,
       {1, 1, 1, 1}, ""},
      {"text lines past a batch", "http_server", R"({"format":"text"})",
       [] {
         std::string s;
         for (size_t i = 0; i <= kMax; ++i) s += "line\n\n";
         return s;
       }(),
       {kMax, 1}, ""},
      {"a line no batch takes", "heroku_logs", "{}",
       "3 abc" + std::to_string(model::kMaxBatchLineBytes) + " " +
           std::string(model::kMaxBatchLineBytes, 'x'),
       {}, "单行记录超过 1 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Recorder rec;
    Adapter a = rec.Make(c.kind, c.config);
    base::StringReader body(c.body);
    PushRequest req;
    req.body = &body;
    PushResult got = a.HTTP(req);
    EXPECT_EQ(got.error.message(), c.err);
    // `groups` counts hand-overs to the store, not batches: a request split in two must still show
    // 1, and a refused one 0. In the last row the short frame "abc" would fit by itself, yet it is
    // not stored either.
    EXPECT_EQ(rec.groups, c.records.empty() ? 0 : 1);
    ASSERT_EQ(rec.batches.size(), c.records.size());
    for (size_t i = 0; i < c.records.size(); ++i) {
      const std::string& data = *rec.batches[i].data;
      if (rec.batches[i].format == "text") {
        // Each "line" has exactly one 'l', so counting that letter counts records and leaves out
        // the blank lines between them. That they do not use up the batch limit is part of what
        // the {kMax, 1} row shows.
        EXPECT_EQ(static_cast<size_t>(std::count(data.begin(), data.end(),
                                                 'l')),
                  c.records[i])
            << i;
        continue;
      }
      base::Result<base::json::Value> v = base::json::Parse(data);
      ASSERT_TRUE(v.ok()) << data;
      // HEC batches are arrays with one element per event, while a firehose record is stored as it
      // came, so a value that is no array counts as one record.
      EXPECT_EQ(v->is_array() ? v->size() : 1, c.records[i]) << i;
    }
  }
}

}  // namespace
}  // namespace quorvane::source
