#pragma once

// The records that cross the node endpoints (a worker's `Join` and its
// `Report`, the manager's `Identity` and `Plan`), the manager's records of
// its nodes and exclusive tasks, its persisted `State`, and the small shared
// operations of the cluster: identifiers, digests, whether a flow's source
// runs as one leased task, and the identity of that task's upstream.
//
// Records are plain values. Times are Unix milliseconds (0: never or none);
// epochs, recheck generations and report sequences are unsigned counters
// that only grow. Maps are keyed by flow ID unless said otherwise. JSON
// reading and writing live in src/cluster/json.h.
//
// Thread-safety: records are plain values; the functions are safe from any
// thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/json/value.h"
#include "src/model/model.h"
#include "src/source/manager.h"

namespace quorvane::cluster {

// The only node protocol version the manager accepts.
inline constexpr int64_t kProtocol = 2;
// Length of every lease, sent in each plan.
inline constexpr int64_t kLeaseMillis = 30000;

// The body of a join request.
struct Join {
  std::string id{};        // the worker ID it chose; 1 to 64 bytes
  std::string name{};      // at most 128 bytes; may be empty
  std::string token{};     // the one-use join token
  std::string hostname{};  // may be empty

  bool operator==(const Join&) const = default;
};

// What a successful join answers, and the worker's stored identity.
struct Identity {
  std::string id{};
  std::string manager_id{};
  std::string credential{};  // presented on every sync

  bool operator==(const Identity&) const = default;
};

// The hand-over position of an exclusive task.
struct Cursor {
  uint64_t epoch = 0;      // the task epoch the position was reached under
  std::string identity{};  // the source identity it belongs to
  std::string value{};     // the source's own cursor text

  bool operator==(const Cursor&) const = default;
};

// The outcome of one command.
struct Result {
  // The diagnostic report of a "diagnostic" command; null when absent.
  base::json::Value diagnostic{};
  std::string error{};  // non-empty: the command failed
  std::vector<model::Item> items{};
  bool done = false;

  bool operator==(const Result&) const = default;
};

// The body of a sync request: what the worker runs and holds.
struct Report {
  int64_t inflight_inputs = 0;
  uint64_t recheck = 0;  // the generation taken from the last plan
  // The version whose installation or start last failed, per flow.
  std::map<std::string, int64_t> attempted{};
  std::string instance{};  // new at every start of the worker process
  uint64_t sequence = 0;   // one more at every report of the instance
  int64_t sample_at = 0;
  std::string hostname{};
  std::string version{};
  int64_t protocol = 0;
  bool healthy = false;
  bool ready = false;
  bool drained = false;
  bool stopped = false;  // the final report of a worker shutting down
  int64_t queue_limit = 0;
  std::map<std::string, int64_t> installed{};
  std::map<std::string, std::string> errors{};
  std::map<std::string, uint64_t> released{};  // highest released epoch
  std::map<std::string, uint64_t> active{};    // running, with their epochs
  std::vector<model::Item> failures{};
  std::vector<model::Stats> stats{};
  std::map<std::string, source::State> sources{};
  std::map<std::string, std::vector<model::DestinationStats>> targets{};
  std::map<std::string, Cursor> cursors{};
  // By command ID; left out when empty.
  std::map<std::string, Result> results{};

  bool operator==(const Report&) const = default;
};

// One flow version given to a worker.
struct Assignment {
  int64_t version_id = 0;
  model::Version version{};  // its flow's revision holds version_id
  uint64_t epoch = 0;        // 0 for shared and cached versions
  bool exclusive = false;
  std::string identity{};  // empty for shared and cached versions
  std::string cursor{};    // the hand-over cursor; left out when empty

  bool operator==(const Assignment&) const = default;
};

// A request the manager queues for one worker.
struct Command {
  std::string id{};
  std::string kind{};  // "delete", "replay", "sample", "diagnostic"
  int64_t item_id = 0;
  // The diagnostic request of a "diagnostic" command; null when absent.
  base::json::Value diagnostic{};
  int64_t deadline = 0;  // left out when 0

