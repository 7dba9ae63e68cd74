/*
 * Carries nodes through their life: JoinToken issues a token, Join trades it for a credential, and
 * Authenticate checks that credential afterwards. Drain and Resume move a node out of and back
 * into service, and Remove ends it while keeping its record, so the ID stays taken. The mutating
 * methods share one pattern: check first, copy what will change, edit state_ in place, call
 * PersistLocked, and put the copy back if that fails. A new mutation has to follow the same order,
 * because the whole state is written at once and a leftover edit would go out with the next write.
 */
#include "src/cluster/manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>
#include <utility>

#include "src/base/clock.h"
#include "src/base/crypto.h"
#include "src/cluster/json.h"
#include "src/store/errors.h"
#include "src/store/facets.h"

namespace quorvane::cluster {

using base::Error;

namespace {

// "2006-01-02T15:04:05Z07:00" of a Unix ms time in the process's zone.
std::string Rfc3339(int64_t unix_ms) {
  // Division truncates toward zero, so a negative remainder needs one second less to round down:
  // -1500 ms gives -1 with remainder -500, and becomes -2.
  int64_t sec = unix_ms / 1000;
  if (unix_ms % 1000 < 0) --sec;
  const time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  // A time whose year does not fit struct tm yields the plain number of seconds instead of a date.
  if (localtime_r(&t, &tm) == nullptr) return fmt::format("{}", sec);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}",
                                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (tm.tm_gmtoff == 0) return out + "Z";
  // The sign is split off before dividing, so that hours and minutes do not both carry it: -19800
  // s is -330 min, which prints as "-05:30".
  const long off_min = tm.tm_gmtoff / 60;
  const long abs_min = off_min < 0 ? -off_min : off_min;
  return out + fmt::format("{}{:02d}:{:02d}", off_min < 0 ? '-' : '+',
                           abs_min / 60, abs_min % 60);
}

}  // namespace

base::Result<std::unique_ptr<Manager>> NewManager(store::Configuration* store,
                                                  const base::Clock& clock) {
  const int64_t now = base::UnixMillis(clock.WallNow());
  State state;
  // Assumes an existing state until the lookup says otherwise. With now = 1000000 the barrier is
  // 1035000.
  int64_t barrier = now + kRestartBarrierMillis;
  bool fresh = false;
  base::Result<std::string> stored = store->Setting(kStateKey);
  if (stored.ok()) {
    // A stored state that does not parse ends the start here. Going on with a new one would
    // overwrite the registered nodes at the next write.
    QV_ASSIGN_OR_RETURN(state, UnmarshalJson<State>(*stored));
  } else if (stored.error().Is(store::ErrNotFound)) {
    // Nothing existed before, so no owner can hold a lease that a barrier
    // would have to wait for.
    barrier = 0;
    state.id = RandomID();
    fresh = true;
  } else {
    // A failed read is not proof that nothing is stored, so it must not take the path that creates
    // a new identity.
    return stored.error();
  }
  std::unique_ptr<Manager> m(
      new Manager(store, clock, std::move(state), barrier));
  // A loaded state is not written back at start. The new ID has to be stored before the manager is
  // handed out, or a restart would produce a different one. The lock is scoped to this block and
  // so is released before a failed write destroys the manager.
  if (fresh) {
    base::MutexLock lock(&m->mu_);
    QV_RETURN_IF_ERROR(m->PersistLocked());
  }
  return m;
}

// id_ is copied from `state` in the initializer list, before the body moves `state` away, which
// lets ID() answer without the lock.
Manager::Manager(store::Configuration* store, const base::Clock& clock,
                 State state, int64_t barrier)
    : store_(store), clock_(clock), id_(state.id), barrier_(barrier) {
  base::MutexLock lock(&mu_);
  state_ = std::move(state);
}

int64_t Manager::NowMs() const { return base::UnixMillis(clock_.WallNow()); }

