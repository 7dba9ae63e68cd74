/*
 * Runs the poll fetch against a local HTTP server and checks JSON paths, next-page addresses and
 * status-page parsers by calling them directly. A network test puts its canned answers in place
 * first, then builds a Poller from a JSON config and polls, which runs one Fetch. Emitted batches
 * land in the recorder, and the server's request log or its canned pages show which requests were
 * made. Error texts are compared whole, so rewording a message breaks the tests that expect it.
 */
#include "src/source/poll.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/base/json/parse.h"
#include "src/source/adapter.h"
#include "src/source/kinds/apache_metrics.h"
#include "src/source/kinds/eventstoredb_metrics.h"
#include "src/source/kinds/nginx_metrics.h"
#include "src/source/cursor_key.h"
#include "src/source/pages.h"
#include "src/source/source_test_util.h"
#include "src/transport/testutil/http_test_util.h"

namespace quorvane::source {
namespace {

using transport::testutil::CannedResponse;
using transport::testutil::HttpTestServer;
using transport::testutil::ReceivedRequest;

// An adapter of `kind` over `config` with the node's poll client.
struct Poller {
  Recorder rec;
  Adapter adapter;
  std::unique_ptr<HttpClient> client;
  Platform platform;

  Poller(std::string_view kind, const std::string& config) {
    adapter = rec.Make(kind, config);
    platform.http_client = &NewPollClient;
    // The adapter keeps the address of a sibling member, so a Poller has to stay where it was
    // built; a copy or move would leave the pointer aimed at the old object. The platform is
    // attached before Client() is called on the adapter.
    adapter.platform = &platform;
    client = std::move(*adapter.Client());
  }
  base::Error Poll() { return Fetch(adapter, base::Context(), *client); }
};

TEST(FetchBodyTest, HeadersAndCredentials) {
  HttpTestServer server([](const ReceivedRequest&) {
    return CannedResponse{200, {}, "ok"};
  });
  // Header values may be JSON numbers or booleans and are sent as plain text: 1000000 must not
  // turn into an exponent form such as 1e+06. The config also holds both a username with password
  // and a token, and the token decides the Authorization header.
  Poller p("http_client",
           R"({"url":")" + server.url() +
               R"(/x","headers":{"x-api-key":42,"x-id":1000000,"x-f":1.5,)"
               R"("x-b":true},"username":"u","password":"p","token":"t"})");
  ASSERT_TRUE(p.Poll().ok());
  ASSERT_EQ(server.requests().size(), 1u);
  const ReceivedRequest r = server.requests()[0];
  EXPECT_EQ(r.Header("X-Api-Key"), "42");
  EXPECT_EQ(r.Header("X-Id"), "1000000");
  EXPECT_EQ(r.Header("X-F"), "1.5");
  EXPECT_EQ(r.Header("X-B"), "true");
  EXPECT_EQ(r.Header("Authorization"), "Bearer t");
  ASSERT_EQ(p.rec.batches.size(), 1u);
  EXPECT_EQ(p.rec.batches[0].data, "ok");
  // Without a pagination setting there is no position to store, so the batch carries no cursor
  // key.
  EXPECT_TRUE(p.rec.batches[0].cursor_key.empty());

