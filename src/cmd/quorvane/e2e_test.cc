// The built program end to end over loopback: flows configured through the
// management API, data pushed with the curl program in the senders' own
// encodings, every answered record delivered to a gateway, also across a
// kill -9 and a restart on the same data directory; flows whose scripts
// transform and drop records, under the environment settings read at
// start-up.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "src/base/clock.h"
#include "src/base/json/parse.h"
#include "src/base/json_writer.h"
#include "src/base/mutex.h"
#include "src/cmd/quorvane/entry_test_util.h"
#include "src/point/encode.h"
#include "src/point/new_point.h"
#include "src/testing/gateway/gateway_fake.h"
#include "src/testing/http_client.h"
#include "src/testing/poll.h"
#include "src/testing/process.h"
#include "src/testing/temp_dir.h"
#include "src/transport/gzip.h"

namespace quorvane::cmd::quorvane {
namespace {

using testing::gateway::Delivered;
using testing::gateway::GatewayFake;

constexpr char kPassword[] = "correct horse battery";
constexpr char kGatewayToken[] = "gw-token";
constexpr char kHecToken[] = "hec-token";
constexpr char kAgentToken[] = "agent-token";
constexpr char kHecReply[] = "{\"text\":\"Success\",\"code\":0}\n";
// A string field with what line protocol must escape.
constexpr char kText[] = R"(a "quoted" \ text, with=signs)";
// Generous: the child is the sanitizer build on a shared CI machine.
constexpr auto kDeadline = std::chrono::seconds(60);

// One record pushed, as the gateway must receive it.
struct Record {
  std::string uid;
  std::string flow;      // "hec" (kind splunk_hec) or "agent" (fennick)
  std::string category;  // of the gateway write
  int64_t n = 0;
  int64_t time = 0;  // 0: stamped on receipt by the service
};

int64_t NowNs() { return base::UnixNanos(std::chrono::system_clock::now()); }

// Splunk HEC events, one JSON object after another.
std::string HecBody(const std::vector<Record>& rs) {
  std::string out;
  for (const Record& r : rs) {
    out += R"({"event":{"uid":")" + r.uid + R"(","n":)" + std::to_string(r.n) +
           R"(},"host":"e2e"})";
  }
  return out;
}

std::string LineProtocol(const std::vector<Record>& rs) {
  std::string out;
  for (const Record& r : rs) {
    out += "e2e,uid=" + r.uid + " n=" + std::to_string(r.n) +
           R"(i,text="a \"quoted\" \\ text, with=signs" )" +
           std::to_string(r.time) + "\n";
  }
  return out;
}

std::string PointProtobuf(const std::vector<Record>& rs) {
  std::vector<point::Point> pts;
  for (const Record& r : rs) {
    point::KVs kvs;
    point::AddTag(kvs, "uid", r.uid);
    point::Add(kvs, "n", point::Value(r.n));
    point::Add(kvs, "text", point::Value(std::string(kText)));
    pts.push_back(
        point::NewPoint("e2e", std::move(kvs), {point::WithTimestamp(r.time)}));
  }
  point::EncoderLease enc =
      point::GetEncoder({point::WithEncEncoding(point::Encoding::kProtobuf)});
  return (*enc->Encode(pts))[0];
}

std::string Gz(std::string s, int times = 1) {
  for (int i = 0; i < times; ++i) s = *transport::Gzip(s);
  return s;
}

// Why the delivered point differs from the record pushed; "" when it does
// not.
std::string Mismatch(const Delivered& d, const Record& r) {
  const point::Point& p = d.point;
  const bool hec = r.flow == "hec";
  std::map<std::string, std::string, std::less<>> tags = {
      {"source_type", hec ? "splunk_hec" : "fennick"},
      {"quorvane_flow", r.flow}};
  if (!hec) tags["uid"] = r.uid;
  if (d.token != kGatewayToken) return "token " + d.token;
  if (d.category != r.category) return "category " + d.category;
  if (p.Name() != (hec ? "splunk_hec" : "e2e")) return "name " + p.Name();
  if (p.MapTags() != tags) return "tags of " + p.Pretty();
  if (p.GetI("n") != r.n) return "n of " + p.Pretty();
  if (r.time != 0 ? p.UnixNano() != r.time : p.UnixNano() <= 0) {
    return "time of " + p.Pretty();
  }
  if (hec) {
    const std::string_view message = p.GetS("message").value_or("");
    if (p.Fields().size() != 4 || p.GetS("uid") != r.uid ||
        p.GetS("host") != "e2e" ||
        message.find(r.uid) == std::string_view::npos) {
      return "fields of " + p.Pretty();
    }
  } else if (p.Fields().size() != 2 || p.GetS("text") != kText) {
    return "fields of " + p.Pretty();
  }
  return "";
}

std::string UidOf(const point::Point& p) {
  const std::string_view tag = p.GetTag("uid");
  return std::string(tag.empty() ? p.GetS("uid").value_or("") : tag);
}

// A push's answer; status 0 when none came.
struct Answer {
  int status = 0;
  std::string body;
};

// POSTs to the ingest listener with the curl program.
//
// Thread-safety: Push may run on several threads at once.
class Curl {
 public:
  explicit Curl(std::string ingest) : ingest_(std::move(ingest)) {}

