/*
 * Wraps the NATS C library and turns its status codes into base::Error. A Connection hands out
 * Subscriptions on its own library handle, and a pull Subscription yields Pulled messages that are
 * acknowledged one by one. Calls that wait first refuse a context that has ended, then give the
 * library the time left as a time-out; several also close the connection on cancellation. The
 * JetStream context is made on first use and shared by publishing and binding. When a wait fails
 * after the context ended, the caller gets the context's error, not the library's.
 */
#include "src/nats/client.h"

#include <nats/nats.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "src/base/deadline.h"
#include "src/base/url.h"
#include "src/transport/tls_pem.h"

namespace quorvane::nats {
namespace {

using std::chrono::milliseconds;

// The wait of a call under a context without a deadline.
constexpr milliseconds kNoDeadlineWait = std::chrono::hours(24);

// The library's text of the failure of the last call on this thread,
// else the status's own.
base::Error StatusError(natsStatus s) {
  // Must run straight after the failed call, since another library call on this thread could
  // replace the text.
  natsStatus last_status = NATS_OK;
  const char* last = nats_GetLastError(&last_status);
  std::string text = last != nullptr && last[0] != '\0'
                         ? std::string(last)
                         : std::string(natsStatus_GetText(s));
  return base::Error::New("nats: " + text);
}

// The host of the first server of a URL list, for the TLS name check.
std::string FirstHost(std::string_view urls) {
  // Cuts from the outside in. If the first entry has `u:p@h1:4222/x` after its scheme, the last
  // '@' leaves `h1:4222/x`, the '/' leaves `h1:4222` and the split gives `h1`. Taking the last '@'
  // keeps one inside a password from ending the cut early. If the split fails, the remaining text
  // is the host.
  std::string_view first = urls.substr(0, urls.find(','));
  if (size_t scheme = first.find("://"); scheme != std::string_view::npos) {
    first.remove_prefix(scheme + 3);
  }
  if (size_t at = first.rfind('@'); at != std::string_view::npos) {
    first.remove_prefix(at + 1);
  }
  first = first.substr(0, first.find('/'));
  base::Result<base::HostPort> hp = base::SplitHostPort(first);
  return hp.ok() ? hp->host : std::string(first);
}

struct OptionsDeleter {
  void operator()(natsOptions* o) const { natsOptions_Destroy(o); }
};

}  // namespace

// Owns both library handles. `js` is null until the first JetStream call, and `nc` is null when
// connecting failed.
struct Connection::Impl {
  ~Impl() {
    // The JetStream context was made from the connection, so it goes first.
    if (js != nullptr) jsCtx_Destroy(js);
    if (nc != nullptr) {
      natsConnection_Close(nc);
      natsConnection_Destroy(nc);
    }
  }

  // Cancellation of `ctx` closes the connection, which ends every wait of
  // the library on it; the callback is gone when the returned handle is.
  base::CancelCallback CloseOnCancel(const base::Context& ctx) {
    // The callback captures the raw library handle, so the returned handle must be gone before
    // this Impl is destroyed. Once the callback has fired the connection stays closed, and later
    // calls on it fail.
    natsConnection* conn = nc;
    return ctx.OnCancel([conn] { natsConnection_Close(conn); });
  }

