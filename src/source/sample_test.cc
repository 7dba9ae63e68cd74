/*
 * Drives SnapshotSample against a platform whose readers are lambdas over plain test data. Each
 * test fills a FakePlatform, turns it into a Platform with Make() and then compares the returned
 * batch or error with what the fake recorded. The log shows which reader ran and what it was
 * given, while the client counters show that each client made was also closed. The main table
 * covers the generic HTTP read, a kind that forms its batch from a fetched body, and the database
 * poller.
 */
#include "src/source/sample.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "src/base/json/value.h"
#include "src/source/adapter.h"
#include "src/source/source_test_util.h"

namespace quorvane::source {
namespace {

using base::Error;

// Do() fails because the fake readers answer without it. Closes are counted through a pointer to
// the test's own counter, since the sampler has destroyed the client by the time the test looks;
// the counter must outlive the client.
class FakeClient : public HttpClient {
 public:
  explicit FakeClient(int* closed) : closed_(closed) {}
  base::Result<transport::HttpResponse> Do(
      const base::Context&, const transport::HttpRequest&) override {
    return Error::New("no network in this test");
  }
  void CloseIdleConnections() override { ++*closed_; }

 private:
  int* closed_;
};

// A platform whose pollers answer from the test: `fetch` emits each of
// `bodies` with Raw and then returns `fetch_error`; `fetch_body` answers
// `bodies[0]`; the database poller emits one protobuf batch.
struct FakePlatform {
  std::vector<std::string> bodies;
  Error fetch_error;
  Error client_error;
  // Clients handed out by the factory. A call refused with client_error is not counted, so this
  // can be compared directly with `closed`.
  int clients = 0;
  int closed = 0;
  // One entry for each reader call, in order, with the configuration or URL the reader was given.
  std::vector<std::string> log;
  // What the last emit returned, and whether the read's context had ended.
  Error emit_result;
  bool ctx_done_after_emit = false;

  // A JSON Pointer walk over objects only, enough for the sampler.
  static base::Result<base::json::Value> Path(const base::json::Value& v,
                                              std::string_view pointer) {
    // Stands for a missing member. For "/data/none" on {"data":{}} the walk finds "data", misses
    // "none" and returns this null without an error. If "data" is itself null, the next step finds
    // a value that is not an object and returns an error instead. The sampler must report both as
    // the same missing path.
    static const base::json::Value* const kNull = new base::json::Value();
    const base::json::Value* at = &v;
    // Drops the leading slash. The pointer must not be empty, as substr(1) would throw.
    std::string_view rest = pointer.substr(1);
    while (at != kNull) {
      const size_t slash = rest.find('/');
      if (!at->is_object()) return Error::New("HTTP JSON 路径不存在");
      const base::json::Value* next = at->Find(rest.substr(0, slash));
      at = next != nullptr ? next : kNull;
      if (slash == std::string_view::npos) break;
      rest = rest.substr(slash + 1);
    }
    return *at;
  }