  Answer Push(const std::string& target,
              const std::vector<std::string>& headers,
              const std::string& body) {
    const std::string file = dir_.Join("body-" + std::to_string(++bodies_));
    testing::WriteAll(file, body);
    std::vector<std::string> args = {"-sS", "--noproxy", "*", "--max-time",
                                     "20", "-X", "POST",
                                     // No wait for "100 Continue".
                                     "-H", "Expect:"};
    for (const std::string& h : headers) {
      args.push_back("-H");
      args.push_back(h);
    }
    args.insert(args.end(), {"--data-binary", "@" + file, "-w",
                             "\n%{http_code}", "http://" + ingest_ + target});
    Child curl("curl", args);
    curl.Wait();
    const std::string out = curl.Stdout();
    const size_t nl = out.rfind('\n');
    Answer a;
    if (nl != std::string::npos) {
      a.status = std::atoi(out.c_str() + nl + 1);
      a.body = out.substr(0, nl);
    }
    return a;
  }

 private:
  const std::string ingest_;
  testing::TempDir dir_;
  std::atomic<int> bodies_{0};
};

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_ = "127.0.0.1:" + std::to_string(FreePort());
    ingest_ = "127.0.0.1:" + std::to_string(FreePort());
    curl_ = std::make_unique<Curl>(ingest_);
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Login());
    ASSERT_NO_FATAL_FAILURE(Configure());
  }

  // The service's environment besides the administrator password.
  virtual std::map<std::string, std::string> ServiceEnv() const { return {}; }
  // The flows' "pipelines" member and a comma, or "" for none.
  virtual std::string Pipelines() const { return ""; }

  void Start() {
    std::map<std::string, std::string> env = ServiceEnv();
    env["QUORVANE_ADMIN_PASSWORD"] = kPassword;
    service_ = std::make_unique<Child>(
        std::vector<std::string>{"-data-dir", data_.path(), "-admin-listen",
                                 admin_, "-ingest-listen", ingest_},
        env);
    ASSERT_TRUE(service_->WaitForStderr("Tarnlet started"))
        << service_->Stderr();
  }

  void Login() {
    base::Result<testing::HttpResponse> r =
        testing::HttpClient("http://" + admin_)
            .Do({"POST",
                 "/api/v1/login",
                 {{"Content-Type", "application/json"}},
                 std::string(R"({"password":")") + kPassword + "\"}"});
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->status, 200) << r->body;
    const std::string cookie = r->Header("Set-Cookie");
    cookie_ = cookie.substr(0, cookie.find(';'));
    base::Result<base::json::Value> v = base::json::Parse(r->body);
    ASSERT_TRUE(v.ok() && v->Find("csrf") != nullptr) << r->body;
    csrf_ = v->Find("csrf")->string_value();
  }

  // A management write of the session; expects 200 and answers the reply
  // (null when it is not JSON).
  base::json::Value Api(std::string method, std::string path,
                        std::string body = "") {
    base::Result<testing::HttpResponse> r =
        testing::HttpClient("http://" + admin_)
            .Do({method,
                 path,
                 {{"Cookie", cookie_},
                  {"X-CSRF-Token", csrf_},
                  {"Content-Type", "application/json"}},
                 std::move(body)});
    if (!r.ok()) {
      ADD_FAILURE() << path << ": " << r.error().message();
      return base::json::Value();
    }
    EXPECT_EQ(r->status, 200) << method << " " << path << ": " << r->body;
    base::Result<base::json::Value> v = base::json::Parse(r->body);
    return v.ok() ? *v : base::json::Value();
  }

  // The gateway destination and the two push flows routed to it, published.
  void Configure() {
    Api("PUT", "/api/v1/destinations/gw",
        R"({"name":"gateway","url":")" + gateway_.url() + R"(","token":")" +
            kGatewayToken + R"("})");
    const std::pair<const char*, std::string> flows[] = {
        {"hec", std::string(R"({"type":"splunk_hec","config":{"token":")") +
                    kHecToken + R"("}})"},
        {"agent", std::string(R"({"type":"fennick","config":{"token":")") +
                      kAgentToken + R"("}})"}};
    for (const auto& f : flows) {
      Api("PUT", std::string("/api/v1/flows/") + f.first,
          std::string(R"({"name":")") + f.first + R"(","source":)" + f.second +
              R"(,"destination_id":"gw",)" + Pipelines() +
              R"("revision":0})");
      const base::json::Value published =
          Api("POST", std::string("/api/v1/flows/") + f.first + "/publish");
      // Version numbers count over all flows.
      const base::json::Value* revision = published.Find("revision");
      const base::json::Value* enabled = published.Find("enabled");
      EXPECT_TRUE(revision != nullptr && revision->int64_value() > 0 &&
                  enabled != nullptr && enabled->bool_value())
          << f.first;
    }
  }

  // Waits until the worker admits both flows: a push with a wrong token
  // is then refused for the token (401), no longer for admission (503).
  void WaitRunning() {
    for (const char* flow : {"hec", "agent"}) {
      int status = 0;
      EXPECT_TRUE(testing::PollUntil(
          [&] {
            base::Result<testing::HttpResponse> r =
                testing::HttpClient("http://" + ingest_)
                    .Do({"POST",
                         std::string("/ingest/") + flow,
                         {{"Authorization", "Bearer wrong"}},
                         ""});
            status = r.ok() ? r->status : 0;
            return status == 401;
          },
          kDeadline))
          << flow << ": last status " << status << "\n"
          << service_->Stderr();
    }
  }

  // Pushes until the answer is not the worker's 503 that asks to retry
  // (the flow's source may still be starting).
  Answer PushAnswered(const std::string& target,
                      const std::vector<std::string>& headers,
                      const std::string& body) {
    Answer a;
    testing::PollUntil(
        [&] {
          a = curl_->Push(target, headers, body);
          return a.status != 503;
        },
        kDeadline);
    return a;
  }

  // Records whose uid the gateway has not received.
  std::vector<std::string> Missing(const std::set<std::string>& uids) const {
    std::set<std::string> got;
    for (const Delivered& d : gateway_.Points()) got.insert(UidOf(d.point));
    std::vector<std::string> out;
    for (const std::string& u : uids) {
      if (!got.count(u)) out.push_back(u);
    }
    return out;
  }

  testing::TempDir data_;
  testing::TempDir dir_;
  GatewayFake gateway_;
  std::string admin_;
  std::string ingest_;
  std::string cookie_;
  std::string csrf_;
  std::unique_ptr<Curl> curl_;
  std::unique_ptr<Child> service_;
};