  Poller okta("okta", R"({"url":")" + server.url() + R"(/logs","token":"t"})");
  ASSERT_TRUE(okta.Poll().ok());
  const std::vector<ReceivedRequest> all = server.requests();
  // The log holds the first poller's request too; the last entry is the okta one. That kind sends
  // its token under the scheme SSWS instead of Bearer.
  EXPECT_EQ(all.back().Header("Authorization"), "SSWS t");
}

TEST(FetchBodyTest, StatusOutside2xxFails) {
  HttpTestServer server([](const ReceivedRequest&) {
    // The redirect leads back to this same server, so following it would show up as a second
    // request in the log.
    return CannedResponse{302, {{"Location", "/elsewhere"}}, ""};
  });
  Poller p("http_client", R"({"url":")" + server.url() + R"(/"})");
  EXPECT_EQ(p.Poll().message(), "远端 HTTP 302");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(p.rec.batches.empty());
}

TEST(JsonPathTest, Pointers) {
  const base::json::Value doc = *base::json::Parse(
      R"({"":1,"a/b":2,"m~n":3,"list":[10,20],"o":{"k":"v"},"s":"x"})");
  struct Case {
    const char* pointer;
    const char* want;  // JSON, or the error
  };
  // In a JSON pointer ~1 stands for a slash and ~0 for a tilde, and "/" names the member whose key
  // is empty. The leading slash may be left out. A missing last key yields null, but stepping
  // through a missing or scalar value is an error, as is an index that is not a number or is past
  // the end, such as 3 in a list of two.
  const Case cases[] = {
      {"/", "1"},
      {"/a~1b", "2"},
      {"/m~0n", "3"},
      {"/list/1", "20"},
      {"list/0", "10"},
      {"/o/k", "\"v\""},
      {"/missing", "null"},
      {"/list/3", "HTTP JSON 路径无效"},
      {"/list/x", "HTTP JSON 路径无效"},
      {"/s/x", "HTTP JSON 路径不存在"},
      {"/missing/x", "HTTP JSON 路径不存在"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pointer);
    base::Result<base::json::Value> v = JsonPath(doc, c.pointer);
    if (v.ok()) {
      // Results are compared as JSON text, which is why the string v is expected with its quotes.
      EXPECT_EQ(*base::json::Marshal(*v), c.want);
    } else {
      EXPECT_EQ(v.error().message(), c.want);
    }
  }
  // The empty pointer selects the whole document, unlike "/".
  EXPECT_EQ(*base::json::Marshal(*JsonPath(doc, "")),
            *base::json::Marshal(doc));
}

TEST(SameOriginTest, Cases) {
  const std::string base = "https://api.example.com/v1/items?page=1";
  struct Case {
    const char* next;
    const char* want;
  };
  // A relative address resolves against the base, so items?page=3 replaces the last segment of
  // /v1/items. Scheme, host and port must match the base; the host is compared without regard to
  // case but returned as written. Credentials or a fragment are refused even on the same host, and
  // an address that does not parse has its own error.
  const Case cases[] = {
      {"/v1/items?page=2", "https://api.example.com/v1/items?page=2"},
      {"items?page=3", "https://api.example.com/v1/items?page=3"},
      {"https://API.example.com/v2", "https://API.example.com/v2"},
      {"https://other.example.com/v1", "HTTP 分页跨域或包含凭证，已拒绝"},
      {"http://api.example.com/v1", "HTTP 分页跨域或包含凭证，已拒绝"},
      {"https://u:p@api.example.com/v1", "HTTP 分页跨域或包含凭证，已拒绝"},
      {"/v1/items#top", "HTTP 分页跨域或包含凭证，已拒绝"},
      {"https://api.example.com:8443/v1", "HTTP 分页跨域或包含凭证，已拒绝"},
      {"http://a b", "HTTP 下一页地址无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.next);
    base::Result<std::string> r = SameOrigin(base, c.next);
    EXPECT_EQ(r.ok() ? *r : r.error().message(), c.want);
  }
  // The base is held to the same rule: credentials in it are refused even when the next address is
  // a plain path.
  EXPECT_EQ(SameOrigin("https://u@api.example.com/", "/x").error().message(),
            "HTTP 分页跨域或包含凭证，已拒绝");
}

// A paged API: `pages` bodies by query, with an optional Link header.
struct Api {
  // Keyed by path and query exactly as requested, parameter order included. The server's handler
  // reads this map without a lock, so change it only between polls.
  std::map<std::string, CannedResponse> pages;
  // An unlisted target gets a 404, so a poll that asks for a page the test did not plan fails. The
  // handler captures this object, which therefore must not move; being declared after the map, the
  // server is destroyed before it.
  HttpTestServer server{[this](const ReceivedRequest& r) {
    auto it = pages.find(r.target);
    return it != pages.end() ? it->second : CannedResponse{404, {}, "none"};
  }};
};

TEST(FetchPagesTest, PageModeWalksUntilAShortPage) {
  Api api;
  std::string hundred = "[";
  // Builds exactly 100 items, as many as the limit in the request, so the page counts as full and
  // the poll goes on to page 2. The empty second page is short and ends the walk.
  for (int i = 0; i < 100; ++i) hundred += (i ? ",{\"i\":" : "{\"i\":") + std::to_string(i) + "}";
  hundred += "]";
  api.pages["/items?limit=100&page=1"] = {200, {}, hundred};
  api.pages["/items?limit=100&page=2"] = {200, {}, "[]"};
  Poller p("http_client", R"({"url":")" + api.server.url() +
                              R"(/items","pagination":"page"})");
  ASSERT_TRUE(p.Poll().ok());
  ASSERT_EQ(p.rec.batches.size(), 2u);
  EXPECT_EQ(p.rec.batches[1].data, "[]");
  EXPECT_EQ(p.rec.batches[0].next_cursor,
            R"({"url":")" + api.server.url() + R"(/items?limit=100\u0026page=2"})");
  // After the last page the cursor keeps that page's own address and adds done, since there is no
  // page 3 to point to.
  EXPECT_EQ(p.rec.batches[1].next_cursor,
            R"({"url":")" + api.server.url() +
                R"(/items?limit=100\u0026page=2","done":true})");
  EXPECT_EQ(p.rec.batches[0].cursor_key, CursorKey(p.adapter.flow));
}

