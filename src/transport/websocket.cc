/*
 * Opens a client WebSocket over a Conn and then moves whole messages across it. Dial sends the
 * HTTP upgrade request, checks the answer against the key it sent and hands the connection to a
 * WebSocket object. Outgoing data goes through WriteFrame, which masks the payload behind a head
 * from WebSocketFrameHead. Incoming bytes gather in in_, where Fill makes sure enough are held and
 * ReadMessage parses them frame by frame, moving in_at_ on as frames are used up. Close sends a
 * last frame and drops conn_, after which ReadMessage returns an error.
 */
#include "src/transport/websocket.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include <algorithm>

#include "src/base/strconv.h"
#include "src/base/strings.h"
#include "src/base/url.h"

namespace quorvane::transport {
namespace {

constexpr uint8_t kOpText = 0x1;
constexpr uint8_t kOpBinary = 0x2;
constexpr uint8_t kOpClose = 0x8;

// How long a close waits at most for its frame to go out.
constexpr std::chrono::seconds kCloseWait{1};

base::Error HandshakeError(std::string_view what) {
  return base::Error::New(fmt::format("websocket: bad handshake: {}", what));
}

// The value of header `name` (case-insensitive) in an answer head.
std::string_view HeaderValue(std::string_view head, std::string_view name) {
  // The first line break ends the status line, so the search starts at the first header. The first
  // matching header wins, and a missing one gives an empty value.
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const size_t start = pos + 2;
    const size_t end = head.find("\r\n", start);
    std::string_view line = head.substr(
        start, end == std::string_view::npos ? std::string_view::npos
                                             : end - start);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        base::ToLower(line.substr(0, colon)) == base::ToLower(name)) {
      return base::TrimSpace(line.substr(colon + 1));
    }
    // The break that ends this line also begins the next. At the empty line closing the head, pos
    // + 2 equals the head's size and the loop stops.
    pos = end;
  }
  return {};
}

}  // namespace

// Appends the protocol's fixed string to the key, hashes the result with SHA-1 and encodes the 20
// raw digest bytes, not their hex form, as 28 characters of base64.
std::string WebSocketAccept(std::string_view key) {
  std::string text(key);
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
       digest);
  std::string out;
  base::AppendBase64(
      &out, std::string_view(reinterpret_cast<const char*>(digest),
                             sizeof(digest)));
  return out;
}

// The length takes the shortest form that fits: up to 125 in the second byte, up to 65535 in two
// more bytes after the marker 126, anything larger in eight after 127. A text of 5 bytes starts
// 0x81 0x85, and one of 300 bytes 0x81 0xFE 0x01 0x2C. The mask always comes last, so the payload
// follows it directly.
std::string WebSocketFrameHead(uint8_t opcode, uint64_t size,
                               const uint8_t mask[4]) {
  std::string head;
  head.push_back(static_cast<char>(0x80 | opcode));
  if (size < 126) {
    head.push_back(static_cast<char>(0x80 | size));
  } else if (size <= 0xFFFF) {
    head.push_back(static_cast<char>(0x80 | 126));
    head.push_back(static_cast<char>(size >> 8));
    head.push_back(static_cast<char>(size & 0xFF));
  } else {
    head.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      head.push_back(static_cast<char>((size >> shift) & 0xFF));
    }
  }
  head.append(reinterpret_cast<const char*>(mask), 4);
  return head;
}

