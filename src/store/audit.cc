// The audit ring's operations: numbering, settling and paging records.

#include "src/store/audit.h"

#include <algorithm>
#include <string>
#include <utility>

#include "src/base/strconv.h"
#include "src/base/strings.h"
#include "src/store/store.h"

namespace quorvane::store {
namespace {

bool Matches(const AuditRecord& r, const AuditQuery& q, std::string_view needle,
             std::string* haystack) {
  if (q.from > 0 && r.time < q.from) return false;
  if (q.to > 0 && r.time > q.to) return false;
  if (!q.resource.empty() && q.resource != r.resource) return false;
  if (!q.outcome.empty() && q.outcome != r.outcome) return false;
  if (!q.actor.empty() && q.actor != r.actor_kind) return false;
  if (needle.empty()) return true;
  haystack->clear();
  for (const std::string* field :
       {&r.object_id, &r.object_name, &r.actor_id, &r.actor_name, &r.ip,
        &r.action, &r.worker_id, &r.operation_id}) {
    if (field != &r.object_id) haystack->push_back(' ');
    base::AppendLower(haystack, *field);
  }
  return haystack->find(needle) != std::string::npos;
}

}  // namespace

void WriteJson(base::JsonWriter& w, const AuditRecord& r) {
  w.BeginObject();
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

base::Result<AuditRecord> Store::StartAudit(AuditRecord record) {
  Lock lock(mu_);
  // The number of the journal record written below: unique and increasing
  // for the life of the directory.
  record.id = sequence_ + 1;
  record.outcome = std::string(kAuditUnconfirmed);
  record.status = 0;
  Transaction tx;
  tx.audits.push_back(record);
  QV_RETURN_IF_ERROR(Commit(lock, {}, std::move(tx)));
  return record;
}

base::Error Store::FinishAudit(const AuditRecord& record) {
  Lock lock(mu_);
  if (record.id == 0 ||
      (record.outcome != kAuditSuccess && record.outcome != kAuditFailure)) {
    return ErrAuditOutcome;
  }
  const size_t n = audits_.size();
  const AuditRecord* found = nullptr;
  for (size_t i = 0; i < n && found == nullptr; ++i) {
    const AuditRecord& r = audits_[(audit_start_ + n - 1 - i) % n];
    if (r.id == record.id) found = &r;
  }
  if (found == nullptr) return ErrNotFound;
  // A record is settled once.
  if (found->outcome != kAuditUnconfirmed) return ErrConflict;
  Transaction tx;
  tx.audits.push_back(record);
  return Commit(lock, {}, std::move(tx));
}

base::Error Store::AuditRecords(const AuditQuery& query, AuditPage* page) {
  Lock lock(mu_);
  *page = AuditPage{};
  const size_t n = audits_.size();
  page->retained = static_cast<int64_t>(n);
  QV_RETURN_IF_ERROR(Available());
  const auto limit =
      static_cast<size_t>(std::clamp<int64_t>(query.limit, 1, kMaxAuditPage));
  std::string needle;
  base::AppendLower(&needle, base::TrimSpace(query.q));
  std::string haystack;
  for (size_t i = 0; i < n; ++i) {
    const AuditRecord& r = audits_[(audit_start_ + n - 1 - i) % n];
    if (!Matches(r, query, needle, &haystack)) continue;
    ++page->total;
    if (query.before != 0 && r.id >= query.before) continue;
    if (page->items.size() < limit) {
      page->items.push_back(r);
    } else if (page->next_before.empty()) {
      page->next_before = base::FormatUint(page->items.back().id);
    }
  }
  return {};
}

}  // namespace quorvane::store
