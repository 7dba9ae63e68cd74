// The web console in the running program: its files at "/" of the
// management listener, then an operator's walk through it in headless
// Chromium (test/peers/console-browser), which leaves screenshots in
// console-screenshots/ of this test's build folder.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "src/cmd/quorvane/entry_test_util.h"
#include "src/testing/http_client.h"
#include "src/testing/process.h"
#include "src/testing/temp_dir.h"

namespace quorvane::cmd::quorvane {
namespace {

using std::chrono::seconds;

// The walk's script, or empty when the npm peer is not installed.
std::string PeerScript() {
  // Without the variable the checkout cannot be located, and the empty result makes the browser
  // test skip.
  const char* root = std::getenv("QUORVANE_SOURCE_DIR");
  if (root == nullptr) return std::string();
  const std::filesystem::path dir =
      std::filesystem::path(root) / "test/peers/console-browser";
  if (!std::filesystem::exists(dir / "node_modules/playwright-core")) {
    return std::string();
  }
  return (dir / "console.mjs").string();
}

// The script's name is read from the index page and not written here, since only its "app-" prefix
// and ".js" ending are fixed. The later requests all build on that name.
TEST(WebConsoleTest, FilesAtTheRootOfTheManagementListener) {
  testing::TempDir dir;
  InProcessService service(dir.path());
  ASSERT_TRUE(service.WaitStarted()) << service.log().Text();
  testing::HttpClient http("http://" + service.options().admin_listen);

  auto index = http.Get("/");
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(index->Header("Vary"), "");
  EXPECT_EQ(index->Header("X-Frame-Options"), "DENY");
  const size_t src = index->body.find("src=\"assets/app-");
  ASSERT_NE(src, std::string::npos) << index->body;
  // Skips the five characters of `src="`, so `at` points at "assets/".
  const size_t at = src + 5;
  const size_t end = index->body.find(".js\"", at);
  ASSERT_NE(end, std::string::npos) << index->body;
  // `end` is where `.js"` starts; adding 3 keeps the extension and drops the quote. A tag with
  // src="assets/app-x.js" gives "/assets/app-x.js".
  const std::string script = "/" + index->body.substr(at, end + 3 - at);

  auto zipped = http.Get(script, {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(zipped.ok()) << zipped.error().message();
  EXPECT_EQ(zipped->status, 200);
  EXPECT_EQ(zipped->Header("Content-Encoding"), "gzip");
  EXPECT_EQ(zipped->Header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(zipped->Header("Vary"), "Accept-Encoding");

  // Both ends of a byte range are inclusive, so 0-9 is ten bytes. Vary is expected here too,
  // although this request names no encoding.
  auto part = http.Get(script, {{"Range", "bytes=0-9"}});
  ASSERT_TRUE(part.ok());
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body.size(), 10u);
  EXPECT_EQ(part->Header("Vary"), "Accept-Encoding");

  auto listing = http.Get("/assets/");
  ASSERT_TRUE(listing.ok());
  EXPECT_EQ(listing->status, 200);
  // Dropping the eight characters of "/assets/" leaves the bare file name to look for in the
  // listing.
  EXPECT_NE(listing->body.find(script.substr(8)), std::string::npos);

  // Unknown paths must give 404; "/flows" shows that they do not fall back to the index page.
  for (const char* path : {"/flows", "/assets/missing.js", "/api"}) {
    auto missing = http.Get(path);
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing->status, 404) << path;
  }
}

TEST(WebConsoleTest, AnOperatorWalksThroughTheConsoleInChromium) {
  const std::string script = PeerScript();
  const char* chromium = std::getenv("QV_CHROMIUM");
  const std::string browser = chromium ? chromium : "/usr/bin/chromium";
  // The checks run left to right, so node is started only once the script and the browser are
  // known to exist. GTEST_SKIP returns from the test, so no service is created in that case.
  if (script.empty() || !std::filesystem::exists(browser) ||
      std::system("node --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "node, chromium or test/peers/console-browser "
                    "(make deps) is not installed";
  }
  testing::TempDir dir;
  InProcessService service(dir.path());
  ASSERT_TRUE(service.WaitStarted()) << service.log().Text();

  const std::string shots =
      (std::filesystem::current_path() / "console-screenshots").string();
  // The script gets all its settings through the environment: the service's address, the login
  // password, the screenshot folder and the browser to launch.
  testing::Process walk("node", {script},
                        {{"QV_URL", "http://" + service.options().admin_listen},
                         {"QV_PASSWORD", kTestPassword},
                         {"QV_SHOTS", shots},
                         {"QV_CHROMIUM", browser}});
  const int status = walk.Wait(seconds(300));
  EXPECT_EQ(status, 0) << walk.Stdout() << walk.Stderr();
  // A zero exit status is not enough: the script must also have printed its closing message, so
  // one that ends early without an error still fails.
  EXPECT_NE(walk.Stdout().find("console walk passed"), std::string::npos)
      << walk.Stdout() << walk.Stderr();
  for (const char* shot :
       {"login.png", "flow-list.png", "flow-editor.png", "workers.png"}) {
    EXPECT_TRUE(std::filesystem::exists(shots + "/" + shot)) << shot;
  }
}

}  // namespace
}  // namespace quorvane::cmd::quorvane
