/*
 * Talks AMQP to a broker through rabbitmq-c, with one side that publishes under confirms and one
 * that consumes. Both sides dial through Open, which connects, logs in and opens a single channel,
 * and both keep the resulting Impl, whose destructor closes whatever is still open. Library calls
 * block, so cancellation works by shutting the socket down from a context callback, and Cut then
 * turns the resulting failure into the context's own error. A publisher calls Publish any number
 * of times and then WaitConfirms, which matches the broker's answers to a local count of delivery
 * tags. A consumer calls Next for a delivery and settles it by tag with Ack or Requeue.
 */
#include "src/amqp/client.h"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "src/base/deadline.h"

namespace quorvane::amqp {
namespace {

using std::chrono::milliseconds;

// Channel 0 belongs to the connection itself, so 1 is the first number usable for publishing and
// consuming.
constexpr amqp_channel_t kChannel = 1;
constexpr int kFrameMax = 131072;
// The longest wait of a library call under a context without a deadline;
// the watcher still ends it when the context is cancelled.
constexpr milliseconds kNoDeadlineWait = std::chrono::hours(24);
// How long closing waits for the broker before cutting the socket.
constexpr milliseconds kCloseWait{1000};

// Splits milliseconds into whole seconds and the remaining microseconds: 1500 ms becomes 1 s and
// 500000 us.
timeval TimeVal(milliseconds ms) {
  return timeval{static_cast<time_t>(ms.count() / 1000),
                 static_cast<suseconds_t>((ms.count() % 1000) * 1000)};
}

base::Error StatusError(std::string_view what, int status) {
  return base::Error::New(
      fmt::format("amqp: {}: {}", what, amqp_error_string2(status)));
}

// A view, not a copy: it holds only as long as the library's buffer behind `b`, so text that must
// outlive the next read has to be copied.
std::string_view Text(amqp_bytes_t b) {
  return std::string_view(static_cast<const char*>(b.bytes), b.len);
}

// Turns the library's four reply kinds into one error, empty for a normal reply. For a server
// exception the method id decides which struct `decoded` points to, so the id must be checked
// before the cast. A channel close with code 404 and text NOT_FOUND during "consume" reads "amqp:
// consume: 404 NOT_FOUND".
base::Error ReplyError(std::string_view what, const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return base::Error();
    case AMQP_RESPONSE_NONE:
      return base::Error::New(fmt::format("amqp: {}: no reply", what));
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return StatusError(what, r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        return base::Error::New(fmt::format("amqp: {}: {} {}", what,
                                            m->reply_code,
                                            Text(m->reply_text)));
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        return base::Error::New(fmt::format("amqp: {}: {} {}", what,
                                            m->reply_code,
                                            Text(m->reply_text)));
      }
      return base::Error::New(fmt::format("amqp: {}: server method {:#x}",
                                          what, r.reply.id));
  }
  return base::Error::New(fmt::format("amqp: {}: unknown reply", what));
}

}  // namespace

struct Connection::Impl {
  // Three stages, by how far Open came: no connection object means nothing to do, no login means
  // only freeing it, and a logged-in connection first says goodbye. The watcher's scope ends with
  // the inner block, before amqp_destroy_connection closes the descriptor.
  ~Impl() {
    if (conn == nullptr) return;
    if (open) {
      // A broker that does not answer the close within a second has its
      // socket cut.
      auto [ctx, cancel] = base::WithTimeout(base::Context(), kCloseWait);
      base::CancelCallback watch = WatchSocket(ctx);
      SetRpcTimeout(ctx);
      if (channel_open) amqp_channel_close(conn, kChannel, AMQP_REPLY_SUCCESS);
      amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    }
    amqp_destroy_connection(conn);
  }

  // Uses shutdown rather than close: it wakes a call blocked on the socket while the descriptor
  // stays the library's to close, so its number cannot be reused in between. Before the connect
  // `fd` is -1 and the callback returned is empty. The watch lasts only as long as the caller
  // keeps the returned object.
  base::CancelCallback WatchSocket(const base::Context& ctx) {
    const int fd = this->fd.load();
    if (fd < 0) return base::CancelCallback();
    return ctx.OnCancel([fd] { shutdown(fd, SHUT_RDWR); });
  }

