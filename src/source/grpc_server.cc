/*
 * Runs one gRPC server for a flow, from building its credentials to joining its last call, and
 * supplies the token check and status mapping that call handlers use. GrpcServer blocks its
 * caller: it prepares TLS, tests the address, builds the services, starts listening, signals
 * readiness and then waits for the context to end. Handlers share a child context, which is
 * cancelled before the server is shut down. CheckToken gathers the request metadata and leaves the
 * decision to TokenAccepted.
 */
#include "src/source/grpc_server.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "src/base/crypto.h"
#include "src/source/adapter.h"
#include "src/source/config.h"
#include "src/store/errors.h"
#include "src/transport/socket.h"
#include "src/transport/tls.h"

namespace quorvane::source {
namespace {

using base::Error;

base::Result<std::string> ReadPem(std::string_view path) {
  std::ifstream in{std::string(path), std::ios::binary};
  std::stringstream ss;
  ss << in.rdbuf();
  // A failed open sets failbit without eofbit, which is the case caught here.
  if (!in.good() && !in.eof()) {
    return Error::New("读取 TLS 文件失败: " + std::string(path));
  }
  return ss.str();
}

// The server's credentials from the flow's TLS settings, checked first by
// the transport layer so that a bad file is refused in its words.
base::Result<std::shared_ptr<grpc::ServerCredentials>> Credentials(
    const model::ConfigMap& config) {
  if (TextValue(config, "tls_cert").empty()) {
    return grpc::InsecureServerCredentials();
  }
  QV_ASSIGN_OR_RETURN(transport::TlsSettings settings,
                      transport::TLS(config, /*server=*/true));
  grpc::SslServerCredentialsOptions opts;
  grpc::SslServerCredentialsOptions::PemKeyCertPair pair;
  QV_ASSIGN_OR_RETURN(pair.cert_chain, ReadPem(TextValue(config, "tls_cert")));
  QV_ASSIGN_OR_RETURN(pair.private_key, ReadPem(TextValue(config, "tls_key")));
  opts.pem_key_cert_pairs.push_back(std::move(pair));
  // Only a configured CA turns on client certificates; every client must then present one that
  // verifies against it.
  if (settings.has_ca()) {
    QV_ASSIGN_OR_RETURN(opts.pem_root_certs,
                        ReadPem(TextValue(config, "tls_ca")));
    opts.client_certificate_request =
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
  }
  return grpc::SslServerCredentials(opts);
}

}  // namespace

bool TokenAccepted(std::string_view token,
                   std::span<const std::string_view> values) {
  if (token.empty()) return true;
  // Repeated authorization entries are refused even when each is correct, as is a request with
  // none.
  if (values.size() != 1) return false;
  std::string_view v = values[0];
  // The prefix match is case-sensitive and strips seven characters at most once: "Bearer s3cret"
  // is compared as "s3cret", while "bearer s3cret" is compared whole and fails.
  if (v.size() >= 7 && v.substr(0, 7) == "Bearer ") v.remove_prefix(7);
  return base::ConstantTimeEqual(v, token);
}

grpc::Status CheckToken(const model::ConfigMap& config,
                        const grpc::ServerContext& call) {
  std::vector<std::string_view> values;
  auto [lo, hi] = call.client_metadata().equal_range("authorization");
  for (auto it = lo; it != hi; ++it) {
    // Metadata values carry a length and need not be null-terminated. The views point into the
    // call's metadata and copy nothing.
    values.emplace_back(it->second.data(), it->second.size());
  }
  if (TokenAccepted(TextValue(config, "token"), values)) {
    return grpc::Status::OK;
  }
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                      std::string(kBadCredentials));
}

grpc::Status AcceptError(const Error& err) {
  if (err.ok()) return grpc::Status::OK;
  // Matches the sentinel itself; an error that wraps ErrQueueFull falls through to UNAVAILABLE.
  if (err.SameIdentity(Error(store::ErrQueueFull))) {
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        std::string(kQueueFullText));
  }
  return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                      std::string(kNotDurableText));
}

Error GrpcServer(Adapter& adapter, const base::Context& ctx,
                 std::string_view address, const GrpcServices& services) {
  QV_ASSIGN_OR_RETURN(std::shared_ptr<grpc::ServerCredentials> creds,
                      Credentials(adapter.flow.source.config));
  // grpc++ answers a refused bind with no server and no reason: binding
  // the address ourselves first names what is wrong.
  {
    // The inner scope closes this socket before grpc++ binds the same address; held any longer, it
    // would make that bind fail.
    QV_ASSIGN_OR_RETURN(std::unique_ptr<transport::Socket> probe,
                        transport::Socket::Bind(address, /*udp=*/false));
  }
  auto [call_ctx, cancel_calls] = base::WithCancel(ctx);
  // Declared before the server and so destroyed after it: RegisterService takes a raw pointer and
  // no ownership.
  std::vector<std::unique_ptr<grpc::Service>> owned =
      services(adapter, call_ctx);
  grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(kMaxGrpcMessageBytes);
  // Two flows must not share an address unnoticed.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int port = 0;
  builder.AddListeningPort(std::string(address), creds, &port);
  for (const auto& s : owned) builder.RegisterService(s.get());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  // The port stays 0 when the bind fails, so it is checked along with the null server.
  if (server == nullptr || port == 0) {
    cancel_calls();
    return Error::New("gRPC 监听失败: " + std::string(address));
  }
  if (adapter.ready) adapter.ready();
  while (!ctx.Wait(std::chrono::hours(1))) {
  }
  // Calls still running are ended now rather than waited for: their emit
  // steps see their context end, and the clients see the call cancelled.
  cancel_calls();
  server->Shutdown(std::chrono::system_clock::now());
  // Blocks until the handlers have returned, so the services and the adapter are no longer in use
  // when this function ends.
  server->Wait();
  return Error();
}

}  // namespace quorvane::source
