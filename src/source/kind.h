#pragma once

// One source kind is one constant row (`Kind`) in its own file pair under
// kinds/, and one line of the registry (registry.cc). The row holds what
// the console shows of the kind and every property the generic code asks
// about it; its hooks are where the kind's own file takes part in the
// checks, the push intake, the runner, sampling and the cursor. A hook left
// null means the kind adds nothing at that stage; the stages that must
// answer for every kind (push intake, the runner) then give the one
// "not built yet" text of that stage (kind.cc).
//
// Thread-safety: rows are constants; hooks keep no state of their own.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/result.h"
#include "src/kind/catalogue.h"
#include "src/kind/probe.h"
#include "src/model/model.h"

namespace quorvane::source {

class Adapter;
class HttpClient;
struct Platform;
struct PushCall;
struct PushResult;
struct SnapshotRead;

// Modes of intake.
inline constexpr std::string_view kModePush = "push";
inline constexpr std::string_view kModePull = "pull";
inline constexpr std::string_view kModeConsume = "consume";
inline constexpr std::string_view kModeListen = "listen";
inline constexpr std::string_view kModeSubscribe = "subscribe";

// Display groups.
inline constexpr std::string_view kGroupCloud = "云服务";
inline constexpr std::string_view kGroupNetwork = "网络协议";
inline constexpr std::string_view kGroupMessaging = "消息系统";
inline constexpr std::string_view kGroupTelemetry = "遥测协议";
inline constexpr std::string_view kGroupMetrics = "指标";

// Signal lists most kinds share.
inline constexpr std::string_view kSignalsLogging = "logging";
inline constexpr std::string_view kSignalsMetric = "metric";
inline constexpr std::string_view kSignalsThree = "logging,metric,tracing";

// The makers of a row's defaults.
using kind::Int;
using kind::Text;

struct Kind {
  // What the console shows: type, name, group, signals, required keys,
  // defaults, the mode (one of kMode*; empty only for no kind) and the
  // documentation page (empty: the catalogue's page of the type).
  kind::Row row{};

  // --- Properties the generic code reads ---
  // The schemes a `url` setting may use, as the refusal names them.
  std::string_view url_schemes = "http,https";
  // Whether `transport` may be "udp".
  bool udp = false;
  // Whether the upstream spreads its input over every consumer, so every
  // eligible worker runs the source; otherwise a pull, subscribe or
  // consume kind runs as one leased task. `shared_input_when` decides it
  // from the settings when the upstream shares only in some modes.
  bool shared_input = false;
  bool (*shared_input_when)(const model::ConfigMap& config) = nullptr;
  // Whether the cursor key tells one upstream from another beyond the
  // upstream settings, so it is part of the upstream's identity.
  bool cursor_names_upstream = false;
  // Push kinds: an Authorization scheme besides "Bearer " that carries the
  // access token, and a header that carries it when Authorization does
  // not; the listener reads both in catalogue order for any flow.
  std::string_view token_scheme{};
  std::string_view token_header{};
  // Pull kinds: the Authorization scheme the poller sends "token" with;
  // empty means "Bearer ".
  std::string_view poll_token_scheme{};
  // Push kinds: whether the agent's point write path (its category routes
  // and the query token) belongs to this kind.
  bool point_write_path = false;
  // Push kinds: a success is answered 200 with this Content-Type and no
  // body, whatever its reply value, unless the request's Content-Type
  // contains "json"; empty means the reply value (or 204) answers.
  std::string_view bare_reply_type{};
  // Diagnostics: a `tls_ca` alone means TLS for the kind's client.
  bool tls_implied_by_ca = false;
  // Diagnostics: a sample shows one of several upstream targets only.
  bool sample_covers_one_target = false;

  // --- Hooks ---
  // The stage "kind settings" of the configuration check (after the
  // transport check, before the URL check): the kind's first failure.
  base::Error (*check)(const model::ConfigMap& config) = nullptr;
  // Only the integer settings of that stage, with the same texts.
  base::Error (*check_numbers)(const model::ConfigMap& config) = nullptr;
  // The address the pre-start check binds for a kind that is not of mode
  // listen (a listen kind binds its `address`); empty binds nothing.
  std::string_view (*bind_address)(const model::ConfigMap& config) = nullptr;
  // The last stage of the pre-start check: what only this machine can
  // prove, such as usable cloud credentials.
  base::Error (*prepare)(const base::Context& ctx,
                         const model::ConfigMap& config,
                         const Platform& platform) = nullptr;
  // A push kind's decoder of one request (push.h).
  PushResult (*push)(PushCall& call) = nullptr;
  // A push kind that also runs an adapter with these settings (a receiver
  // of its own beside the ingest listener).
  bool (*push_runs)(const model::ConfigMap& config) = nullptr;
  // The adapter family the runner runs until it fails or `ctx` ends.
  base::Error (*run)(Adapter& adapter, const base::Context& ctx) = nullptr;
  // The one read of a snapshot sample (sample.h); null means one poll of
  // the HTTP poller.
  base::Error (*sample)(SnapshotRead& read) = nullptr;
  // Reshapes the batch a snapshot sample captured into what it shows.
  base::Error (*sample_data)(model::Batch& batch,
                             const model::ConfigMap& config,
                             const Platform& platform) = nullptr;
  // One poll of the HTTP poller (poll.h) with the run's client; null
  // emits the body of one request of "url" as it came.
  base::Error (*fetch)(Adapter& adapter, const base::Context& ctx,
                       HttpClient& client) = nullptr;
  // The durable cursor identity (cursor_key.h); null means none.
  std::string (*cursor_key)(const model::ConfigMap& config) = nullptr;
  // The connection probe of the upstream; null: the generic probes (none
  // for push and listen kinds, an HTTP GET of an http(s) address, else a
  // TCP or TLS dial).
  kind::ProbeFn probe = nullptr;
  // The address the generic probes try; null: `url`.
  std::string (*probe_url)(const model::ConfigMap& config) = nullptr;
  // A diagnostic sample read straight from the upstream, newest data
  // first, without consuming it; nullopt leaves the sample to the running
  // source.
  std::optional<base::Result<model::Batch>> (*read_newest)(
      const base::Context& ctx, const model::ConfigMap& config) = nullptr;
};

// The Authorization scheme a kind's outgoing requests send "token" with:
// its poll_token_scheme, else "Bearer ".
std::string_view TokenScheme(const Kind& kind);

// The texts of the stages a kind has not been built for yet: the one place
// that words them.
//
// The runner's, for a kind without `run` ("Source <type> 没有运行适配器").
base::Error NoRunAdapter(std::string_view type);
// The push intake's, for a kind without `push`: a push kind whose decoder
// has not arrived, or a kind (known or not) that takes no HTTP input.
base::Error NoPushDecoder(std::string_view type);

}  // namespace quorvane::source