  // Bounds the library's request-and-reply calls by the time left, with at least 1 ms even when
  // the deadline has passed. The library copies the value, so a local is enough.
  void SetRpcTimeout(const base::Context& ctx) {
    timeval tv = TimeVal(std::max(milliseconds(1),
                                  base::TimeLeft(ctx, kNoDeadlineWait)));
    amqp_set_rpc_timeout(conn, &tv);
  }

  // The context's error when it ended (the watcher's cut is why the call
  // failed), else `err`.
  base::Error Cut(const base::Context& ctx, base::Error err) {
    return ctx.Done() ? ctx.Err() : err;
  }

  // Reads one frame, waiting at most until the context's deadline.
  base::Error NextFrame(const base::Context& ctx, amqp_frame_t* frame) {
    if (ctx.Done()) return ctx.Err();
    // Lets the library recycle memory of earlier frames. Whatever a previous frame's `decoded`
    // pointed to must therefore be used or copied before the next call here.
    amqp_maybe_release_buffers(conn);
    timeval tv = TimeVal(base::TimeLeft(ctx, kNoDeadlineWait));
    const int status = amqp_simple_wait_frame_noblock(conn, frame, &tv);
    if (status == AMQP_STATUS_OK) return base::Error();
    if (status == AMQP_STATUS_TIMEOUT && ctx.Done()) return ctx.Err();
    return Cut(ctx, StatusError("read", status));
  }

