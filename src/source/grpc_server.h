#pragma once

// The gRPC receiver of the push kinds that take gRPC: one server on a TCP
// address (TLS when "tls_cert" is set), requests up to 32 MiB, stopped at
// once when the flow's context ends. Each service checks the flow's token
// as its handler opens (CheckToken) and answers the emit step's result
// through AcceptError, so a reply means the batch is durable.
//
// Threads: GrpcServer runs on the flow's runner and returns only after the
// server has stopped and every call of it has returned; calls run on the
// server's own threads.

#include <grpcpp/impl/service_type.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/model/model.h"

namespace quorvane::source {

class Adapter;

// The largest request message a receiver takes.
inline constexpr int kMaxGrpcMessageBytes = 32 << 20;

inline constexpr std::string_view kBadCredentials = "凭证无效";
inline constexpr std::string_view kQueueFullText = "持久队列已满";
inline constexpr std::string_view kNotDurableText = "数据未持久化，请重试";

// The services of one server, built for the adapter; `ctx` is cancelled
// when the server stops. They must stay usable until the server is gone.
using GrpcServices = std::function<std::vector<std::unique_ptr<grpc::Service>>(
    Adapter& adapter, const base::Context& ctx)>;

// Serves `services` on `address` until `ctx` ends (nil) or the server
// cannot start (its error: the TLS settings, the address, the bind).
// Calls the adapter's `ready` once the server listens.
base::Error GrpcServer(Adapter& adapter, const base::Context& ctx,
                       std::string_view address, const GrpcServices& services);

// Whether `values` (the request's "authorization" metadata) carry the
// token: exactly one value, equal to it, bare or after "Bearer ". An empty
// token admits every request.
bool TokenAccepted(std::string_view token,
                   std::span<const std::string_view> values);

// The token check a handler opens with: OK, or Unauthenticated "凭证无效".
grpc::Status CheckToken(const model::ConfigMap& config,
                        const grpc::ServerContext& call);

// The emit step's result as a gRPC status: OK; ResourceExhausted
// "持久队列已满" for the store's full queue; Unavailable
// "数据未持久化，请重试" for any other failure.
grpc::Status AcceptError(const base::Error& err);

}  // namespace quorvane::source