TEST_F(EndToEndTest, EveryEncodingReachesTheGatewayOnce) {
  WaitRunning();
  const std::string hec_auth =
      std::string("Authorization: Splunk ") + kHecToken;
  const std::string bearer =
      std::string("Authorization: Bearer ") + kAgentToken;
  const std::string lp_type = "Content-Type: text/plain";
  struct Case {
    const char* label;
    const char* flow;
    const char* category;  // of the records at the gateway
    std::string target;
    std::vector<std::string> headers;
    std::string (*encode)(const std::vector<Record>&);
    int compress;  // gzip layers; -1: zstd
    int status;
    const char* reply;
  } cases[] = {
      {"hec plain",
       "hec",
       "logging",
       "/ingest/hec/services/collector",
       {hec_auth},
       HecBody,
       0,
       200,
       kHecReply},
      {"hec gzip",
       "hec",
       "logging",
       "/ingest/hec",
       {hec_auth, "Content-Encoding: gzip"},
       HecBody,
       1,
       200,
       kHecReply},
      {"hec double gzip",
       "hec",
       "logging",
       "/ingest/hec/services/collector",
       {hec_auth, "Content-Encoding: gzip"},
       HecBody,
       2,
       200,
       kHecReply},
      {"line protocol, token in the query",
       "agent",
       "metric",
       std::string("/v1/write/metric?flow=agent&token=") + kAgentToken,
       {lp_type},
       LineProtocol,
       0,
       204,
       ""},
      {"line protocol gzip, flow path",
       "agent",
       "logging",
       "/ingest/agent/v1/write/logging",
       {bearer, lp_type, "Content-Encoding: gzip"},
       LineProtocol,
       1,
       204,
       ""},
      {"line protocol zstd",
       "agent",
       "metric",
       "/v1/write/metric?flow=agent",
       {bearer, lp_type, "Content-Encoding: zstd"},
       LineProtocol,
       -1,
       204,
       ""},
      {"point protobuf",
       "agent",
       "logging",
       std::string("/v1/write/logging?flow=agent&token=") + kAgentToken,
       {"Content-Type: application/x-protobuf"},
       PointProtobuf,
       0,
       204,
       ""},
  };
  std::map<std::string, Record> pushed;
  const int64_t t0 = NowNs();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<Record> rs;
    for (int i = 0; i < 3; ++i) {
      ++n;
      Record r{"r" + std::to_string(n), c.flow, c.category, n,
               std::string_view(c.flow) == "hec" ? 0 : t0 + n};
      pushed[r.uid] = r;
      rs.push_back(r);
    }
    std::string body = c.encode(rs);
    if (c.compress > 0) body = Gz(body, c.compress);
    if (c.compress < 0) {
      const std::string plain = dir_.Join("zstd-in");
      testing::WriteAll(plain, body);
      Child z("zstd", {"-q", "-f", plain, "-o", plain + ".zst"});
      ASSERT_EQ(z.Wait(), 0) << z.Stderr();
      body = testing::ReadAll(plain + ".zst");
    }
    const Answer a = PushAnswered(c.target, c.headers, body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.body, c.reply);
  }

  std::set<std::string> uids;
  for (const auto& kv : pushed) uids.insert(kv.first);
  EXPECT_TRUE(
      testing::PollUntil([&] { return Missing(uids).empty(); }, kDeadline))
      << "missing " << Missing(uids).size() << " records\n"
      << service_->Stderr();
  EXPECT_EQ(gateway_.Refusals(), std::vector<std::string>());
  std::map<std::string, int> seen;
  for (const Delivered& d : gateway_.Points()) {
    const std::string uid = UidOf(d.point);
    SCOPED_TRACE(uid);
    ++seen[uid];
    auto it = pushed.find(uid);
    ASSERT_NE(it, pushed.end()) << d.point.Pretty();
    EXPECT_EQ(Mismatch(d, it->second), "");
  }
  // Nothing failed on the way, so nothing was sent twice.
  for (const auto& kv : seen) EXPECT_EQ(kv.second, 1) << kv.first;
}

