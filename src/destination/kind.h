#pragma once

// A destination kind: its catalogue row, what the generic rules and the
// engine need to know of it, and its hooks. Every kind is one constant in
// its own header under kinds/ and one line of the registry
// (kinds/registry.cc); nothing outside kinds/ names a kind.
//
// Thread-safety: constants and pure lookups.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/kind/catalogue.h"
#include "src/kind/probe.h"
#include "src/model/model.h"
#include "src/point/point.h"
#include "src/transport/http_client.h"

namespace quorvane::destination {

// What one send gives: the HTTP status for the HTTP family, 204 for every
// other family on success; and the error, a delivery error (error.h) when
// the sender knows whether retrying can help.
struct SendResult {
  int status = 0;
  base::Error error{};
};

// The sender families, each serving the kinds of one protocol group. A
// kind outside every family (kNone) delivers through its own `deliver`.
enum class Family : uint8_t {
  kNone,
  kHTTP,
  kMessages,
  kGRPC,
  kCloud,
  kCloudDestination,
  kDatabase,
};

// What a kind keeps open in its sender between sends: made by the first
// send that needs it, destroyed (and so closed) by the sender's Close.
// Thread-safety: used under the sender's mutex only.
class Connection {
 public:
  virtual ~Connection() = default;
};

// One branch as a kind's send receives it.
struct SendCall {
  const base::Context& ctx;
  const model::Destination& destination;
  transport::HttpClient& http;  // the destination's client
  std::string_view category;
  std::string_view body;  // a point list in the protobuf encoding
  // The points of `body`; empty when the kind takes the body as it is.
  std::span<const point::Point> points;
  // The sender's connection slot, empty until a send fills it; null for a
  // delivery outside a sender.
  std::unique_ptr<Connection>* connection = nullptr;
};

using CheckFn = base::Error (*)(const model::Destination& d);
using SendFn = SendResult (*)(const SendCall& call);
using ForwardsFn = bool (*)(const model::Destination& d);
// A read-only access check over a call without a connection slot.
using CloudCheckFn = base::Error (*)(const SendCall& call);

// The widest send window of any kind. A gateway answers a small body in
// about the time it takes to prepare the next few, so a lane needs this many
// bodies in flight to keep pace with the intake of a busy flow.
inline constexpr int kMaxSendWindow = 16;

struct Kind {
  kind::Row row;
  Family family = Family::kNone;
  // The URL schemes of the address (lower case); none listed: http, https.
  std::array<std::string_view, 5> schemes{};
  bool gzip = false;  // may compress its bodies
  bool udp = false;   // may send over UDP, where TLS is refused
  // Branches of one lane being sent at once; more than one lets them
  // arrive in any order.
  int send_window = 1;
  // Without settings the kind sends over the engine's shared client and
  // needs no sender of its own.
  bool shares_client = false;

  // Validation runs `early` right after the kind is known and `late` right
  // after the signals (validate.h); null: nothing of the kind's own.
  CheckFn early = nullptr;
  CheckFn late = nullptr;
  // True when a record's bodies go out as they are, checked on the wire
  // only, rather than decoded; null: always decoded.
  ForwardsFn forwards = nullptr;
  // The family's send of one branch, after the sender core's checks; null:
  // not built yet (NotBuilt).
  SendFn send = nullptr;
  // The whole delivery of a kind outside the families: the body as it is,
  // over the destination's client.
  SendFn deliver = nullptr;

  // The connection probe of the kind's remote system; null: the generic
  // probes (a HEAD request to an http(s) address, else a TCP or TLS dial).
  kind::ProbeFn probe = nullptr;
  // The headers of the generic HEAD request; null: kind::DestinationHeaders.
  kind::Headers (*probe_headers)(const base::json::Value& config) = nullptr;
  // The HEAD request carries the token as the address's `token` parameter.
  bool probe_token_in_query = false;
  // The cloud kinds' read-only access check (cloud_family.h); null: none.
  CloudCheckFn cloud_check = nullptr;
};

// Every kind, in the console's order.
std::span<const Kind* const> Kinds();

// The kind of `type` (compared exactly, case-sensitive), or nullptr.
const Kind* FindKind(std::string_view type);

// The one answer of a kind whose delivery is not built yet: the permanent
// "该 Destination 类型的投递尚未提供".
SendResult NotBuilt();

// The send window of the destination's kind; 1 for an unknown kind.
int SendWindow(const model::Destination& d);

// False when the destination's delivery needs no sender of its own: a kind
// that shares the engine's client, with no settings.
bool NeedsSender(const model::Destination& d);

}  // namespace quorvane::destination