  bool operator==(const Command&) const = default;
};

// The reply of a sync.
struct Plan {
  bool lease_all = false;
  uint64_t recheck = 0;
  // Versions to keep installed without running; null when none.
  std::optional<std::vector<Assignment>> cached_versions{};
  // Command IDs whose results the manager has taken; null when none.
  std::optional<std::vector<std::string>> ack_results{};
  std::string manager_id{};
  int64_t lease_millis = 0;
  bool draining = false;
  std::vector<Assignment> assignments{};
  std::vector<Command> commands{};

  bool operator==(const Plan&) const = default;
};

// The manager's record of one exclusive task.
struct Task {
  std::string task_id{};  // flow ID, ":", source identity
  std::string flow_id{};
  std::string identity{};
  std::string owner_node_id{};  // empty when nobody holds it
  uint64_t assignment_epoch = 0;
  int64_t version = 0;
  int64_t lease_until = 0;  // 0 right after a move
  std::string cursor{};     // left out when empty

  bool operator==(const Task&) const = default;
};

// The manager's record of one worker.
struct Node {
  uint64_t recheck = 0;  // raised by every resume
  std::string id{};
  std::string name{};
  std::string hostname{};
  std::map<std::string, std::string> labels{};  // at most 32
  bool local = false;
  bool assign = false;  // may be given new tasks
  bool draining = false;
  bool removed = false;
  std::string operation_id{};  // the current drain; left out when empty
  int64_t last_seen = 0;
  bool online = false;  // computed for views; stored false
  bool ready = false;
  Report report{};  // the last accepted one, without results

  bool operator==(const Node&) const = default;
};

// A node as the manager keeps it. The credential and the join token are
// kept only as digests, so reading the state gives no secret away.
struct SavedNode {
  Node node{};
  std::string credential{};  // `Hash` of the node credential
  // `Hash` of the join token that created the node, until its first
  // accepted sync; empty for the local node.
  std::string join_hash{};
  std::map<std::string, int64_t> assigned{};      // version last assigned
  std::map<std::string, uint64_t> assigned_at{};  // report sequence of it

  bool operator==(const SavedNode&) const = default;
};

// An issued join token; the token itself is never stored.
struct JoinTokenRecord {
  std::string hash{};
  int64_t until = 0;
  std::string used_by{};  // the worker that consumed it

  bool operator==(const JoinTokenRecord&) const = default;
};

// The manager's persisted state (the settings key kStateKey).
struct State {
  // Pending commands, by node ID and command ID.
  std::map<std::string, std::map<std::string, Command>> commands{};
  std::string id{};  // the manager ID, made once
  std::map<std::string, SavedNode> nodes{};
  std::vector<JoinTokenRecord> tokens{};
  std::map<std::string, Task> tasks{};
  std::vector<std::string> audit{};  // one text per removal, the last 100

  bool operator==(const State&) const = default;
};

// The settings key of the manager's state in its store.
inline constexpr std::string_view kStateKey = "cluster";

// A new identifier, join token or credential: 24 secure random bytes as 48
// lower-case hexadecimal digits.
std::string RandomID();

// The SHA-256 of `text` as 64 lower-case hexadecimal digits; tokens and
// credentials are kept and compared only in this form.
std::string Hash(std::string_view text);

// Whether the presented secret's digest equals `digest`, in constant time.
bool SecretMatches(std::string_view secret, std::string_view digest);

// Whether the flow's source runs as one leased task rather than on every
// eligible worker.
bool Exclusive(const model::Flow& flow);

// Inside the flow's run location: the location is empty or names the node.
bool InLocation(const model::Flow& flow, std::string_view node_id);

// The digest that names the upstream of the flow's source: its kind, its
// pagination contract and the settings that choose the upstream. Anything
// else may change without starting a new task.
std::string SourceIdentity(const model::Flow& flow);

}  // namespace quorvane::cluster
