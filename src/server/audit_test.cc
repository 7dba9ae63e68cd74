/*
 * Checks what an audited management write is recorded as, with no server or store involved. One
 * table feeds raw strings to the text cleaner and compares the resulting bytes. The other turns a
 * method and target into a bare request and compares the derived operation, or its absence. Rows
 * share no state, so a new one can go anywhere.
 */
#include "src/server/audit.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::server {
namespace {

// Controls turn into blanks before the trim, which is why the tab, carriage return and line feed
// around "name" vanish. A byte that is not valid UTF-8, here 0xff, comes out as U+FFFD, the three
// bytes ef bf bd.
TEST(AuditTextTest, Cleaned) {
  // Some literals below are split after a hex escape because the next letter is itself a hex
  // digit: "\x85b" would be read as one longer escape.
  struct Case {
    const char* label;
    std::string in;
    std::string want;
  } cases[] = {
      {"line feed becomes a blank", "a\nb", "a b"},
      {"C1 controls too",
       "a\xc2\x85"
       "b\x7f"
       "c",
       "a b c"},
      {"trimmed after", "\t name \r\n", "name"},
      {"300 characters cut to 256", std::string(300, 'x'),
       std::string(256, 'x')},
      {"cut by characters",
       [] {
         // This character takes three bytes in UTF-8, so 900 bytes go in and 768 are expected. A
         // cut at 256 bytes would leave 85 characters and a stray byte.
         std::string s;
         for (int i = 0; i < 300; ++i) s += "流";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 256; ++i) s += "流";
         return s;
       }()},
      {"invalid bytes replaced", "a\xff", "a\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(AuditText(c.in), c.want);
  }
}

// Matching is exact: the lower-case method, the extra path segment, the empty identity after
// "flows/" and the v2 prefix yield no operation. Only the spelling "true" sets the force flag, and
// the first of two values wins.
TEST(AuditOperationTest, Table) {
  struct Case {
    const char* method;
    const char* target;  // path?query
    const char* action;  // empty: not audited
    const char* resource;
    const char* object;
    const char* worker;
    bool forced;
  } cases[] = {
      {"PUT", "/api/v1/flows/f1", "flow.save", "flows", "f1", "", false},
      {"DELETE", "/api/v1/flows/f1", "flow.delete", "flows", "f1", "", false},
      {"POST", "/api/v1/flows/f1/publish", "flow.publish", "flows", "f1", "",
       false},
      {"POST", "/api/v1/flows/f1/start", "flow.start", "flows", "f1", "",
       false},
      {"POST", "/api/v1/flows/f1/stop", "flow.stop", "flows", "f1", "", false},
      {"POST", "/api/v1/flows/f1/observe", "", "", "", "", false},
      {"PUT", "/api/v1/destinations/d1", "destination.save", "destinations",
       "d1", "", false},
      {"DELETE", "/api/v1/destinations/d1", "destination.delete",
       "destinations", "d1", "", false},
      {"POST", "/api/v1/workers/join-tokens", "worker.join_token", "workers",
       "", "", false},
      {"PATCH", "/api/v1/workers/w1", "worker.edit", "workers", "w1", "",
       false},
      {"DELETE", "/api/v1/workers/w1?force=true", "worker.remove", "workers",
       "w1", "", true},
      {"DELETE", "/api/v1/workers/w1?force=TRUE", "worker.remove", "workers",
       "w1", "", false},
      {"DELETE", "/api/v1/workers/w1?force=true&force=false", "worker.remove",
       "workers", "w1", "", true},
      {"POST", "/api/v1/workers/w1/drain", "worker.drain", "workers", "w1", "",
       false},
      {"POST", "/api/v1/workers/w1/resume", "worker.resume", "workers", "w1",
       "", false},
      {"POST", "/api/v1/api-keys", "api_key.create", "api_keys", "", "", false},
      {"DELETE", "/api/v1/api-keys/k1", "api_key.revoke", "api_keys", "k1", "",
       false},
      {"DELETE", "/api/v1/failures/7?worker=w2", "failure.delete", "failures",
       "7", "w2", false},
      {"POST", "/api/v1/failures/7/replay?worker=w3", "failure.replay",
       "failures", "7", "w3", false},
      {"PUT", "/api/v1/settings/workspace", "settings.workspace", "settings",
       "workspace", "", false},
      {"PUT", "/api/v1/settings/password", "settings.password", "settings",
       "password", "", false},
      {"PUT", "/api/v1/settings/ingress", "settings.ingress", "settings",
       "ingress", "", false},
      {"PUT", "/api/v1/settings/other", "", "", "", "", false},
      {"POST", "/api/v1/logout", "", "", "", "", false},
      {"POST", "/api/v1/pipeline/preview", "", "", "", "", false},
      {"POST", "/api/v1/diagnostics", "", "", "", "", false},
      {"GET", "/api/v1/flows/f1", "", "", "", "", false},
      {"put", "/api/v1/flows/f1", "", "", "", "", false},
      {"PUT", "/api/v1/flows/f1/x", "", "", "", "", false},
      {"PUT", "/api/v1/flows/", "", "", "", "", false},
      {"PUT", "/api/v2/flows/f1", "", "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    http::Request r;
    r.method = c.method;
    std::string_view target = c.target;
    const size_t q = target.find('?');
    // Without a '?', q is npos and substr takes the whole target. With
    // "/api/v1/workers/w1?force=true" the path ends at w1 and the raw query is "force=true".
    r.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) r.raw_query = target.substr(q + 1);
    std::optional<AuditOperation> op = AuditOperationOf(r);
    if (*c.action == 0) {
      EXPECT_FALSE(op.has_value());
      continue;
    }
    // Stops the test when nothing was derived, because the lines below dereference op.
    ASSERT_TRUE(op.has_value());
    EXPECT_EQ(op->action, c.action);
    EXPECT_EQ(op->resource, c.resource);
    EXPECT_EQ(op->object_id, c.object);
    EXPECT_EQ(op->worker_id, c.worker);
    EXPECT_EQ(op->forced, c.forced);
  }
}

}  // namespace
}  // namespace quorvane::server