// A push of more records than one delivery batch takes is answered once
// all of it is stored, and all of it arrives; a small body that expands
// into millions of points is refused before anything is stored.
TEST_F(EndToEndTest, LargePushArrivesWholeAndAnExpandingOneIsRefused) {
  WaitRunning();
  std::vector<Record> rs;
  std::set<std::string> uids;
  for (int i = 0; i <= 10000; ++i) {
    rs.push_back(Record{"big" + std::to_string(i), "hec", "logging", i, 0});
    uids.insert(rs.back().uid);
  }
  const Answer a = PushAnswered(
      "/ingest/hec", {std::string("Authorization: Splunk ") + kHecToken},
      HecBody(rs));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(
      testing::PollUntil([&] { return Missing(uids).empty(); }, kDeadline))
      << "missing " << Missing(uids).size() << " records\n"
      << service_->Stderr();
  EXPECT_EQ(gateway_.Refusals(), std::vector<std::string>());

  std::string lines;
  while (lines.size() < (size_t{31} << 20)) lines += "m f=1i\n";
  const std::string plain = dir_.Join("bomb");
  testing::WriteAll(plain, lines);
  Child z("zstd", {"-q", "-f", "-19", plain, "-o", plain + ".zst"});
  ASSERT_EQ(z.Wait(), 0) << z.Stderr();
  const std::string bomb = testing::ReadAll(plain + ".zst");
  EXPECT_LT(bomb.size(), size_t{16} << 10);
  const size_t before = gateway_.Points().size();
  const Answer refused = curl_->Push(
      "/v1/write/metric?flow=agent",
      {std::string("Authorization: Bearer ") + kAgentToken,
       "Content-Type: text/plain", "Content-Encoding: zstd"},
      bomb);
  EXPECT_EQ(refused.status, 413) << refused.body;
  EXPECT_NE(refused.body.find("解码后的数据超过本次请求的内存上限"),
            std::string::npos)
      << refused.body;
  EXPECT_EQ(gateway_.Points().size(), before);
}

// Pushes small batches to both flows, one after another, until destroyed;
// keeps the records whose push was answered 2xx.
//
// Thread-safety: the accessors may be called from any thread.
class Pusher {
 public:
  // Record IDs begin with `prefix`, so that two pushers never share one.
  explicit Pusher(Curl& curl, std::string prefix = "k")
      : prefix_(std::move(prefix)),
        thread_([this, &curl](std::stop_token stop) {
          for (int i = 0; !stop.stop_requested(); ++i) Once(curl, i);
        }) {}

