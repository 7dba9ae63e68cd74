// The gRPC kinds against loopback peers: the call, its metadata and
// compression, the classification of a peer's status, OTLP partial success,
// the request limit and TLS.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "src/base/json/parse.h"
#include "src/destination/error.h"
#include "src/destination/grpc_status.h"
#include "src/destination/sender.h"
#include "src/destination/testutil/grpc_peer.h"
#include "src/point/kvs.h"
#include "src/point/point_pb.h"
#include "src/testing/process.h"
#include "src/testing/temp_dir.h"
#include "src/transport/testutil/tls_test_util.h"
#include "vector.pb.h"

namespace quorvane::destination {
namespace {

using testutil::GrpcPeer;
using testutil::GrpcPeerCall;

// Status codes as plain integers, the form that GrpcDeliveryError and the peer's Fail take.
constexpr int kUnknown = 2;
constexpr int kPermissionDenied = 7;
constexpr int kResourceExhausted = 8;
constexpr int kUnavailable = 14;

model::Destination Make(std::string type, std::string url,
                        const char* config_json = "") {
  model::Destination d;
  d.id = "g1";
  d.name = "collector";
  d.type = std::move(type);
  d.url = std::move(url);
  // An empty text leaves the config at its default. Other text must be valid JSON, since the
  // parsed value is taken without a check.
  if (config_json[0] != '\0') {
    d.config = std::move(base::json::Parse(config_json)).value();
  }
  return d;
}

point::Field Tag(std::string key, std::string value) {
  point::Field f = point::NewKV(std::move(key), std::move(value));
  f.is_tag = true;
  return f;
}

// Produces the input that Send expects: a marshalled list of points, each stamped one second after
// the epoch unless told otherwise.
std::string Body(std::vector<std::pair<std::string, point::KVs>> points,
                 int64_t time = 1'000'000'000) {
  point::PBPoints pbs;
  for (auto& [name, kvs] : points) {
    point::PBPoint pb;
    pb.name = name;
    pb.fields = std::move(kvs);
    pb.time = time;
    pbs.arr.push_back(std::move(pb));
  }
  return std::move(pbs.Marshal()).value();
}

// The smallest log used across these tests; its "hi" is read back from the Vector push further
// down.
std::string LogBody() {
  return Body({{"app", {Tag("service", "api"), point::NewKV("message", "hi")}}});
}

// Makes a new sender each time, so no channel carries over between cases. A failure to create the
// sender comes back in the same form as a failed send.
SendResult SendOnce(const model::Destination& d, std::string_view category,
                    const std::string& body) {
  base::Result<std::shared_ptr<Sender>> s = Sender::New(nullptr, d);
  if (!s.ok()) return {0, s.error()};
  return (*s)->Send(base::Context(), category, body);
}

// 32 and 16 hexadecimal digits, the lengths of an OTLP trace id and span id.
const std::string kTrace = "0123456789abcdef0123456789abcdef";
const std::string kSpan = "00f067aa0ba902b7";

// Codes 2, 8 and 13 are where the kinds differ most: retried for Vector, permanent for OTLP. Codes
// 7 and 16 set `auth` for both but are permanent for OTLP alone. Numbers outside the gRPC range,
// 17 and -1, are permanent and appear as Code(n).
TEST(GrpcDeliveryErrorTest, CodesByKind) {
  struct Case {
    int code;
    bool otlp;
    std::string message;
    bool permanent, auth;
  };
  const std::vector<Case> cases = {
      {1, false, "gRPC 投递失败：Canceled", false, false},
      {2, false, "gRPC 投递失败：Unknown", false, false},
      {2, true, "gRPC 投递失败：Unknown", true, false},
      {3, false, "gRPC 投递失败：InvalidArgument", true, false},
      {4, true, "gRPC 投递失败：DeadlineExceeded", false, false},
      {7, false, "gRPC 投递失败：PermissionDenied", false, true},
      {7, true, "gRPC 投递失败：PermissionDenied", true, true},
      {8, false, "gRPC 投递失败：ResourceExhausted", false, false},
      {8, true, "gRPC 投递失败：ResourceExhausted", true, false},
      {12, false, "gRPC 投递失败：Unimplemented", true, false},
      {13, false, "gRPC 投递失败：Internal", false, false},
      {13, true, "gRPC 投递失败：Internal", true, false},
      {14, true, "gRPC 投递失败：Unavailable", false, false},
      {15, true, "gRPC 投递失败：DataLoss", false, false},
      {16, false, "gRPC 投递失败：Unauthenticated", false, true},
      {16, true, "gRPC 投递失败：Unauthenticated", true, true},
      {17, false, "gRPC 投递失败：Code(17)", true, false},
      {-1, true, "gRPC 投递失败：Code(-1)", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + (c.otlp ? " otlp" : " vector"));
    // The peer's own text "x" does not appear in the expected messages, which are built from the
    // code's name. With no details, the delay stays zero.
    const base::Error err = GrpcDeliveryError(c.code, "x", "", c.otlp);
    const Error* e = AsError(err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->message, c.message);
    EXPECT_EQ(e->permanent, c.permanent);
    EXPECT_EQ(e->auth, c.auth);
    EXPECT_EQ(e->retry_after.count(), 0);
  }
  // Code 0 is gRPC's OK and maps to a success value, not to a delivery error.
  EXPECT_TRUE(GrpcDeliveryError(0, "", "", true).ok());
}

// The three texts vary in position, letter case and wording. Each comes with details asking for a
// 7 s delay, yet the result is permanent with no delay: a message that is too large stays too
// large, so the size rule beats the retry hint.
TEST(GrpcDeliveryErrorTest, SizeRefusalsAreFoundAnywhereIgnoringCase) {
  const std::vector<std::string> refusals = {
      "grpc: received message larger than max (5 vs. 4)",
      "Received message larger than max (4194305 vs. 4194304)",
      "peer says: RECEIVED MESSAGE AFTER DECOMPRESSION LARGER THAN MAX",
  };
  for (const std::string& m : refusals) {
    SCOPED_TRACE(m);
    for (bool otlp : {false, true}) {
      const base::Error err = GrpcDeliveryError(
          kResourceExhausted, m, testutil::RetryInfoDetails(8, m, 7), otlp);
      const Error* e = AsError(err);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->message, kGRPCTooLarge);
      EXPECT_TRUE(e->permanent);
      EXPECT_EQ(e->retry_after.count(), 0);
    }
  }
  // The phrase under another code is only that code.
  EXPECT_EQ(AsError(GrpcDeliveryError(kUnavailable,
                                      "received message larger than max", "",
                                      true))
                ->message,
            "gRPC 投递失败：Unavailable");
}

TEST(GrpcDeliveryErrorTest, RetryInfoDetails) {
  using std::chrono::seconds;
  // Three hints in one status: 3, 9 and -20 seconds. The largest valid one wins, so 9 is expected.
  google::rpc::Status several;
  for (int64_t s : {3, 9, -20}) {
    google::rpc::RetryInfo info;
    info.mutable_retry_delay()->set_seconds(s);
    several.add_details()->PackFrom(info);
  }
  // A protobuf duration must not mix signs, so 5 s with -1 ns is invalid as a whole and is not
  // rounded to a usable delay.
  google::rpc::Status mixed_sign;
  {
    google::rpc::RetryInfo info;
    info.mutable_retry_delay()->set_seconds(5);
    info.mutable_retry_delay()->set_nanos(-1);
    mixed_sign.add_details()->PackFrom(info);
  }
  struct Case {
    std::string label;
    int code;
    bool otlp;
    std::string details;
    bool permanent;
    std::chrono::nanoseconds after;
  };
  // For OTLP a delay changes the meaning of code 8: permanent without one, retried after 7 s with
  // one. An invalid or undecodable hint counts as none and leaves it permanent. Code 3 stays
  // permanent even with a delay, although the delay is still recorded.
  const std::vector<Case> cases = {
      {"exhausted 7 s, otlp", 8, true, testutil::RetryInfoDetails(8, "", 7),
       false, seconds(7)},
      {"exhausted 7 s, vector", 8, false,
       testutil::RetryInfoDetails(8, "", 7), false, seconds(7)},
      {"largest of several, negative passed over", 14, true,
       several.SerializeAsString(), false, seconds(9)},
      {"permanent code keeps its flag", 3, false,
       testutil::RetryInfoDetails(3, "", 7), true, seconds(7)},
      {"invalid delay", 8, true, mixed_sign.SerializeAsString(), true,
       seconds(0)},
      {"undecodable details", 8, true, "\xff\xff", true, seconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const base::Error err = GrpcDeliveryError(c.code, "", c.details, c.otlp);
    const Error* e = AsError(err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->permanent, c.permanent);
    EXPECT_EQ(e->retry_after, c.after);
  }
}

// The statuses of real peers, through the whole sender.
TEST(GrpcSendTest, PeerStatusesByKind) {
  GrpcPeer peer;
  const std::string url = "http://" + peer.address();
  struct Case {
    std::string label, kind;
    int code;
    std::string details;
    bool permanent, auth;
    std::chrono::nanoseconds after;
  };
  const std::vector<Case> cases = {
      {"unknown, vector", "vector", kUnknown, "", false, false, {}},
      {"unknown, otlp", "opentelemetry_grpc", kUnknown, "", true, false, {}},
      {"unavailable, vector", "vector", kUnavailable, "", false, false, {}},
      {"denied, otlp", "opentelemetry_grpc", kPermissionDenied, "", true, true,
       {}},
      {"exhausted, otlp", "opentelemetry_grpc", kResourceExhausted, "", true,
       false, {}},
      {"exhausted with 7 s, otlp", "opentelemetry_grpc", kResourceExhausted,
       testutil::RetryInfoDetails(kResourceExhausted, "slow down", 7), false,
       false, std::chrono::seconds(7)},
      {"exhausted with 7 s, vector", "vector", kResourceExhausted,
       testutil::RetryInfoDetails(kResourceExhausted, "slow down", 7), false,
       false, std::chrono::seconds(7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Sets the peer's answer for this row; one peer serves the whole table, so each row must
    // replace the previous one.
    peer.Fail(c.code, "refused", c.details);
    const size_t before = peer.call_count();
    const SendResult r = SendOnce(Make(c.kind, url), "logging", LogBody());
    // Exactly one more call: neither the channel nor the sender may retry on its own, not even for
    // Unavailable.
    EXPECT_EQ(peer.call_count(), before + 1);
    const Error* e = AsError(r.error);
    ASSERT_NE(e, nullptr) << r.error.message();
    EXPECT_EQ(e->permanent, c.permanent);
    EXPECT_EQ(e->auth, c.auth);
    EXPECT_EQ(e->retry_after, c.after);
  }
}

TEST(GrpcSendTest, PartialRejectionIsPermanent) {
  GrpcPeer peer;
  const model::Destination d =
      Make("opentelemetry_grpc", "http://" + peer.address());
  // An answer that reports zero rejected items still counts as success, so the presence of the
  // report is not enough for an error.
  peer.Reject(0);
  EXPECT_TRUE(SendOnce(d, "logging", LogBody()).error.ok());
  // The count in the expected message comes from the peer's answer.
  peer.Reject(3);
  const SendResult r = SendOnce(d, "logging", LogBody());
  const Error* e = AsError(r.error);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message, "OTLP 部分拒收 3 条记录；按协议不自动重发");
  EXPECT_TRUE(e->permanent);
}

// Refusals of the builders reach no peer and are permanent.
TEST(GrpcSendTest, BuilderRefusalsAreNotSent) {
  GrpcPeer peer;
  const std::string url = "http://" + peer.address();
  struct Case {
    std::string label, kind, category, body, message;
  };
  // 9007199254740993 is 2^53 + 1, the first positive integer a double cannot hold. The trace id is
  // "0x" plus 30 digits, so its length of 32 is right and just the "x" is wrong. The oversized
  // messages fill 16 MiB with text alone, so the fields around it push the request over the limit.
  const std::vector<Case> cases = {
      {"inexact gauge", "vector", "metric",
       Body({{"m", {point::NewKV("value", int64_t{9007199254740993})}}}),
       "Vector Gauge 数值超出精确整数范围"},
      {"short trace id", "opentelemetry_grpc", "tracing",
       Body({{"s",
              {point::NewKV("trace_id", "0x" + kTrace.substr(2)),
               point::NewKV("span_id", kSpan)}}}),
       "OTLP trace_id 必须为 32 位十六进制"},
      {"oversized otlp", "opentelemetry_grpc", "logging",
       Body({{"a", {point::NewKV("message", std::string(16 << 20, 'x'))}}}),
       "OTLP gRPC 请求超过 16 MiB 上限"},
      {"oversized vector", "vector", "logging",
       Body({{"a", {point::NewKV("message", std::string(16 << 20, 'x'))}}}),
       "Vector gRPC 请求超过 16 MiB 上限"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const SendResult r = SendOnce(Make(c.kind, url), c.category, c.body);
    const Error* e = AsError(r.error);
    ASSERT_NE(e, nullptr) << r.error.message();
    EXPECT_EQ(e->message, c.message);
    EXPECT_TRUE(e->permanent);
  }
  // Checked once after the loop, since the count would show a call from any row.
  EXPECT_EQ(peer.call_count(), 0u);
}

// The point's duration is in microseconds and OTLP times are in nanoseconds, so 250000 must become
// a difference of 250'000'000. The parent id "0" marks a root span and must arrive as an empty id.
TEST(GrpcSendTest, SpansKeepTheirDuration) {
  GrpcPeer peer;
  const SendResult r = SendOnce(
      Make("opentelemetry_grpc", "http://" + peer.address()), "tracing",
      Body({{"otel",
             {point::NewKV("trace_id", kTrace), point::NewKV("span_id", kSpan),
              point::NewKV("parent_id", "0"),
              point::NewKV("duration", int64_t{250000})}}}));
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  // Guards the index on the next line and also shows that one send made one call.
  ASSERT_EQ(peer.calls().size(), 1u);
  const GrpcPeerCall call = peer.calls()[0];
  EXPECT_EQ(call.method,
            "/opentelemetry.proto.collector.trace.v1.TraceService/Export");
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest req;
  ASSERT_TRUE(req.ParseFromString(call.body));
  const auto& span = req.resource_spans(0).scope_spans(0).spans(0);
  EXPECT_EQ(span.end_time_unix_nano() - span.start_time_unix_nano(),
            250'000'000u);
  EXPECT_TRUE(span.parent_span_id().empty());
}

TEST(GrpcSendTest, MetadataAndCompression) {
  GrpcPeer peer;
  const std::string url = "http://" + peer.address();
  struct Case {
    std::string label;
    model::Destination d;
    std::string authorization;
    std::string extra;  // value of "x-team", empty when none
  };
  // This token sits on the destination itself, while the other rows put theirs in the config, so
  // both sources are covered.
  model::Destination bearer = Make("vector", url, R"({"compression":"gzip"})");
  bearer.token = "tok";
  model::Destination basic =
      Make("vector", url, R"({"username":"u","token":"tok"})");
  model::Destination replaced = Make(
      "opentelemetry_grpc", url,
      R"({"token":"tok","headers":{"AUTHORIZATION":"Custom 1","X-Team":"a"}})");
  // The second row has both a username and a token, and the username wins; the missing password
  // leaves "u:", which is "dTo=" in Base64. In the third, a header spelled in capitals replaces
  // the bearer token, and "X-Team" arrives in lowercase.
  const std::vector<Case> cases = {
      {"bearer, gzip", bearer, "Bearer tok", ""},
      {"user without password", basic, "Basic dTo=", ""},
      {"header replaces", replaced, "Custom 1", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t before = peer.calls().size();
    const SendResult r = SendOnce(c.d, "logging", LogBody());
    ASSERT_TRUE(r.error.ok()) << r.error.message();
    // A successful gRPC send is reported as 204, so callers can read it like an HTTP success.
    EXPECT_EQ(r.status, 204);
    ASSERT_EQ(peer.calls().size(), before + 1);
    const GrpcPeerCall call = peer.calls().back();
    // Metadata may repeat a key, so the count matters: a header appended beside the credentials,
    // instead of replacing them, would give 2.
    ASSERT_EQ(call.metadata.count("authorization"), 1u);
    EXPECT_EQ(call.metadata.find("authorization")->second, c.authorization);
    if (!c.extra.empty()) {
      EXPECT_EQ(call.metadata.find("x-team")->second, c.extra);
    }
  }
  // The gzip-compressed push arrived whole.
  ::vector::PushEventsRequest push;
  // Entry 0 is the gzip row, because the rows run in order against a new peer.
  ASSERT_TRUE(push.ParseFromString(peer.calls()[0].body));
  ASSERT_EQ(push.events_size(), 1);
  EXPECT_EQ(push.events(0).log().value().map().fields().at("message").raw_bytes(),
            "hi");
}

// The context has no deadline, yet the send returns: gRPC calls fail at once by default when the
// connection is refused. The error must stay retryable, since the peer may come up later.
TEST(GrpcSendTest, NothingListeningIsRetried) {
  const std::string url =
      "http://127.0.0.1:" + std::to_string(::quorvane::testing::FreePort());
  const SendResult r =
      SendOnce(Make("opentelemetry_grpc", url), "logging", LogBody());
  const Error* e = AsError(r.error);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message, "gRPC 投递失败：Unavailable");
  EXPECT_FALSE(e->permanent);
}

// Follows one sender through a failed open and a successful one, to show that the failure is not
// remembered. A second sender then covers the wrong name.
TEST(GrpcSendTest, TlsWithServerNameAndRepairedFiles) {
  ::quorvane::testing::TempDir dir;
  const transport::testutil::Pki pki = transport::testutil::MakePki(dir.path());
  GrpcPeer peer({.cert_file = pki.server_cert, .key_file = pki.server_key});
  // A copy the test can delete and restore, while the original stays in place for the last step.
  const std::string ca = dir.path() + "/copied-ca.pem";
  std::filesystem::copy_file(pki.ca, ca);
  // The peer is dialed by its loopback address, so the certificate's name has to be supplied for
  // the check to pass.
  const std::string config =
      R"({"tls_ca":")" + ca + R"(","tls_server_name":"gateway.test"})";
  model::Destination d =
      Make("vector", "https://" + peer.address(), config.c_str());
  // Created while the CA file still exists; the file is removed only afterwards, so the failure
  // below belongs to the send.
  base::Result<std::shared_ptr<Sender>> s = Sender::New(nullptr, d);
  ASSERT_TRUE(s.ok()) << s.error().message();

  // The CA file is gone by the first send: no connection is kept, and no
  // call made.
  std::filesystem::remove(ca);
  SendResult r = (*s)->Send(base::Context(), "logging", LogBody());
  const Error* e = AsError(r.error);
  ASSERT_NE(e, nullptr) << r.error.message();
  // The fixed text stands in for the cause and does not mention the missing file.
  EXPECT_EQ(e->message, "gRPC TLS 配置无效");
  EXPECT_TRUE(e->permanent);
  EXPECT_EQ(peer.call_count(), 0u);

  // Repaired, the same sender connects.
  std::filesystem::copy_file(pki.ca, ca);
  // Succeeds although the previous error was permanent: that flag concerns the item, not the
  // sender.
  r = (*s)->Send(base::Context(), "logging", LogBody());
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(peer.call_count(), 1u);

  // A name the certificate does not carry fails the handshake.
  const std::string wrong =
      R"({"tls_ca":")" + pki.ca + R"(","tls_server_name":"other.test"})";
  // The CA is right and just the name is wrong, which isolates the name check. gRPC reports a
  // failed handshake as Unavailable, the same as an unreachable peer.
  r = SendOnce(Make("vector", "https://" + peer.address(), wrong.c_str()),
               "logging", LogBody());
  ASSERT_NE(AsError(r.error), nullptr) << r.error.message();
  EXPECT_EQ(AsError(r.error)->message, "gRPC 投递失败：Unavailable");
  // Still 1, because the handshake failed before a call could reach the peer.
  EXPECT_EQ(peer.call_count(), 1u);
}

}  // namespace
}  // namespace quorvane::destination
