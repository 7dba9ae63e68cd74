// A flow whose destination is a Redis list, through the management API and
// the ingest listener of the running service: what is pushed arrives in the
// list, one message per point.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <tuple>

#include "src/base/context.h"
#include "src/base/json/parse.h"
#include "src/cmd/quorvane/entry.h"
#include "src/cmd/quorvane/entry_test_util.h"
#include "src/redis/client.h"
#include "src/testing/http_client.h"
#include "src/testing/poll.h"
#include "src/testing/process.h"
#include "src/testing/temp_dir.h"

namespace quorvane::cmd::quorvane {
namespace {

using std::chrono::seconds;

constexpr char kPassword[] = "correct horse battery";

class Console {
 public:
  explicit Console(const std::string& address) : http_("http://" + address) {}

  bool Login() {
    base::Result<testing::HttpResponse> r =
        http_.Do({"POST",
                  "/api/v1/login",
                  {{"Content-Type", "application/json"}},
                  std::string(R"({"password":")") + kPassword + "\"}"});
    if (!r.ok() || r->status != 200) return false;
    const std::string cookie = r->Header("Set-Cookie");
    cookie_ = cookie.substr(0, cookie.find(';'));
    base::Result<base::json::Value> v = base::json::Parse(r->body);
    if (!v.ok() || v->Find("csrf") == nullptr) return false;
    csrf_ = v->Find("csrf")->string_value();
    return true;
  }

  void Ok(std::string method, std::string target, std::string body = "") {
    testing::HeaderList headers = {{"Cookie", cookie_},
                                   {"X-CSRF-Token", csrf_},
                                   {"Content-Type", "application/json"}};
    base::Result<testing::HttpResponse> r =
        http_.Do({std::move(method), target, headers, std::move(body)});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 200) << target << ": " << r->body;
  }

 private:
  testing::HttpClient http_;
  std::string cookie_;
  std::string csrf_;
};

TEST(MessageDeliveryTest, PushedPointsArriveInARedisList) {
  testing::TempDir dir;
  const int redis_port = testing::FreePort();
  testing::Process redis(
      "redis-server",
      {"--port", std::to_string(redis_port), "--bind", "127.0.0.1", "--dir",
       dir.path(), "--save", "", "--appendonly", "no"});
  ASSERT_TRUE(testing::WaitForTcp(redis_port)) << redis.Stdout();
  const std::string redis_address = "127.0.0.1:" + std::to_string(redis_port);

  Options o;
  o.data_dir = dir.Join("data");
  o.admin_listen = "127.0.0.1:" + std::to_string(FreePort());
  o.ingest_listen = "127.0.0.1:" + std::to_string(FreePort());
  CapturedLog log;
  base::Context ctx;
  base::CancelFunc stop;
  std::tie(ctx, stop) = base::WithCancel(base::Context::Background());
  Environment env;
  env.admin_password = kPassword;
  env.logger = &log.logger();
  env.signals = false;
  env.stop = ctx;
  base::Error result;
  std::thread service([&] { result = quorvane::Run(o, env); });
  struct Stop {
    base::CancelFunc& stop;
    std::thread& service;
    ~Stop() {
      stop();
      service.join();
    }
  } stop_at_end{stop, service};
  ASSERT_TRUE(log.WaitFor("Tarnlet started")) << log.Text();

  Console console(o.admin_listen);
  ASSERT_TRUE(console.Login());
  console.Ok("PUT", "/api/v1/destinations/cache",
             R"({"name":"cache","type":"redis","config":{"address":")" +
                 redis_address + R"(","key":"events","encoding":"text"}})");
  console.Ok("PUT", "/api/v1/flows/orders",
             R"({"name":"orders","source":{"type":"http_server","config":)"
             R"({"token":"push-token"}},"destination_id":"cache"})");
  console.Ok("POST", "/api/v1/flows/orders/publish");

  // The worker takes the flow at its next sync; until then it refuses
  // input with a retry.
  testing::HttpClient ingest("http://" + o.ingest_listen);
  int pushed = 0;
  ASSERT_TRUE(testing::PollUntil(
      [&] {
        base::Result<testing::HttpResponse> r =
            ingest.Do({"POST",
                       "/ingest/orders",
                       {{"Authorization", "Bearer push-token"},
                        {"Content-Type", "application/json"}},
                       R"([{"message":"hello"},{"message":"world"}])"});
        pushed = r.ok() ? r->status : 0;
        if (pushed == 200 || pushed == 204) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return false;
      },
      seconds(60)))
      << pushed;

  auto client = redis::Client::Dial(base::Context(), {.address = redis_address});
  ASSERT_TRUE(client.ok()) << client.error().message();
  std::vector<redis::Reply> list;
  ASSERT_TRUE(testing::PollUntil(
      [&] {
        std::string wire;
        redis::AppendCommand(&wire, {"LRANGE", "events", "0", "-1"});
        auto replies = client.value()->Pipeline(base::Context(), wire, 1);
        if (!replies.ok()) return false;
        list = replies.value()[0].elements;
        return list.size() >= 2;
      },
      seconds(60)))
      << log.Text();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].text, "hello\n");
  EXPECT_EQ(list[1].text, "world\n");
}

}  // namespace
}  // namespace quorvane::cmd::quorvane
