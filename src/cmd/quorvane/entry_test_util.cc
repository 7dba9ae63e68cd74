/*
 * Implements the log capture, the in-process service and the console client that the entry's tests
 * share. The service runs Run on its own thread and logs into the captured text, which the test's
 * thread searches or waits on under one mutex. The console client logs in first and then sends the
 * session cookie, with the CSRF token on writes, in each later call.
 */
#include "src/cmd/quorvane/entry_test_util.h"

#include <chrono>
#include <tuple>
#include <utility>

#include <gtest/gtest.h>

#include "src/base/json/parse.h"
#include "src/cmd/quorvane/startup/startup.h"

namespace quorvane::cmd::quorvane {

// The lambda keeps `this` and touches the mutex, the condition variable and the text, so those are
// declared before the logger and exist when it is built.
CapturedLog::CapturedLog()
    : logger_(base::LogLevel::kInfo, [this](std::string_view line) {
        {
          base::MutexLock l(&mu_);
          text_.append(line);
        }
        // Signalled after the inner block has released the mutex, so a woken waiter can take it.
        changed_.SignalAll();
      }) {}

std::string CapturedLog::Text() const {
  base::MutexLock l(&mu_);
  return text_;
}

bool CapturedLog::Has(std::string_view part) const {
  base::MutexLock l(&mu_);
  return text_.find(part) != std::string::npos;
}

void CapturedLog::Clear() {
  base::MutexLock l(&mu_);
  text_.clear();
}

bool CapturedLog::WaitFor(std::string_view part) const {
  base::MutexLock l(&mu_);
  return changed_.WaitFor(
      &mu_, std::chrono::minutes(1),
      [&]() QV_REQUIRES(mu_) { return text_.find(part) != std::string::npos; });
}

InProcessService::InProcessService(const std::string& data_dir,
                                   std::string pubsub_url) {
  // What main does before it runs the service: the built-ins' tables,
  // among others, are filled there.
  const base::Error init = startup::Init();
  if (!init.ok()) log_.logger().Error("start-up: " + init.message());
  options_.data_dir = data_dir;
  options_.admin_listen = "127.0.0.1:" + std::to_string(FreePort());
  options_.ingest_listen = "127.0.0.1:" + std::to_string(FreePort());
  base::Context ctx;
  std::tie(ctx, stop_) = base::WithCancel(base::Context::Background());
  Environment env;
  env.admin_password = kTestPassword;
  env.logger = &log_.logger();
  env.signals = false;
  env.cloud_credentials = false;
  env.pubsub_url = std::move(pubsub_url);
  env.stop = ctx;
  // env is copied because it ends with the constructor; options_ and the log are members, kept
  // alive by the join in the destructor. Run's error is dropped, so a failed start shows as
  // WaitStarted returning false.
  thread_ = std::thread([this, env] { (void)quorvane::Run(options_, env); });
}

InProcessService::~InProcessService() {
  // Without the cancel first, the join would wait on a healthy service forever.
  stop_();
  thread_.join();
}

bool Console::Login() {
  base::Result<testing::HttpResponse> r =
      http_.Do({"POST",
                "/api/v1/login",
                {{"Content-Type", "application/json"}},
                std::string(R"({"password":")") + kTestPassword + "\"}"});
  if (!r.ok() || r->status != 200) return false;
  const std::string cookie = r->Header("Set-Cookie");
  // Keeps only the name and value: "a=b; Path=/" becomes "a=b". Without a semicolon the whole
  // header is kept.
  cookie_ = cookie.substr(0, cookie.find(';'));
  base::Result<base::json::Value> v = base::json::Parse(r->body);
  if (!v.ok() || v->Find("csrf") == nullptr) return false;
  csrf_ = v->Find("csrf")->string_value();
  return true;
}

testing::HttpResponse Console::Call(std::string method, std::string target,
                                    std::string body) const {
  testing::HeaderList headers = {{"Cookie", cookie_}};
  if (method != "GET") headers.emplace_back("X-CSRF-Token", csrf_);
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  base::Result<testing::HttpResponse> r = http_.Do(
      {std::move(method), std::move(target), headers, std::move(body)});
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : testing::HttpResponse();
}

base::json::Value Console::Ok(std::string method, std::string target,
                              std::string body) const {
  testing::HttpResponse r = Call(std::move(method), target, std::move(body));
  EXPECT_EQ(r.status, 200) << target << ": " << r.body;
  base::Result<base::json::Value> v = base::json::Parse(r.body);
  return v.ok() ? *v : base::json::Value();
}

}  // namespace quorvane::cmd::quorvane
