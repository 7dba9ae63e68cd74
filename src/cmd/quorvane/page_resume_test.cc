// A paginated pull survives kill -9 of the built program: for each of the
// four walks (link, cursor, page, offset) the restarted process goes on
// after the last durable page and never asks for an earlier one again.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "src/cmd/quorvane/entry_test_util.h"
#include "src/testing/poll.h"
#include "src/testing/temp_dir.h"
#include "src/transport/testutil/http_test_util.h"

namespace quorvane::cmd::quorvane {
namespace {

using std::chrono::seconds;
using transport::testutil::CannedResponse;
using transport::testutil::HttpTestServer;
using transport::testutil::ReceivedRequest;

struct Walk {
  const char* flow;
  const char* config;  // after "url": the API's address and this path
  const char* path;
  // The request targets of pages 1, 2 and 3.
  std::vector<std::string> pages;
};

const Walk kWalks[] = {
    {"link", R"(","pagination":"link")", "/l", {"/l", "/l2", "/l3"}},
    {"cursor", R"(","pagination":"cursor","items_path":"/items")", "/c",
     {"/c", "/c?cursor=k2", "/c?cursor=k3"}},
    {"page", R"(","pagination":"page","page_size":2)", "/p",
     {"/p?limit=2&page=1", "/p?limit=2&page=2", "/p?limit=2&page=3"}},
    {"offset", R"(","pagination":"offset","page_size":2)", "/o",
     {"/o?limit=2&offset=0", "/o?limit=2&offset=2", "/o?limit=2&offset=4"}},
};

// Page n (1 to 3) of a walk: two records on the first two, one on the last;
// its way to the next page as the mode wants it.
CannedResponse Page(const Walk& w, int n) {
  const std::string tag = std::string(w.flow) + "-" + std::to_string(n);
  const std::string one = R"({"rec":")" + tag + R"(a"})";
  const std::string two = one + R"(,{"rec":")" + tag + R"(b"})";
  const std::string items = "[" + (n < 3 ? two : one) + "]";
  if (std::string(w.flow) == "cursor") {
    const std::string next = n < 3 ? "k" + std::to_string(n + 1) : "";
    return {200, {}, R"({"items":)" + items + R"(,"next_cursor":")" + next + "\"}"};
  }
  if (std::string(w.flow) == "link" && n < 3) {
    return {200, {{"Link", "</l" + std::to_string(n + 1) + ">; rel=\"next\""}},
            items};
  }
  return {200, {}, items};
}

TEST(PageResumeTest, KillNineResumesAfterTheLastDurablePage) {
  // Before the kill, every third page hangs, so each walk stops there with
  // two pages stored; after it, the third page answers.
  std::atomic<bool> restarted{false};
  HttpTestServer api([&](const ReceivedRequest& r) {
    for (const Walk& w : kWalks) {
      for (int n = 1; n <= 3; ++n) {
        if (r.target != w.pages[n - 1]) continue;
        CannedResponse page = Page(w, n);
        if (n == 3 && !restarted) page.delay = std::chrono::minutes(2);
        return page;
      }
    }
    return CannedResponse{404, {}, "no"};
  });
  HttpTestServer sink(
      [](const ReceivedRequest&) { return CannedResponse{.status = 200}; });
  auto sunk = [&sink](const std::string& part) {
    for (const ReceivedRequest& r : sink.requests()) {
      if (r.body.find(part) != std::string::npos) return true;
    }
    return false;
  };
  auto asked = [&api](size_t from, const std::string& target) {
    const std::vector<ReceivedRequest> all = api.requests();
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].target == target) return true;
    }
    return false;
  };

  testing::TempDir dir;
  const std::vector<std::string> args = {
      "-data-dir", dir.path(), "-admin-listen",
      "127.0.0.1:" + std::to_string(FreePort()), "-ingest-listen",
      "127.0.0.1:" + std::to_string(FreePort())};
  const std::map<std::string, std::string> env = {
      {"QUORVANE_ADMIN_PASSWORD", kTestPassword}};
  auto first = std::make_unique<Child>(args, env);
  ASSERT_TRUE(first->WaitForStderr("Tarnlet started")) << first->Stderr();
  Console console(args[3]);
  ASSERT_TRUE(console.Login());
  console.Ok("PUT", "/api/v1/destinations/sink",
             R"({"name":"sink","type":"http","url":")" + sink.url() +
                 R"(/points","config":{"encoding":"ndjson"}})");
  for (const Walk& w : kWalks) {
    console.Ok("PUT", std::string("/api/v1/flows/") + w.flow,
               std::string(R"({"name":")") + w.flow +
                   R"(","source":{"type":"http_client","config":{"url":")" +
                   api.url() + w.path + w.config +
                   R"(,"interval_seconds":1}},"destination_id":"sink"})");
    console.Ok("POST", std::string("/api/v1/flows/") + w.flow + "/publish");
  }
  // A walk asks for page 3 only once page 2 is stored with its position.
  for (const Walk& w : kWalks) {
    ASSERT_TRUE(testing::PollUntil([&] { return asked(0, w.pages[2]); },
                                   seconds(90)))
        << w.flow << "\n" << first->Stderr();
  }
  first->Signal(SIGKILL);
  EXPECT_EQ(first->Wait(), 128 + SIGKILL);
  first.reset();

  const size_t before = api.requests().size();
  restarted = true;
  Child second(args, env);
  ASSERT_TRUE(second.WaitForStderr("Tarnlet started")) << second.Stderr();
  for (const Walk& w : kWalks) {
    EXPECT_TRUE(testing::PollUntil(
        [&] { return sunk(std::string(w.flow) + "-3a"); }, seconds(90)))
        << w.flow << "\n" << second.Stderr();
  }
  for (const Walk& w : kWalks) {
    EXPECT_TRUE(asked(before, w.pages[2])) << w.flow;
    EXPECT_FALSE(asked(before, w.pages[0])) << w.flow;
    EXPECT_FALSE(asked(before, w.pages[1])) << w.flow;
    EXPECT_TRUE(sunk(std::string(w.flow) + "-2b")) << w.flow;
  }
}

}  // namespace
}  // namespace quorvane::cmd::quorvane