base::Result<std::unique_ptr<WebSocket>> WebSocket::Dial(
    const base::Context& ctx, std::string_view url,
    const std::vector<HttpHeader>& headers,
    const TlsSettings& tls) {
  QV_ASSIGN_OR_RETURN(base::URL u, base::ParseURL(url));
  // The http and https schemes are taken as ws and wss, and this flag alone decides both the
  // default port and the use of TLS.
  const bool secure = u.scheme == "wss" || u.scheme == "https";
  if (!secure && u.scheme != "ws" && u.scheme != "http") {
    return base::Error::New("websocket: bad scheme");
  }
  std::string port = u.Port();
  if (port.empty()) port = secure ? "443" : "80";
  const std::string host = u.Hostname();
  // A host with a colon is an IPv6 address and needs brackets to keep its own colons apart from
  // the port's: "::1" with port 443 becomes "[::1]:443".
  const std::string address =
      host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                          : fmt::format("{}:{}", host, port);
  QV_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn,
                      Conn::Dial(ctx, "tcp", address, secure ? &tls : nullptr));

  // Each connection gets a fresh key, which is kept until the answer arrives because the accept
  // value is computed from it.
  unsigned char nonce[16];
  if (RAND_bytes(nonce, sizeof(nonce)) != 1) {
    return base::Error::New("websocket: no random key");
  }
  std::string key;
  base::AppendBase64(
      &key, std::string_view(reinterpret_cast<const char*>(nonce), 16));
  std::string target = u.EscapedPath();
  if (target.empty()) target = "/";
  if (!u.raw_query.empty()) target += "?" + u.raw_query;
  std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: {}\r\n"
      "Sec-WebSocket-Version: 13\r\n",
      target, u.host, key);
  for (const HttpHeader& h : headers) {
    request += fmt::format("{}: {}\r\n", h.name, h.value);
  }
  request += "\r\n";
  QV_RETURN_IF_ERROR(conn->Write(ctx, request).error());

  // The answer head, read byte by byte so nothing past it is consumed.
  std::string head;
  // The loop ends only when the last four bytes are the empty line closing the head. The size is
  // tested before each read, so a head of exactly the limit still passes if it ends there.
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n")) {
    if (head.size() >= kMaxWebSocketHandshake) {
      return HandshakeError("answer head too large");
    }
    char c;
    QV_ASSIGN_OR_RETURN(size_t n, conn->Read(ctx, &c, 1));
    if (n == 0) return HandshakeError("connection closed");
    head.push_back(c);
  }
  if (!head.starts_with("HTTP/1.1 101")) {
    const size_t eol = head.find("\r\n");
    return HandshakeError(head.substr(0, eol));
  }
  // Only a server that processed this very key can give the matching value, which rules out a
  // stale or unrelated 101 answer.
  if (HeaderValue(head, "Sec-WebSocket-Accept") != WebSocketAccept(key)) {
    return HandshakeError("accept key mismatch");
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(conn)));
}

base::Error ProbeWebSocket(const base::Context& ctx, std::string_view url,
                           const base::json::Value& config,
                           const std::vector<HttpHeader>& headers) {
  QV_ASSIGN_OR_RETURN(TlsSettings tls, TLS(config, false));
  // A completed handshake is the whole result. The variable ws exists to own the connection, and
  // its destructor closes it on return.
  QV_ASSIGN_OR_RETURN(std::unique_ptr<WebSocket> ws,
                      WebSocket::Dial(ctx, url, headers, tls));
  return base::Error();
}

WebSocket::~WebSocket() {
  if (conn_ != nullptr) conn_->Close();
}

base::Error WebSocket::WriteFrame(const base::Context& ctx, uint8_t opcode,
                                  std::string_view payload) {
  uint8_t mask[4];
  if (RAND_bytes(mask, sizeof(mask)) != 1) {
    return base::Error::New("websocket: no random mask");
  }
  // Head and masked payload are built in one buffer and go out in one Write. The payload is copied
  // there because masking changes the bytes and the caller's data must stay as it is.
  std::string frame = WebSocketFrameHead(opcode, payload.size(), mask);
  const size_t head = frame.size();
  frame.append(payload);
  for (size_t i = head; i < frame.size(); ++i) {
    // The mask index counts from the first payload byte, not from the start of the frame.
    frame[i] = static_cast<char>(frame[i] ^ mask[(i - head) & 3]);
  }
  return conn_->Write(ctx, frame).error();
}

base::Error WebSocket::WriteMessage(const base::Context& ctx,
                                    std::string_view data, bool binary) {
  return WriteFrame(ctx, binary ? kOpBinary : kOpText, data);
}

base::Error WebSocket::Fill(const base::Context& ctx, size_t n) {
  // Dropping taken bytes only once they make up half of the buffer keeps the moves cheap and the
  // buffer bounded. It shifts the data and resets in_at_, so views into in_ do not survive a call
  // to Fill.
  if (in_at_ > 0 && in_at_ >= in_.size() / 2) {
    in_.erase(0, in_at_);
    in_at_ = 0;
  }
  while (in_.size() - in_at_ < n) {
    // Reads at least 64 KiB even when two bytes are missing; whatever arrives beyond n stays in
    // in_ for later frames.
    const size_t want = std::max<size_t>(n - (in_.size() - in_at_), 64 * 1024);
    const size_t old = in_.size();
    in_.resize(old + want);
    base::Result<size_t> got = conn_->Read(ctx, in_.data() + old, want);
    // Cuts the buffer back to what really arrived, so a short or failed read leaves no filler
    // bytes to be parsed as frames.
    in_.resize(old + (got.ok() ? *got : 0));
    if (!got.ok()) return got.error();
    if (*got == 0) return base::Error::New("websocket: connection closed");
  }
  return base::Error();
}

