// The audit record's JSON forms, and the store's audit operations:
// numbering, settling and paging records.

#include "src/store/audit.h"

#include <string>
#include <utility>

#include "src/base/json_writer.h"
#include "src/base/strconv.h"
#include "src/store/audit_ring.h"
#include "src/store/journal.h"
#include "src/store/store.h"

namespace quorvane::store {

void WriteJson(base::JsonWriter& w, const AuditRecord& r) {
  w.BeginObject();
  // Written as text because readers that hold JSON numbers as doubles lose precision above 2^53.
  w.StringMember("id", base::FormatUint(r.id));
  w.IntMember("time", r.time);
  w.IntMember("duration_ms", r.duration_ms);
  w.StringMember("action", r.action);
  w.StringMember("resource", r.resource);
  w.StringMember("object_id", r.object_id);
  w.StringMember("object_name", r.object_name);
  w.StringMember("actor_kind", r.actor_kind);
  w.StringMember("actor_id", r.actor_id);
  w.StringMember("actor_name", r.actor_name);
  w.StringMember("ip", r.ip);
  w.StringMember("outcome", r.outcome);
  w.IntMember("status", r.status);
  w.OptString("worker_id", r.worker_id);
  w.OptString("operation_id", r.operation_id);
  w.OptBool("forced", r.forced);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const AuditPage& p) {
  w.BeginObject();
  w.Key("items");
  w.BeginArray();
  for (const AuditRecord& r : p.items) WriteJson(w, r);
  w.EndArray();
  w.StringMember("next_before", p.next_before);
  w.IntMember("total", p.total);
  w.IntMember("retained", p.retained);
  w.IntMember("capacity", p.capacity);
  w.EndObject();
}

base::Result<std::string> MarshalJson(const AuditPage& p) {
  base::JsonWriter w;
  WriteJson(w, p);
  return w.Finish();
}

// Overwrites the caller's ID, outcome and status and stores the other fields as given. The mutex
// is held from reading the sequence to the commit, so no other audit can take the same number: at
// sequence 41 the record gets ID 42.
base::Result<AuditRecord> Store::StartAudit(AuditRecord record) {
  base::MutexLock lock(&mu_);
  ExclusiveScope exclusive(this);
  // The number of the journal record written below: unique and increasing
  // for the life of the directory.
  record.id = journal_->sequence() + 1;
  record.outcome = std::string(kAuditUnconfirmed);
  record.status = 0;
  Transaction tx;
  tx.audits.push_back(record);
  QV_RETURN_IF_ERROR(CommitLocked({}, std::move(tx)));
  return record;
}

base::Error Store::FinishAudit(const AuditRecord& record) {
  base::MutexLock lock(&mu_);
  ExclusiveScope exclusive(this);
  // Outcomes are compared exactly, so "Success" is refused, as is an attempt to settle a record as
  // "unconfirmed".
  if (record.id == 0 ||
      (record.outcome != kAuditSuccess && record.outcome != kAuditFailure)) {
    return ErrAuditOutcome;
  }
  // Only records still in the ring can be settled; an older one gives `ErrNotFound`.
  const AuditRecord* found = audits_->Find(record.id);
  if (found == nullptr) return ErrNotFound;
  // A record is settled once.
  if (found->outcome != kAuditUnconfirmed) return ErrConflict;
  Transaction tx;
  // The whole record replaces the held one, not just its outcome and status. Callers should
  // therefore start from what `StartAudit` returned, or the other fields are lost.
  tx.audits.push_back(record);
  return CommitLocked({}, std::move(tx));
}

base::Error Store::AuditRecords(const AuditQuery& query, AuditPage* page) {
  base::MutexLock lock(&mu_);
  *page = AuditPage{};
  // Set before the availability check so that a closed store still reports its count. On success
  // the page from the ring replaces this one entirely.
  page->retained = static_cast<int64_t>(audits_->size());
  QV_RETURN_IF_ERROR(Available());
  *page = audits_->Page(query);
  return {};
}

}  // namespace quorvane::store
