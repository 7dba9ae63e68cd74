#pragma once

// A WebSocket client connection: the opening handshake over a Conn (ws, or
// wss with TLS), then whole messages out and a normal close. Frames the
// client writes are masked; it reads only the handshake's answer, bounded
// in size.
//
// Thread-safety: one connection belongs to one thread at a time.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/json/value.h"
#include "src/base/result.h"
#include "src/transport/conn.h"
#include "src/transport/http_client.h"
#include "src/transport/tls.h"

namespace quorvane::transport {

// The most the handshake's answer head may hold.
inline constexpr size_t kMaxWebSocketHandshake = 16 * 1024;

class WebSocket {
 public:
  // Opens `url` (ws:// or wss://) under `ctx` with `headers` added to the
  // upgrade request and no subprotocol. The answer must be 101 with the
  // matching accept key.
  static base::Result<std::unique_ptr<WebSocket>> Dial(
      const base::Context& ctx, std::string_view url,
      const std::vector<HttpHeader>& headers,
      const TlsSettings& tls);
  ~WebSocket();

  // One message in one frame: binary when `binary`, text otherwise.
  base::Error WriteMessage(const base::Context& ctx, std::string_view data,
                           bool binary);
  // The next whole message (text or binary, its fragments joined), read
  // without a time limit of its own until `ctx` ends. Pings and pongs are
  // passed over unanswered; a close frame, a message over `max_bytes` or a
  // broken frame end the connection's reading with an error.
  base::Result<std::string> ReadMessage(const base::Context& ctx,
                                        size_t max_bytes);
  // TCP keep-alive on the connection (Conn::KeepAlive).
  base::Error KeepAlive() { return conn_->KeepAlive(); }

  // Sends the close frame with `code` and an empty reason, then closes the
  // connection without waiting for the peer's echo beyond `ctx`.
  void Close(const base::Context& ctx, uint16_t code);

 private:
  explicit WebSocket(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}
  base::Error WriteFrame(const base::Context& ctx, uint8_t opcode,
                         std::string_view payload);
  // Fills `in_` until it holds `n` bytes from `in_at_` on.
  base::Error Fill(const base::Context& ctx, size_t n);

  std::unique_ptr<Conn> conn_;
  // Bytes read and not yet taken, from `in_at_` on.
  std::string in_;
  size_t in_at_ = 0;
};

// Opens `url` with the TLS keys of `config` and `headers`, then closes
// the connection at once, without a closing handshake or any frame: the
// read-only probe of a WebSocket server.
base::Error ProbeWebSocket(const base::Context& ctx, std::string_view url,
                           const base::json::Value& config,
                           const std::vector<HttpHeader>& headers);

// The Sec-WebSocket-Accept value of a Sec-WebSocket-Key.
std::string WebSocketAccept(std::string_view key);

// The head of a WebSocket frame as a client writes it: FIN set, masked with
// `mask`, for a payload of `size` bytes.
std::string WebSocketFrameHead(uint8_t opcode, uint64_t size,
                               const uint8_t mask[4]);

}  // namespace quorvane::transport
