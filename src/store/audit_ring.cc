/*
 * Keeps the newest audit records in a vector that grows to capacity and then wraps, overwriting
 * the oldest slot. `Apply` both adds and settles, telling the two apart by comparing the ID with
 * the newest one held, so new records must arrive with rising IDs. Lookups and pages scan from the
 * newest record back, while `Records` runs forward, in the order `Apply` needs to rebuild the
 * ring.
 */
#include "src/store/audit_ring.h"

#include <algorithm>
#include <string>
#include <utility>

#include "src/base/strconv.h"
#include "src/base/strings.h"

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
    // Empty fields get their separator too. A needle such as "a b" can match across two
    // neighbouring fields.
    if (field != &r.object_id) haystack->push_back(' ');
    base::AppendLower(haystack, *field);
  }
  return haystack->find(needle) != std::string::npos;
}

}  // namespace

void AuditRing::Apply(AuditRecord&& record) {
  const size_t n = records_.size();
  if (n > 0 && Newest(0).id >= record.id) {
    // A settlement: replace the record if it is still in the ring.
    for (size_t i = 0; i < n; ++i) {
      AuditRecord& r = records_[(start_ + n - 1 - i) % n];
      if (r.id == record.id) {
        r = std::move(record);
        return;
      }
    }
    return;
  }
  if (n == kAuditCapacity) {
    // With IDs 1 to 10000 held, record 10001 lands in slot 0 and `start_` becomes 1, the slot of
    // record 2, now the oldest.
    records_[start_] = std::move(record);
    start_ = (start_ + 1) % kAuditCapacity;
    return;
  }
  records_.push_back(std::move(record));
}

const AuditRecord* AuditRing::Find(uint64_t id) const {
  for (size_t i = 0; i < records_.size(); ++i) {
    const AuditRecord& r = Newest(i);
    if (r.id == id) return &r;
  }
  return nullptr;
}

AuditPage AuditRing::Page(const AuditQuery& query) const {
  AuditPage page;
  const size_t n = records_.size();
  page.retained = static_cast<int64_t>(n);
  const auto limit =
      static_cast<size_t>(std::clamp<int64_t>(query.limit, 1, kMaxAuditPage));
  std::string needle;
  base::AppendLower(&needle, base::TrimSpace(query.q));
  std::string haystack;
  for (size_t i = 0; i < n; ++i) {
    const AuditRecord& r = Newest(i);
    if (!Matches(r, query, needle, &haystack)) continue;
    ++page.total;
    if (query.before != 0 && r.id >= query.before) continue;
    if (page.items.size() < limit) {
      page.items.push_back(r);
    } else if (page.next_before.empty()) {
      // Set by the first match beyond a full page, so exactly `limit` matches leave it empty.
      // Matches 70, 60, 40 with limit 2 give "60". The scan still runs on to complete the total.
      page.next_before = base::FormatUint(page.items.back().id);
    }
  }
  return page;
}

std::vector<AuditRecord> AuditRing::Records() const {
  std::vector<AuditRecord> out;
  out.reserve(records_.size());
  for (size_t i = 0; i < records_.size(); ++i) {
    out.push_back(records_[(start_ + i) % records_.size()]);
  }
  return out;
}

}  // namespace quorvane::store
