/*
 * Opens an authenticated broker connection and moves frames over it. Open dials the service URL,
 * then Lookup asks for the topic's owner and may call Connect again until the connection leads
 * there. After that Write sends encoded frames, Next takes incoming ones off buffer_, and
 * AwaitRequest picks the answer to one request out of that stream. A null conn_ means closed:
 * Write and Next then return an error instead of touching it.
 */
#include "src/pulsar/session.h"

#include <fmt/format.h>

#include <chrono>

#include "src/base/url.h"

namespace quorvane::pulsar {
namespace {

// Lookups may redirect from broker to broker; more hops than this is a
// loop.
constexpr int kMaxLookupHops = 8;
// Covers both writing the close command and waiting for its answer.
constexpr std::chrono::seconds kCloseWait{1};

struct Endpoint {
  std::string address;
  bool tls = false;
};

base::Result<Endpoint> ParseServiceURL(std::string_view url) {
  QV_ASSIGN_OR_RETURN(base::URL u, base::ParseURL(url));
  Endpoint e;
  std::string_view port;
  if (u.scheme == "pulsar") {
    port = "6650";
  } else if (u.scheme == "pulsar+ssl") {
    port = "6651";
    e.tls = true;
  } else {
    return base::Error::New(
        fmt::format("pulsar: scheme \"{}\" is not supported", u.scheme));
  }
  if (u.Hostname().empty())
    return base::Error::New("pulsar: service URL has no host");
  e.address = u.Port().empty() ? fmt::format("{}:{}", u.host, port) : u.host;
  return e;
}

}  // namespace

base::Error Unexpected(const Frame& f, std::string_view waiting_for) {
  return base::Error::New(fmt::format("pulsar: command {} while waiting for {}",
                                      static_cast<int>(f.command.type),
                                      waiting_for));
}

// Drops the connection without telling the broker; only CloseWith sends a close command first.
Session::~Session() {
  if (conn_ != nullptr) conn_->Close();
}

base::Error Session::Open(const base::Context& ctx, std::string_view topic) {
  {
    // The inner scope ends the connect time-out before the lookup starts its own.
    auto [cctx, cancel] = base::WithTimeout(ctx, options_.connect_timeout);
    QV_RETURN_IF_ERROR(Connect(cctx, options_.service_url, ""));
  }
  auto [octx, cancel] = base::WithTimeout(ctx, options_.operation_timeout);
  return Lookup(octx, topic);
}

void Session::CloseWith(Command close) {
  if (conn_ == nullptr) return;
  // Starts from a fresh context, so closing does not depend on one that the caller may have
  // cancelled.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kCloseWait);
  close.request_id = NextRequestId();
  std::string wire;
  AppendFrame(&wire, close);
  if (Write(ctx, wire).ok()) {
    Frame answer;
    (void)AwaitRequest(ctx, close.request_id, &answer);
  }
  // Also right after a failed Write, which has already reset conn_: Close accepts null.
  Close();
}

void Session::Close() {
  if (conn_ != nullptr) conn_->Close();
  conn_.reset();
}

base::Error Session::Connect(const base::Context& ctx, std::string_view url,
                             std::string_view proxy_to) {
  QV_ASSIGN_OR_RETURN(Endpoint e, ParseServiceURL(url));
  if (e.tls && options_.tls == nullptr) {
    return base::Error::New("pulsar: TLS service URL without TLS settings");
  }
  // Bytes left over from the previous broker must go with its connection, or Next would parse them
  // as the new broker's frames.
  conn_.reset();
  buffer_.clear();
  QV_ASSIGN_OR_RETURN(conn_,
                      transport::Conn::Dial(ctx, "tcp", e.address,
                                            e.tls ? options_.tls : nullptr));
  Command connect{.type = CommandType::kConnect,
                  .client_version = "quorvane",
                  .protocol_version = kProtocolVersion,
                  .proxy_to_broker_url = std::string(proxy_to)};
  if (!options_.token.empty()) {
    connect.auth_method_name = "token";
    connect.auth_data = options_.token;
  }
  std::string wire;
  AppendFrame(&wire, connect);
  QV_RETURN_IF_ERROR(Write(ctx, wire));
  Frame answer;
  // CONNECT carries no request ID, so the first frame that is not a ping is taken as its answer.
  QV_RETURN_IF_ERROR(Next(ctx, &answer));
  if (answer.command.type == CommandType::kError) {
    return base::Error::New("pulsar: connect: " + answer.command.message);
  }
  if (answer.command.type != CommandType::kConnected) {
    return Unexpected(answer, "CONNECTED");
  }
  return base::Error();
}

base::Error Session::Lookup(const base::Context& ctx, std::string_view topic) {
  // Cannot fail here: Open runs Lookup only after Connect has parsed this same URL.
  const bool tls = ParseServiceURL(options_.service_url).value().tls;
  std::string current = options_.service_url;
  bool authoritative = false;
  for (int hop = 0; hop < kMaxLookupHops; ++hop) {
    Command lookup{.type = CommandType::kLookup,
                   .topic = std::string(topic),
                   .request_id = next_request_++,
                   .authoritative = authoritative};
    std::string wire;
    AppendFrame(&wire, lookup);
    QV_RETURN_IF_ERROR(Write(ctx, wire));
    Frame answer;
    QV_RETURN_IF_ERROR(AwaitRequest(ctx, lookup.request_id, &answer));
    const Command& r = answer.command;
    if (r.type != CommandType::kLookupResponse) {
      return Unexpected(answer, "LOOKUP_RESPONSE");
    }
    if (r.lookup == LookupType::kFailed) {
      return base::Error::New("pulsar: lookup: " + r.message);
    }
    // The service URL's scheme decides for the whole lookup, so a TLS client is never sent on to a
    // plain broker address. The reference points into `answer` and is good for this hop only.
    const std::string& url =
        tls ? r.broker_service_url_tls : r.broker_service_url;
    if (url.empty())
      return base::Error::New("pulsar: lookup gave no broker URL");
    if (r.lookup == LookupType::kRedirect) {
      // The next broker has to be asked with the flag this redirect carried.
      authoritative = r.authoritative;
      QV_RETURN_IF_ERROR(Connect(ctx, url, ""));
      current = url;
      continue;
    }
    // The owner is not dialled directly: the client reconnects to the service URL and names the
    // owner as the broker to forward to.
    if (r.proxy_through_service_url) {
      return Connect(ctx, options_.service_url, url);
    }
    if (url != current) return Connect(ctx, url, "");
    return base::Error();
  }
  return base::Error::New("pulsar: lookup redirected too often");
}

base::Error Session::Write(const base::Context& ctx, std::string_view wire) {
  if (conn_ == nullptr) return base::Error::New("pulsar: connection closed");
  base::Result<size_t> n = conn_->Write(ctx, wire);
  if (!n.ok()) {
    // Part of a frame may already be on the wire, so nothing more can be sent on this connection.
    conn_.reset();
    return n.error();
  }
  return base::Error();
}

// Parses what is buffered before reading more, since one read may bring several frames or just a
// piece of one. The loop ends with a frame other than a ping, or with an error.
base::Error Session::Next(const base::Context& ctx, Frame* frame) {
  char chunk[64 * 1024];
  for (;;) {
    if (conn_ == nullptr) return base::Error::New("pulsar: connection closed");
    size_t used = 0;
    base::Error invalid;
    const Parse parse = ReadFrame(buffer_, kMaxFrame, frame, &used, &invalid);
    if (parse == Parse::kInvalid) {
      // Without a valid frame there is no telling where the next one begins.
      conn_.reset();
      return invalid;
    }
    if (parse == Parse::kComplete) {
      // Removes just this frame; those behind it stay for the next call.
      buffer_.erase(0, used);
      if (frame->command.type != CommandType::kPing) return base::Error();
      std::string wire;
      AppendFrame(&wire, Command{.type = CommandType::kPong});
      QV_RETURN_IF_ERROR(Write(ctx, wire));
      continue;
    }
    base::Result<size_t> n = conn_->Read(ctx, chunk, sizeof(chunk));
    if (!n.ok()) {
      // When `ctx` has ended the connection is kept, and a half-received frame stays in buffer_
      // for a later call to complete. Other read failures drop the connection.
      if (!ctx.Done()) conn_.reset();
      return n.error();
    }
    if (n.value() == 0) {
      conn_.reset();
      return base::Error::New("pulsar: connection closed by the broker");
    }
    buffer_.append(chunk, n.value());
  }
}

base::Error Session::AwaitRequest(const base::Context& ctx, uint64_t id,
                                  Frame* frame) {
  for (;;) {
    QV_RETURN_IF_ERROR(Next(ctx, frame));
    const Command& c = frame->command;
    // Frames with another ID are dropped, such as a late answer to a request that timed out.
    if (c.request_id != id) continue;
    if (c.type == CommandType::kError) {
      return base::Error::New("pulsar: " + c.message);
    }
    return base::Error();
  }
}

}  // namespace quorvane::pulsar