  // The error of a call that failed while `ctx` ended: the context's.
  base::Error Failed(const base::Context& ctx, natsStatus s) {
    // A cancellation shows up in the library only as a closed connection, so the context is asked
    // first for the real cause.
    if (ctx.Done()) return ctx.Err();
    return StatusError(s);
  }

  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

base::Result<std::unique_ptr<Connection>> Connection::Connect(
    const base::Context& ctx, const Options& options) {
  if (ctx.Done()) return ctx.Err();
  natsOptions* raw = nullptr;
  if (natsStatus s = natsOptions_Create(&raw); s != NATS_OK) {
    return StatusError(s);
  }
  // Takes ownership before the setters, so that every early return below, the one inside the TLS
  // macro too, frees the options.
  std::unique_ptr<natsOptions, OptionsDeleter> opts(raw);
  // The shorter of deadline and connect time-out counts: 300 ms left under the default 10000 ms
  // waits about 300 ms. The floor of 1 ms keeps the time-out positive when the deadline passes
  // right here.
  const milliseconds wait = std::max(
      milliseconds(1), base::TimeLeft(ctx, options.connect_timeout));
  // Each setter runs only while `s` is NATS_OK, so the first failure is kept, with its error text,
  // for the single check after the last one.
  natsStatus s = natsOptions_SetURL(opts.get(), options.url.c_str());
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts.get(), wait.count());
  if (s == NATS_OK) s = natsOptions_SetName(opts.get(), options.name.c_str());
  if (s == NATS_OK) s = natsOptions_SetAllowReconnect(opts.get(), false);
  // Without a user name the password is not sent at all.
  if (s == NATS_OK && !options.username.empty()) {
    s = natsOptions_SetUserInfo(opts.get(), options.username.c_str(),
                                options.password.c_str());
  }
  if (s == NATS_OK && !options.token.empty()) {
    s = natsOptions_SetToken(opts.get(), options.token.c_str());
  }
  if (s == NATS_OK && options.tls != nullptr) {
    QV_ASSIGN_OR_RETURN(transport::TlsPem pem, transport::PemOf(*options.tls));
    s = natsOptions_SetSecure(opts.get(), true);
    if (s == NATS_OK && !pem.roots.empty()) {
      s = natsOptions_SetCATrustedCertificates(opts.get(), pem.roots.c_str());
    }
    if (s == NATS_OK && !pem.chain.empty()) {
      s = natsOptions_SetCertificatesChain(opts.get(), pem.chain.c_str(),
                                           pem.key.c_str());
    }
    // The library checks the name only when it is told one.
    const std::string name = options.tls->ExpectedName(FirstHost(options.url));
    if (s == NATS_OK) {
      s = natsOptions_SetExpectedHostname(opts.get(), name.c_str());
    }
  }
  if (s != NATS_OK) return StatusError(s);

