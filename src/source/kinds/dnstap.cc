/*
 * Serves dnstap messages arriving over Frame Streams: RunDnstap listens, DnstapConn wraps the
 * stream it is given as an FsConn, and DnstapServe runs the handshake before it asks for a frame.
 * From there each data frame passes through DnstapJson and is emitted as a batch of its own, in
 * order of arrival. The loop has no exit but an error, so even a normal end of the connection
 * reaches the caller as one.
 */
#include "src/source/kinds/dnstap.h"

#include <google/protobuf/util/json_util.h>

#include <utility>

#include "dnstap/dnstap.pb.h"
#include "src/model/model.h"
#include "src/source/adapter.h"
#include "src/source/framestream.h"
#include "src/source/listen.h"
#include "src/transport/socket.h"

namespace quorvane::source::kinds {
namespace {

using base::Error;

constexpr base::ErrorSentinel ErrDnstapMessage{
    "dnstap: invalid protobuf message"};

// Holds the stream by reference, so the stream must outlive it; DnstapConn keeps its use within
// one call.
class StreamConn final : public FsConn {
 public:
  explicit StreamConn(transport::Stream& s) : s_(s) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    return s_.Read(buf, n);
  }
  Error Write(std::string_view data) override { return s_.Write(data); }
  void SetTimeout(int millis) override { s_.SetTimeout(millis); }

 private:
  transport::Stream& s_;
};

Error DnstapConn(Adapter& adapter, const base::Context& ctx,
                 transport::Stream& stream) {
  StreamConn conn(stream);
  return DnstapServe(adapter, ctx, conn, kDnstapHandshakeMillis);
}

constexpr ListenSpec kDnstapListen{.conn = DnstapConn};

}  // namespace

base::Result<std::string> DnstapJson(std::string_view frame) {
  dnstap::Dnstap msg;
  // Parsed partially and checked after, so that a message without its
  // required type is refused without the library logging it.
  if (!msg.ParsePartialFromArray(frame.data(), static_cast<int>(frame.size())) ||
      !msg.IsInitialized()) {
    return ErrDnstapMessage;
  }
  std::string out;
  const google::protobuf::util::Status st =
      google::protobuf::util::MessageToJsonString(msg, &out);
  if (!st.ok()) return Error::New(std::string(st.message()));
  return out;
}

Error DnstapServe(Adapter& adapter, const base::Context& ctx, FsConn& conn,
                  int handshake_millis) {
  FsReceiver rx(conn, std::string(kDnstapContentType), kDnstapFrameBytes,
                handshake_millis);
  QV_RETURN_IF_ERROR(rx.Handshake());
  for (;;) {
    // The frame is only a view; DnstapJson turns it into an owned string, so the batch keeps no
    // reference to it. A frame that does not decode ends the loop, with the frames before it
    // already emitted.
    QV_ASSIGN_OR_RETURN(std::string_view frame, rx.Next());
    model::Batch batch;
    batch.format = "json";
    QV_ASSIGN_OR_RETURN(batch.data, DnstapJson(frame));
    // Each message is durable before the next frame is read.
    QV_RETURN_IF_ERROR(adapter.emit(ctx, std::move(batch)));
  }
}

Error RunDnstap(Adapter& adapter, const base::Context& ctx) {
  return Listen(adapter, ctx, kDnstapListen);
}

}  // namespace quorvane::source::kinds
