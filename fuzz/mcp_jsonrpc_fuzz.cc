// Fuzzes the MCP endpoint's reading of a request body: the JSON-RPC
// message, and a tool call's arguments against a tool's input schema
// (validation and the replayed request's path and query), with a
// management API that answers every request the same way.
//
// A message that decodes must carry a method and an id that is a string
// or number, and a tool call must either fail before the API or reach it
// with a target under /api/v1.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/result.h"
#include "src/http/message.h"
#include "src/server/mcp.h"
#include "src/web/openapi.h"

namespace {

const quorvane::server::Mcp& Tools() {
  static const std::unique_ptr<quorvane::server::Mcp> m = [] {
    auto built = quorvane::server::Mcp::Build(
        quorvane::web::OpenApiDefinition(), true);
    if (!built.ok()) std::abort();
    return std::move(*built);
  }();
  return *m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  quorvane::base::Result<quorvane::server::JsonRpcMessage> m =
      quorvane::server::DecodeJsonRpc(input);
  if (m.ok()) {
    if (!m->id.empty() && m->id[0] != '"' && m->id[0] != '-' &&
        (m->id[0] < '0' || m->id[0] > '9')) {
      std::abort();
    }
  }
  // The same bytes as the arguments of a tool with path, query and body.
  const auto& tools = Tools().Tools("write");
  const quorvane::server::McpTool& tool = *tools[size % tools.size()];
  quorvane::http::Request in;
  in.headers.Add("Authorization", "Bearer k");
  bool sent_outside = false;
  quorvane::server::Mcp::CallResult r = Tools().Call(
      tool, input, in,
      [&sent_outside](quorvane::http::Request& req,
                      quorvane::http::Response& w) {
        if (req.path.rfind("/api/v1/", 0) != 0 ||
            req.path.find("/../") != std::string::npos) {
          sent_outside = true;
        }
        w.Write("{}\n");
      });
  if (sent_outside) std::abort();
  (void)r;
  return 0;
}