// A marshalling failure is returned just like a store failure, so callers need a single undo path
// for both.
Error Manager::PersistLocked() {
  QV_ASSIGN_OR_RETURN(std::string text, MarshalJson(state_));
  return store_->SetSetting(kStateKey, text);
}

// The pointer leads into state_.nodes, so it must not be used after mu_ is released or the entry
// is erased. Removed nodes are found as well; callers that care check `removed` themselves.
SavedNode* Manager::FindLocked(std::string_view id) {
  auto it = state_.nodes.find(std::string(id));
  return it == state_.nodes.end() ? nullptr : &it->second;
}

base::Result<IssuedToken> Manager::JoinToken() {
  base::MutexLock lock(&mu_);
  const int64_t now = NowMs();
  IssuedToken issued{.token = RandomID(), .until = now + kJoinTokenMillis};
  // Expired tokens are dropped here, on the way to issuing a new one. Used tokens stay until they
  // expire and count toward the limit.
  std::vector<JoinTokenRecord> live;
  for (const JoinTokenRecord& t : state_.tokens) {
    if (t.until > now) live.push_back(t);
  }
  // Nothing has been changed yet, so this refusal needs no undo.
  if (live.size() >= kMaxLiveTokens) return ErrTooManyTokens;
  live.push_back({.hash = Hash(issued.token), .until = issued.until});
  // `previous` still holds the expired records too, so a failed write restores the exact earlier
  // list.
  std::vector<JoinTokenRecord> previous = std::exchange(state_.tokens, live);
  if (Error err = PersistLocked(); !err.ok()) {
    state_.tokens = std::move(previous);
    return err;
  }
  return issued;
}

// Takes one of two paths. A known ID is treated as a repeated join and can only have its
// credential replaced; an unknown ID needs an unused token and creates the node. A removed node
// still counts as known, and is refused on the first path.
base::Result<Identity> Manager::Join(std::string_view id, std::string_view name,
                                     std::string_view token,
                                     std::string_view hostname) {
  if (id.empty() || id.size() > kMaxWorkerIdBytes ||
      name.size() > kMaxNameBytes) {
    return ErrWorkerIdentity;
  }
  base::MutexLock lock(&mu_);
  const int64_t now = NowMs();
  const std::string token_hash = Hash(token);
  // The end is exclusive: a token with until = 600000 is good at 599999 and dead at 600000.
  auto live_token = [&](const JoinTokenRecord& t) {
    return base::ConstantTimeEqual(t.hash, token_hash) && t.until > now;
  };
  const std::string credential = RandomID();
  if (SavedNode* saved = FindLocked(id)) {
    // A repeat, for instance after a lost answer: only with the token that
    // created the node, while it lives and before the first sync.
    if (saved->node.local || saved->node.removed ||
        !base::ConstantTimeEqual(saved->join_hash, token_hash) ||
        std::none_of(state_.tokens.begin(), state_.tokens.end(), live_token)) {
      return ErrIdentityUsed;
    }
    // The earlier credential exists nowhere but in the lost answer; a new
    // one replaces it rather than being read back from the state.
    std::string previous = std::exchange(saved->credential, Hash(credential));
    // Putting the old digest back keeps the earlier credential working when the new one could not
    // be stored.
    if (Error err = PersistLocked(); !err.ok()) {
      saved->credential = std::move(previous);
      return err;
    }
    return Identity{
        .id = std::string(id), .manager_id = id_, .credential = credential};
  }
  // Unlike the repeat above, a first join also demands that no node has used the token.
  auto t = std::find_if(state_.tokens.begin(), state_.tokens.end(),
                        [&](const JoinTokenRecord& t) {
                          return live_token(t) && t.used_by.empty();
                        });
  if (t == state_.tokens.end()) return ErrJoinToken;
  SavedNode saved;
  saved.node.id = std::string(id);
  saved.node.name = std::string(name);
  saved.node.hostname = std::string(hostname);
  saved.node.assign = true;
  saved.credential = Hash(credential);
  // Remembering which token created the node is what lets the repeat path recognise the same
  // worker.
  saved.join_hash = token_hash;
  state_.nodes.emplace(std::string(id), std::move(saved));
  // The token is marked, not erased, because a repeated join must still find it among the live
  // ones.
  t->used_by = std::string(id);
  // Both edits are undone together. Erasing the node alone would leave a token spent on a node
  // that does not exist.
  if (Error err = PersistLocked(); !err.ok()) {
    state_.nodes.erase(std::string(id));
    t->used_by.clear();
    return err;
  }
  return Identity{
      .id = std::string(id), .manager_id = id_, .credential = credential};
}

