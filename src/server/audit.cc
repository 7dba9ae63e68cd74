/*
 * Works out what an audit record says about a request. AuditOperationOf turns method and path into
 * an action, a resource and an object, or nullopt when no rule matches. AuditObject lets a handler
 * fill in the object later, through the AuditInProgress attached to the request, and passes both
 * texts through AuditText to clean and shorten them.
 */
#include "src/server/audit.h"

#include <vector>

#include "src/base/strings.h"
#include "src/base/utf8.h"

namespace quorvane::server {

namespace {

constexpr size_t kAuditTextRunes = 256;

}  // namespace

std::string AuditText(std::string_view text) {
  std::string mapped;
  mapped.reserve(text.size());
  while (!text.empty()) {
    base::DecodedRune r = base::DecodeRune(text);
    text.remove_prefix(r.width);
    // Control characters become spaces, so "a\nb" is recorded as "a b" and cannot break a line.
    if (r.rune <= 0x1f || (r.rune >= 0x7f && r.rune <= 0x9f)) r.rune = ' ';
    base::AppendRune(&mapped, r.rune);
  }
  // Trimming follows the mapping so that control characters at the ends go too: "\tops\n" becomes
  // "ops". The limit counts runes, not bytes.
  return std::string(
      base::TruncateRunes(base::TrimSpace(mapped), kAuditTextRunes));
}

void AuditObject(http::Request& r, std::string_view id, std::string_view name) {
  // A request with no audit in progress is left as it is.
  if (AuditInProgress* a = r.Find<AuditInProgress>()) {
    a->record.object_id = AuditText(id);
    a->record.object_name = AuditText(name);
  }
}

std::optional<AuditOperation> AuditOperationOf(const http::Request& r) {
  std::string_view path = r.path;
  constexpr std::string_view kPrefix = "/api/v1/";
  // Other paths are not refused here: "/flows/x" splits into an empty first part and so matches no
  // rule below.
  if (path.substr(0, kPrefix.size()) == kPrefix) {
    path.remove_prefix(kPrefix.size());
  }
  const std::vector<std::string_view> parts = base::Split(path, '/');
  const std::string& m = r.method;
  const size_t n = parts.size();
  auto op = [&](std::string action, std::string resource,
                std::string_view object) {
    return AuditOperation{std::move(action), std::move(resource),
                          std::string(object), "", false};
  };
  const std::string_view first = parts[0];
  const std::string_view id = n >= 2 ? parts[1] : std::string_view();
  // A trailing slash, as in "flows/", gives two parts with an empty second one, which names no
  // object.
  if (n >= 2 && id.empty()) return std::nullopt;

  if (first == "flows") {
    if (n == 2 && m == "PUT") return op("flow.save", "flows", id);
    if (n == 2 && m == "DELETE") return op("flow.delete", "flows", id);
    if (n == 3 && m == "POST") {
      for (std::string_view verb : {"publish", "start", "stop"}) {
        if (parts[2] == verb) {
          return op("flow." + std::string(verb), "flows", id);
        }
      }
    }
  } else if (first == "destinations" && n == 2) {
    if (m == "PUT") return op("destination.save", "destinations", id);
    if (m == "DELETE") return op("destination.delete", "destinations", id);
  } else if (first == "workers") {
    // "join-tokens" stands where a worker's identity would be, so the object stays empty.
    if (n == 2 && m == "POST" && id == "join-tokens") {
      return op("worker.join_token", "workers", "");
    }
    if (n == 2 && m == "PATCH") return op("worker.edit", "workers", id);
    if (n == 2 && m == "DELETE") {
      AuditOperation o = op("worker.remove", "workers", id);
      // Just the exact value "true" counts; "1" or "TRUE" leaves the removal unforced.
      o.forced = r.QueryValue("force") == "true";
      return o;
    }
    if (n == 3 && m == "POST" && parts[2] == "drain") {
      return op("worker.drain", "workers", id);
    }
    if (n == 3 && m == "POST" && parts[2] == "resume") {
      return op("worker.resume", "workers", id);
    }
  } else if (first == "api-keys") {
    // The key has no identity yet; ApiKeys::Create supplies it through AuditObject once the key is
    // saved.
    if (n == 1 && m == "POST") return op("api_key.create", "api_keys", "");
    if (n == 2 && m == "DELETE") return op("api_key.revoke", "api_keys", id);
  } else if (first == "failures") {
    std::optional<AuditOperation> o;
    if (n == 2 && m == "DELETE") o = op("failure.delete", "failures", id);
    if (n == 3 && m == "POST" && parts[2] == "replay") {
      o = op("failure.replay", "failures", id);
    }
    // Both failure operations also record the worker named in the query.
    if (o) o->worker_id = r.QueryValue("worker");
    return o;
  } else if (first == "settings" && n == 2 && m == "PUT") {
    // A section outside this list falls through to nullopt.
    for (std::string_view x :
         {"ingress", "workspace", "security", "password", "mcp"}) {
      if (id == x) return op("settings." + std::string(x), "settings", id);
    }
  }
  return std::nullopt;
}

}  // namespace quorvane::server
