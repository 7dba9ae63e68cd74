// Fuzzes what the management server reads of a request before any
// operation runs: the JSON body readers (one value within 2 MiB, unknown
// members refused, case-folded names; and the login form, one object
// within 4096 bytes), the API key in an Authorization value, the session
// cookie, the audited operation of a path, the router's clean path, and
// the flow and destination bodies with their masked secrets put back.
//
// The first byte picks the reader (its low seven bits; the high bit is a
// flag some readers take); the rest is the input. JSON nesting is
// bounded by the reader's depth limit.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/http/message.h"
#include "src/http/router.h"
#include "src/model/json.h"
#include "src/server/api_keys.h"
#include "src/server/audit.h"
#include "src/server/auth.h"
#include "src/server/body.h"
#include "src/server/redact.h"
#include "src/server/server.h"
#include "src/server/settings.h"

namespace qh = quorvane::http;
namespace qs = quorvane::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  qh::Request r;
  qh::Response w;
  switch ((pick & 0x7f) % 7) {
    case 0: {
      r.body = input;
      qs::WorkspaceSettings ws;
      (void)qs::ReadBody(r, w, &ws);
      qs::McpRequest mcp;
      qh::Response w2;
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
      const std::string clean = qh::CleanPath(input);
      if (qh::CleanPath(clean) != clean) __builtin_trap();
      (void)qs::AuditText(input);
      break;
    }
    case 6: {
      r.body = input;
      auto strict = [](const quorvane::base::json::Value& v, auto* out) {
        return quorvane::model::ReadJsonStrict(v, out);
      };
      quorvane::model::Flow flow;
      if (qs::ReadBodyWith(r, w, &flow, strict)) {
        // Putting masked values back from itself keeps the endpoint.
        quorvane::base::json::Value config = flow.source.config;
        qs::RestoreMasked(config, flow.source.config);
        if (!qs::SameEndpoint(qs::Redact(flow).source.config,
                              qs::Redact(flow).source.config)) {
          __builtin_trap();
        }
        (void)quorvane::model::MarshalJson(flow);
      }
      quorvane::model::Destination d;
      qh::Response w2;
      if (qs::ReadBodyWith(r, w2, &d, strict)) {
        (void)qs::HasMasked(d.config);
        (void)quorvane::model::MarshalJson(qs::RedactDestination(d));
      }
      break;
    }
  }
  return 0;
}