  int answered() const QV_EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    return answered_pushes_;
  }
  int refused() const QV_EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    return refused_pushes_;
  }
  std::map<std::string, Record> records() const QV_EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    return records_;
  }

 private:
  void Once(Curl& curl, int i) QV_EXCLUDES(mu_) {
    const bool hec = i % 2 == 0;
    std::vector<Record> rs;
    for (int j = 0; j < 4; ++j) {
      rs.push_back(Record{prefix_ + std::to_string(i) + "-" + std::to_string(j),
                          hec ? "hec" : "agent", hec ? "logging" : "metric", i,
                          hec ? 0 : NowNs()});
    }
    const Answer a =
        hec ? curl.Push("/ingest/hec",
                        {std::string("Authorization: Splunk ") + kHecToken},
                        HecBody(rs))
            : curl.Push(std::string("/v1/write/metric?flow=agent&token=") +
                            kAgentToken,
                        {"Content-Type: text/plain"}, LineProtocol(rs));
    base::MutexLock l(&mu_);
    if (a.status >= 200 && a.status < 300) {
      for (const Record& r : rs) records_[r.uid] = r;
      ++answered_pushes_;
    } else {
      ++refused_pushes_;
    }
  }

  const std::string prefix_;
  mutable base::Mutex mu_;
  std::map<std::string, Record> records_ QV_GUARDED_BY(mu_);
  int answered_pushes_ QV_GUARDED_BY(mu_) = 0;
  int refused_pushes_ QV_GUARDED_BY(mu_) = 0;
  // Last: stopped and joined before the members it writes go away.
  std::jthread thread_;
};

TEST_F(EndToEndTest, AnsweredRecordsSurviveAKill) {
  WaitRunning();
  std::map<std::string, Record> answered;
  {
    Pusher pusher(*curl_);
    ASSERT_TRUE(
        testing::PollUntil([&] { return pusher.answered() >= 20; }, kDeadline))
        << service_->Stderr();
    service_->Signal(SIGKILL);
    EXPECT_EQ(service_->Wait(), 128 + SIGKILL);
    // Pushes meet no listener for a while.
    const int refused = pusher.refused();
    EXPECT_TRUE(testing::PollUntil(
        [&] { return pusher.refused() >= refused + 2; }, kDeadline));
    answered = pusher.records();
  }
  ASSERT_NO_FATAL_FAILURE(Start());
  {
    // The restarted process's worker is the killed one's identity, not a
    // second instance to fence off: the first push after the listeners are
    // up is taken, and so is every one after it.
    Pusher pusher(*curl_, "r");
    EXPECT_TRUE(
        testing::PollUntil([&] { return pusher.answered() >= 4; }, kDeadline))
        << service_->Stderr();
    EXPECT_EQ(pusher.refused(), 0) << service_->Stderr();
    answered.merge(pusher.records());
  }
  std::set<std::string> uids;
  for (const auto& kv : answered) uids.insert(kv.first);
  testing::PollUntil([&] { return Missing(uids).empty(); }, kDeadline);
  const std::vector<std::string> missing = Missing(uids);
  EXPECT_TRUE(missing.empty())
      << missing.size() << " of " << uids.size()
      << " answered records missing, among them " << missing[0] << "\n"
      << service_->Stderr();
  EXPECT_EQ(gateway_.Refusals(), std::vector<std::string>());
  for (const Delivered& d : gateway_.Points()) {
    const std::string uid = UidOf(d.point);
    SCOPED_TRACE(uid);
    // Records whose push got no answer may arrive too.
    if (auto it = answered.find(uid); it != answered.end()) {
      EXPECT_EQ(Mismatch(d, it->second), "");
    }
  }
}


TEST_F(EndToEndTest, SyslogFromLoggerReachesTheGateway) {
  const int port = FreePort();
  Api("PUT", "/api/v1/flows/logs",
      R"({"name":"logs","source":{"type":"syslog","config":{"address":"127.0.0.1:)" +
          std::to_string(port) +
          R"(","transport":"tcp"}},"destination_id":"gw","revision":0})");
  Api("POST", "/api/v1/flows/logs/publish");
  // The worker binds the listener at its next sync.
  ASSERT_TRUE(testing::WaitForTcp(port, kDeadline)) << service_->Stderr();
  for (const char* format : {"--rfc5424", "--rfc3164"}) {
    testing::Process logger(
        "logger", {"-n", "127.0.0.1", "-P", std::to_string(port), "-T", format,
                   "--octet-count", std::string("e2e syslog ") + format});
    ASSERT_EQ(logger.Wait(), 0) << logger.Stderr();
  }
  std::vector<std::string> messages;
  EXPECT_TRUE(testing::PollUntil(
      [&] {
        messages.clear();
        for (const Delivered& d : gateway_.Points()) {
          if (d.point.Name() != "syslog") continue;
          messages.push_back(std::string(d.point.GetS("message").value_or("")));
          EXPECT_EQ(d.point.GetTag("quorvane_flow"), "logs");
          EXPECT_EQ(d.point.GetTag("source_type"), "syslog");
        }
        return messages.size() >= 2;
      },
      kDeadline))
      << service_->Stderr();
  ASSERT_EQ(messages.size(), 2u);
  // The RFC 3164 form keeps the sender's tag in the message.
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages[0], "e2e syslog --rfc5424");
  EXPECT_TRUE(messages[1].ends_with(": e2e syslog --rfc3164")) << messages[1];
}

