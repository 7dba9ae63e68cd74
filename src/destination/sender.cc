/*
 * Turns a destination record into a client and pushes point bodies through it. New validates the
 * record, then picks shared or private HTTP connections; Send checks category and body before it
 * calls the kind's own send function, and evens out the results of the families that do not speak
 * HTTP. Deliver sits on top: it uses the given sender, builds one for a single call, or hands the
 * body to a kind that delivers by itself. The mutex is held for the whole of Send and Close, so
 * they never overlap.
 */
#include "src/destination/sender.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "src/destination/catalog.h"
#include "src/destination/error.h"
#include "src/destination/protobuf_check.h"
#include "src/destination/validate.h"
#include "src/kind/config.h"
#include "src/point/decode.h"
#include "src/point/encoding.h"
#include "src/point/point_pb.h"
#include "src/transport/tls.h"

namespace quorvane::destination {
namespace {

bool AnyString(const base::json::Value& config,
               std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (!kind::String(config, key).empty()) return true;
  }
  return false;
}

}  // namespace

// An unknown kind and a kind without a family both give false.
bool HasSenderFamily(std::string_view kind) {
  const Kind* k = FindKind(kind);
  return k != nullptr && k->family != Family::kNone;
}

std::chrono::milliseconds SendTimeout(const model::Destination& destination) {
  const int64_t seconds =
      kind::Int(destination.config, "timeout_seconds",
                kDefaultSendTimeout.count(), kind::Numbers::kSaturate);
  // Validation keeps the setting within 1 to 120 seconds; the clamp only
  // keeps an unvalidated value from overflowing.
  constexpr int64_t kMaxSeconds = int64_t{1} << 32;
  return std::chrono::seconds(seconds < 0             ? 0
                              : seconds > kMaxSeconds ? kMaxSeconds
                                                      : seconds);
}

Sender::Sender(model::Destination destination,
               std::chrono::milliseconds timeout)
    : destination_(std::move(destination)), timeout_(timeout) {}

Sender::~Sender() { Close(); }

base::Result<std::shared_ptr<Sender>> Sender::New(
    std::shared_ptr<transport::HttpClient> base,
    model::Destination destination) {
  if (base == nullptr) base = transport::DefaultHttpClient();
  QV_RETURN_IF_ERROR(Validate(destination));
  // Must be read before the record is moved into the sender on the next line.
  const std::chrono::milliseconds timeout = SendTimeout(destination);
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<Sender> s(new Sender(std::move(destination), timeout));
  const base::json::Value& config = s->destination_.config;
  // The gRPC kinds make their own channel, with their own TLS refusal, at
  // the first send.
  const Kind* k = FindKind(s->destination_.Kind());
  const bool own_channel = k != nullptr && k->family == Family::kGRPC;
  if (!own_channel &&
      AnyString(config, {"tls_ca", "tls_cert", "tls_server_name"})) {
    QV_ASSIGN_OR_RETURN(transport::TlsSettings tls,
                        transport::TLS(config, false));
    // A copy, so the time-out and TLS settings below do not touch the base client.
    transport::HttpClientOptions options = base->options();
    options.timeout = timeout;
    options.tls = std::move(tls);
    auto own = std::make_shared<transport::HttpClient>(std::move(options));
    s->http_ = own;
    base::MutexLock lock(&s->mu_);
    // The action holds its own reference to the client, which lasts until Close clears the list.
    // Only private connections are registered; shared ones must survive this sender.
    s->closers_.push_back([own] { own->CloseIdleConnections(); });
  } else {
    s->http_ = base->WithTimeout(timeout);
  }
  return s;
}

