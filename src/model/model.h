#pragma once

// The configuration and queue records that the whole system passes around
// and stores, with the checks that do not depend on a source or destination
// kind and the routines that turn destination settings into ID lists.
//
// Records are plain values. Where the JSON form tells an absent list, map or
// byte string (written as null) from an empty one, the member is a
// std::optional (or, for the free-form configuration maps, a JSON value that
// is null when absent); members whose JSON form omits them when empty are
// plain containers. JSON reading and writing live in src/model/json.h.
//
// Thread-safety: records are plain values; the functions are pure.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/base/json/value.h"
#include "src/base/result.h"

namespace quorvane::model {

// A free-form configuration map: null when absent, otherwise a JSON object
// whose numbers keep the integer/float distinction of their input.
using ConfigMap = base::json::Value;

// The destination kind of an empty `Destination::type`: the gateway.
inline constexpr std::string_view kDefaultDestinationKind = "vossmere";

// The input of a flow.
struct Source {
  std::string type{};  // source kind key
  ConfigMap config{};  // the kind's options; null when absent

  bool operator==(const Source&) const = default;
};

// A delivery target.
struct Destination {
  std::string id{};
  std::string name{};
  std::string url{};
  std::string token{};  // credential of the gateway kind
  std::string type{};   // kind key; empty means kDefaultDestinationKind
  ConfigMap config{};   // the kind's options; null when absent

  bool operator==(const Destination&) const = default;

  // `type`, or kDefaultDestinationKind when it is empty.
  std::string_view Kind() const;

  // The kind-independent check: a non-blank name, and for the gateway kind
  // an http(s) URL without user information, fragment or query, and a token.
  base::Error Validate() const;
};

// One node of a routing condition tree: a leaf (tag comparison) or a group
// (`match` with `conditions`).
struct RouteCondition {
  std::string tag{};
  std::string op{};  // "operator" in JSON: empty, "eq", "neq", "exists", ...
  std::string value{};
  std::string match{};  // group: "all" or "any"
  // Group children. A present but empty list still makes the node a group.
  std::optional<std::vector<RouteCondition>> conditions{};

  bool operator==(const RouteCondition&) const = default;

  // The check of this node at `depth` (the top node of a tree has depth 1).
  base::Error Validate(int depth) const;
};

// Maximum nesting of condition groups.
inline constexpr int kMaxConditionDepth = 8;

// One routing rule.
struct RouteRule {
  std::string value{};           // routing tag value selecting the rule
  std::string destination_id{};  // used only when destination_ids is empty
  std::vector<std::string> destination_ids{};
  std::optional<RouteCondition> when{};  // selects the rule instead of `value`

  bool operator==(const RouteRule&) const = default;

  // The rule's targets: destination_ids without empty IDs and repeats, or
  // destination_id alone when the list is empty.
  std::vector<std::string> Outputs() const;
};

// Tag routing of a flow.
struct Routing {
  std::string tag{};
  std::optional<std::vector<RouteRule>> rules{};  // null when absent

  bool operator==(const Routing&) const = default;

  // The check of the rules and their condition trees; rule numbers in the
  // messages count from 1.
  base::Error Validate() const;
};

// The check of a flow's routing; an absent routing passes.
base::Error Validate(const std::optional<Routing>& routing);

// The configuration of one data flow.
struct Flow {
  std::vector<std::string> worker_ids{};
  std::string ack_policy{};
  std::string id{};
  std::string name{};
  Source source{};
  // Pipeline script per data category name; null when absent.
  std::optional<std::map<std::string, std::string>> pipelines{};
  std::string destination_id{};  // used only when destination_ids is empty
  std::vector<std::string> destination_ids{};
  std::optional<Routing> routing{};  // absent: every point to the defaults
  int64_t queue_bytes = 0;
  bool enabled = false;
  int64_t revision = 0;  // active published version ID; concurrency token

  bool operator==(const Flow&) const = default;

  // The default targets, as RouteRule::Outputs does for a rule.
  std::vector<std::string> Outputs() const;
};

// The immutable published snapshot of a flow. Its numeric ID is the store's
// key, not part of the record.
struct Version {
  Flow flow{};
  Destination destination{};  // the main destination given at publish
  std::map<std::string, Destination> route_destinations{};
  std::map<std::string, Destination> destinations{};

  bool operator==(const Version&) const = default;

  // The flow's default targets, or the main destination's ID alone (even
  // when empty) when the flow has none.
  std::vector<std::string> Outputs() const;
  // Every destination ID the version can deliver to: the defaults, then
  // each rule's targets, without empty IDs and repeats.
  std::vector<std::string> TargetIDs() const;
  // The copy of a destination: the main one for an empty ID or its own ID,
  // then `destinations`, then `route_destinations`.
  base::Result<Destination> Target(std::string_view id) const;
};

// What a source enqueues; its JSON is the payload of an input queue item.
struct Batch {
  std::string cursor_key{};
  std::string next_cursor{};
  std::string format{};
  std::string category{};
  std::optional<std::string> data{};  // raw bytes; null when absent
  std::map<std::string, std::string> tags{};
  int64_t received_at = 0;  // Unix nanoseconds

  bool operator==(const Batch&) const = default;
};

// Item states.
inline constexpr std::string_view kStateReceived = "received";
inline constexpr std::string_view kStateReady = "ready";
inline constexpr std::string_view kStateFailed = "failed";

// One durable queue entry: an input batch or an output branch.
struct Item {
  std::string worker_id{};
  int64_t receipt = 0;
  std::string cursor_key{};
  int64_t id = 0;
  std::string flow_id{};
  int64_t version_id = 0;
  std::string state{};
  std::string category{};
  std::string payload{};  // bytes; empty in the store's index
  std::string error{};
  int64_t attempts = 0;
  int64_t created_at = 0;  // Unix milliseconds
  std::string destination_id{};

  bool operator==(const Item&) const = default;
};

// Counters of one flow.
struct Stats {
  std::string id{};
  int64_t pending = 0;
  int64_t failed = 0;
  int64_t bytes = 0;
  int64_t received = 0;
  int64_t sent = 0;
  int64_t dropped = 0;
  int64_t last_sent = 0;  // Unix milliseconds
  std::string last_error{};

  bool operator==(const Stats&) const = default;
};

// The delivery counter of one destination within one flow version.
struct DestinationStats {
  std::string destination_id{};
  int64_t sent = 0;
  int64_t last_sent = 0;  // Unix milliseconds

  bool operator==(const DestinationStats&) const = default;
};

}  // namespace quorvane::model