// A script over the logging records of both flows, with the built-ins a
// user reaches for first; the 500 lines are dropped.
constexpr char kScript[] = R"(grok(_, "%{COMBINEDAPACHELOG}")
if response == "500" {
  drop()
}
cast(response, "int")
cast(bytes, "int")
json(ctx, trace, trace_id)
json(ctx, user.id, user_id)
cast(user_id, "int")
add_key(pipeline, "e2e")
set_tag(verb)
rename("time", timestamp)
default_time(time)
)";

// One access-log record as pushed, and what the script makes of it.
struct Access {
  const char* trace;
  const char* line;
  int64_t user;
  // Of the grok captures; time 0 when the line does not match.
  int64_t time;
  const char* clientip;
  const char* auth;
  const char* verb;
  const char* request;
  const char* httpversion;
  int64_t response;
  int64_t bytes;
  const char* referrer;
  const char* agent;
};
constexpr Access kAccess[] = {
    {"a",
     R"x(203.0.113.9 - frank [10/Oct/2023:13:55:36 -0700] "GET /shop/cart?id=7 HTTP/1.1" 200 2326 "https://example.com/start" "Mozilla/5.0 (X11)")x",
     7, 1696971336000000000, "203.0.113.9", "frank", "GET", "/shop/cart?id=7",
     "1.1", 200, 2326, R"("https://example.com/start")",
     R"x("Mozilla/5.0 (X11)")x"},
    {"b",
     R"(198.51.100.4 - - [10/Oct/2023:13:56:01 -0700] "POST /api/orders HTTP/1.0" 404 512 "-" "curl/8.0")",
     8, 1696971361000000000, "198.51.100.4", "-", "POST", "/api/orders", "1.0",
     404, 512, R"("-")", R"("curl/8.0")"},
    {"c",
     R"(192.0.2.1 - - [10/Oct/2023:13:57:12 -0700] "GET /boom HTTP/1.1" 500 17 "-" "curl/8.0")",
     9, 0, "", "", "", "", "", 0, 0, "", ""},
    {"d", "health check ok", 10, 0, "", "", "", "", "", 0, 0, "", ""},
};
// Larger than any signed 64-bit integer: only an unsigned field holds it.
constexpr uint64_t kUnsigned = 18446744073709551615u;

std::string Escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string Ctx(const std::string& flow, const Access& a) {
  return R"({"trace":")" + flow + "-" + a.trace + R"(","user":{"id":)" +
         std::to_string(a.user) + "}}";
}

// Why the delivered point is not what the script makes of `a` pushed to
// `flow`; "" when it is.
std::string ScriptMismatch(const Delivered& d, const std::string& flow,
                           const Access& a, int64_t pushed_at) {
  const point::Point& p = d.point;
  const bool hec = flow == "hec";
  using Want = std::variant<int64_t, uint64_t, std::string>;
  std::map<std::string, Want> fields = {
      {"message", std::string(a.line)},
      {"ctx", Ctx(flow, a)},
      {"trace_id", flow + "-" + a.trace},
      {"user_id", a.user},
      {"pipeline", std::string("e2e")},
      {"status", std::string("info")}};
  std::map<std::string, std::string, std::less<>> tags = {
      {"source_type", hec ? "splunk_hec" : "fennick"}, {"quorvane_flow", flow}};
  if (hec) {
    fields["host"] = std::string("e2e");
  } else {
    fields["u"] = kUnsigned;
    tags["host"] = "web1";
  }
  const bool matched = a.time != 0;
  if (matched) {
    for (const auto& [k, v] : std::map<std::string, std::string>{
             {"clientip", a.clientip},
             {"ident", "-"},
             {"auth", a.auth},
             {"request", a.request},
             {"httpversion", a.httpversion},
             {"rawrequest", ""},
             {"referrer", a.referrer},
             {"agent", a.agent}}) {
      fields[k] = v;
    }
    fields["response"] = a.response;
    fields["bytes"] = a.bytes;
  }
  // set_tag of a key that does not exist writes the empty text.
  tags["verb"] = matched ? a.verb : "";
  if (d.token != kGatewayToken) return "token " + d.token;
  if (d.category != "logging") return "category " + d.category;
  if (p.Name() != (hec ? "splunk_hec" : "access")) return "name " + p.Name();
  if (p.MapTags() != tags) return "tags of " + p.Pretty();
  if (p.Fields().size() != fields.size()) return "fields of " + p.Pretty();
  for (const auto& entry : fields) {
    // Named, not bound: a lambda cannot capture a structured binding in
    // every compiler the tree is checked with.
    const std::string& k = entry.first;
    const Want& want = entry.second;
    const bool ok = std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, int64_t>) {
            return p.GetI(k) == v;
          } else if constexpr (std::is_same_v<T, uint64_t>) {
            return p.GetU(k) == v;
          } else {
            return p.GetS(k) == v;
          }
        },
        want);
    if (!ok) return "field " + k + " of " + p.Pretty();
  }
  // Unmatched lines keep the time they came with: the receipt for an
  // event, the written one for line protocol.
  const int64_t time = matched ? a.time : hec ? 0 : pushed_at;
  if (time != 0 ? p.UnixNano() != time
                : p.UnixNano() < pushed_at - int64_t{60'000'000'000}) {
    return "time of " + p.Pretty();
  }
  return "";
}

