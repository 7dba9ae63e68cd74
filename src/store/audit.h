#pragma once

// The audit record as the journal carries it. The ring that holds records
// lives in `Store`.
//
// Thread-safety: plain value.

#include <cstdint>
#include <string>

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

}  // namespace quorvane::store
