#pragma once

// The node control endpoints over HTTP: the manager's handler of
// "POST /node/v1/join" and "POST /node/v1/sync" (Manager::Handler, in
// http.cc) and the worker's `Client` of them.
//
// The manager never passes its own refusal texts to a worker: a refused
// join answers 401 "join rejected", a refused sync 409 "worker sync
// rejected", and the worker only learns "管理请求拒绝：HTTP <status>". Bodies
// are bounded before they are decoded: 64 KiB for a join, 8 MiB for a sync
// (read only once the worker's credential has passed), 16 MiB from the
// manager.
//
// Thread-safety: a Client is immutable once built and may be shared by the
// run loop and the join at start-up; the handler keeps no state.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/result.h"
#include "src/cluster/json.h"
#include "src/cluster/types.h"

namespace quorvane::transport {
class HttpClient;
}  // namespace quorvane::transport

namespace quorvane::cluster {

inline constexpr size_t kMaxNodeRequestBytes = size_t{8} << 20;
// A join carries a few short strings, and anyone may send one.
inline constexpr size_t kMaxJoinRequestBytes = size_t{64} << 10;
inline constexpr size_t kMaxNodeReplyBytes = size_t{16} << 20;
// The whole exchange with the manager: connection, request and reply body.
inline constexpr std::chrono::seconds kNodeCallTimeout{4};

inline constexpr std::string_view kJoinPath = "/node/v1/join";
inline constexpr std::string_view kSyncPath = "/node/v1/sync";

inline constexpr base::ErrorSentinel ErrManagerURL{"manager-url 无效"};
inline constexpr base::ErrorSentinel ErrManagerScheme{
    "远端管理通信必须使用 HTTPS；HTTP 仅允许回环地址"};
inline constexpr base::ErrorSentinel ErrManagerCA{"manager-ca 无有效证书"};
inline constexpr base::ErrorSentinel ErrManagerUnreachable{
    "管理连接失败，请检查地址与证书"};

// A worker's sync: its report in, the manager's plan out. A remote worker
// passes its Client's Sync; the local worker a direct call of
// Manager::Sync.
using SyncFunc = std::function<base::Result<Plan>(
    const base::Context&, const Identity&, const Report&)>;

// Whether plain HTTP may reach `host` (without port or brackets): exactly
// "localhost", or a loopback address (127.0.0.0/8, ::1).
bool LoopbackHost(std::string_view host);

class Client {
 public:
  // The manager's base URL without trailing "/"; paths are appended as
  // they are.
  const std::string& url() const { return url_; }

  // One exchange: `request` as JSON to the URL followed by `path`, with the
  // identity's worker ID and credential; on 200 the reply decoded into
  // `*reply` (unknown keys accepted; at most 16 MiB read, so a longer reply
  // fails to decode). Errors: ErrManagerUnreachable when no answer came
  // (its cause is dropped), "管理请求拒绝：HTTP <status>" for another
  // status (redirects included: they are never followed), or the reply's
  // decoding error.
  template <typename Request, typename Reply>
  base::Error Call(const base::Context& ctx, std::string_view path,
                   const Request& request, Reply* reply,
                   const Identity& identity) const {
    QV_ASSIGN_OR_RETURN(std::string body, MarshalJson(request));
    QV_ASSIGN_OR_RETURN(std::string text, Exchange(ctx, path, body, identity));
    QV_ASSIGN_OR_RETURN(*reply, UnmarshalJson<Reply>(text));
    return base::Error();
  }

  // The one join of a worker that has no credential yet.
  base::Result<Identity> Join(const base::Context& ctx,
                              const cluster::Join& join) const;

  // The worker's sync function for a remote worker.
  base::Result<Plan> Sync(const base::Context& ctx, const Identity& identity,
                          const Report& report) const;

  // Sync as a SyncFunc; the client must outlive it.
  SyncFunc SyncFunction() const;

 private:
  friend base::Result<std::unique_ptr<Client>> NewClient(
      std::string_view manager_url, std::string_view ca_file,
      std::string_view cert_file, std::string_view key_file,
      std::chrono::milliseconds timeout);
  Client(std::string url, std::shared_ptr<transport::HttpClient> http);

  // The reply body of a 200 answer.
  base::Result<std::string> Exchange(const base::Context& ctx,
                                     std::string_view path,
                                     std::string_view body,
                                     const Identity& identity) const;

  const std::string url_;
  const std::shared_ptr<transport::HttpClient> http_;
};

// Checks the manager URL (a host; no user information, query or fragment;
// https, or http to a loopback host) and builds the TLS client: TLS 1.2 at
// least, the manager always verified, `ca_file` (when given) trusted beside
// the system's roots, and the certificate and key pair (when either is
// given) offered to the manager. Errors: ErrManagerURL, ErrManagerScheme,
// the CA file's read error, ErrManagerCA for a CA file without a
// certificate, the key pair's load error. `timeout` bounds each whole
// exchange (tests under load give more than the production 4 s).
base::Result<std::unique_ptr<Client>> NewClient(
    std::string_view manager_url, std::string_view ca_file,
    std::string_view cert_file, std::string_view key_file,
    std::chrono::milliseconds timeout = kNodeCallTimeout);

}  // namespace quorvane::cluster
