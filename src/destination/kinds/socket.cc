// TCP / UDP Socket: each point's record in one write over a connection kept
// for the sender's life.

#include "src/destination/kinds/socket.h"

#include <string>
#include <utility>

#include "src/destination/error.h"
#include "src/destination/messages.h"
#include "src/kind/config.h"

namespace quorvane::destination::kinds::socket {
namespace {

// Lets the sender hold the network connection through the Connection base; it owns conn, so
// pointers handed out by Connect end with this object.
struct SocketConnection : Connection {
  explicit SocketConnection(std::unique_ptr<transport::Conn> c)
      : conn(std::move(c)) {}
  std::unique_ptr<transport::Conn> conn;
};

// Both the dial and the datagram limit read the transport here, so they agree on "tcp" when none
// is set.
std::string_view Network(const model::Destination& d) {
  return kind::String(d.config, "transport", "tcp");
}

}  // namespace

base::Result<transport::Conn*> Connect(const SendCall& call,
                                       const transport::TlsSettings& tls,
                                       std::unique_ptr<Connection>* scratch) {
  QV_ASSIGN_OR_RETURN(
      SocketConnection * held,
      Connected<SocketConnection>(
          call, scratch,
          [&]() -> base::Result<std::unique_ptr<SocketConnection>> {
            const model::Destination& d = call.destination;
            // The caller passes tls settings in either case; only this switch decides whether the
            // dial gets them or a null pointer.
            const bool secure = BoolSetting(d, "tls");
            QV_ASSIGN_OR_RETURN(
                std::unique_ptr<transport::Conn> conn,
                transport::Conn::Dial(call.ctx, Network(d),
                                      kind::String(d.config, "address"),
                                      secure ? &tls : nullptr));
            return std::make_unique<SocketConnection>(std::move(conn));
          }));
  // The pointer is borrowed from the sender or from *scratch, so the caller must keep scratch
  // alive while using it.
  return held->conn.get();
}

base::Error WriteMessage(const SendCall& call, transport::Conn& conn,
                         std::string_view bytes) {
  // 65507 bytes pass and 65508 are refused before anything is written. The error is permanent
  // because the same record would be too large on a retry too; TCP has no such limit.
  if (Network(call.destination) == "udp" && bytes.size() > kMaxDatagram) {
    return PermanentError(std::string(kDatagramTooLarge));
  }
  QV_ASSIGN_OR_RETURN(size_t written, conn.Write(call.ctx, bytes));
  // A partial write is a plain error without the permanent mark.
  if (written < bytes.size()) return base::Error::New(std::string(kShortWrite));
  return base::Error();
}

SendResult Send(const SendCall& call) {
  base::Result<transport::TlsSettings> tls = MessageTls(call);
  if (!tls.ok()) return {0, tls.error()};
  std::unique_ptr<Connection> scratch;
  base::Result<transport::Conn*> conn = Connect(call, tls.value(), &scratch);
  if (!conn.ok()) return {0, conn.error()};
  // Points are encoded and written one at a time, so if the third fails, the first two have
  // already gone out. An empty branch connects and then succeeds.
  for (const point::Point& pt : call.points) {
    base::Result<std::string> bytes = EncodeMessage(call, pt);
    if (!bytes.ok()) return {0, bytes.error()};
    base::Error err = WriteMessage(call, *conn.value(), bytes.value());
    if (!err.ok()) return {0, err};
  }
  return {};
}

}  // namespace quorvane::destination::kinds::socket