  // The lambdas hold `this`, so the FakePlatform must stay in place for as long as the Platform is
  // used. They read the fields when called, so a field may still be changed after Make().
  Platform Make() {
    Platform p;
    p.http_client = [this](const model::ConfigMap&)
        -> base::Result<std::unique_ptr<HttpClient>> {
      if (!client_error.ok()) return client_error;
      ++clients;
      return std::unique_ptr<HttpClient>(std::make_unique<FakeClient>(&closed));
    };
    p.readers.fetch = [this](Adapter& a, const base::Context& ctx,
                             HttpClient&) -> Error {
      log.push_back("fetch " + base::json::FormatV(a.flow.source.config));
      // Goes on after a refused emit on purpose: with two bodies the second reaches a capture that
      // is already full, and the first must still be the result.
      for (const std::string& body : bodies) {
        emit_result = a.Raw(ctx, body);
        ctx_done_after_emit = ctx.Done();
      }
      return fetch_error;
    };
    // Returns the body instead of emitting it, so emit_result stays unset for kinds read this way.
    // A row needs a body or a fetch_error, since at(0) throws on an empty list.
    p.readers.fetch_body = [this](
                               Adapter& a, const base::Context&, HttpClient&,
                               std::string_view url) -> base::Result<HttpBody> {
      log.push_back("fetch_body " + std::string(url) + " " + a.flow.id);
      if (!fetch_error.ok()) return fetch_error;
      return HttpBody{bodies.at(0), {}};
    };
    p.readers.poll_db = [this](Adapter& a, const base::Context& ctx) -> Error {
      log.push_back("poll_db");
      if (!fetch_error.ok()) return fetch_error;
      model::Batch b;
      b.format = "protobuf";
      b.category = "metric";
      b.data = "pb";
      b.received_at = 42;
      emit_result = a.emit(ctx, b);
      // After the emit the context has been cancelled, so this poller ends with an error even when
      // it succeeded. The sampler has to prefer the captured batch.
      return ctx.Err();
    };
    p.readers.json_path = &Path;
    return p;
  }
};

TEST(SnapshotSampleTest, Reads) {
  struct Case {
    const char* label;
    const char* kind;
    const char* config;
    std::vector<std::string> bodies;
    const char* fetch_error;
    const char* want_error;  // "" succeeds
    const char* want_data;
    const char* want_format;
    const char* want_category;
    std::vector<std::string> want_log;
  } cases[] = {
      {"one poll",
       "http_client",
       R"({"url":"http://h/","pagination":"page","format":"ndjson"})",
       {"{}\n{}", "second"},
       "",
       "",
       "{}\n{}",
       "ndjson",
       "",
       {R"(fetch map[format:ndjson url:http://h/])"}},
      {"error after the capture is ignored",
       "prometheus_scrape",
       R"({"url":"http://h/"})",
       {"a"},
       "context canceled",
       "",
       "a",
       "json",
       "",
       {"fetch map[url:http://h/]"}},
      {"refused request",
       "http_client",
       R"({"url":"http://h/"})",
       {},
       "远端 HTTP 403",
       "远端 HTTP 403",
       "",
       "",
       "",
       {"fetch map[url:http://h/]"}},
      {"nothing read",
       "nginx_metrics",
       R"({"url":"http://h/"})",
       {},
       "",
       "本次没有取得数据",
       "",
       "",
       "",
       {"fetch map[url:http://h/]"}},
      {"items",
       "http_client",
       R"({"url":"http://h/","items_path":"/data/items"})",
       {R"( {"data":{"items":[{"n":1.50},2e3]}} )"},
       "",
       "",
       R"([{"n":1.50},2e3])",
       "json",
       "",
       {"fetch map[items_path:/data/items url:http://h/]"}},
      {"items missing",
       "http_client",
       R"({"url":"http://h/","items_path":"/data/none"})",
       {R"({"data":{}})"},
       "",
       "试样数据路径不存在",
       "",
       "",
       "",
       {"fetch map[items_path:/data/none url:http://h/]"}},
      {"items under null",
       "http_client",
       R"({"url":"http://h/","items_path":"/data/x"})",
       {R"({"data":null})"},
       "",
       "试样数据路径不存在",
       "",
       "",
       "",
       {"fetch map[items_path:/data/x url:http://h/]"}},
      {"two documents",
       "http_client",
       R"({"url":"http://h/","items_path":"/a"})",
       {R"({"a":1} {"a":2})"},
       "",
       "试样响应包含多个 JSON 值",
       "",
       "",
       "",
       {"fetch map[items_path:/a url:http://h/]"}},
      {"not JSON",
       "http_client",
       R"({"url":"http://h/","items_path":"/a"})",
       {"<html>"},
       "",
       "试样响应不是 JSON",
       "",
       "",
       "",
       {"fetch map[items_path:/a url:http://h/]"}},
      {"okta first page",
       "okta",
       R"({"url":"https://o/api/v1/logs","token":"t"})",
       {"[{}]"},
       "",
       "",
       "[{}]",
       "json",
       "logging",
       {"fetch_body https://o/api/v1/logs diagnostic"}},
      {"okta refused",
       "okta",
       R"({"url":"https://o/","token":"t"})",
       {},
       "远端 HTTP 401",
       "远端 HTTP 401",
       "",
       "",
       "",
       {"fetch_body https://o/ diagnostic"}},
      {"database",
       "postgresql_metrics",
       R"({"url":"postgres://db/"})",
       {},
       "",
       "",
       "pb",
       "protobuf",
       "metric",
       {"poll_db"}},
      {"database fails",
       "mongodb_metrics",
       R"({"url":"mongodb://db/"})",
       {},
       "server selection error",
       "server selection error",
       "",
       "",
       "",
       {"poll_db"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakePlatform fake;
    fake.bodies = c.bodies;
    if (*c.fetch_error != 0) fake.fetch_error = Error::New(c.fetch_error);
    Platform p = fake.Make();
    base::Result<model::Batch> got =
        SnapshotSample(base::Context(), c.kind, Config(c.config), p);
    EXPECT_EQ(fake.log, c.want_log);
    // The "_metrics" suffix alone does not tell the reader: postgresql_metrics and mongodb_metrics
    // go through poll_db and need no HTTP client, while nginx_metrics is fetched over HTTP.
    const bool database = std::string_view(c.kind).ends_with("_metrics") &&
                          std::string_view(c.kind) != "nginx_metrics";
    // One client per HTTP read, closed on return.
    EXPECT_EQ(fake.clients, database ? 0 : 1);
    // Holds for rows that fail as well, since the client is closed on every way out of the read.
    EXPECT_EQ(fake.closed, fake.clients);
    if (*c.want_error != 0) {
      EXPECT_EQ(got.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->data.value_or(""), c.want_data);
    EXPECT_EQ(got->format, c.want_format);
    EXPECT_EQ(got->category, c.want_category);
    EXPECT_TRUE(got->tags.empty());
    EXPECT_TRUE(got->cursor_key.empty());
    // The poller's own time of 42 must survive, as the clock fills in a receive time only where it
    // is zero.
    EXPECT_NE(got->received_at, 0);
    if (database) {
      EXPECT_EQ(got->received_at, 42);
    }
    // Left out are okta, whose body is returned rather than emitted, and rows without bodies,
    // where `fetch` has nothing to emit. Rows that expect an error have already moved on.
    if (!fake.bodies.empty() && std::string_view(c.kind) != "okta") {
      // The read ended at its first emit.
      EXPECT_EQ(fake.emit_result.message(), "sample complete");
      EXPECT_TRUE(fake.ctx_done_after_emit);
    }
  }
}

TEST(SnapshotSampleTest, ReadOnlyGetAndClientErrors) {
  // The method is compared exactly, so lower-case "get" is refused just like "POST".
  for (const char* method : {"POST", "get"}) {
    SCOPED_TRACE(method);
    FakePlatform fake;
    Platform p = fake.Make();
    base::json::Value config = Config(R"({"url":"http://h/"})");
    config.Set("method", base::json::Value(method));
    EXPECT_EQ(SnapshotSample(base::Context(), "http_client", config, p)
                  .error()
                  .message(),
              "试采样仅支持只读 GET");
    // An empty log and no clients show that the refusal comes before any connection is prepared.
    EXPECT_TRUE(fake.log.empty());
    EXPECT_EQ(fake.clients, 0);
  }

  FakePlatform fake;
  fake.client_error = Error::New("CA 证书无效");
  Platform p = fake.Make();
  EXPECT_EQ(SnapshotSample(base::Context(), "http_client",
                           Config(R"({"url":"http://h/"})"), p)
                .error()
                .message(),
            "CA 证书无效");
  // The client is made before the reader is called, so its error passes through unchanged and
  // `fetch` never runs.
  EXPECT_TRUE(fake.log.empty());

  // A node without pollers says so instead of sampling nothing.
  Platform empty;
  // Checks failure without naming the error: the client is asked for before the `fetch` reader is
  // looked up, so either step may be the one that reports.
  EXPECT_FALSE(SnapshotSample(base::Context(), "http_client",
                              Config(R"({"url":"http://h/"})"), empty)
                   .ok());
}

}  // namespace
}  // namespace quorvane::source