// The flows run a script; the service starts with a library log file and
// protobuf as its default encoding.
class ScriptedEndToEndTest : public EndToEndTest {
 protected:
  std::string LogPath() const { return dir_.Join("pl/logs/funcs.log"); }

  std::map<std::string, std::string> ServiceEnv() const override {
    return {{"LOGGER_PATH", LogPath()}, {"ENV_DEFAULT_ENCODING", "protobuf"}};
  }
  std::string Pipelines() const override {
    base::JsonWriter w;
    w.String(kScript);
    return R"("pipelines":{"logging":)" + w.str() + "},";
  }
};

TEST_F(ScriptedEndToEndTest, ScriptsTransformWhatReachesTheGateway) {
  // The library's log file is made at start-up, before its first record.
  EXPECT_TRUE(std::filesystem::exists(LogPath()));

  // A preview builds its points in the default encoding, and its script
  // reaches the built-ins.
  base::JsonWriter req;
  req.BeginObject();
  req.StringMember("category", "logging");
  req.StringMember("format", "text");
  req.StringMember("sample", "hello");
  req.StringMember("script", "add_key(a, 1)");
  req.EndObject();
  const base::json::Value preview =
      Api("POST", "/api/v1/pipeline/preview", req.str());
  // The protobuf-JSON form: a name and a list of keyed fields.
  auto field = [](const base::json::Value* pt,
                  std::string_view key) -> const base::json::Value* {
    const base::json::Value* fields =
        pt != nullptr && pt->is_object() ? pt->Find("fields") : nullptr;
    if (fields == nullptr || !fields->is_array()) return nullptr;
    for (const base::json::Value& f : fields->array()) {
      const base::json::Value* k = f.Find("key");
      if (k != nullptr && k->string_value() == key) return &f;
    }
    return nullptr;
  };
  auto first = [](const base::json::Value* list) -> const base::json::Value* {
    return list != nullptr && list->is_array() && !list->array().empty()
               ? &list->array()[0]
               : nullptr;
  };
  const base::json::Value* before = first(preview.Find("before"));
  const base::json::Value* result = first(preview.Find("results"));
  const base::json::Value* after =
      result != nullptr ? first(result->Find("points")) : nullptr;
  ASSERT_TRUE(before != nullptr && after != nullptr);
  EXPECT_EQ(before->Find("measurement"), nullptr);
  ASSERT_NE(before->Find("name"), nullptr);
  EXPECT_EQ(before->Find("name")->string_value(), "preview");
  const base::json::Value* message = field(before, "message");
  ASSERT_TRUE(message != nullptr && message->Find("s") != nullptr);
  EXPECT_EQ(message->Find("s")->string_value(), "hello");
  const base::json::Value* added = field(after, "a");
  ASSERT_TRUE(added != nullptr && added->Find("i") != nullptr);
  EXPECT_EQ(added->Find("i")->string_value(), "1");

  WaitRunning();
  const int64_t t0 = NowNs();
  std::string hec;
  std::string lines;
  for (size_t i = 0; i < std::size(kAccess); ++i) {
    const Access& a = kAccess[i];
    hec += R"({"event":{"message":")" + Escaped(a.line) + R"(","ctx":)" +
           Ctx("hec", a) + R"(},"host":"e2e"})";
    lines += "access,host=web1 message=\"" + Escaped(a.line) + "\",ctx=\"" +
             Escaped(Ctx("agent", a)) + "\",u=" + std::to_string(kUnsigned) +
             "u " + std::to_string(t0 + static_cast<int64_t>(i)) + "\n";
  }
  Answer answer = PushAnswered(
      "/ingest/hec", {std::string("Authorization: Splunk ") + kHecToken}, hec);
  EXPECT_EQ(answer.status, 200) << answer.body;
  answer = PushAnswered(
      std::string("/v1/write/logging?flow=agent&token=") + kAgentToken,
      {"Content-Type: text/plain"}, lines);
  EXPECT_EQ(answer.status, 204) << answer.body;

  // Every record of a push is transformed in one pass: once the kept ones
  // are in, the dropped ones would be too.
  EXPECT_TRUE(testing::PollUntil(
      [&] { return gateway_.PointCount() >= 6; }, kDeadline))
      << service_->Stderr();
  EXPECT_EQ(gateway_.Refusals(), std::vector<std::string>());
  std::set<std::string> seen;
  for (const Delivered& d : gateway_.Points()) {
    const std::string trace(d.point.GetS("trace_id").value_or(""));
    SCOPED_TRACE(trace);
    EXPECT_TRUE(seen.insert(trace).second);
    const size_t dash = trace.find('-');
    ASSERT_NE(dash, std::string::npos) << d.point.Pretty();
    const std::string flow = trace.substr(0, dash);
    const Access* a = nullptr;
    for (const Access& x : kAccess) {
      if (trace.substr(dash + 1) == x.trace) a = &x;
    }
    ASSERT_NE(a, nullptr) << d.point.Pretty();
    const int64_t pushed_at = t0 + (a - kAccess);
    EXPECT_EQ(ScriptMismatch(d, flow, *a, pushed_at), "");
  }
  EXPECT_EQ(seen, (std::set<std::string>{"hec-a", "hec-b", "hec-d", "agent-a",
                                         "agent-b", "agent-d"}));

  // The library's records went to its file, not to standard output.
  const std::string log = testing::ReadAll(LogPath());
  EXPECT_NE(log.find("\tDEBUG\tpl-funcs\t"), std::string::npos) << log;
  EXPECT_NE(log.find("key `time' not exist, ignored"), std::string::npos)
      << log;
  EXPECT_EQ(service_->Stdout().find("pl-funcs"), std::string::npos);
}