  auto impl = std::make_unique<Impl>();
  s = natsConnection_Connect(&impl->nc, opts.get());
  if (s != NATS_OK) {
    // Leaves the Impl destructor nothing to close or free.
    impl->nc = nullptr;
    return ctx.Done() ? ctx.Err() : StatusError(s);
  }
  return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

base::Error Connection::Publish(std::string_view subject,
                                std::string_view data) {
  const std::string subj(subject);
  // NATS_OK means that the library took the message, not that the server has it; Flush confirms
  // that.
  natsStatus s = natsConnection_Publish(impl_->nc, subj.c_str(), data.data(),
                                        static_cast<int>(data.size()));
  return s == NATS_OK ? base::Error() : StatusError(s);
}

base::Error Connection::Flush(const base::Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  // Registered before the wait and alive until the return, because the time-out alone would not
  // notice a cancellation.
  base::CancelCallback watch = impl_->CloseOnCancel(ctx);
  const milliseconds wait =
      std::max(milliseconds(1), base::TimeLeft(ctx, kNoDeadlineWait));
  natsStatus s = natsConnection_FlushTimeout(impl_->nc, wait.count());
  return s == NATS_OK ? base::Error() : impl_->Failed(ctx, s);
}

base::Error Connection::JetStreamPublish(const base::Context& ctx,
                                         std::string_view subject,
                                         std::string_view data) {
  if (ctx.Done()) return ctx.Err();
  // Made once and kept for later calls, BindDurable's too. A failure sets the pointer back to
  // null, so the next call tries again.
  if (impl_->js == nullptr) {
    jsOptions js_opts;
    jsOptions_Init(&js_opts);
    if (natsStatus s = natsConnection_JetStream(&impl_->js, impl_->nc,
                                                &js_opts);
        s != NATS_OK) {
      impl_->js = nullptr;
      return StatusError(s);
    }
  }
  base::CancelCallback watch = impl_->CloseOnCancel(ctx);
  jsPubOptions pub_opts;
  jsPubOptions_Init(&pub_opts);
  pub_opts.MaxWait =
      std::max(milliseconds(1), base::TimeLeft(ctx, kNoDeadlineWait)).count();
  const std::string subj(subject);
  jsPubAck* ack = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_Publish(&ack, impl_->js, subj.c_str(), data.data(),
                            static_cast<int>(data.size()), &pub_opts, &code);
  // Only the arrival of the acknowledgement matters here, not its content, but it still has to be
  // freed.
  if (ack != nullptr) jsPubAck_Destroy(ack);
  return s == NATS_OK ? base::Error() : impl_->Failed(ctx, s);
}

base::CancelCallback Connection::Watch(const base::Context& ctx) {
  return impl_->CloseOnCancel(ctx);
}

base::Result<std::unique_ptr<Subscription>> Connection::Subscribe(
    std::string_view subject, int pending_messages, int pending_bytes) {
  const std::string subj(subject);
  natsSubscription* sub = nullptr;
  natsStatus s = natsConnection_SubscribeSync(&sub, impl_->nc, subj.c_str());
  if (s != NATS_OK) return StatusError(s);
  // Owns the library's subscription before the limits are set, so a failure there also
  // unsubscribes and frees it.
  std::unique_ptr<Subscription> out(new Subscription(sub));
  s = natsSubscription_SetPendingLimits(sub, pending_messages, pending_bytes);
  if (s != NATS_OK) return StatusError(s);
  return out;
}

base::Result<std::unique_ptr<Subscription>> Connection::BindDurable(
    const base::Context& ctx, std::string_view subject,
    std::string_view durable) {
  if (ctx.Done()) return ctx.Err();
  base::CancelCallback watch = impl_->CloseOnCancel(ctx);
  if (impl_->js == nullptr) {
    jsOptions js_opts;
    jsOptions_Init(&js_opts);
    if (natsStatus s = natsConnection_JetStream(&impl_->js, impl_->nc,
                                                &js_opts);
        s != NATS_OK) {
      impl_->js = nullptr;
      return StatusError(s);
    }
  }
  const std::string subj(subject);
  const std::string name(durable);
  jsOptions opts;
  jsOptions_Init(&opts);
  opts.Wait =
      std::max(milliseconds(1), base::TimeLeft(ctx, kNoDeadlineWait)).count();
  jsErrCode code = static_cast<jsErrCode>(0);

  // The stream that holds the subject.
  std::string stream;
  {
    // A copy, so that the subject filter applies to this lookup only and not to the consumer calls
    // below, which reuse `opts`.
    jsOptions find = opts;
    find.Stream.Info.SubjectsFilter = subj.c_str();
    jsStreamNamesList* names = nullptr;
    natsStatus s = js_StreamNames(&names, impl_->js, &find, &code);
    if (s == NATS_OK && names != nullptr && names->Count > 0) {
      stream = names->List[0];
    }
    // The name was copied into `stream`, so the list can go before the status is looked at.
    if (names != nullptr) jsStreamNamesList_Destroy(names);
    // A not-found status and an empty list mean the same to the caller and give the same error.
    if (s == NATS_NOT_FOUND || (s == NATS_OK && stream.empty())) {
      return base::Error::New("nats: no stream holds subject " + subj);
    }
    if (s != NATS_OK) return impl_->Failed(ctx, s);
  }

  jsConsumerInfo* info = nullptr;
  // Cleared so that the test below sees the code of this call, not one left by the stream lookup.
  code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetConsumerInfo(&info, impl_->js, stream.c_str(),
                                    name.c_str(), &opts, &code);
  if (info != nullptr) jsConsumerInfo_Destroy(info);
  // Only a consumer reported as missing is created. Another failure, such as a time-out, keeps its
  // status and ends at the check below.
  if (s != NATS_OK && code == JSConsumerNotFoundErr) {
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    // The configuration holds bare pointers into `name` and `subj`, which must outlive the call.
    cc.Durable = name.c_str();
    cc.FilterSubject = subj.c_str();
    cc.AckPolicy = js_AckExplicit;
    info = nullptr;
    s = js_AddConsumer(&info, impl_->js, stream.c_str(), &cc, &opts, &code);
    if (info != nullptr) jsConsumerInfo_Destroy(info);
  }
  if (s != NATS_OK) return impl_->Failed(ctx, s);

  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = stream.c_str();
  so.Consumer = name.c_str();
  // Leaves the acknowledgement to Pulled::Ack and Pulled::Nak.
  so.ManualAck = true;
  natsSubscription* sub = nullptr;
  s = js_PullSubscribe(&sub, impl_->js, subj.c_str(), name.c_str(), &opts,
                       &so, &code);
  if (s != NATS_OK) return impl_->Failed(ctx, s);
  return std::unique_ptr<Subscription>(new Subscription(sub));
}

// Unsubscribing may fail on a connection already closed; its status is ignored and the handle is
// freed all the same.
Subscription::~Subscription() {
  // Removes the interest only: the durable consumer stays on the server.
  natsSubscription_Unsubscribe(sub_);
  natsSubscription_Destroy(sub_);
}

base::Result<Received> Subscription::Next(const base::Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  const milliseconds wait =
      std::max(milliseconds(1), base::TimeLeft(ctx, kNoDeadlineWait));
  natsMsg* msg = nullptr;
  // No cancellation callback is registered here: the caller holds the handle of Connection::Watch
  // during the read, or a cancelled context without a deadline would not end the wait.
  natsStatus s = natsSubscription_NextMsg(&msg, sub_, wait.count());
  if (s != NATS_OK) {
    if (ctx.Done()) return ctx.Err();
    return StatusError(s);
  }
  // Copies subject and data before the message is freed. The explicit length keeps zero bytes
  // inside the data.
  Received r{natsMsg_GetSubject(msg),
             std::string(natsMsg_GetData(msg),
                         static_cast<size_t>(natsMsg_GetDataLength(msg)))};
  natsMsg_Destroy(msg);
  return r;
}

base::Result<std::vector<Pulled>> Subscription::Fetch(
    const base::Context& ctx, int batch, std::chrono::milliseconds wait) {
  if (ctx.Done()) return ctx.Err();
  // The caller's `wait` is cut to the time left under `ctx`, and is at least 1 ms.
  wait = std::max(milliseconds(1), base::TimeLeft(ctx, wait));
  natsMsgList list{};
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = natsSubscription_Fetch(&list, sub_, batch, wait.count(), &code);
  std::vector<Pulled> out;
  for (int i = 0; i < list.Count; ++i) {
    // Each message moves to a Pulled and its slot is cleared, so that destroying the list frees
    // the array but not the messages.
    out.emplace_back(list.Msgs[i]);
    list.Msgs[i] = nullptr;  // owned by `out` now
  }
  natsMsgList_Destroy(&list);
  // A time-out while the context still runs is a normal result: the vector is returned, empty when
  // nothing came.
  if (s == NATS_TIMEOUT && !ctx.Done()) return out;
  if (s != NATS_OK) {
    if (ctx.Done()) return ctx.Err();
    return StatusError(s);
  }
  return out;
}

Pulled::~Pulled() {
  // Null after a move, when the new object owns the message.
  if (msg_ != nullptr) natsMsg_Destroy(msg_);
}

// The view points into the library's message, so it must not outlive this object; the same holds
// for data().
std::string_view Pulled::subject() const { return natsMsg_GetSubject(msg_); }

std::string_view Pulled::data() const {
  return std::string_view(natsMsg_GetData(msg_),
                          static_cast<size_t>(natsMsg_GetDataLength(msg_)));
}

base::Error Pulled::Ack(const base::Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  jsOptions opts;
  jsOptions_Init(&opts);
  opts.Wait =
      std::max(milliseconds(1), base::TimeLeft(ctx, kNoDeadlineWait)).count();
  jsErrCode code = static_cast<jsErrCode>(0);
  // Waits for the server's answer, so NATS_OK means that the acknowledgement was received.
  natsStatus s = natsMsg_AckSync(msg_, &opts, &code);
  if (s == NATS_OK) return base::Error();
  if (ctx.Done()) return ctx.Err();
  return StatusError(s);
}

base::Error Pulled::Nak() {
  natsStatus s = natsMsg_Nak(msg_, nullptr);
  return s == NATS_OK ? base::Error() : StatusError(s);
}

}  // namespace quorvane::nats
