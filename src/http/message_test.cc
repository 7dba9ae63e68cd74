/*
 * Checks that a Response keeps its first status and collects its body, and that a Request finds
 * headers, query parameters and attached values. The response cases run from a table, each on a
 * fresh Response, while the request test builds up one Request step by step.
 */
#include "src/http/message.h"

#include <gtest/gtest.h>

namespace quorvane::http {
namespace {

TEST(ResponseTest, FirstStatusWinsAndABodyImpliesOk) {
  struct Case {
    const char* label;
    std::function<void(Response&)> act;
    int status;
    const char* body;
  } cases[] = {
      {"nothing written", [](Response&) {}, 0, ""},
      {"body alone", [](Response& w) { w.Write("x"); }, 200, "x"},
      {"second status ignored",
       [](Response& w) {
         w.WriteHeader(409);
         w.WriteHeader(500);
       },
       409, ""},
      {"status after body ignored",
       [](Response& w) {
         // Write without a status sets 200, so the 404 that follows changes nothing.
         w.Write("a");
         w.WriteHeader(404);
       },
       200, "a"},
      {"error reply", [](Response& w) { WriteError(w, "记录不存在", 404); },
       404, "记录不存在\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Response w;
    c.act(w);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
  }
  Response w;
  WriteError(w, "x", 400);
  EXPECT_EQ(w.headers().Get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff");
}

TEST(RequestTest, HeadersQueryAndAttachedValues) {
  Request r;
  r.headers.Add("Cookie", "a=1");
  r.headers.Add("cookie", "b=2");
  // An empty value still makes an entry: Has is true and Values returns one element, although Get
  // gives the same empty view as for a missing name.
  r.headers.Add("Authorization", "");
  EXPECT_EQ(r.headers.Values("COOKIE").size(), 2u);
  EXPECT_TRUE(r.headers.Has("authorization"));
  EXPECT_EQ(r.headers.Values("Authorization").size(), 1u);
  r.headers.Set("cookie", "c=3");
  EXPECT_EQ(r.headers.Values("Cookie").size(), 1u);
  EXPECT_EQ(r.headers.Get("Cookie"), "c=3");

  // force appears twice and its first value is returned; %20 is decoded to a space.
  r.raw_query = "force=true&force=false&worker=w%201";
  EXPECT_EQ(r.QueryValue("force"), "true");
  EXPECT_EQ(r.QueryValue("worker"), "w 1");
  EXPECT_EQ(r.QueryValue("none"), "");

  struct Marker {
    int n;
  };
  EXPECT_EQ(r.Find<Marker>(), nullptr);
  r.Attach(Marker{7});
  // ASSERT ends the test on null, before the next line dereferences the pointer.
  ASSERT_NE(r.Find<Marker>(), nullptr);
  EXPECT_EQ(r.Find<Marker>()->n, 7);
  r.Detach<Marker>();
  EXPECT_EQ(r.Find<Marker>(), nullptr);
}

}  // namespace
}  // namespace quorvane::http