TEST(FetchPagesTest, OffsetModeAddsThePageSize) {
  Api api;
  // Two items fill a page of size 2, so the next offset is 0 + 2 = 2; the single item found there
  // is fewer than 2 and ends the walk.
  api.pages["/items?n=2&offset=0"] = {200, {}, R"({"data":[1,2]})"};
  api.pages["/items?n=2&offset=2"] = {200, {}, R"({"data":[3]})"};
  Poller p("http_client",
           R"({"url":")" + api.server.url() +
               R"(/items","pagination":"offset","page_size":2,)"
               R"("page_size_param":"n","items_path":"/data"})");
  ASSERT_TRUE(p.Poll().ok());
  ASSERT_EQ(p.rec.batches.size(), 2u);
  // With items_path set, a batch holds only the list found there, not the object around it.
  EXPECT_EQ(p.rec.batches[0].data, "[1,2]");
  EXPECT_EQ(p.rec.batches[1].data, "[3]");
}

TEST(FetchPagesTest, CursorMode) {
  Api api;
  // A numeric cursor is sent on as its digits, here cursor=1500, and an empty string means there
  // is no further page.
  api.pages["/c"] = {200, {}, R"({"items":[1],"next_cursor":1500})"};
  api.pages["/c?cursor=1500"] = {200, {}, R"({"items":[2],"next_cursor":""})"};
  Poller p("http_client", R"({"url":")" + api.server.url() +
                              R"(/c","pagination":"cursor","items_path":"/items"})");
  ASSERT_TRUE(p.Poll().ok());
  ASSERT_EQ(p.rec.batches.size(), 2u);
  EXPECT_EQ(p.rec.batches[0].data, "[1]");

  // The same cursor again: the poll stops before emitting that page.
  api.pages["/c?cursor=1500"] = {200, {}, R"({"items":[2],"next_cursor":1500})"};
  Poller again("http_client", R"({"url":")" + api.server.url() +
                                  R"(/c","pagination":"cursor","items_path":"/items"})");
  EXPECT_EQ(again.Poll().message(), "HTTP 下一页游标重复，已停止");
  // Only the first page is kept: the second was fetched with cursor 1500 and named 1500 again,
  // which would loop without end.
  EXPECT_EQ(again.rec.batches.size(), 1u);
}

TEST(FetchPagesTest, LinkMode) {
  Api api;
  // The link mode takes rel=next with or without quotes, and a relative address is resolved
  // against the page it came from.
  api.pages["/l"] = {200, {{"Link", "</l2>; rel=next"}}, "first"};
  api.pages["/l2"] = {200, {{"Link", "<http://127.0.0.2/l3>; rel=\"next\""}}, "second"};
  Poller p("http_client",
           R"({"url":")" + api.server.url() + R"(/l","pagination":"link"})");
  EXPECT_EQ(p.Poll().message(), "HTTP 分页跨域或包含凭证，已拒绝");
  // The second page was fetched, but its link is checked before the page is emitted, so a refused
  // link also costs the page that carried it.
  ASSERT_EQ(p.rec.batches.size(), 1u);
  EXPECT_EQ(p.rec.batches[0].data, "first");

  api.pages["/l2"] = {200, {{"Link", "</l3#frag>; rel=\"next\""}}, "second"};
  Poller frag("http_client",
              R"({"url":")" + api.server.url() + R"(/l","pagination":"link"})");
  EXPECT_EQ(frag.Poll().message(), "HTTP 分页跨域或包含凭证，已拒绝");

  // Reaching max_pages is a normal end, not an error: with a limit of 1 the poll stops after the
  // first page although that page links to another.
  api.pages["/l2"] = {200, {}, "last"};
  Poller done("http_client", R"({"url":")" + api.server.url() +
                                 R"(/l","pagination":"link","max_pages":1})");
  ASSERT_TRUE(done.Poll().ok());
  EXPECT_EQ(done.rec.batches.size(), 1u);
}