  amqp_connection_state_t conn = nullptr;
  std::atomic<int> fd{-1};
  bool open = false;  // logged in; closing says goodbye
  bool channel_open = false;
  uint64_t published = 0;  // delivery tags given so far (they start at 1)
  // The oldest tag not yet confirmed. Tags from here through `published` are outstanding; with
  // nothing outstanding it is `published` + 1, as at the start with 1 and 0.
  uint64_t first_pending = 1;
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
Connection::~Connection() = default;

namespace {

// Opens the socket under `ctx`, logs in and opens channel 1; the
// socket's watcher is the caller's to keep while it goes on.
base::Result<std::unique_ptr<Connection::Impl>> Open(
    const base::Context& ctx, std::string url, bool url_login,
    const std::string& username, const std::string& password,
    const transport::TlsSettings* tls_settings, int heartbeat,
    base::CancelCallback* watch) {
  using Impl = Connection::Impl;
  if (ctx.Done()) return ctx.Err();
  amqp_connection_info info;
  // Parsing writes into the string and leaves `info` pointing inside it. That is why `url` is
  // taken by value, and why it must live until the login below has used the host, vhost and
  // credentials.
  if (amqp_parse_url(url.data(), &info) != AMQP_STATUS_OK) {
    return base::Error::New("amqp: invalid address");
  }
  auto impl = std::make_unique<Impl>();
  impl->conn = amqp_new_connection();
  if (impl->conn == nullptr) return base::Error::New("amqp: out of memory");
  amqp_socket_t* socket = nullptr;
  if (info.ssl) {
    socket = amqp_ssl_socket_new(impl->conn);
    if (socket == nullptr) return base::Error::New("amqp: no TLS socket");
    // Without caller settings, default ones go through the same ApplyTo, so both cases set up the
    // TLS context in one way. Peer and host name checks are switched on either way.
    transport::TlsSettings defaults;
    const transport::TlsSettings& tls =
        tls_settings != nullptr ? *tls_settings : defaults;
    QV_RETURN_IF_ERROR(tls.ApplyTo(
        static_cast<ssl_ctx_st*>(amqp_ssl_socket_get_context(socket))));
    amqp_ssl_socket_set_verify_peer(socket, 1);
    amqp_ssl_socket_set_verify_hostname(socket, 1);
  } else {
    socket = amqp_tcp_socket_new(impl->conn);
    if (socket == nullptr) return base::Error::New("amqp: no socket");
  }
  timeval connect_wait = TimeVal(
      std::max(milliseconds(1), base::TimeLeft(ctx, kNoDeadlineWait)));
  if (int status =
          amqp_socket_open_noblock(socket, info.host, info.port, &connect_wait);
      status != AMQP_STATUS_OK) {
    // `open` is still false on this path, so destroying `impl` frees the connection without
    // attempting a close handshake.
    return impl->Cut(ctx, StatusError("connect", status));
  }
  // The descriptor exists only after the connect, so cancellation can cut the socket from here on;
  // the connect itself is bounded by its timeout alone.
  impl->fd = amqp_get_sockfd(impl->conn);
  *watch = impl->WatchSocket(ctx);

  timeval handshake = TimeVal(
      std::max(milliseconds(1), base::TimeLeft(ctx, kNoDeadlineWait)));
  amqp_set_handshake_timeout(impl->conn, &handshake);
  impl->SetRpcTimeout(ctx);
  // A consumer learns of its cancellation (the queue deleted) only when it
  // says it understands it.
  amqp_table_entry_t capability{amqp_cstring_bytes("consumer_cancel_notify"),
                                {}};
  capability.value.kind = AMQP_FIELD_KIND_BOOLEAN;
  capability.value.value.boolean = 1;
  amqp_table_entry_t property{amqp_cstring_bytes("capabilities"), {}};
  property.value.kind = AMQP_FIELD_KIND_TABLE;
  property.value.value.table = amqp_table_t{1, &capability};
  const amqp_table_t properties{1, &property};
  // The PLAIN method reads user and password as trailing variadic arguments, so both must be C
  // strings, in this order. The vhost comes from the URL even when the credentials do not.
  amqp_rpc_reply_t r = amqp_login_with_properties(
      impl->conn, info.vhost, /*channel_max=*/0, kFrameMax, heartbeat,
      &properties, AMQP_SASL_METHOD_PLAIN,
      url_login ? info.user : username.c_str(),
      url_login ? info.password : password.c_str());
  if (base::Error err = ReplyError("login", r); !err.ok()) {
    return impl->Cut(ctx, err);
  }
  // Set as soon as the login succeeds, so that a failure to open the channel still closes the
  // connection properly.
  impl->open = true;
  amqp_channel_open(impl->conn, kChannel);
  // The open call itself gives no status; its outcome has to be fetched with amqp_get_rpc_reply
  // before another request replaces it.
  if (base::Error err = ReplyError("channel", amqp_get_rpc_reply(impl->conn));
      !err.ok()) {
    return impl->Cut(ctx, err);
  }
  impl->channel_open = true;
  return impl;
}

}  // namespace

base::Result<std::unique_ptr<Connection>> Connection::Dial(
    const base::Context& ctx, const Options& options) {
  base::CancelCallback watch;
  QV_ASSIGN_OR_RETURN(std::unique_ptr<Impl> impl,
                      Open(ctx, options.url, /*url_login=*/false,
                           options.username, options.password, options.tls,
                           /*heartbeat=*/0, &watch));
  // Confirm mode must be on before the first publish: the broker numbers messages from 1 after
  // this point, and `published` counts along with it.
  amqp_confirm_select(impl->conn, kChannel);
  if (base::Error err =
          ReplyError("confirm mode", amqp_get_rpc_reply(impl->conn));
      !err.ok()) {
    return impl->Cut(ctx, err);
  }
  // Unties the socket from the dialing context, so that cancelling that context later does not cut
  // an established connection.
  watch.Reset();
  return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

base::CancelCallback Connection::Watch(const base::Context& ctx) {
  return impl_->WatchSocket(ctx);
}

// Success means the message was written to the socket, not that the broker took it; WaitConfirms
// tells that. The context is only checked before the write, so ending a write that blocks needs a
// Watch held by the caller.
base::Error Connection::Publish(const base::Context& ctx, const Message& m) {
  if (ctx.Done()) return ctx.Err();
  amqp_basic_properties_t props{};
  // The flags say which properties are sent; a field set without its bit would be left out.
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_bytes_t{m.content_type.size(),
                                    const_cast<char*>(m.content_type.data())};
  props.delivery_mode = 2;  // persistent
  // The byte ranges borrow the message's memory without copying, so `m` must stay unchanged during
  // the call. With `mandatory` set, a message that no queue would receive comes back as a return
  // instead of vanishing silently.
  const int status = amqp_basic_publish(
      impl_->conn, kChannel,
      amqp_bytes_t{m.exchange.size(), const_cast<char*>(m.exchange.data())},
      amqp_bytes_t{m.routing_key.size(),
                   const_cast<char*>(m.routing_key.data())},
      /*mandatory=*/1, /*immediate=*/0, &props,
      amqp_bytes_t{m.body.size(), const_cast<char*>(m.body.data())});
  if (status != AMQP_STATUS_OK) {
    return impl_->Cut(ctx, StatusError("publish", status));
  }
  // Counted only after a successful write, to keep the local count in step with the broker's tags.
  ++impl_->published;
  return base::Error();
}

size_t Connection::pending() const {
  // With 6 published and tag 4 the oldest pending, 6 + 1 - 4 gives 3: tags 4, 5 and 6.
  return impl_->published + 1 - impl_->first_pending;
}

// Reads frames until each outstanding tag has an ack or a nack. Rejections and returns do not end
// the wait; they set flags that cover the whole batch and do not say which message was meant. With
// nothing outstanding it returns at once without reading.
base::Result<Confirms> Connection::WaitConfirms(const base::Context& ctx) {
  Impl& s = *impl_;
  const uint64_t first = s.first_pending;
  std::vector<bool> done(s.published + 1 - first, false);
  // Counts unsettled tags, unlike `s.open`, which tells whether the connection is logged in.
  size_t open = done.size();
  Confirms out;
  // Settles one tag, or with `multiple` all from the oldest pending through `tag`. With tags 4 to
  // 6 pending, a multiple ack of 5 marks slots 0 and 1 and leaves one open. The bounds keep tags
  // outside the pending range from indexing `done`.
  auto settle = [&](uint64_t tag, bool multiple, bool ack) {
    const uint64_t from = multiple ? first : tag;
    for (uint64_t t = std::max(from, first); t <= tag && t <= s.published;
         ++t) {
      // A tag answered twice must count once, or `open` would reach zero while other tags still
      // wait.
      if (done[t - first]) continue;
      done[t - first] = true;
      --open;
      if (!ack) out.nacked = true;
    }
  };
  while (open > 0) {
    amqp_frame_t frame;
    QV_RETURN_IF_ERROR(s.NextFrame(ctx, &frame));
    if (frame.frame_type != AMQP_FRAME_METHOD) continue;
    switch (frame.payload.method.id) {
      case AMQP_BASIC_ACK_METHOD: {
        auto* m = static_cast<amqp_basic_ack_t*>(frame.payload.method.decoded);
        settle(m->delivery_tag, m->multiple, true);
        break;
      }
      case AMQP_BASIC_NACK_METHOD: {
        auto* m =
            static_cast<amqp_basic_nack_t*>(frame.payload.method.decoded);
        settle(m->delivery_tag, m->multiple, false);
        break;
      }
      case AMQP_BASIC_RETURN_METHOD: {
        // The returned message's header and body follow; read them past.
        out.returned = true;
        amqp_message_t returned;
        amqp_rpc_reply_t r = amqp_read_message(s.conn, kChannel, &returned, 0);
        if (base::Error err = ReplyError("returned message", r); !err.ok()) {
          return s.Cut(ctx, err);
        }
        amqp_destroy_message(&returned);
        break;
      }
      case AMQP_CHANNEL_CLOSE_METHOD:
      case AMQP_CONNECTION_CLOSE_METHOD: {
        // Wraps the close method as a server exception so that ReplyError can extract its code and
        // text. Clearing `open` makes the destructor skip the close handshake.
        amqp_rpc_reply_t r{};
        r.reply_type = AMQP_RESPONSE_SERVER_EXCEPTION;
        r.reply = frame.payload.method;
        s.open = false;
        return ReplyError("publish", r);
      }
      default:
        break;
    }
  }
  // Reached only when all tags are settled, so pending() is 0 afterwards.
  s.first_pending = s.published + 1;
  return out;
}


Consumer::Consumer(std::unique_ptr<Connection::Impl> impl)
    : impl_(std::move(impl)) {}
Consumer::~Consumer() = default;

base::Result<std::unique_ptr<Consumer>> Consumer::Dial(
    const base::Context& ctx, const ConsumerOptions& options) {
  base::CancelCallback watch;
  QV_ASSIGN_OR_RETURN(
      std::unique_ptr<Connection::Impl> impl,
      Open(ctx, options.url, /*url_login=*/true, "", "", options.tls,
           static_cast<int>(options.heartbeat.count()), &watch));
  // Comes before the consume because a non-global prefetch applies to consumers started
  // afterwards. It caps unacknowledged deliveries: with 10, the broker pauses after ten until one
  // is settled.
  amqp_basic_qos(impl->conn, kChannel, /*prefetch_size=*/0, options.prefetch,
                 /*global=*/0);
  if (base::Error err = ReplyError("prefetch", amqp_get_rpc_reply(impl->conn));
      !err.ok()) {
    return impl->Cut(ctx, err);
  }
  // With `no_ack` off, the broker keeps each delivery until Ack or Requeue and hands it out again
  // if the connection ends first.
  amqp_basic_consume(impl->conn, kChannel,
                     amqp_cstring_bytes(options.queue.c_str()),
                     amqp_cstring_bytes(options.consumer_tag.c_str()),
                     /*no_local=*/0, /*no_ack=*/0, /*exclusive=*/0,
                     amqp_empty_table);
  if (base::Error err = ReplyError("consume", amqp_get_rpc_reply(impl->conn));
      !err.ok()) {
    return impl->Cut(ctx, err);
  }
  watch.Reset();
  return std::unique_ptr<Consumer>(new Consumer(std::move(impl)));
}

base::CancelCallback Consumer::Watch(const base::Context& ctx) {
  return impl_->WatchSocket(ctx);
}

// Blocks until a delivery arrives, skipping unrelated frames. An ended context gives its own
// error; a lost connection, a cancelled consumer and a broker's close all give
// ErrDeliveriesClosed, so a caller has one signal for dialing again.
base::Result<Delivery> Consumer::Next(const base::Context& ctx) {
  Connection::Impl& s = *impl_;
  while (true) {
    amqp_frame_t frame;
    if (base::Error err = s.NextFrame(ctx, &frame); !err.ok()) {
      if (ctx.Done()) return ctx.Err();
      return base::Error(ErrDeliveriesClosed);  // the connection is lost
    }
    if (frame.frame_type != AMQP_FRAME_METHOD) continue;
    switch (frame.payload.method.id) {
      case AMQP_BASIC_DELIVER_METHOD: {
        auto* m =
            static_cast<amqp_basic_deliver_t*>(frame.payload.method.decoded);
        // Exchange, routing key and body are copied into strings, since the library's buffers are
        // recycled by later reads. The deliver method carries no body; amqp_read_message collects
        // the header and body frames that follow it.
        Delivery d;
        d.tag = m->delivery_tag;
        d.exchange = std::string(Text(m->exchange));
        d.routing_key = std::string(Text(m->routing_key));
        amqp_message_t message;
        amqp_rpc_reply_t r = amqp_read_message(s.conn, kChannel, &message, 0);
        if (r.reply_type != AMQP_RESPONSE_NORMAL) {
          return ctx.Done() ? ctx.Err() : base::Error(ErrDeliveriesClosed);
        }
        d.body = std::string(Text(message.body));
        amqp_destroy_message(&message);
        return d;
      }
      case AMQP_BASIC_CANCEL_METHOD:
        return base::Error(ErrDeliveriesClosed);
      case AMQP_CHANNEL_CLOSE_METHOD: {
        // The broker waits for this answer to its close. Only the channel is gone, so `open` stays
        // set and the destructor still closes the connection.
        amqp_channel_close_ok_t ok{};
        amqp_send_method(s.conn, kChannel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        s.channel_open = false;
        return base::Error(ErrDeliveriesClosed);
      }
      case AMQP_CONNECTION_CLOSE_METHOD: {
        amqp_connection_close_ok_t ok{};
        // Connection methods travel on channel 0. With `open` cleared, the destructor only frees
        // the connection.
        amqp_send_method(s.conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        s.open = false;
        return base::Error(ErrDeliveriesClosed);
      }
      default:
        break;
    }
  }
}

// Settles just this tag, as the last argument turns `multiple` off. Tags belong to the channel, so
// one must go back through the Consumer that delivered it. The broker sends no answer, so success
// means only that the ack was written.
base::Error Consumer::Ack(const base::Context& ctx, uint64_t tag) {
  if (ctx.Done()) return ctx.Err();
  if (int status = amqp_basic_ack(impl_->conn, kChannel, tag, 0);
      status != AMQP_STATUS_OK) {
    return impl_->Cut(ctx, StatusError("ack", status));
  }
  return base::Error();
}

// Rejects one delivery and asks for it to be queued again; without `requeue` the broker would drop
// or dead-letter it.
base::Error Consumer::Requeue(const base::Context& ctx, uint64_t tag) {
  if (ctx.Done()) return ctx.Err();
  if (int status = amqp_basic_nack(impl_->conn, kChannel, tag, /*multiple=*/0,
                                   /*requeue=*/1);
      status != AMQP_STATUS_OK) {
    return impl_->Cut(ctx, StatusError("nack", status));
  }
  return base::Error();
}

}  // namespace quorvane::amqp
