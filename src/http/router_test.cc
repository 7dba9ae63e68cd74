/*
 * Checks path cleaning, the refusal of bad patterns, the choice among overlapping patterns, and
 * complete replies. The pattern and choice tests never run a handler, so they register null ones;
 * the last test goes through Serve with handlers that record what they saw. Each test loops over a
 * table, and SCOPED_TRACE names the failing case.
 */
#include "src/http/router.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::http {
namespace {

TEST(CleanPathTest, OneSpellingPerPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"a/b", "/a/b"},
      {"//a//b//", "/a/b/"},
      {"/a/./b", "/a/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/../../a", "/a"},
      {"/api/v1/x/../api-keys", "/api/v1/api-keys"},
      {"/.", "/"},
      {"/a/..b", "/a/..b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

TEST(RouterTest, PatternsAreChecked) {
  Router r;
  // These two come first because "GET /a/{other}" below is refused only once "GET /a/{id}" is
  // there. "/a/" does not conflict with it, having no method and covering a subtree.
  EXPECT_TRUE(r.Handle("GET /a/{id}", nullptr).ok());
  EXPECT_TRUE(r.Handle("/a/", nullptr).ok());
  struct Case {
    const char* label;
    const char* pattern;
  } bad[] = {
      {"same method and shape", "GET /a/{other}"},
      {"no leading slash", "GET a"},
      {"unclean", "GET /a//b"},
      {"lower-case method", "get /b"},
      {"half a wildcard", "GET /b/{id"},
  };
  // A refused pattern is not stored, so the cases do not influence each other.
  for (const Case& c : bad) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(r.Handle(c.pattern, nullptr).ok());
  }
}

TEST(RouterTest, MostSpecificPatternServes) {
  Router r;
  for (const char* p :
       {"/", "/api/", "POST /api/v1/login", "GET /api/v1/workers/{id}",
        "PATCH /api/v1/workers/{id}", "POST /api/v1/workers/join-tokens",
        "GET /api/v1/flows/{id}/observe", "GET /healthz", "/node/"}) {
    ASSERT_TRUE(r.Handle(p, nullptr).ok()) << p;
  }
  // "/" accepts every method and path, so some route is found in each case and allow stays empty.
  // DELETE on "/api/v1/workers/w1" fits the path of the GET and PATCH routes but not their
  // methods, and falls back to "/api/".
  struct Case {
    const char* label;
    const char* method;
    const char* path;
    const char* pattern;  // empty: 404 or 405
    const char* allow;
  } cases[] = {
      {"literal beats wildcard", "POST", "/api/v1/workers/join-tokens",
       "POST /api/v1/workers/join-tokens", ""},
      {"wildcard where the literal has another method", "GET",
       "/api/v1/workers/join-tokens", "GET /api/v1/workers/{id}", ""},
      {"HEAD answered by GET", "HEAD", "/api/v1/workers/w1",
       "GET /api/v1/workers/{id}", ""},
      {"method-less subtree catches other methods", "DELETE",
       "/api/v1/workers/w1", "/api/", ""},
      {"login needs POST, else the subtree", "GET", "/api/v1/login", "/api/",
       ""},
      {"exact beats subtree", "POST", "/api/v1/login", "POST /api/v1/login",
       ""},
      {"deeper subtree", "GET", "/node/v1/sync", "/node/", ""},
      {"root catches the rest", "GET", "/index.html", "/", ""},
      {"exact path not as directory", "GET", "/healthz/", "/", ""},
      {"subtree root itself", "GET", "/api", "/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Find does not clean its path as Serve does, so the table holds clean paths only.
    Router::Match m = r.Find(c.method, c.path);
    EXPECT_EQ(m.pattern, c.pattern);
    EXPECT_EQ(m.allow, c.allow);
  }
}

TEST(RouterTest, WrongMethodAndUnknownPath) {
  Router r;
  std::string seen;
  // The returned handler keeps a reference to seen, which must outlive every Serve call. For PUT
  // on "/flows/f1" it records "put:f1".
  auto mark = [&](const char* name) {
    return [&seen, name](Request& req, Response& w) {
      seen = std::string(name) + ":" + std::string(req.PathValue("id"));
      w.Write("ok");
    };
  };
  // No catch-all pattern is registered here, which is what lets 405 and 404 occur.
  ASSERT_TRUE(r.Handle("GET /flows/{id}", mark("get")).ok());
  ASSERT_TRUE(r.Handle("PUT /flows/{id}", mark("put")).ok());
  ASSERT_TRUE(r.Handle("POST /flows/{id}/start", mark("start")).ok());
  struct Case {
    const char* label;
    const char* method;
    const char* path;
    const char* query;
    int status;
    const char* seen;
    const char* allow;
    const char* location;
  } cases[] = {
      {"served with its wildcard", "PUT", "/flows/f1", "", 200, "put:f1", "",
       ""},
      {"other method", "DELETE", "/flows/f1", "", 405, "", "GET, HEAD, PUT",
       ""},
      {"unknown path", "GET", "/flows/f1/x", "", 404, "", "", ""},
      {"unclean path redirected with its query", "GET", "/flows//f1", "a=1",
       301, "", "", "/flows/f1?a=1"},
      {"dot segments redirected", "POST", "/flows/x/../f1/start", "", 301, "",
       "", "/flows/f1/start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share seen; without the reset, a case in which no handler runs would still show
    // the text of an earlier one.
    seen.clear();
    Request req;
    req.method = c.method;
    req.path = c.path;
    req.raw_query = c.query;
    Response w;
    r.Serve(req, w);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(seen, c.seen);
    // Get returns an empty view for a header that was not set, which equals the empty strings in
    // the table.
    EXPECT_EQ(w.headers().Get("Allow"), c.allow);
    EXPECT_EQ(w.headers().Get("Location"), c.location);
    if (c.status == 404) {
      EXPECT_EQ(w.body(), "404 page not found\n");
    }
    if (c.status == 405) {
      EXPECT_EQ(w.body(), "Method Not Allowed\n");
    }
  }
}

}  // namespace
}  // namespace quorvane::http