SendResult Sender::Send(const base::Context& ctx, std::string_view category,
                        std::string_view body) {
  base::MutexLock lock(&mu_);
  // The time-out starts once the lock is held, so waiting for another Send does not use it up; a
  // deadline already on ctx keeps running meanwhile.
  auto [send_ctx, cancel] = base::WithTimeout(ctx, SendTimeout(destination_));
  const std::string_view kind = destination_.Kind();
  const Descriptor* row = Lookup(kind);
  if (row == nullptr || !AcceptsCategory(*row, category)) {
    return SendResult{0, PermanentError(fmt::format(
                             "{} 不支持 {} 数据类型",
                             row != nullptr ? row->name : "", category))};
  }
  // Every kind with a catalogue row needs an entry that FindKind returns, since k is used from
  // here on.
  const Kind* k = FindKind(kind);
  transport::HttpClient& client = *http_;
  // A forwarding kind sends the bytes as they came, so they are only checked at wire level and
  // `points` stays empty. Its result also goes back unchanged, without the mapping at the end.
  if (k->forwards != nullptr && k->forwards(destination_)) {
    if (!ValidatePointProtobuf(body,
                               *point::FindMessageByName("point.PBPoints"))
             .ok()) {
      return SendResult{0, PermanentError(std::string(kInvalidBody))};
    }
    if (k->send == nullptr) return NotBuilt();
    return k->send(
        {send_ctx, destination_, client, category, body, /*points=*/{},
         &connection_});
  }
  std::vector<point::Point> points;
  {
    // The block ends the decoder lease before the send, which may take as long as the time-out
    // allows.
    point::DecoderLease dec =
        point::GetDecoder({point::WithDecEncoding(point::Encoding::kProtobuf)});
    if (!dec->Decode(body, &points,
                     {point::WithPrecision(point::Precision::kNanosecond)})
             .ok()) {
      return SendResult{0, PermanentError(std::string(kInvalidBody))};
    }
  }
  // Tested after decoding, so a broken body is reported as such even for a kind that has no
  // family.
  if (k->family == Family::kNone) {
    return SendResult{0, PermanentError(std::string(kUnsupportedDestination))};
  }
  SendResult result =
      k->send != nullptr
          ? k->send({send_ctx, destination_, client, category, body, points,
                     &connection_})
          : NotBuilt();
  // HTTP kinds report the status they received. The others get 204 for success and 0 for failure;
  // an error that is already an Error passes through with its flags, while any other is replaced
  // by a general text and so is not marked permanent.
  if (k->family == Family::kHTTP) return result;
  if (result.error.ok()) return SendResult{204, base::Error()};
  if (AsError(result.error) != nullptr) return SendResult{0, result.error};
  return SendResult{
      0, base::Error::New(fmt::format(
             "{} 投递失败，请检查目标连接、凭证与协议配置", row->name))};
}

// A second call finds no actions and no connection left, which lets the destructor call Close
// again after an explicit one.
void Sender::Close() {
  base::MutexLock lock(&mu_);
  for (const std::function<void()>& close : closers_) close();
  closers_.clear();
  connection_.reset();
  closed_ = true;
}

bool Sender::closed() const {
  base::MutexLock lock(&mu_);
  return closed_;
}

SendResult Deliver(const base::Context& ctx, Sender* sender,
                   const std::shared_ptr<transport::HttpClient>& shared,
                   const model::Destination& d, std::string_view category,
                   std::string_view body) {
  // Owns the sender built for this call, while the raw pointer `sender` serves both this case and
  // the caller's.
  std::shared_ptr<Sender> one_use;
  if (sender == nullptr && NeedsSender(d)) {
    base::Result<std::shared_ptr<Sender>> built = Sender::New(shared, d);
    if (!built.ok()) return {0, PermanentError(built.error().message())};
    one_use = std::move(built).value();
    sender = one_use.get();
  }
  const Kind* k = FindKind(d.Kind());
  SendResult result;
  // A kind with its own delivery bypasses Send, and with it the category and body checks and the
  // time-out on ctx.
  if (k != nullptr && k->deliver != nullptr) {
    transport::HttpClient& client =
        sender != nullptr
            ? *sender->http()
            : (shared != nullptr ? *shared : *transport::DefaultHttpClient());
    result = k->deliver({ctx, d, client, category, body, /*points=*/{}});
  } else if (sender != nullptr) {
    result = sender->Send(ctx, category, body);
  } else {
    result = {0, PermanentError(std::string(kUnsupportedDestination))};
  }
  // Reached on success and failure alike, since the branches above store their result instead of
  // returning.
  if (one_use != nullptr) one_use->Close();
  return result;
}

}  // namespace quorvane::destination
