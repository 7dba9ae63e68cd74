#pragma once

// The gRPC family: one unary call per branch for the kinds that speak gRPC
// (OTLP collectors, Vector peers). The family opens the sender's channel on
// the first send (TLS from the destination's files over https), sets the
// call's credentials, metadata, compression and deadline, refuses a request
// over 16 MiB before calling and classifies the call's status
// (grpc_status.h). Each kind supplies only its request, its method and,
// where the protocol acknowledges more than the status does, the reading of
// the answer.
//
// One attempt per call: the channel's own retries are off, so the engine's
// schedule alone decides when a branch is tried again.
//
// Thread-safety: called under the sender's mutex; the channel belongs to
// the sender.

#include <google/protobuf/message.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/base/result.h"
#include "src/destination/kind.h"

namespace quorvane::destination {

inline constexpr std::string_view kGRPCTLSInvalid = "gRPC TLS 配置无效";
inline constexpr std::string_view kGRPCClientInvalid = "gRPC 连接配置无效";
// The largest request message, also the channel's send limit.
inline constexpr size_t kGRPCMaxRequest = 16 << 20;

// One request as a kind builds it.
struct GrpcRequest {
  std::unique_ptr<google::protobuf::Message> message{};
  // The full method name, "/package.Service/Method".
  std::string_view method{};
};

// Builds the branch's request; its error becomes a permanent delivery error
// with the same text.
using GrpcBuildFn = base::Result<GrpcRequest> (*)(const SendCall& call);
// Reads a successful call's answer; null: any answer is success.
using GrpcReadFn = base::Error (*)(const SendCall& call,
                                   std::string_view answer);

struct GrpcKind {
  GrpcBuildFn build = nullptr;
  GrpcReadFn read = nullptr;
  // OTLP's classification of failed calls rather than Vector's.
  bool otlp = false;
  // The permanent refusal of a request over kGRPCMaxRequest.
  std::string_view too_large{};
};

// One call of `kind` for the branch.
SendResult SendGRPC(const SendCall& call, const GrpcKind& kind);

// Which health service a probe asks: the Vector service's own HealthCheck
// (SERVING is 0) or the standard health service's Check (SERVING is 1).
enum class GrpcHealth { kVector, kStandard };

// The connection probe of a gRPC destination: one health call with the
// destination's TLS, no retries, answers up to 64 KiB and `headers` as
// metadata, its outcome as "connection", "protocol" and
// "write_permission" checks.
void GrpcHealthProbe(const kind::ProbeCall& call, GrpcHealth health,
                     const kind::Headers& headers);

}  // namespace quorvane::destination
