/*
 * Subscribes to a WebSocket endpoint, hands each received message to the adapter, and offers a
 * probe of the same endpoint. The run function takes TLS settings and headers from the flow's
 * configuration, dials under a context of its own, then reads on the flow's context; its loop has
 * no normal end, so it returns only with an error. The probe builds its headers through the shared
 * source helpers and reports into the call's checks.
 */
#include "src/source/kinds/websocket.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "src/kind/config.h"
#include "src/source/adapter.h"
#include "src/source/config.h"
#include "src/transport/tls.h"
#include "src/transport/websocket.h"

namespace quorvane::source::kinds {
namespace {

constexpr base::ErrorSentinel ErrWebsocketConnect{"WebSocket 连接失败"};

}  // namespace

base::Error WebsocketRun(Adapter& adapter, const base::Context& ctx) {
  const model::ConfigMap& config = adapter.flow.source.config;
  QV_ASSIGN_OR_RETURN(transport::TlsSettings tls,
                      transport::TLS(config, /*server=*/false));
  std::vector<transport::HttpHeader> headers;
  if (const std::string_view token = TextValue(config, "token");
      !token.empty()) {
    // An unset or empty token sends no Authorization header at all, rather than a bare scheme with
    // nothing behind it.
    headers.push_back({"Authorization", "Bearer " + std::string(token)});
  }
  std::unique_ptr<transport::WebSocket> ws;
  {
    // The client's time-out bounds the opening handshake only.
    auto [dial_ctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(30));
    base::Result<std::unique_ptr<transport::WebSocket>> dialed =
        transport::WebSocket::Dial(dial_ctx, TextValue(config, "url"), headers,
                                   tls);
    cancel();
    // The dial's own error is replaced by this fixed one, so a cancelled `ctx` during the
    // handshake is also reported as a failed connection.
    if (!dialed.ok()) return ErrWebsocketConnect;
    ws = std::move(*dialed);
  }
  // Nothing is sent after the handshake, so a path that drops silently
  // would leave the read waiting for ever; keep-alive probes notice it.
  QV_RETURN_IF_ERROR(ws->KeepAlive());
  while (true) {
    QV_ASSIGN_OR_RETURN(std::string message,
                        ws->ReadMessage(ctx, kMaxBatchBytes));
    QV_RETURN_IF_ERROR(adapter.Raw(ctx, std::move(message)));
  }
}

void WebsocketProbe(const kind::ProbeCall& call) {
  const kind::Headers probe_headers =
      kind::SourceHeaders(call.config, TokenScheme(kWebsocket));
  std::vector<transport::HttpHeader> headers;
  for (const kind::Header& h : probe_headers.list()) {
    headers.push_back({h.name, h.value});
  }
  kind::ServiceOutcome(
      call.checks,
      transport::ProbeWebSocket(call.ctx, kind::String(call.config, "url"),
                                call.config, headers));
}

}  // namespace quorvane::source::kinds
