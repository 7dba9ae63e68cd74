#pragma once

// Test access to the store's private commit path and state, shared by the
// store's test files.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "src/store/store.h"
#include "src/testing/fake_clock.h"
#include "src/testing/temp_dir.h"

namespace quorvane::store {

class StoreTestPeer {
 public:
  static base::Error Commit(Store& s, std::vector<std::string> payloads,
                            Transaction tx) {
    std::vector<std::string_view> views(payloads.begin(), payloads.end());
    std::unique_lock lock(s.mu_);
    return s.Commit(lock, views, std::move(tx));
  }
  static base::Result<std::string> ReadPayload(Store& s, int64_t id) {
    std::lock_guard lock(s.mu_);
    auto it = s.items_.find(id);
    if (it == s.items_.end()) return ErrNotFound;
    return s.ReadPayload(*it->second);
  }
  static base::Result<std::string> ReadPayloadAs(Store& s, int64_t id,
                                                 int64_t as_id,
                                                 std::string as_flow) {
    std::lock_guard lock(s.mu_);
    Entry e = *s.items_.at(id);
    e.item.id = as_id;
    e.item.flow_id = std::move(as_flow);
    return s.ReadPayload(e);
  }
  static const Entry* Item(Store& s, int64_t id) {
    auto it = s.items_.find(id);
    return it == s.items_.end() ? nullptr : it->second.get();
  }
  static size_t ItemCount(Store& s) { return s.items_.size(); }
  static size_t FailedCount(Store& s) { return s.failed_.size(); }
  static size_t LaneCount(Store& s) { return s.lanes_.size(); }
  static Usage UsageOf(Store& s, std::string_view flow) {
    std::lock_guard lock(s.mu_);
    return s.UsageLocked(flow);
  }
  static int64_t Bytes(Store& s) { return s.bytes_; }
  static const std::map<std::string, std::string>& Settings(Store& s) {
    return s.settings_;
  }
  static const std::map<std::string, std::string>& Destinations(Store& s) {
    return s.destinations_;
  }
  static const std::map<std::string, FlowRecord>& Flows(Store& s) {
    return s.flows_;
  }
  static const std::map<int64_t, std::string>& Versions(Store& s) {
    return s.versions_;
  }
  static const std::map<std::string, model::Stats>& Counters(Store& s) {
    return s.counters_;
  }
  static size_t DeliveryCount(Store& s) { return s.deliveries_.size(); }
  static const std::map<std::pair<std::string, std::string>, std::string>&
  Checkpoints(Store& s) {
    return s.checkpoints_;
  }
  static std::vector<AuditRecord> Audits(Store& s) {
    std::vector<AuditRecord> out;
    for (size_t i = 0; i < s.audits_.size(); ++i) {
      out.push_back(s.audits_[(s.audit_start_ + i) % s.audits_.size()]);
    }
    return out;
  }
  static uint64_t Sequence(Store& s) { return s.sequence_; }
  static uint64_t Active(Store& s) { return s.active_; }
  static int64_t Tail(Store& s) { return s.tail_; }
  static int64_t QueueSequence(Store& s) { return s.queue_sequence_; }
  static int64_t VersionSequence(Store& s) { return s.version_sequence_; }
  static base::Error Sticky(Store& s) { return s.err_; }
  static uint64_t CheckpointSequence(Store& s) {
    std::lock_guard lock(s.mu_);
    return s.checkpoint_sequence_;
  }
  static std::vector<uint64_t> Segments(Store& s) {
    std::lock_guard lock(s.mu_);
    std::vector<uint64_t> out;
    for (const auto& [n, file] : s.files_) out.push_back(n);
    return out;
  }
  // Runs maintenance (compaction, then a checkpoint) now.
  static base::Error Maintain(Store& s) {
    std::unique_lock lock(s.mu_);
    return s.MaintainLocked(lock);
  }
  static base::Error Rotate(Store& s) {
    std::lock_guard lock(s.mu_);
    return s.Rotate();
  }
  // The whole state as a checkpoint would hold it, entries by ID, as JSON.
  static std::string StateJson(Store& s) {
    std::lock_guard lock(s.mu_);
    Transaction state = s.StateLocked();
    std::sort(
        state.entries.begin(), state.entries.end(),
        [](const Entry& a, const Entry& b) { return a.item.id < b.item.id; });
    return EncodeTransaction(state).value();
  }
  static base::Error Available(Store& s) {
    std::lock_guard lock(s.mu_);
    return s.Available();
  }
  static base::Result<std::string> Seal(Store& s, std::string_view plain) {
    return s.Seal(plain);
  }
  static base::Result<std::string> Unseal(Store& s, std::string_view blob) {
    return s.Unseal(blob);
  }
  template <typename T>
  static base::Result<std::string> SealValue(Store& s, const T& v) {
    return s.SealValue(v);
  }
  template <typename T>
  static base::Error OpenValue(Store& s, std::string_view blob, T* out) {
    return s.OpenValue(blob, out);
  }
};

using testing::TempDir;

// A store in its own temporary directory that a test can restart. Time is a
// fake clock, so due times move only when the test moves them.
class ReopenableStoreTest : public ::testing::Test {
 protected:
  ReopenableStoreTest() { Reopen(); }
  ~ReopenableStoreTest() override {
    if (store_ != nullptr) (void)store_->Close();
  }

  void Reopen() {
    if (store_ != nullptr) {
      ASSERT_TRUE(store_->Close().ok());
      store_.reset();
    }
    Options options;
    options.clock = &clock_;
    auto opened = Store::Open(tmp_.path(), int64_t{1} << 40, options);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store_ = std::move(opened).value();
  }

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
  e.ref.size = static_cast<int64_t>(size);
  e.embedded = true;
  return e;
}

// Deterministic payload bytes for item `id`.
inline std::string PayloadFor(int64_t id, size_t size) {
  std::string out(size, '\0');
  uint64_t x = static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ull + 1;
  for (char& c : out) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

}  // namespace quorvane::store
