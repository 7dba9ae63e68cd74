#pragma once

// The audit ring: the newest kAuditCapacity audit records in journal order,
// settled in place, paged newest first.
//
// Thread-safety: none of its own; the owner serialises every call (the
// store holds its mutex).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "src/store/audit.h"

namespace quorvane::store {

class AuditRing {
 public:
  // Adds a record newer than every held one (the oldest leaves a full
  // ring), or, for a known ID, replaces that record: a settlement. A
  // settlement of a record that has left the ring is dropped.
  void Apply(AuditRecord&& record);

  // The record with `id` while it is in the ring, else nullptr.
  const AuditRecord* Find(uint64_t id) const;
  // One page of the records matching `query`, newest first; `retained` is
  // the ring's size.
  AuditPage Page(const AuditQuery& query) const;
  // Every record, oldest first, as a checkpoint holds them.
  std::vector<AuditRecord> Records() const;
  size_t size() const { return records_.size(); }

 private:
  // The i-th newest record. REQUIRES: i < size().
  const AuditRecord& Newest(size_t i) const {
    const size_t n = records_.size();
    return records_[(start_ + n - 1 - i) % n];
  }

  std::vector<AuditRecord> records_;
  size_t start_ = 0;  // position of the oldest record once the ring is full
};

}  // namespace quorvane::store