// A preview through the built program reaches the encoding, text, network,
// URL, user-agent and SQL built-ins (its points in the protobuf-JSON form).
TEST_F(ScriptedEndToEndTest, PreviewRunsTheTextAndNetworkBuiltIns) {
  const char* script =
      "add_key(n, parse_int('0x1f', 0))\n"
      "add_key(lan, cidr('192.168.1.7', '192.168.1.0/24'))\n"
      "s = 'ftp://10.1.2.3:2121/a%20b?x=1&x=2&y=%2B'\n"
      "m = url_parse(s, 'u_')\n"
      "add_key(host, m['u_host'])\n"
      "add_key(x, m['u_params']['x'])\n"
      "add_key(q, \"select * from t where id = 5 and name = 'x'\")\n"
      "sql_cover(q)\n"
      "add_key(a, 'Mozilla/5.0 (compatible; Examplebot/2.1)')\n"
      "user_agent(a, 'a_')\n"
      "add_key(who, '\xE5\xBC\xA0\xE4\xB8\x89\xE4\xB8\xB0')\n"
      "cover(who, [2, 2])\n"
      "strfmt(f, '%v', [1, 2, 3])\n"
      "replace(message, '(\\\\d+)', '[$1]')\n";
  base::JsonWriter req;
  req.BeginObject();
  req.StringMember("category", "logging");
  req.StringMember("format", "text");
  req.StringMember("sample", "a1b22");
  req.StringMember("script", script);
  req.EndObject();
  const base::json::Value preview =
      Api("POST", "/api/v1/pipeline/preview", req.str());
  const base::json::Value* results = preview.Find("results");
  ASSERT_TRUE(results != nullptr && results->is_array() &&
              !results->array().empty())
      << service_->Stderr();
  const base::json::Value* points = results->array()[0].Find("points");
  ASSERT_TRUE(points != nullptr && points->is_array() &&
              !points->array().empty());
  const base::json::Value* fields = points->array()[0].Find("fields");
  ASSERT_TRUE(fields != nullptr && fields->is_array())
      << service_->Stderr();
  // Each field as "<value member>:<value>", the value member naming the kind.
  std::map<std::string, std::string> got;
  for (const base::json::Value& f : fields->array()) {
    const base::json::Value* k = f.Find("key");
    if (k == nullptr || !f.is_object()) continue;
    for (const auto& [member, value] : f.object()) {
      if (member != "i" && member != "s" && member != "b") continue;
      std::string text = "?";
      if (value.is_bool()) {
        text = value.bool_value() ? "true" : "false";
      } else if (value.is_string()) {
        text = value.string_value();
      }
      got[k->is_string() ? k->string_value() : ""] = member + ":" + text;
    }
  }
  const std::map<std::string, std::string> want = {
      {"n", "i:31"},
      {"lan", "b:true"},
      {"host", "s:10.1.2.3:2121"},
      {"x", "s:1,2"},
      {"q", "s:select * from t where id = ? and name = ?"},
      {"a_isBot", "b:true"},
      {"a_browser", "s:Examplebot"},
      {"who", "s:\xE5\xBC\xA0\xEF\xBC\x8A\xE4\xB8\xB0"},
      {"f", "s:[1 2 3]"},
      {"message", "s:a[1]b[22]"},
  };
  for (const auto& [key, value] : want) {
    EXPECT_EQ(got[key], value) << key;
  }
}

}  // namespace
}  // namespace quorvane::cmd::quorvane