TEST(OktaTest, NextLinkOrigin) {
  Api api;
  const std::string port = std::to_string(api.server.port());
  const std::string url = "http://localhost:" + port;
  struct Case {
    std::string link;
    std::string want;  // the next cursor, or the error
  };
  // Stricter than the generic link mode: an unquoted rel=next is not seen as a link and leaves the
  // cursor empty, and the host is compared as spelled, so LOCALHOST does not match localhost. A
  // different port or scheme is refused as well.
  const Case cases[] = {
      {"<" + url + "/logs?after=2>; rel=\"next\"", url + "/logs?after=2"},
      {"<" + url + "/logs?after=2>; rel=next", ""},
      {"<http://127.0.0.1:1" + port + "/logs>; rel=\"next\"",
       "Okta 游标跨域，已拒绝"},
      {"<http://LOCALHOST:" + port + "/logs>; rel=\"next\"",
       "Okta 游标跨域，已拒绝"},
      {"<https://127.0.0.1:" + port + "/logs>; rel=\"next\"",
       "Okta 游标跨域，已拒绝"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    api.pages["/logs"] = {200, {{"Link", c.link}}, "[]"};
    Poller p("okta", R"({"url":")" + url + R"(/logs","token":"t"})");
    const base::Error err = p.Poll();
    if (!err.ok()) {
      EXPECT_EQ(err.message(), c.want);
      // A refused link fails the poll before its page is emitted.
      EXPECT_TRUE(p.rec.batches.empty());
      continue;
    }
    // One poll reads one page here. The next address is only stored as the cursor; going on to it
    // at once would hit the 404 for unlisted targets.
    ASSERT_EQ(p.rec.batches.size(), 1u);
    EXPECT_EQ(p.rec.batches[0].next_cursor, c.want);
    EXPECT_EQ(p.rec.batches[0].format, "json");
  }
}

TEST(StatusPageTest, Nginx) {
  const point::Dict want = {{"active", int64_t{2}},   {"accepted", int64_t{10}},
                            {"handled", int64_t{10}}, {"requests", int64_t{31}},
                            {"reading", int64_t{0}},  {"writing", int64_t{1}},
                            {"waiting", int64_t{1}}};
  // The same counters in two layouts: line feeds with padding, then carriage returns, doubled
  // spaces and no final newline. Both must give equal fields.
  for (const char* page :
       {"Active connections: 2 \nserver accepts handled requests\n 10 10 31 \n"
        "Reading: 0 Writing: 1 Waiting: 1 \n",
        "Active connections: 2\r\nserver accepts handled requests\r\n10  10 "
        "31\r\nReading: 0 Writing: 1 Waiting: 1"}) {
    base::Result<point::Dict> f = kinds::NginxFields(page);
    ASSERT_TRUE(f.ok()) << f.error().message();
    EXPECT_EQ(*f, want);
  }
  // A label without its number makes the whole page invalid; no partial set of fields is returned.
  EXPECT_EQ(kinds::NginxFields("Active connections: 2\nserver accepts handled "
                               "requests\n 10 10 31\nReading: 0 Writing: 1 "
                               "Waiting: \n")
                .error()
                .message(),
            "NGINX stub_status 格式无效");
}

TEST(StatusPageTest, ApacheAndEventstore) {
  // Spaces in names become underscores, and values that are not numbers, such as the scoreboard,
  // are left out. 1e3 is read as 1000 despite the carriage return after it, and of the two
  // BusyWorkers lines the later wins.
  base::Result<point::Dict> a = kinds::ApacheFields(
      "Total Accesses: 5\nTotal kBytes: 12\nScoreboard: _W._\nUptime: 1e3\r\n"
      "BusyWorkers: 1\nBusyWorkers: 2\n");
  ASSERT_TRUE(a.ok());
  const point::Dict want_a = {{"Total_Accesses", 5.0},
                              {"Total_kBytes", 12.0},
                              {"Uptime", 1000.0},
                              {"BusyWorkers", 2.0}};
  EXPECT_EQ(*a, want_a);

  // Nested keys are joined with an underscore, so mem inside proc becomes proc_mem. Strings, nulls
  // and lists yield no field.
  base::Result<point::Dict> e = kinds::EventstoreFields(
      R"({"proc":{"mem":1024,"name":"x"},"n":null,"l":[1]})");
  ASSERT_TRUE(e.ok());
  const point::Dict want_e = {{"proc_mem", 1024.0}};
  EXPECT_EQ(*e, want_e);
  // A status page without a single usable field is an error, not an empty point.
  EXPECT_EQ(StatusPoint("apache_metrics", {}).error().message(),
            "未收到服务指标");
}

}  // namespace
}  // namespace quorvane::source
