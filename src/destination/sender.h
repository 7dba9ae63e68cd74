#pragma once

// The sender core: the delivery client of one destination record as one
// published version holds it.
//
// A sender is built once (`New`: full validation, the HTTP client with the
// destination's time-out and TLS settings), delivers one routed branch per
// `Send` and ends with `Close`. `Send` checks the branch's category against
// the kind's catalogue signals, decodes the point body where the kind needs
// points, and hands the branch to the send of the kind (kind.h); the sends
// open their connections lazily on first use and register how to close them.
//
// Sends not built yet: every kind but the gateway belongs to a family (HTTP,
// messages, gRPC, cloud, cloud destinations, databases); the HTTP, gRPC,
// message and database families send, the cloud families not yet. Until a kind's send is built, `Send`
// refuses the kind with the permanent kFamilyMissing, after the category
// and body checks. A kind that keeps a connection keeps it in the sender's
// Connection slot, destroyed by Close after the closing actions.
// Validation still accepts those kinds. The gateway belongs to no family:
// `Deliver` posts its bodies as they are.
//
// Thread-safety: `Send` and `Close` are serialised on the sender's mutex, so
// one sender delivers one branch at a time; the accessors are constant
// after `New`. Senders share nothing but the base client's connections when
// they need no TLS settings of their own.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/mutex.h"
#include "src/base/result.h"
#include "src/destination/kind.h"
#include "src/model/model.h"
#include "src/transport/http_client.h"

namespace quorvane::destination {

// The time-out of a send without a "timeout_seconds" setting.
inline constexpr std::chrono::seconds kDefaultSendTimeout{20};

// Messages of the sender core.
inline constexpr std::string_view kInvalidBody = "待发 Point 编码无效";
inline constexpr std::string_view kUnsupportedDestination =
    "不支持的 Destination";
// A destination address that does not parse; the address itself stays out
// of the text, since its query may carry a token.
inline constexpr std::string_view kInvalidURL = "目标 URL 无效";
// The refusal of a kind whose sender family is not built yet.
inline constexpr std::string_view kFamilyMissing =
    "该 Destination 类型的投递尚未提供";

class Sender {
 public:
  // Validates `destination` (the full strength, TLS files included) and
  // builds its HTTP client over `base`'s connections, or over a clone of
  // `base`'s settings with the destination's TLS settings when it names a CA,
  // a certificate or a server name. `base` null: the process's default
  // client. The errors of validation and of the TLS files.
  static base::Result<std::shared_ptr<Sender>> New(
      std::shared_ptr<transport::HttpClient> base,
      model::Destination destination);

  // Closes what Close has not.
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Delivers one branch: `body` is a point list in the protobuf encoding,
  // `category` the name of its points' category. Runs under `ctx` bounded by
  // the destination's time-out.
  SendResult Send(const base::Context& ctx, std::string_view category,
                  std::string_view body) QV_EXCLUDES(mu_);

  // Runs every registered closing action in registration order, once.
  // REQUIRES: no further Send.
  void Close() QV_EXCLUDES(mu_);
  // True once Close has run.
  bool closed() const QV_EXCLUDES(mu_);

  const model::Destination& destination() const { return destination_; }
  // The client of the HTTP family and of the gateway.
  const std::shared_ptr<transport::HttpClient>& http() const { return http_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  Sender(model::Destination destination, std::chrono::milliseconds timeout);

  const model::Destination destination_;
  const std::chrono::milliseconds timeout_;
  std::shared_ptr<transport::HttpClient> http_;  // set once by New
  mutable base::Mutex mu_;
  std::vector<std::function<void()>> closers_ QV_GUARDED_BY(mu_);
  std::unique_ptr<Connection> connection_ QV_GUARDED_BY(mu_);
  bool closed_ QV_GUARDED_BY(mu_) = false;
};

// True when a sender family serves `kind`: every kind of the catalogue but
// the gateway, which delivers on its own.
bool HasSenderFamily(std::string_view kind);

// The one delivery step of every kind: `body` (a point list in the
// protobuf encoding) of `category` to `d`, through `sender` (built for `d`)
// or, when it is null, through `shared` for a destination that needs no
// sender (NeedsSender) and a one-use sender over `shared` otherwise. A
// family kind goes through Sender::Send, a kind outside the families
// through its own delivery with the sender's client (or `shared`). A
// sender that cannot be built fails for good with its error's text.
SendResult Deliver(const base::Context& ctx, Sender* sender,
                   const std::shared_ptr<transport::HttpClient>& shared,
                   const model::Destination& d, std::string_view category,
                   std::string_view body);

// The time-out of a destination: "timeout_seconds" as an integer, or a
// float truncated toward zero; kDefaultSendTimeout otherwise.
std::chrono::milliseconds SendTimeout(const model::Destination& destination);

}  // namespace quorvane::destination
