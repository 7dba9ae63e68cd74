// The built program end to end over loopback: flows configured through the
// management API, data pushed with the curl program in the senders' own
// encodings, every answered record delivered to a gateway, also across a
// kill -9 and a restart on the same data directory.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "src/base/json/parse.h"
#include "src/base/mutex.h"
#include "src/cmd/quorvane/entry_test_util.h"
#include "src/point/encode.h"
#include "src/point/new_point.h"
#include "src/testing/gateway/gateway_fake.h"
#include "src/testing/http_client.h"
#include "src/testing/poll.h"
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

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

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

  void Start() {
    service_ = std::make_unique<Child>(
        std::vector<std::string>{"-data-dir", data_.path(), "-admin-listen",
                                 admin_, "-ingest-listen", ingest_},
        std::map<std::string, std::string>{
            {"QUORVANE_ADMIN_PASSWORD", kPassword}});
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
              R"(,"destination_id":"gw","revision":0})");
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
       "Content-Encoding: zstd"},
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

}  // namespace
}  // namespace quorvane::cmd::quorvane