base::Result<Identity> Manager::Local(std::string_view id,
                                      std::string_view name) {
  base::MutexLock lock(&mu_);
  SavedNode* existing = FindLocked(id);
  // The order of the checks decides the error: a remote ID first, then another local node that is
  // not removed, then this ID's own removal.
  if (existing != nullptr && !existing->node.local) return ErrLocalIsRemote;
  for (const auto& entry : state_.nodes) {
    const Node& n = entry.second.node;
    if (n.id != id && n.local && !n.removed) return ErrSecondLocal;
  }
  if (existing != nullptr && existing->node.removed) return ErrLocalRevoked;
  const std::string credential = RandomID();
  // Empty means the node is being created, which tells the undo below whether to restore a record
  // or erase one.
  std::optional<SavedNode> previous;
  if (existing != nullptr) {
    // Its stored name stays; the name given now is not taken.
    previous = *existing;
    existing->credential = Hash(credential);
  } else {
    SavedNode saved;
    saved.node.id = std::string(id);
    saved.node.name = std::string(name);
    saved.node.local = true;
    saved.node.assign = true;
    saved.credential = Hash(credential);
    state_.nodes.emplace(std::string(id), std::move(saved));
  }
  if (Error err = PersistLocked(); !err.ok()) {
    if (previous) {
      *FindLocked(id) = std::move(*previous);
    } else {
      state_.nodes.erase(std::string(id));
    }
    return err;
  }
  // Set only after the write succeeded, so a failed call does not lift the instance fence.
  reregistered_.insert(std::string(id));
  return Identity{
      .id = std::string(id), .manager_id = id_, .credential = credential};
}

bool Manager::Authenticate(std::string_view id, std::string_view credential) {
  base::MutexLock lock(&mu_);
  const SavedNode* saved = FindLocked(id);
  return saved != nullptr && !saved->node.removed &&
         SecretMatches(credential, saved->credential);
}

std::vector<Node> Manager::Nodes() {
  base::MutexLock lock(&mu_);
  return NodesLocked();
}

// Works on copies, so neither the mask nor the computed flags reach state_ or the store.
std::vector<Node> Manager::NodesLocked() const {
  const int64_t now = NowMs();
  std::vector<Node> out;
  out.reserve(state_.nodes.size());
  for (const auto& entry : state_.nodes) {
    Node n = entry.second.node;
    for (auto& cursor : n.report.cursors) cursor.second.value = "********";
    // The bound is strict: last seen 14999 ms ago is online, 15000 ms ago is not. A stopped report
    // takes the node offline without waiting for that time.
    n.online =
        !n.removed && !n.report.stopped && now - n.last_seen < kOnlineMillis;
    n.ready = n.online && n.report.ready && !n.draining;
    out.push_back(std::move(n));
  }
  std::stable_sort(out.begin(), out.end(), [](const Node& a, const Node& b) {
    if (a.local != b.local) return a.local;
    return a.id < b.id;
  });
  return out;
}

Error Manager::Edit(std::string_view id, std::string_view name,
                    const std::map<std::string, std::string>& labels,
                    std::optional<bool> assign) {
  base::MutexLock lock(&mu_);
  SavedNode* saved = FindLocked(id);
  if (saved == nullptr) return store::ErrNotFound;
  // Both limits are inclusive and are checked before the first edit, so a refusal leaves the node
  // as it was.
  if (name.size() > kMaxNameBytes || labels.size() > kMaxLabels) {
    return ErrNameTooLong;
  }
  const Node previous = saved->node;
  saved->node.name = std::string(name);
  saved->node.labels = labels;
  if (assign.has_value()) saved->node.assign = *assign;
  if (Error err = PersistLocked(); !err.ok()) {
    saved->node = previous;
    return err;
  }
  return Error();
}

