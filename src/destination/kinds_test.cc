// Every row of the registry: its pre-filled defaults validate, each missing
// required key is refused, and it either delivers over loopback or answers
// "not built yet"; a message or database kind tries to connect (its own
// tests bring its peer).

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "src/destination/catalog.h"
#include "src/destination/error.h"
#include "src/destination/kind.h"
#include "src/destination/sender.h"
#include "src/destination/validate.h"
#include "src/point/kvs.h"
#include "src/point/point_pb.h"
#include "src/testing/process.h"
#include "src/transport/testutil/http_test_util.h"

namespace quorvane::destination {
namespace {

using transport::testutil::CannedResponse;
using transport::testutil::HttpTestServer;
using transport::testutil::ReceivedRequest;

// A value each required key takes, where the defaults hold none.
const std::map<std::string, std::string>& Samples() {
  static const auto* samples = new std::map<std::string, std::string>{
      {"token", "T"},
      {"index", "i"},
      {"table", "t"},
      {"database", "db"},
      {"collection", "c"},
      {"brokers", "127.0.0.1:9092"},
      {"topic", "t"},
      {"subject", "s"},
      {"address", "127.0.0.1:9"},
      {"key", "k"},
      {"project", "p"},
      {"region", "r"},
      {"bucket", "b"},
      {"queue_url", "https://127.0.0.1:9/q"},
      {"log_group_name", "g"},
      {"log_stream_name", "s"},
      {"container", "logs"},
      {"log_id", "l"},
  };
  return *samples;
}

// The console's pre-fill for `k`, completed with a sample for every required
// key it leaves out; the address is `base` under the kind's first scheme.
model::Destination Prefilled(const Kind& k, const std::string& host_port) {
  const Descriptor& row = *Lookup(k.row.type);
  model::Destination d;
  d.id = "d";
  d.name = "target";
  d.type = std::string(k.row.type);
  d.config = row.defaults;
  for (const std::string& key : row.required) {
    if (key == "url") {
      const std::string_view scheme =
          !k.schemes[0].empty() ? k.schemes[0] : "http";
      d.url = std::string(scheme) + "://" + host_port;
    } else if (key == "token") {
      d.token = "T";
    } else if (d.config.Find(key) == nullptr) {
      d.config.Set(key, base::json::Value(Samples().at(key)));
    }
  }
  return d;
}

// Defaults the console knowingly leaves incomplete, with the text they get.
const std::map<std::string_view, std::string_view> kIncomplete = {
    {"influxdb", "InfluxDB 缺少 org"},
    {"azure_blob", "Azure 默认身份认证须使用 HTTPS"},
};

TEST(KindsTest, DefaultsValidateAndMissingKeysAreNamed) {
  ASSERT_EQ(Kinds().size(), Catalog().size());
  for (const Kind* k : Kinds()) {
    SCOPED_TRACE(k->row.type);
    // A kind outside the families delivers on its own; a family kind never.
    EXPECT_EQ(k->family == Family::kNone, k->deliver != nullptr);
    const model::Destination d = Prefilled(*k, "127.0.0.1:9");
    auto incomplete = kIncomplete.find(k->row.type);
    EXPECT_EQ(ValidateConfig(d).message(),
              incomplete != kIncomplete.end() ? incomplete->second : "");

    for (const std::string& key : Lookup(k->row.type)->required) {
      SCOPED_TRACE(key);
      model::Destination missing = d;
      if (key == "url") missing.url.clear();
      if (key == "token") missing.token.clear();
      missing.config.Set(key, base::json::Value(" "));
      // The record's own check and the kind's early rules run first and
      // may refuse the blank value with their own text.
      base::Error first = missing.Validate();
      if (first.ok() && k->early != nullptr) first = k->early(missing);
      EXPECT_EQ(
          ValidateConfig(missing).message(),
          !first.ok() ? first.message() : "缺少 Destination 配置：" + key);
    }
  }
}

std::string Body() {
  point::PBPoints pbs;
  point::PBPoint pb;
  pb.name = "cpu";
  pb.fields = {point::NewKV("usage", 1.5)};
  pb.time = 1000;
  pbs.arr.push_back(std::move(pb));
  return std::move(pbs.Marshal()).value();
}

TEST(KindsTest, EachKindDeliversOverLoopbackOrIsNotBuiltYet) {
  // Kinds whose protocol acknowledges in the answer's body get an
  // acknowledgement of one document.
  HttpTestServer server([](const ReceivedRequest& req) {
    if (req.target.ends_with("/_bulk")) {
      return CannedResponse{
          .status = 200,
          .body = R"({"errors":false,"items":[{"index":{"status":201}}]})"};
    }
    if (req.target.ends_with("/services/collector/event")) {
      return CannedResponse{.status = 200, .body = R"({"code":0})"};
    }
    return CannedResponse{.status = 204};
  });
  const std::string host_port =
      server.url().substr(server.url().find("//") + 2);
  auto client = std::make_shared<transport::HttpClient>();
  const int closed = testing::FreePort();
  for (const Kind* k : Kinds()) {
    SCOPED_TRACE(k->row.type);
    model::Destination d = Prefilled(*k, host_port);
    if (kIncomplete.contains(k->row.type)) continue;
    const std::string category =
        k->row.signals == "*" ? "logging"
                              : std::string(Lookup(k->row.type)->signals[0]);
    const size_t before = server.requests().size();
    if ((k->family == Family::kMessages || k->family == Family::kDatabase) &&
        k->send != nullptr) {
      // Each speaks its own protocol and is tested against its own peer;
      // here it must try to connect: nothing listens, so the send fails
      // and is retried.
      // The pre-filled address keeps its scheme and points at the port.
      d.url = d.url.empty() ? ""
                            : d.url.substr(0, d.url.find("://")) +
                                  "://127.0.0.1:" + std::to_string(closed);
      // A client that waits for a broker to appear (Kafka's) gives up at
      // the send's deadline.
      d.config.Set("timeout_seconds", base::json::Value(int64_t{2}));
      for (const char* key : {"address", "brokers"}) {
        if (d.config.Find(key) != nullptr) {
          d.config.Set(key, base::json::Value("127.0.0.1:" +
                                              std::to_string(closed)));
        }
      }
      const SendResult r =
          Deliver(base::Context(), nullptr, client, d, category, Body());
      EXPECT_EQ(r.error.message(),
                std::string(k->row.name) +
                    " 投递失败，请检查目标连接、凭证与协议配置");
      EXPECT_EQ(AsError(r.error), nullptr);
      EXPECT_EQ(server.requests().size(), before);
      continue;
    }
    if (k->family == Family::kGRPC && k->send != nullptr) {
      // Tested against loopback gRPC peers in grpc_family_test.cc; here it
      // must try to call: nothing listens, so the send is retried.
      d.url = "http://127.0.0.1:" + std::to_string(closed);
      const SendResult r =
          Deliver(base::Context(), nullptr, client, d, category, Body());
      ASSERT_NE(AsError(r.error), nullptr) << r.error.message();
      EXPECT_EQ(r.error.message(), "gRPC 投递失败：Unavailable");
      EXPECT_FALSE(AsError(r.error)->permanent);
      EXPECT_EQ(server.requests().size(), before);
      continue;
    }
    if ((k->family == Family::kCloud ||
         k->family == Family::kCloudDestination) &&
        k->send != nullptr) {
      // Tested against their emulators and fakes in kinds/cloud_test.cc;
      // here, without keys and without the worker's default chains,
      // nothing is sent and the send is retried.
      const SendResult r =
          Deliver(base::Context(), nullptr, client, d, category, Body());
      ASSERT_FALSE(r.error.ok());
      if (AsError(r.error) != nullptr) {
        EXPECT_FALSE(AsError(r.error)->permanent);
      }
      EXPECT_EQ(server.requests().size(), before);
      continue;
    }
    const SendResult r =
        Deliver(base::Context(), nullptr, client, d, category, Body());
    if (r.error.message() == kFamilyMissing) {
      EXPECT_TRUE(AsError(r.error)->permanent);
      EXPECT_EQ(server.requests().size(), before);
      continue;
    }
    EXPECT_TRUE(r.error.ok()) << r.error.message();
    ASSERT_EQ(server.requests().size(), before + 1);
    const std::string target = server.requests().back().target;
    EXPECT_EQ(r.status, target.ends_with("/_bulk") ||
                                target.ends_with("/services/collector/event")
                            ? 200
                            : 204);
  }
}

}  // namespace
}  // namespace quorvane::destination
