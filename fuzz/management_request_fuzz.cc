// Fuzzes what the management server reads of a request before any
// operation runs: the JSON body readers (one value within 2 MiB, unknown
// members refused, case-folded names; and the login form, one object
// within 4096 bytes), the API key in an Authorization value, the session
// cookie, the audited operation of a path and the router's clean path.
//
// The first byte picks the reader; the rest is the input. JSON nesting is
// bounded by the reader's depth limit.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/server/api_keys.h"
#include "src/server/audit.h"
#include "src/server/auth.h"
#include "src/server/body.h"
#include "src/server/http/message.h"
#include "src/server/http/router.h"
#include "src/server/server.h"
#include "src/server/settings.h"

namespace qs = quorvane::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  qs::http::Request r;
  qs::http::Response w;
  switch (pick % 6) {
    case 0: {
      r.body = input;
      qs::WorkspaceSettings ws;
      (void)qs::ReadBody(r, w, &ws);
      qs::McpRequest mcp;
      qs::http::Response w2;
      (void)qs::ReadBody(r, w2, &mcp);
      break;
    }
    case 1: {
      r.body = input;
      qs::SecuritySettings s;
      (void)qs::ReadBodyPrefix(r, qs::kMaxAuthBodyBytes, pick & 0x80, &s);
      break;
    }
    case 2: {
      if (auto t = qs::ParseBearerToken(input)) {
        if (t->id.size() != 32 || t->token.size() != 104) __builtin_trap();
      }
      break;
    }
    case 3: {
      r.headers.Add("Cookie", input);
      (void)qs::RequestCookie(r, qs::kSessionCookie);
      break;
    }
    case 4: {
      r.method = pick & 0x80 ? "PUT" : "DELETE";
      const size_t q = input.find('?');
      r.path = input.substr(0, q);
      if (q != std::string::npos) r.raw_query = input.substr(q + 1);
      (void)qs::AuditOperationOf(r);
      (void)qs::AdminOnlyPath(r.path);
      break;
    }
    case 5: {
      const std::string clean = qs::http::CleanPath(input);
      if (qs::http::CleanPath(clean) != clean) __builtin_trap();
      (void)qs::AuditText(input);
      break;
    }
  }
  return 0;
}
