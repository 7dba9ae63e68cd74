/*
 * Pins how console files are served at three levels: the Accept-Encoding decision on its own,
 * requests run against a small tree made here, and the tree built into the program. A fixture
 * turns a method, a path and header pairs into a request and passes it straight to ServeFiles, so
 * no listener takes part. The twins in the small tree are not real gzip data; tests tell which
 * file was sent by its body and entity tag.
 */
#include "src/web/console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/http/message.h"

namespace quorvane::web {
namespace {

TEST(AcceptsGzipTest, Table) {
  // A q that is out of range, not a number or empty refuses gzip, as 1.5, abc and a bare q= show,
  // while 0.001 is enough to accept it. Names are matched without regard to case, and x-gzip does
  // not count as gzip.
  const struct {
    std::string_view value;
    bool want;
  } cases[] = {
      {"gzip;q=0, *", false},  // the gzip entry decides at once
      {"*;q=0.5", true},
      {"GZIP", true},
      {"deflate, br", false},
      {"gzip;q=1.5", false},
      {"gzip;q=abc", false},
      {"gzip;q=", false},
      {"", false},
      {"gzip", true},
      {" br ,  gzip ; q=0.001", true},
      {"gzip;Q=0", false},
      {"gzip;q=0.5;q=0", false},  // a later q overrides
      {"*;q=0, gzip", true},
      {"*, *;q=0", false},  // the last star entry counts
      {"*;q=0, *", true},
      {"br;q=1, *;q=0", false},
      {"gzip;level=9", true},  // other parameters do not matter
      {"x-gzip", false},
      {",,", false},
      {"br, gzip;q=0.5", true},
      {"gzip;q=0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AcceptsGzip(c.value), c.want) << '"' << c.value << '"';
  }
}

// A small tree of the dist layout: a script and a style sheet with their
// twins, an index page at the root, a directory without one.
class ServeTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kScript = "console.log('hello, world');\n";
  // Fifteen bytes: the two that open a gzip stream, then plain text. The dash also ends the hex
  // escape, which would swallow a following hex digit.
  static constexpr std::string_view kTwin = "\x1f\x8b-pretend-gzip";
  const std::vector<File> files_ = {
      {"index.html", "<!doctype html><title>x</title>", "\"i1\""},
      {"assets/app-1.js", kScript, "\"a1\""},
      {"assets/app-1.js.gz", kTwin, "\"a1gz\""},
      {"assets/app-1.css", "body{}", "\"c1\""},
      {"assets/app-1.css.gz", "\x1f\x8b-css", "\"c1gz\""},
      {"assets/icons/flow.svg", "<svg/>", "\"s1\""},
      {"vendor/NOTICE.txt", "notice", "\"n1\""},
  };
  // Tree keeps pointers to the elements of `files_`, so `files_` must stay declared first: it is
  // then built before the tree and destroyed after it.
  const Tree tree_{files_};

  http::Response Do(std::string method, std::string path,
                    std::vector<std::pair<std::string, std::string>> h = {}) {
    http::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.target = r.path;
    for (auto& [k, v] : h) r.headers.Add(k, v);
    http::Response w;
    ServeFiles(tree_, r, w);
    return w;
  }
};

TEST_F(ServeTest, ScriptWithGzipAcceptedGetsTheTwin) {
  for (std::string method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    http::Response w =
        Do(method, "/assets/app-1.js", {{"Accept-Encoding", "gzip, br"}});
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.headers().Get("Content-Encoding"), "gzip");
    EXPECT_EQ(w.headers().Get("Content-Type"),
              "text/javascript; charset=utf-8");
    EXPECT_EQ(w.headers().Get("Vary"), "Accept-Encoding");
    EXPECT_EQ(w.headers().Get("ETag"), "\"a1gz\"");
    // HEAD answers with the headers GET would send, so the length is that of the twin, 15,
    // although the body is empty.
    if (method == "HEAD") {
      EXPECT_EQ(w.body(), "");
      EXPECT_EQ(w.headers().Get("Content-Length"),
                std::to_string(kTwin.size()));
    } else {
      EXPECT_EQ(w.body(), kTwin);
    }
  }
  http::Response css =
      Do("GET", "/assets/app-1.css", {{"Accept-Encoding", "*"}});
  EXPECT_EQ(css.headers().Get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(css.body(), "\x1f\x8b-css");
}

TEST_F(ServeTest, WithoutGzipThePlainFileStillVaries) {
  http::Response w =
      Do("GET", "/assets/app-1.js", {{"Accept-Encoding", "gzip;q=0, *"}});
  EXPECT_EQ(w.status(), 200);
  EXPECT_FALSE(w.headers().Has("Content-Encoding"));
  // Sent with the plain bytes too, because a shared cache must not reuse this answer for a client
  // with another Accept-Encoding.
  EXPECT_EQ(w.headers().Get("Vary"), "Accept-Encoding");
  EXPECT_EQ(w.body(), kScript);
}

// Offsets count bytes of the plain script, so a range request gets that file even from a client
// that takes gzip. Both ends are inclusive: 0-10 is the 11 bytes of console.log.
TEST_F(ServeTest, RangeGetsPartOfThePlainFile) {
  http::Response w = Do("GET", "/assets/app-1.js",
                        {{"Range", "bytes=0-10"}, {"Accept-Encoding", "gzip"}});
  EXPECT_EQ(w.status(), 206);
  EXPECT_EQ(w.body(), kScript.substr(0, 11));
  EXPECT_FALSE(w.headers().Has("Content-Encoding"));
  EXPECT_EQ(w.headers().Get("Vary"), "Accept-Encoding");
  EXPECT_EQ(w.headers().Get("Content-Range"),
            "bytes 0-10/" + std::to_string(kScript.size()));

  // The script has 29 bytes, 0 to 28. -6 means the last six, 13- starts at the h of hello, 5-1000
  // is cut at byte 28, and 1000- begins past the end and gets 416. Several ranges or an unknown
  // unit are answered with the whole file.
  const struct {
    std::string range;
    int status;
    std::string body;
  } cases[] = {
      {"bytes=-6", 206, "ld');\n"},
      {"bytes=13-", 206, std::string(kScript.substr(13))},
      {"bytes=5-1000", 206, std::string(kScript.substr(5))},
      {"bytes=1000-", 416, "invalid range: failed to overlap\n"},
      {"bytes=0-1,3-4", 200, std::string(kScript)},  // whole file instead
      {"items=0-1", 200, std::string(kScript)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    http::Response r = Do("GET", "/assets/app-1.js", {{"Range", c.range}});
    EXPECT_EQ(r.status(), c.status);
    if (c.status != 416) {
      EXPECT_EQ(r.body(), c.body);
    }
  }
}

// The small tree has no index.html.gz, so the answer does not depend on Accept-Encoding and
// carries no Vary.
TEST_F(ServeTest, IndexHasNoVaryAndTheRootServesIt) {
  for (std::string path : {"/", "/index.html"}) {
    SCOPED_TRACE(path);
    http::Response w = Do("GET", path, {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(w.status(), 200);
    EXPECT_FALSE(w.headers().Has("Vary"));
    EXPECT_FALSE(w.headers().Has("Content-Encoding"));
    EXPECT_EQ(w.headers().Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(w.body(), "<!doctype html><title>x</title>");
  }
}

TEST_F(ServeTest, DirectoryWithoutIndexIsListed) {
  http::Response w = Do("GET", "/assets/");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/html; charset=utf-8");
  for (std::string entry :
       {"app-1.css", "app-1.css.gz", "app-1.js", "app-1.js.gz", "icons/"}) {
    EXPECT_NE(w.body().find("<a href=\"" + entry + "\">"), std::string::npos)
        << entry;
  }
  EXPECT_EQ(w.body().find("flow.svg"), std::string::npos);

  // Without the trailing slash, relative links of the listing would resolve against the parent, so
  // the client is first sent to the slashed form.
  http::Response redirect = Do("GET", "/assets");
  EXPECT_EQ(redirect.status(), 301);
  EXPECT_EQ(redirect.headers().Get("Location"), "./assets/");
}

TEST_F(ServeTest, UnknownPathsAre404WithNoFallBack) {
  // A trailing slash on a file name is not forgiven, and /assets/../../index.htm cleans to
  // /index.htm, one letter short of a real file.
  for (std::string path :
       {"/flows", "/assets/app-2.js", "/index.html/", "/assets/app-1.js/",
        "/../../etc/passwd", "/assets/../../index.htm", "/vendor/x/"}) {
    SCOPED_TRACE(path);
    http::Response w = Do("GET", path, {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(w.status(), 404);
    EXPECT_EQ(w.body(), "404 page not found\n");
  }
  // A path climbing out is cleaned back into the tree.
  EXPECT_EQ(Do("GET", "/../vendor/NOTICE.txt").body(), "notice");
  EXPECT_EQ(Do("POST", "/flows").status(), 404);
}

TEST_F(ServeTest, ConditionalRequests) {
  http::Response w =
      Do("GET", "/assets/app-1.js", {{"If-None-Match", "\"zz\", \"a1\""}});
  EXPECT_EQ(w.status(), 304);
  EXPECT_EQ(w.body(), "");
  // An If-Range that no longer matches sends the whole file.
  http::Response stale = Do("GET", "/assets/app-1.js",
                            {{"Range", "bytes=0-1"}, {"If-Range", "\"old\""}});
  EXPECT_EQ(stale.status(), 200);
  EXPECT_EQ(stale.body(), kScript);
}

// What the build put into the program: an index page in Simplified Chinese
// whose script and style sheet exist with twins, and twins of scripts and
// style sheets only.
TEST(DistTest, TheEmbeddedTreeHoldsTheConsole) {
  const Tree& dist = Dist();
  const File* index = dist.Find("index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_NE(index->data.find("lang=\"zh-CN\""), std::string_view::npos);
  EXPECT_EQ(dist.Find("index.html.gz"), nullptr);
  int linked = 0;
  for (const std::string& entry : dist.List("assets")) {
    if (entry.ends_with(".gz")) continue;
    const bool compressible = entry.ends_with(".js") || entry.ends_with(".css");
    // The equality works both ways: a script or style sheet without a twin fails, and so does
    // another kind of file that has one.
    EXPECT_EQ(dist.Find("assets/" + entry + ".gz") != nullptr, compressible)
        << entry;
    if (index->data.find("\"assets/" + entry + "\"") !=
        std::string_view::npos) {
      ++linked;
    }
  }
  EXPECT_EQ(linked, 2);  // the main script and the style sheet
  EXPECT_NE(dist.Find("vendor/pelidra-editor/matcher-worker.js.gz"), nullptr);
  EXPECT_EQ(dist.Find("vendor/pelidra-editor/NOTICE.txt.gz"), nullptr);
}

}  // namespace
}  // namespace quorvane::web