base::Result<std::string> WebSocket::ReadMessage(const base::Context& ctx,
                                                 size_t max_bytes) {
  if (conn_ == nullptr) return base::Error::New("websocket: closed");
  std::string message;
  bool in_message = false;
  while (true) {
    // The head is fetched in stages, since its first two bytes tell how long the rest is. Fields
    // are addressed relative to in_at_, which Fill may change.
    QV_RETURN_IF_ERROR(Fill(ctx, 2));
    const uint8_t b0 = static_cast<uint8_t>(in_[in_at_]);
    const uint8_t b1 = static_cast<uint8_t>(in_[in_at_ + 1]);
    const bool fin = (b0 & 0x80) != 0;
    const uint8_t opcode = b0 & 0x0F;
    const bool masked = (b1 & 0x80) != 0;
    uint64_t size = b1 & 0x7F;
    size_t head = 2;
    if ((b0 & 0x70) != 0) {
      return base::Error::New("websocket: reserved bits set");
    }
    if (size == 126) {
      QV_RETURN_IF_ERROR(Fill(ctx, 4));
      size = (uint64_t{static_cast<uint8_t>(in_[in_at_ + 2])} << 8) |
             static_cast<uint8_t>(in_[in_at_ + 3]);
      head = 4;
    } else if (size == 127) {
      QV_RETURN_IF_ERROR(Fill(ctx, 10));
      size = 0;
      for (size_t i = 0; i < 8; ++i) {
        size = (size << 8) | static_cast<uint8_t>(in_[in_at_ + 2 + i]);
      }
      head = 10;
    }
    const bool control = (opcode & 0x08) != 0;
    if (control && (size > 125 || !fin)) {
      return base::Error::New("websocket: bad control frame");
    }
    // Compares with the room left rather than adding sizes, which could overflow: with a limit of
    // 10 and 8 bytes joined, a frame of 3 is refused. This happens before the payload is fetched,
    // so an oversized length never grows the buffer.
    if (!control && size > max_bytes - std::min(max_bytes, message.size())) {
      return base::Error::New("websocket: read limit exceeded");
    }
    const size_t mask_at = head;
    if (masked) head += 4;
    QV_RETURN_IF_ERROR(Fill(ctx, head + static_cast<size_t>(size)));
    // Taken only after the last Fill for this frame, because the view points into in_.
    std::string_view payload(in_.data() + in_at_ + head,
                             static_cast<size_t>(size));
    std::string unmasked;
    if (masked) {
      unmasked.assign(payload);
      for (size_t i = 0; i < unmasked.size(); ++i) {
        unmasked[i] = static_cast<char>(unmasked[i] ^
                                        in_[in_at_ + mask_at + (i & 3)]);
      }
      payload = unmasked;
    }
    if (opcode == kOpClose) {
      // 1005 is the protocol's code for a close without a status. Otherwise the first two payload
      // bytes hold it, high byte first: 0x03 0xE8 gives 1000.
      uint16_t code = 1005;
      if (payload.size() >= 2) {
        code = static_cast<uint16_t>(
            (static_cast<uint8_t>(payload[0]) << 8) |
            static_cast<uint8_t>(payload[1]));
      }
      in_at_ += head + static_cast<size_t>(size);
      return base::Error::New(fmt::format("websocket: close {}", code));
    }
    if (!control) {
      const bool continuation = opcode == 0;
      // A continuation needs an open message, and a text or binary frame needs none. Control
      // frames skip this block, so they may arrive between fragments without disturbing the
      // message.
      if (continuation != in_message) {
        return base::Error::New("websocket: unexpected frame sequence");
      }
      if (!continuation && opcode != kOpText && opcode != kOpBinary) {
        return base::Error::New("websocket: unknown opcode");
      }
      message.append(payload);
      in_message = !fin;
    }
    in_at_ += head + static_cast<size_t>(size);
    if (!control && fin) return message;
  }
}

void WebSocket::Close(const base::Context& ctx, uint16_t code) {
  if (conn_ == nullptr) return;
  // The frame gets a short limit so that a peer that has stopped reading cannot hold up the close.
  // Its error is dropped because the connection is closed either way.
  auto [close_ctx, cancel] = base::WithTimeout(ctx, kCloseWait);
  const char payload[2] = {static_cast<char>(code >> 8),
                           static_cast<char>(code & 0xFF)};
  (void)WriteFrame(close_ctx, kOpClose, std::string_view(payload, 2));
  conn_->Close();
  // A null conn_ marks the closed state: a second Close does nothing and the destructor has
  // nothing left to close.
  conn_.reset();
}

}  // namespace quorvane::transport
