#pragma once

// The audit record as the journal carries it, the filter of a page and the
// page. The ring that holds records is `AuditRing` (audit_ring.h).
//
// Thread-safety: plain values; the functions are pure.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/result.h"

namespace quorvane::base {
class JsonWriter;
}  // namespace quorvane::base

namespace quorvane::store {

// Capacity of the audit ring.
inline constexpr size_t kAuditCapacity = 10000;

// One management operation.
struct AuditRecord {
  uint64_t id = 0;  // JSON: a string holding the decimal number
  int64_t time = 0;
  int64_t duration_ms = 0;
  std::string action;
  std::string resource;
  std::string object_id;
  std::string object_name;
  std::string actor_kind;
  std::string actor_id;
  std::string actor_name;
  std::string ip;
  std::string outcome;  // "unconfirmed", "success" or "failure"
  int64_t status = 0;
  std::string worker_id;     // omitted when empty
  std::string operation_id;  // omitted when empty
  bool forced = false;       // omitted when false

  bool operator==(const AuditRecord&) const = default;
};

// Outcomes of a record.
inline constexpr std::string_view kAuditUnconfirmed = "unconfirmed";
inline constexpr std::string_view kAuditSuccess = "success";
inline constexpr std::string_view kAuditFailure = "failure";

// The filter of one page. Empty texts and non-positive bounds filter
// nothing.
struct AuditQuery {
  uint64_t before = 0;  // only IDs below it
  int64_t from = 0;     // only times at or after it, Unix milliseconds
  int64_t to = 0;       // only times at or before it
  int64_t limit = 0;    // page size, clamped to 1..200
  std::string q{};      // free text, matched without regard to case
  std::string resource{};
  std::string outcome{};
  std::string actor{};  // exact actor kind
};

// Largest page.
inline constexpr int64_t kMaxAuditPage = 200;

// One page, newest first.
struct AuditPage {
  std::vector<AuditRecord> items;
  std::string next_before;  // decimal ID; empty on the last page
  int64_t total = 0;        // matches in the ring, whatever `before` says
  int64_t retained = 0;     // records in the ring
  int64_t capacity = static_cast<int64_t>(kAuditCapacity);

  bool operator==(const AuditPage&) const = default;
};

// The JSON forms: the record's ID as a decimal string, members in the order
// above; the page with "items" always an array.
void WriteJson(base::JsonWriter& w, const AuditRecord& r);
void WriteJson(base::JsonWriter& w, const AuditPage& p);
base::Result<std::string> MarshalJson(const AuditPage& p);

}  // namespace quorvane::store
