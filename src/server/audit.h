#pragma once

// The audit log of management writes: every write that names a known
// operation is recorded as started (durably, before the operation runs) and
// completed with its outcome after the reply, with who acted and from
// where. The records live in the store's audit ring; this file decides what
// a record says and serves the query route.
//
// Thread-safety: the functions work on one request at a time; the store
// serialises the records.

#include <optional>
#include <string>
#include <string_view>

#include "src/http/message.h"
#include "src/store/audit.h"

namespace quorvane::server {

// Who performs a write, as the protection chain attaches it to the request.
struct AuditActor {
  std::string kind;  // "admin" or "api_key"
  std::string id;
  std::string name;
};

// The record of the audited operation in progress, attached to its request
// by the audit wrapper.
struct AuditInProgress {
  store::AuditRecord record;
};

// Control characters (U+0000 to U+001F, U+007F to U+009F) become blanks,
// white space is trimmed, and the text is cut to 256 code points.
std::string AuditText(std::string_view text);

// Names the object of the request's audited operation (cleaned), when one
// is in progress; else does nothing. For operations that learn the object
// only while running.
void AuditObject(http::Request& r, std::string_view id, std::string_view name);

// The operation of a write: action, resource and object identity (the
// path after "/api/v1/"), plus worker identity and force flag from the
// query; nullopt when the write is not audited. Object names are looked up
// by the caller.
struct AuditOperation {
  std::string action;
  std::string resource;
  std::string object_id;
  std::string worker_id;
  bool forced = false;
};
std::optional<AuditOperation> AuditOperationOf(const http::Request& r);

}  // namespace quorvane::server
