/*
 * Drives one broker connection on the caller's thread: a call writes its packet, then reads until
 * the matching answer arrives. Next does the reading for all of them and puts published messages
 * into inbox_, so those that arrive while a Publish waits are kept for Receive. Ready comes first
 * wherever a live connection is needed, and reconnects a lost one if the options allow it. Connect
 * then renews the filters remembered in subscriptions_. Once Disconnect has set closed_, Ready
 * refuses further work.
 */
#include "src/mqtt/client.h"

#include <fmt/format.h>

#include "src/base/crypto.h"
#include "src/base/url.h"

namespace quorvane::mqtt {
namespace {

// How long a probe waits for bytes that are not there.
constexpr std::chrono::milliseconds kProbeWait{1};

}  // namespace

base::Result<Broker> ParseBrokerURL(std::string_view url) {
  QV_ASSIGN_OR_RETURN(base::URL u, base::ParseURL(url));
  Broker b;
  std::string_view port;
  if (u.scheme == "tcp" || u.scheme == "mqtt") {
    port = "1883";
  } else if (u.scheme == "ssl" || u.scheme == "tls" || u.scheme == "mqtts") {
    port = "8883";
    b.tls = true;
  } else {
    return base::Error::New(
        fmt::format("mqtt: scheme \"{}\" is not supported", u.scheme));
  }
  if (u.Hostname().empty()) return base::Error::New("mqtt: broker URL has no host");
  b.address = u.Port().empty() ? fmt::format("{}:{}", u.host, port) : u.host;
  return b;
}

std::string RandomClientId() {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  const std::string hex = base::RandomHex(23);
  std::string id;
  // Each pair of hex digits picks one letter: "2a" is 42, and 42 % 32 = 10 gives 'K'.
  for (size_t i = 0; i < hex.size(); i += 2) {
    // 256 is a multiple of 32: every letter is equally likely.
    const int byte = std::stoi(hex.substr(i, 2), nullptr, 16);
    id.push_back(kAlphabet[byte % 32]);
  }
  return id;
}

base::Result<std::unique_ptr<Client>> Client::Dial(const base::Context& ctx,
                                                   Options options) {
  // Chosen once and stored in the options, so a reconnect presents the same id to the broker.
  if (options.client_id.empty()) options.client_id = RandomClientId();
  std::unique_ptr<Client> client(new Client(std::move(options)));
  QV_RETURN_IF_ERROR(client->Connect(ctx));
  return client;
}

Client::~Client() {
  if (conn_ != nullptr) conn_->Close();
}

base::Error Client::Connect(const base::Context& ctx) {
  // One time-out covers the dial, the handshake and the renewed subscriptions together.
  auto [cctx, cancel] = base::WithTimeout(ctx, options_.connect_timeout);
  conn_.reset();
  // Bytes left from the old connection may end in half a packet, which would garble the parsing of
  // the new CONNACK.
  buffer_.clear();
  QV_ASSIGN_OR_RETURN(
      conn_, transport::Conn::Dial(cctx, "tcp", options_.address, options_.tls));
  std::string wire;
  AppendConnect(
      &wire,
      {.client_id = options_.client_id,
       .username = options_.username,
       .password = options_.password,
       .keep_alive_seconds = static_cast<uint16_t>(
           std::min<int64_t>(options_.keep_alive.count(), 0xffff)),
       .clean_session = options_.clean_session});
  QV_RETURN_IF_ERROR(Write(cctx, wire));
  Packet ack;
  QV_RETURN_IF_ERROR(Next(cctx, &ack));
  if (ack.type != Type::kConnAck) {
    conn_.reset();
    return base::Error::New("mqtt: the broker's first packet is no CONNACK");
  }
  if (ack.return_code != 0) {
    conn_.reset();
    return base::Error::New(ConnAckText(ack.return_code));
  }
  // Empty on the first connect. After a reconnect, one packet asks again for all remembered
  // filters.
  if (!subscriptions_.empty()) {
    const uint16_t id = NextId();
    wire.clear();
    AppendSubscribe(&wire, id, subscriptions_);
    QV_RETURN_IF_ERROR(Write(cctx, wire));
    QV_RETURN_IF_ERROR(Await(cctx, Type::kSubAck, id));
  }
  return base::Error();
}

base::Error Client::Ready(const base::Context& ctx) {
  if (closed_) return base::Error::New("mqtt: client disconnected");
  if (ctx.Done()) return ctx.Err();
  bool lost = conn_ == nullptr;
  // Only a connection without a recent write is probed, which spares busy callers the extra wait.
  if (!lost && std::chrono::steady_clock::now() - last_io_ >= options_.idle_probe) {
    auto [probe, cancel] = base::WithTimeout(ctx, kProbeWait);
    Packet p;
    // Reads off whatever packets are already there. Running into the 1 ms limit means the
    // connection is quiet but alive; another error means it is lost.
    for (;;) {
      base::Error err = Next(probe, &p);
      if (err.ok()) continue;
      // Checked first because the caller's own expiry would also show up as a deadline error and
      // pass for a living connection.
      if (ctx.Done()) return ctx.Err();
      lost = !base::Is(err, base::ErrDeadlineExceeded);
      break;
    }
  }
  if (!lost) return base::Error();
  if (!options_.reconnect) return base::Error::New("mqtt: connection lost");
  ++reconnects_;
  return Connect(ctx);
}

base::Error Client::Write(const base::Context& ctx, std::string_view wire) {
  if (conn_ == nullptr) return base::Error::New("mqtt: connection lost");
  base::Result<size_t> n = conn_->Write(ctx, wire);
  if (!n.ok()) {
    conn_.reset();
    return n.error();
  }
  // Reads leave last_io_ alone, since MQTT's keep-alive counts the packets a client sends.
  last_io_ = std::chrono::steady_clock::now();
  return base::Error();
}

// Delivers one packet, reading more bytes as long as buffer_ holds only part of one. Bytes beyond
// the packet stay buffered for the next call.
base::Error Client::Next(const base::Context& ctx, Packet* packet) {
  char chunk[64 * 1024];
  for (;;) {
    if (conn_ == nullptr) return base::Error::New("mqtt: connection lost");
    size_t used = 0;
    base::Error invalid;
    const Parse parse = ReadPacket(buffer_, kMaxPacket, packet, &used, &invalid);
    if (parse == Parse::kInvalid) {
      conn_.reset();
      return invalid;
    }
    if (parse == Parse::kComplete) {
      buffer_.erase(0, used);
      if (packet->type == Type::kPublish) {
        // Topic and payload are moved out, so the caller's packet is left with the type and plain
        // fields to look at.
        inbox_.push_back({std::move(packet->topic), std::move(packet->payload),
                          packet->qos, packet->retain, packet->dup,
                          packet->id});
      } else if (packet->type == Type::kPubRel) {
        // Answered here whichever call is reading: this ends the QoS 2 receipt that Ack began with
        // a PUBREC.
        std::string wire;
        AppendAck(&wire, Type::kPubComp, packet->id);
        QV_RETURN_IF_ERROR(Write(ctx, wire));
      }
      return base::Error();
    }
    // A long wait keeps the connection alive with pings.
    const auto ping_at = last_io_ + options_.keep_alive;
    // The read ends at the caller's deadline or when a ping is due, whichever is first. With a
    // keep-alive of 30 s and a last write 10 s ago, it waits 20 s, and the ping then starts a new
    // period.
    auto [rctx, cancel] = options_.keep_alive.count() > 0
                              ? base::WithDeadline(ctx, ping_at)
                              : base::WithCancel(ctx);
    base::Result<size_t> n = conn_->Read(rctx, chunk, sizeof(chunk));
    if (!n.ok()) {
      if (!ctx.Done() && options_.keep_alive.count() > 0 &&
          base::Is(n.error(), base::ErrDeadlineExceeded)) {
        std::string wire;
        AppendPingReq(&wire);
        QV_RETURN_IF_ERROR(Write(ctx, wire));
        continue;
      }
      // The caller's deadline leaves the connection as it was; anything
      // else leaves it unusable.
      if (!ctx.Done()) conn_.reset();
      return n.error();
    }
    // A read of zero bytes is the end of the stream.
    if (n.value() == 0) {
      conn_.reset();
      return base::Error::New("mqtt: connection closed by the broker");
    }
    buffer_.append(chunk, n.value());
  }
}

// Packets that do not match are skipped, ping replies included; messages among them are already in
// inbox_.
base::Error Client::Await(const base::Context& ctx, Type type, uint16_t id) {
  Packet p;
  for (;;) {
    QV_RETURN_IF_ERROR(Next(ctx, &p));
    if (p.type == type && p.id == id) return base::Error();
  }
}

uint16_t Client::NextId() {
  // MQTT does not allow packet id 0, so 65535 is followed by 1.
  if (++last_id_ == 0) last_id_ = 1;
  return last_id_;
}

base::Error Client::Publish(const base::Context& ctx, std::string_view topic,
                            std::string_view payload, uint8_t qos,
                            bool retain) {
  QV_RETURN_IF_ERROR(Ready(ctx));
  const uint16_t id = qos > 0 ? NextId() : 0;
  std::string wire;
  AppendPublish(&wire, topic, payload, qos, retain, /*dup=*/false, id);
  QV_RETURN_IF_ERROR(Write(ctx, wire));
  if (qos == 1) return Await(ctx, Type::kPubAck, id);
  // QoS 2 takes two round trips: PUBREL may go out only after the broker's PUBREC, and PUBCOMP
  // ends the exchange. All of them carry the same id.
  if (qos == 2) {
    QV_RETURN_IF_ERROR(Await(ctx, Type::kPubRec, id));
    wire.clear();
    AppendAck(&wire, Type::kPubRel, id);
    QV_RETURN_IF_ERROR(Write(ctx, wire));
    return Await(ctx, Type::kPubComp, id);
  }
  return base::Error();
}

base::Result<std::vector<uint8_t>> Client::Subscribe(
    const base::Context& ctx, std::span<const Subscription> subscriptions) {
  QV_RETURN_IF_ERROR(Ready(ctx));
  const uint16_t id = NextId();
  std::string wire;
  AppendSubscribe(&wire, id, subscriptions);
  QV_RETURN_IF_ERROR(Write(ctx, wire));
  Packet p;
  for (;;) {
    QV_RETURN_IF_ERROR(Next(ctx, &p));
    if (p.type == Type::kSubAck && p.id == id) break;
  }
  if (p.granted.size() != subscriptions.size()) {
    return base::Error::New("mqtt: SUBACK does not answer every filter");
  }
  for (size_t i = 0; i < subscriptions.size(); ++i) {
    // 0x80 is a refusal. With granted codes {1, 0x80}, only the first filter is remembered for
    // reconnects, while the caller still gets both codes.
    if (p.granted[i] != 0x80) subscriptions_.push_back(subscriptions[i]);
  }
  return std::move(p.granted);
}

base::Result<Message> Client::Receive(const base::Context& ctx) {
  // Messages already queued are handed out without touching the connection, even after it was lost
  // or closed.
  if (inbox_.empty()) QV_RETURN_IF_ERROR(Ready(ctx));
  Packet p;
  while (inbox_.empty()) QV_RETURN_IF_ERROR(Next(ctx, &p));
  Message m = std::move(inbox_.front());
  inbox_.pop_front();
  return m;
}

// Sends the first answer to a received message, and none for QoS 0. It does not go through Ready,
// so a lost connection gives an error instead of a reconnect.
base::Error Client::Ack(const base::Context& ctx, const Message& message) {
  if (message.qos == 0) return base::Error();
  std::string wire;
  AppendAck(&wire, message.qos == 1 ? Type::kPubAck : Type::kPubRec,
            message.id);
  return Write(ctx, wire);
}

void Client::Disconnect(std::chrono::milliseconds quiesce) {
  // Set even without a connection, so that a later call cannot reconnect.
  closed_ = true;
  if (conn_ == nullptr) return;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), quiesce);
  std::string wire;
  AppendDisconnect(&wire);
  (void)conn_->Write(ctx, wire);
  conn_->Close();
  conn_.reset();
}

}  // namespace quorvane::mqtt
