// WebSocket: each point's record as one message over a connection kept for
// the sender's life, closed normally with it.

#include "src/destination/kinds/websocket.h"

#include "src/kind/config.h"

#include <string>
#include <utility>

#include "src/destination/messages.h"
#include "src/destination/http_family.h"
#include "src/transport/websocket.h"

namespace quorvane::destination::kinds::websocket {
namespace {

constexpr uint16_t kNormalClosure = 1000;

// Owns the socket on behalf of the sender, which holds it as a plain Connection; the overriding
// destructor performs the close when that owner lets go.
struct WebSocketConnection : Connection {
  explicit WebSocketConnection(std::unique_ptr<transport::WebSocket> s)
      : ws(std::move(s)) {}
  ~WebSocketConnection() override {
    // Runs at destruction, outside any send, so there is no call context to use.
    ws->Close(base::Context::Background(), kNormalClosure);
  }
  std::unique_ptr<transport::WebSocket> ws;
};

}  // namespace

// Reads the TLS settings, gets the kept connection or dials one, then writes the points in order
// and stops at the first failure.
SendResult Send(const SendCall& call) {
  base::Result<transport::TlsSettings> tls = MessageTls(call);
  if (!tls.ok()) return {0, tls.error()};
  // Owns the connection when the call has no slot for one. It must outlive `conn`, which is a bare
  // pointer, and closes the socket on return.
  std::unique_ptr<Connection> scratch;
  base::Result<WebSocketConnection*> conn = Connected<WebSocketConnection>(
      call, &scratch,
      [&]() -> base::Result<std::unique_ptr<WebSocketConnection>> {
        QV_ASSIGN_OR_RETURN(
            std::unique_ptr<transport::WebSocket> ws,
            transport::WebSocket::Dial(call.ctx,
                                       AddressOr(call.destination, "url"),
                                       RequestHeaders(call.destination),
                                       tls.value()));
        return std::make_unique<WebSocketConnection>(std::move(ws));
      });
  if (!conn.ok()) return {0, conn.error()};
  // Protobuf bytes need binary messages, because WebSocket text messages must be valid UTF-8.
  const bool binary = MessageEncoding(call.destination) == "protobuf";
  for (const point::Point& pt : call.points) {
    base::Result<std::string> bytes = EncodeMessage(call, pt);
    if (!bytes.ok()) return {0, bytes.error()};
    base::Error err =
        conn.value()->ws->WriteMessage(call.ctx, bytes.value(), binary);
    if (!err.ok()) return {0, err};
  }
  return {};
}

// Copies the configured headers into the transport's type, then passes the probe's result to
// ServiceOutcome with the call's checks.
void Probe(const kind::ProbeCall& call) {
  const kind::Headers probe_headers = kind::DestinationHeaders(call.config);
  std::vector<transport::HttpHeader> headers;
  for (const kind::Header& h : probe_headers.list()) {
    headers.push_back({h.name, h.value});
  }
  kind::ServiceOutcome(
      call.checks,
      transport::ProbeWebSocket(call.ctx, kind::String(call.config, "url"),
                                call.config, headers));
}

}  // namespace quorvane::destination::kinds::websocket
