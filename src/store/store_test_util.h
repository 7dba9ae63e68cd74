/*
 * Gives tests a way to the store's private members. StoreTestPeer's static methods hold mu_ while
 * they read or drive the index, journal, config or audit state, save the sealing helpers, which
 * use aead_ without it. Results returned by value are snapshots, whereas a pointer or reference
 * still looks into the store after mu_ is released, so a test must not let the state change while
 * it reads one. ReopenableStoreTest closes and reopens a store over one directory, and
 * EmbeddedEntry and PayloadFor build matching metadata and bytes for a commit.
 */
#pragma once

// Test access to the store's private commit path and state, shared by the
// store's test files.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "src/store/aead.h"
#include "src/store/audit_ring.h"
#include "src/store/config_state.h"
#include "src/store/index.h"
#include "src/store/journal.h"
#include "src/store/pending.h"
#include "src/store/record.h"
#include "src/store/seal.h"
#include "src/store/store.h"
#include "src/store/transaction.h"
#include "src/testing/fake_clock.h"
#include "src/testing/temp_dir.h"

namespace quorvane::store {

class StoreTestPeer {
 public:
  static base::Error Commit(Store& s, std::vector<std::string> payloads,
                            Transaction tx) {
    // The views point into `payloads`, which is taken by value so that the bytes live until
    // CommitLocked has returned.
    std::vector<std::string_view> views(payloads.begin(), payloads.end());
    base::MutexLock lock(&s.mu_);
    // Made after the lock, so it is destroyed before it: the exclusive scope both begins and ends
    // with mu_ held.
    Store::ExclusiveScope exclusive(&s);
    return s.CommitLocked(views, std::move(tx));
  }
  // Records and groups written so far, and the largest group.
  struct Groups {
    uint64_t groups = 0;
    uint64_t records = 0;
    size_t largest = 0;
  };
  static Groups GroupsWritten(Store& s) {
    base::MutexLock lock(&s.mu_);
    // Filled by position, so the order must follow the members of Groups. Swapping the first two
    // would still compile, as both are uint64_t.
    return {s.groups_written_, s.records_written_, s.largest_group_};
  }
  // Records queued and not yet synced, how many of them are sealed and how
  // many written.
  struct Queue {
    size_t queued = 0;
    size_t sealed = 0;
    size_t written = 0;
    bool operator==(const Queue&) const = default;
  };
  static Queue Queued(Store& s) {
    base::MutexLock lock(&s.mu_);
    size_t ready = 0;
    // Each ready writer adds 1: three queued writers of which two are ready give queued 3 and
    // sealed 2.
    for (const Store::Writer* w : s.writers_) ready += s.WriterReady(w);
    return {s.writers_.size(), ready, s.written_};
  }
  // Waits until no maintenance run is wanted or running.
  static void WaitForMaintenance(Store& s) {
    base::MutexLock lock(&s.mu_);
    // Both flags must be clear. Testing only one could end the wait while a run is still requested
    // or still in progress.
    s.maintenance_done_.Wait(&s.mu_, [&]() QV_REQUIRES(s.mu_) {
      return !s.maintenance_wanted_ && !s.maintaining_;
    });
  }
  static base::Result<std::string> ReadPayload(Store& s, int64_t id) {
    base::MutexLock lock(&s.mu_);
    // The entry belongs to the index, so mu_ stays held from the lookup to the end of the journal
    // read. An unknown ID gives ErrNotFound.
    const Entry* e = s.index_->Find(id);
    if (e == nullptr) return ErrNotFound;
    return s.journal_->ReadPayload(*e);
  }
  static base::Result<std::string> ReadPayloadAs(Store& s, int64_t id,
                                                 int64_t as_id,
                                                 std::string as_flow) {
    base::MutexLock lock(&s.mu_);
    // Works on a copy, so the index keeps the true ID and flow while the journal is asked for the
    // same bytes under another identity. `id` must be in the index, since the result of Find is
    // dereferenced at once.
    Entry e = *s.index_->Find(id);
    e.item.id = as_id;
    e.item.flow_id = std::move(as_flow);
    return s.journal_->ReadPayload(e);
  }
  static const Entry* Item(Store& s, int64_t id) {
    base::MutexLock lock(&s.mu_);
    // Null when the ID is unknown. The pointer is used after mu_ is released, so look the item up
    // again after any operation that may change the index.
    return s.index_->Find(id);
  }
  // Copies of every entry of the queue.
  static std::vector<Entry> Entries(Store& s) {
    base::MutexLock lock(&s.mu_);
    std::vector<Entry> out;
    for (const auto& [id, e] : s.index_->entries()) out.push_back(*e);
    return out;
  }
  static size_t ItemCount(Store& s) {
    base::MutexLock lock(&s.mu_);
    return s.index_->entries().size();
  }
  static size_t FailedCount(Store& s) {
    base::MutexLock lock(&s.mu_);
    return s.index_->failed_count();
  }
  static size_t LaneCount(Store& s) {
    base::MutexLock lock(&s.mu_);
    return s.index_->lane_count();
  }
  static Usage UsageOf(Store& s, std::string_view flow) {
    base::MutexLock lock(&s.mu_);
    return s.index_->UsageOf(flow);
  }
  static int64_t Bytes(Store& s) {
    base::MutexLock lock(&s.mu_);
    return s.index_->bytes();
  }
  static const std::map<std::string, std::string>& Settings(Store& s) {
    base::MutexLock lock(&s.mu_);
    // This and the other map accessors return references that are read without mu_; copy the map
    // to compare the state before and after a commit.
    return s.config_->settings();
  }
  static const std::map<std::string, std::string>& Destinations(Store& s) {
    base::MutexLock lock(&s.mu_);
    return s.config_->destinations();
  }
  static const std::map<std::string, FlowRecord>& Flows(Store& s) {
    base::MutexLock lock(&s.mu_);
    return s.config_->flows();
  }
  static const std::map<int64_t, std::string>& Versions(Store& s) {
    base::MutexLock lock(&s.mu_);
    return s.config_->versions();
  }
  static const std::map<std::string, model::Stats>& Counters(Store& s) {
    base::MutexLock lock(&s.mu_);
    return s.config_->counters();
  }
  static size_t DeliveryCount(Store& s) {
    base::MutexLock lock(&s.mu_);
    return s.config_->deliveries().size();
  }
  static const std::map<std::pair<std::string, std::string>, std::string>&
  Checkpoints(Store& s) {
    base::MutexLock lock(&s.mu_);
    return s.config_->checkpoints();
  }
  static std::vector<AuditRecord> Audits(Store& s) {
    base::MutexLock lock(&s.mu_);
    return s.audits_->Records();
  }
  static uint64_t Sequence(Store& s) {
    base::MutexLock lock(&s.mu_);
    return s.journal_->sequence();
  }
  static uint64_t Active(Store& s) {
    base::MutexLock lock(&s.mu_);
    return s.journal_->active();
  }
  static int64_t Tail(Store& s) {
    base::MutexLock lock(&s.mu_);
    return s.journal_->tail();
  }
  static int64_t QueueSequence(Store& s) {
    base::MutexLock lock(&s.mu_);
    return s.index_->queue_sequence();
  }
  static int64_t VersionSequence(Store& s) {
    base::MutexLock lock(&s.mu_);
    return s.config_->version_sequence();
  }
  static base::Error Sticky(Store& s) {
    base::MutexLock lock(&s.mu_);
    return s.err_;
  }
  static uint64_t CheckpointSequence(Store& s) {
    base::MutexLock lock(&s.mu_);
    return s.checkpoint_sequence_;
  }
  static std::vector<uint64_t> Segments(Store& s) {
    base::MutexLock lock(&s.mu_);
    return s.journal_->Segments();
  }
  // Runs maintenance (compaction, then a checkpoint) now, after a run in
  // progress.
  static base::Error Maintain(Store& s) {
    base::MutexLock lock(&s.mu_);
    return s.RunMaintenanceLocked();
  }
  static base::Error Rotate(Store& s) {
    base::MutexLock lock(&s.mu_);
    return s.journal_->Rotate();
  }
  // The whole state as a checkpoint would hold it, entries by ID, as JSON.
  static std::string StateJson(Store& s) {
    base::MutexLock lock(&s.mu_);
    Transaction state = s.StateLocked();
    // Sorting by ID makes the text independent of the order in which StateLocked lists the
    // entries, so a test can compare the strings from before and after a restart.
    std::sort(
        state.entries.begin(), state.entries.end(),
        [](const Entry& a, const Entry& b) { return a.item.id < b.item.id; });
    return EncodeTransaction(state).value();
  }
  static base::Error Available(Store& s) {
    base::MutexLock lock(&s.mu_);
    return s.Available();
  }
  static base::Result<std::string> Seal(Store& s, std::string_view plain) {
    // The store:: qualifier is needed here and in the three helpers below: without it the name
    // would find the member of this class and not the function of the namespace.
    return store::Seal(*s.aead_, plain);
  }
  static base::Result<std::string> Unseal(Store& s, std::string_view blob) {
    return store::Unseal(*s.aead_, blob);
  }
  template <typename T>
  static base::Result<std::string> SealValue(Store& s, const T& v) {
    return store::SealValue(*s.aead_, v);
  }
  template <typename T>
  static base::Error OpenValue(Store& s, std::string_view blob, T* out) {
    return store::OpenValue(*s.aead_, blob, out);
  }
};

using testing::TempDir;

// A store in its own temporary directory that a test can restart. Time is a
// fake clock, so due times move only when the test moves them.
class ReopenableStoreTest : public ::testing::Test {
 protected:
  // store_ is still null here, so this only opens. The work sits in a void method because a fatal
  // ASSERT returns from its function, which a constructor does not allow.
  ReopenableStoreTest() { Reopen(); }
  ~ReopenableStoreTest() override {
    // store_ is null when the last open failed.
    if (store_ != nullptr) (void)store_->Close();
  }