base::Result<std::string> Manager::Drain(std::string_view id) {
  base::MutexLock lock(&mu_);
  SavedNode* saved = FindLocked(id);
  if (saved == nullptr) return store::ErrNotFound;
  const Node previous = saved->node;
  // Draining twice keeps the first operation ID, so a caller that repeats the request can go on
  // tracking the same drain.
  if (!saved->node.draining) {
    saved->node.draining = true;
    saved->node.operation_id = RandomID();
  }
  if (Error err = PersistLocked(); !err.ok()) {
    saved->node = previous;
    return err;
  }
  return saved->node.operation_id;
}

Error Manager::Resume(std::string_view id) {
  base::MutexLock lock(&mu_);
  SavedNode* saved = FindLocked(id);
  if (saved == nullptr) return store::ErrNotFound;
  Node& node = saved->node;
  // Seen exactly kOnlineMillis ago still passes, although the views
  // already show the node offline.
  if (node.removed || !node.report.healthy ||
      NowMs() - node.last_seen > kOnlineMillis) {
    return ErrNotResumable;
  }
  const Node previous = node;
  // Raising the generation invalidates a drained confirmation from before the resume; Remove
  // compares the two numbers.
  ++node.recheck;
  node.draining = false;
  node.operation_id.clear();
  node.assign = true;
  if (Error err = PersistLocked(); !err.ok()) {
    node = previous;
    return err;
  }
  return Error();
}

Error Manager::Remove(std::string_view id, bool force) {
  base::MutexLock lock(&mu_);
  SavedNode* saved = FindLocked(id);
  if (saved == nullptr) return store::ErrNotFound;
  const Node& node = saved->node;
  // Comes before the look at `force`, so forcing does not remove a local node either.
  if (node.local) return ErrRemoveLocal;
  const int64_t now = NowMs();
  // A drained report sent before the last resume carries an older recheck
  // generation and no longer counts.
  if (!force && !(node.draining && node.report.drained &&
                  node.report.recheck == node.recheck &&
                  now - node.last_seen <= kOnlineMillis)) {
    return ErrNotDrained;
  }
  // The whole record is copied, not just its node, because the credential changes as well.
  const SavedNode previous = *saved;
  const std::vector<std::string> previous_audit = state_.audit;
  saved->node.removed = true;
  // A digest of a credential nobody ever receives: the worker's own stops
  // working at once, and the ID cannot join again.
  saved->credential = Hash(RandomID());
  state_.audit.push_back(Rfc3339(now) + " remove " + std::string(id));
  // Drops from the front, where the oldest lines are: with 101 entries, end minus 100 is the
  // second one, so exactly one is erased.
  if (state_.audit.size() > kMaxAuditTexts) {
    state_.audit.erase(state_.audit.begin(),
                       state_.audit.end() - kMaxAuditTexts);
  }
  if (Error err = PersistLocked(); !err.ok()) {
    *saved = previous;
    state_.audit = previous_audit;
    return err;
  }
  return Error();
}

Error Manager::ValidateLocation(const model::Flow& flow) {
  base::MutexLock lock(&mu_);
  // The views point into flow.worker_ids, which outlives the set.
  std::set<std::string_view> seen;
  for (const std::string& id : flow.worker_ids) {
    const SavedNode* saved = FindLocked(id);
    // insert reports false in `second` for an ID seen earlier in the list. An empty list never
    // gets here and is accepted.
    if (saved == nullptr || saved->node.removed || !seen.insert(id).second) {
      return ErrLocation;
    }
  }
  return Error();
}

}  // namespace quorvane::cluster
