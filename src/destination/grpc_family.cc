// The only file of the destination side that speaks to the gRPC library.

#include "src/destination/grpc_family.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "src/base/context.h"
#include "src/base/env.h"
#include "src/base/strconv.h"
#include "src/base/strings.h"
#include "src/base/url.h"
#include "src/destination/checks.h"
#include "src/destination/error.h"
#include "src/destination/grpc_status.h"
#include "src/destination/messages.h"
#include "src/kind/config.h"
#include "src/transport/tls.h"
#include "vector.pb.h"

namespace quorvane::destination {
namespace {

// 4 MiB, the fallback for max_receive_bytes when its value is negative or does not fit in an int.
constexpr int64_t kDefaultReceiveLimit = 4194304;

// The connection type SendGRPC asks Connected for. The channel is a shared_ptr because that is
// what CreateCustomChannel returns.
struct GrpcConnection : Connection {
  explicit GrpcConnection(std::shared_ptr<grpc::Channel> c)
      : channel(std::move(c)) {}
  std::shared_ptr<grpc::Channel> channel;
};

// The PEM text of a file setting; empty when the setting is.
base::Result<std::string> Pem(const base::json::Value& config,
                              std::string_view key) {
  const std::string_view path = kind::String(config, key);
  // An unset path is not an error, which keeps the three TLS files optional. With an empty root
  // list gRPC uses its default roots.
  if (path.empty()) return std::string();
  return base::Env::Default()->ReadFile(std::string(path));
}

// Client credentials from the destination's TLS files; the files are first
// checked the way every other TLS client checks them.
base::Result<std::shared_ptr<grpc::ChannelCredentials>> Credentials(
    const base::json::Value& config) {
  // Just the error of this check matters; the TLS value it builds is dropped, and the PEM texts
  // are read separately below.
  QV_RETURN_IF_ERROR(transport::TLS(config, false).error());
  grpc::SslCredentialsOptions options;
  QV_ASSIGN_OR_RETURN(options.pem_root_certs, Pem(config, "tls_ca"));
  QV_ASSIGN_OR_RETURN(options.pem_cert_chain, Pem(config, "tls_cert"));
  QV_ASSIGN_OR_RETURN(options.pem_private_key, Pem(config, "tls_key"));
  std::shared_ptr<grpc::ChannelCredentials> creds =
      grpc::SslCredentials(options);
  // Turns a null result into an error, so no channel is created from missing credentials.
  if (creds == nullptr) return base::Error::New("no credentials");
  return creds;
}

// Builds the channel without contacting the peer, so an unreachable address shows up later as the
// status of the call. Failures here are configuration failures: they become permanent errors with
// a fixed text that replaces the underlying cause.
base::Result<std::unique_ptr<GrpcConnection>> Open(const SendCall& call) {
  const model::Destination& d = call.destination;
  const base::json::Value& config = d.config;
  base::Result<base::URL> u =
      base::ParseURL(RecordOrSetting(d.url, config, "url"));
  if (!u.ok()) return PermanentError(std::string(kGRPCClientInvalid));
  grpc::ChannelArguments args;
  std::shared_ptr<grpc::ChannelCredentials> creds;
  // Lowercased so that "HTTPS" selects TLS too. Other schemes get a plaintext channel. Of the URL,
  // just the scheme and host are used.
  if (base::ToLower(u->scheme) == "https") {
    base::Result<std::shared_ptr<grpc::ChannelCredentials>> tls =
        Credentials(config);
    if (!tls.ok()) return PermanentError(std::string(kGRPCTLSInvalid));
    creds = std::move(tls).value();
    // Replaces the name checked against the peer's certificate, for a peer dialed by an address
    // the certificate does not list.
    const std::string_view name = kind::String(config, "tls_server_name");
    if (!name.empty()) {
      args.SetSslTargetNameOverride(std::string(name));
    }
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  const int64_t limit = kind::Int(config, "max_receive_bytes",
                                  kDefaultReceiveLimit,
                                  kind::Numbers::kSaturate);
  // The range check comes before the cast to int, which could otherwise turn a large setting into
  // a negative limit. For example, 3000000000 is above INT32_MAX and becomes 4194304.
  args.SetMaxReceiveMessageSize(static_cast<int>(
      limit < 0 || limit > INT32_MAX ? kDefaultReceiveLimit : limit));
  // The same bound is tested in SendGRPC before the call, so an oversized request gets the kind's
  // own message there instead of a gRPC status.
  args.SetMaxSendMessageSize(static_cast<int>(kGRPCMaxRequest));
  // The address goes to the resolver as written: host:port, with no
  // balancing policy of ours. The channel connects at its first call.
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateCustomChannel(u->host, creds, args);
  if (channel == nullptr) return PermanentError(std::string(kGRPCClientInvalid));
  return std::make_unique<GrpcConnection>(std::move(channel));
}

// Collects the pairs in a list first, because AddMetadata can only append and a configured header
// may have to replace the credentials. A username takes precedence over a token. User "u" with no
// password encodes "u:" and gives "Basic dTo=".
void SetMetadata(const model::Destination& d, grpc::ClientContext* ctx) {
  const base::json::Value& config = d.config;
  std::vector<std::pair<std::string, std::string>> md;
  const std::string_view user = kind::String(config, "username");
  const std::string_view token = RecordOrSetting(d.token, config, "token");
  if (!user.empty()) {
    md.emplace_back("authorization",
                    "Basic " + base::Base64Encode(
                                   std::string(user) + ":" +
                                   std::string(kind::String(config, "password"))));
  } else if (!token.empty()) {
    md.emplace_back("authorization", "Bearer " + std::string(token));
  }
  if (const base::json::Value* headers = config.Find("headers");
      headers != nullptr && headers->is_object()) {
    for (const auto& [name, value] : headers->object()) {
      // Values that are not strings are skipped without an error.
      if (!value.is_string()) continue;
      // gRPC requires lowercase metadata keys; lowering here also lets "AUTHORIZATION" match the
      // test below.
      std::string key = base::ToLower(name);
      // Credentials, when present, are the first entry, so looking at the front is enough to
      // replace them. Without this the peer would receive two authorization values.
      if (key == "authorization" && !md.empty() &&
          md.front().first == "authorization") {
        md.front().second = value.string_value();
        continue;
      }
      md.emplace_back(std::move(key), value.string_value());
    }
  }
  for (auto& [key, value] : md) ctx->AddMetadata(key, value);
}

// Carries the context's deadline over to the call. Without one the call gets no time limit.
void SetDeadline(const base::Context& ctx, grpc::ClientContext* call) {
  const std::optional<base::Context::TimePoint> deadline = ctx.Deadline();
  if (!deadline.has_value()) return;
  // The context counts on the steady clock while gRPC is given a system clock time, so the time
  // left is measured on one and added to the other: 2 s left becomes system now plus 2 s. A
  // deadline already past is clamped to zero and expires at once.
  const auto left = *deadline - std::chrono::steady_clock::now();
  call->set_deadline(std::chrono::system_clock::now() +
                     std::chrono::duration_cast<std::chrono::microseconds>(
                         std::max(left, decltype(left)::zero())));
}

// Joins the slices of a received message, since the protobuf parser and the kinds' readers take
// one contiguous text.
std::string Flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const grpc::Slice& s : slices) {
    out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return out;
}

constexpr int kProbeReceiveLimit = 64 << 10;

// The status of a health answer: field 1 of both services' answers.
int ServingStatus(const grpc::ByteBuffer& answer) {
  ::vector::HealthCheckResponse parsed;
  // -1 equals neither service's serving value, so an undecodable answer fails the "protocol"
  // check.
  if (!parsed.ParseFromString(Flatten(answer))) return -1;
  return static_cast<int>(parsed.status());
}

}  // namespace

// Reports through call.checks alone. Setup follows the same steps as Open, but a failure adds one
// failed check and returns before any call is made.
void GrpcHealthProbe(const kind::ProbeCall& call, GrpcHealth health,
                     const kind::Headers& headers) {
  using kind::CheckState;
  // A parse failure is not reported here. It selects plaintext credentials for the moment and then
  // leaves the channel null, which ends the probe with a failed "protocol" check.
  base::Result<base::URL> u =
      base::ParseURL(kind::String(call.config, "url"));
  grpc::ChannelArguments args;
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (u.ok() && base::ToLower(u->scheme) == "https") {
    base::Result<std::shared_ptr<grpc::ChannelCredentials>> tls =
        Credentials(call.config);
    if (!tls.ok()) {
      call.checks.Add("tls", CheckState::kFailed, "TLS 配置无效");
      return;
    }
    creds = std::move(tls).value();
    const std::string_view name = kind::String(call.config, "tls_server_name");
    if (!name.empty()) args.SetSslTargetNameOverride(std::string(name));
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetMaxReceiveMessageSize(kProbeReceiveLimit);
  // The address as written, as the sender dials it: this library knows no
  // pass-through target, and a literal address resolves to itself.
  std::shared_ptr<grpc::Channel> channel =
      u.ok() && !u->host.empty()
          ? grpc::CreateCustomChannel(u->host, creds, args)
          : nullptr;
  if (channel == nullptr) {
    call.checks.Add("protocol", CheckState::kFailed,
                    std::string(kGRPCClientInvalid));
    return;
  }
  grpc::ClientContext ctx;
  for (const kind::Header& h : headers.Metadata()) {
    ctx.AddMetadata(h.name, h.value);
  }
  SetDeadline(call.ctx, &ctx);
  // The callback holds a reference to ctx, so ctx is declared first and outlives it. It lets a
  // cancelled probe end the blocking call below early.
  base::CancelCallback cancel = call.ctx.OnCancel([&ctx] { ctx.TryCancel(); });
  // Both requests are empty messages: the standard one names no service.
  grpc::Slice nothing;
  // An empty protobuf message encodes to zero bytes, so one empty slice is a complete request for
  // either service.
  grpc::ByteBuffer request(&nothing, 1);
  grpc::ByteBuffer answer;
  const char* method = health == GrpcHealth::kVector
                           ? "/vector.Vector/HealthCheck"
                           : "/grpc.health.v1.Health/Check";
  const grpc::Status status =
      grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
          channel.get(),
          grpc::internal::RpcMethod(method,
                                    grpc::internal::RpcMethod::NORMAL_RPC),
          &ctx, request, &answer);
  cancel.Reset();
  const grpc::StatusCode code = status.error_code();
  // These three refusals come from a peer that answered, so they prove the connection even though
  // the call failed. Codes in neither list, such as INTERNAL, add no "connection" check.
  if (status.ok() || code == grpc::StatusCode::PERMISSION_DENIED ||
      code == grpc::StatusCode::UNIMPLEMENTED ||
      code == grpc::StatusCode::UNAUTHENTICATED) {
    call.checks.Add("connection", CheckState::kPassed,
                    "已收到 gRPC 响应；HTTPS 地址使用已验证的 TLS 连接");
  } else if (code == grpc::StatusCode::CANCELLED ||
             code == grpc::StatusCode::DEADLINE_EXCEEDED ||
             code == grpc::StatusCode::UNAVAILABLE) {
    call.checks.Add("connection", CheckState::kFailed,
                    "gRPC 连接失败或超时，请检查地址、TLS、代理与网络策略");
  }
  // The same number means different things: an answer of 1 passes for the standard service and
  // fails for Vector's.
  const int serving = health == GrpcHealth::kVector ? 0 : 1;
  // Tested before the general failure below, which would otherwise report a peer without a health
  // service as failed instead of unknown. The answer is parsed only after an OK status.
  if (code == grpc::StatusCode::UNIMPLEMENTED) {
    call.checks.Add("protocol", CheckState::kUnknown,
                    "服务端未实现 HealthCheck；网络可达，无法由此判断导出服务或认证是否可用");
  } else if (!status.ok() || ServingStatus(answer) != serving) {
    call.checks.Add("protocol", CheckState::kFailed,
                    "gRPC 健康请求未通过（认证、服务状态或协议不匹配）");
  } else {
    call.checks.Add("protocol", CheckState::kPassed,
                    "gRPC HealthCheck 返回 SERVING");
  }
  call.checks.Add("write_permission", CheckState::kUnknown,
                  "健康检查不调用 Export/PushEvents，不能证明业务写入权限与格式兼容");
}

// Runs connect, build, size check, call and answer reading in that order. Each step returns its
// own error, so a refusal by the builder or the size check never reaches the peer.
SendResult SendGRPC(const SendCall& call, const GrpcKind& kind) {
  // `conn` is a plain pointer, so this owner stays in scope until the function returns.
  std::unique_ptr<Connection> scratch;
  base::Result<GrpcConnection*> conn = Connected<GrpcConnection>(
      call, &scratch, [&] { return Open(call); });
  if (!conn.ok()) return {0, conn.error()};

  base::Result<GrpcRequest> built = kind.build(call);
  // The same points would be refused again, so a build error is made permanent; its text is kept.
  if (!built.ok()) return {0, PermanentError(built.error().message())};
  std::string body;
  // Measures the message before serializing it. Exactly 16777216 bytes pass, one more is refused.
  if (built->message->ByteSizeLong() > kGRPCMaxRequest) {
    return {0, PermanentError(std::string(kind.too_large))};
  }
  built->message->SerializeToString(&body);
  grpc::Slice slice(std::move(body));
  grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;

  grpc::ClientContext ctx;
  SetMetadata(call.destination, &ctx);
  // Compression applies on the wire, after the size check, which therefore counts uncompressed
  // bytes.
  if (kind::String(call.destination.config, "compression") == "gzip") {
    ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
  }
  // Set after building, so the time spent on the request counts against the deadline.
  SetDeadline(call.ctx, &ctx);
  base::CancelCallback cancel = call.ctx.OnCancel([&ctx] { ctx.TryCancel(); });
  // A copy, because string_view need not end in a null character and RpcMethod keeps the pointer
  // it is given. It must live until the call returns.
  const std::string method(built->method);
  const grpc::Status status =
      grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
          conn.value()->channel.get(),
          grpc::internal::RpcMethod(method.c_str(),
                                    grpc::internal::RpcMethod::NORMAL_RPC),
          &ctx, request, &response);
  cancel.Reset();
  // The binary details go along with the code, since a peer's requested retry delay is carried
  // there.
  if (!status.ok()) {
    return {0, GrpcDeliveryError(status.error_code(), status.error_message(),
                                 status.error_details(), kind.otlp)};
  }
  // An OK status does not settle the matter for a kind with a reader: an OTLP peer can answer OK
  // and still reject some of the items.
  if (kind.read != nullptr) {
    return {0, kind.read(call, Flatten(response))};
  }
  return {};
}

}  // namespace quorvane::destination