  void Reopen() {
    if (store_ != nullptr) {
      // The old store is closed and destroyed before the directory is opened again. If Close
      // fails, the method stops here and store_ keeps the old store.
      ASSERT_TRUE(store_->Close().ok());
      store_.reset();
    }
    Options options;
    // The same clock serves each store opened by this fixture, so fake time carries on over a
    // restart.
    options.clock = &clock_;
    auto opened = Store::Open(tmp_.path(), int64_t{1} << 40, options);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store_ = std::move(opened).value();
  }

  // Members are destroyed in reverse order: the store goes first, while the clock it was given and
  // its directory still exist.
  TempDir tmp_;
  testing::FakeClock clock_;
  std::unique_ptr<Store> store_;
};

// An input entry of `flow` whose payload follows in the record.
inline Entry EmbeddedEntry(int64_t id, std::string flow, size_t size) {
  Entry e;
  e.item.id = id;
  e.item.flow_id = std::move(flow);
  e.item.version_id = 1;
  e.item.state = std::string(model::kStateReceived);
  e.item.created_at = 1700000000000;
  // Must equal the length of the payload committed with this entry. The segment, offset and length
  // of the reference stay 0.
  e.ref.size = static_cast<int64_t>(size);
  e.embedded = true;
  return e;
}

// Deterministic payload bytes for item `id`.
inline std::string PayloadFor(int64_t id, size_t size) {
  std::string out(size, '\0');
  // Unsigned arithmetic wraps, so large IDs are fine. The 1 added keeps ID 0 from starting at 0, a
  // state the shifts below could never leave.
  uint64_t x = static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ull + 1;
  for (char& c : out) {
    // One xorshift step per byte, of which the low 8 bits are kept. For ID 0, x goes from 1 to
    // 0x2001, 0x2041 and 0x40822041, so the first byte is 0x41. A shorter payload is a prefix of a
    // longer one for the same ID.
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

}  // namespace quorvane::store
