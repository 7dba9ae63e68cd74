#pragma once

// The Model Context Protocol endpoint's own layer: JSON-RPC 2.0 over
// streamable HTTP in its stateless form (every POST answered with one JSON
// body, no protocol session), and the tools built from the management API
// definition. A tool call becomes an ordinary management API request,
// served in memory by the protected management handler, so it is
// authenticated, limited and audited as the same request over HTTP.
//
// The HTTP entry checks (the switch, Origin, the API key) are the
// server's (Server::ServeMcp); this layer serves what passed them.
//
// Thread-safety: built once; Serve runs on many request threads at once.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/json/value.h"
#include "src/base/result.h"
#include "src/http/message.h"

namespace quorvane::server {

inline constexpr std::string_view kMcpServerName = "tarnlet";
inline constexpr std::string_view kMcpServerVersion = "0.1.4";
inline constexpr size_t kMaxMcpBodyBytes = size_t{2} << 20;
inline constexpr std::string_view kMcpInstructions =
    "Configure Tarnlet using its management API. Read source/destination "
    "catalogs first. Tool arguments contain path/query parameters and a body "
    "object when needed. Read an existing flow before saving its full draft "
    "with the current revision; on HTTP 409 reread and merge. Saving does not "
    "publish. Publishing persists a version; use getDeployment to confirm "
    "Worker readiness. Stopping still delivers queued data. Credentials are "
    "redacted as ********; preserve placeholders for unchanged credentials. "
    "Do not blindly retry publish or destructive operations after an unknown "
    "outcome. Results retain the original JSON text to preserve int64 and "
    "nanoseconds.";

// One JSON-RPC message as received.
struct JsonRpcMessage {
  // The id's JSON text (a string or a number); empty for a notification.
  std::string id;
  std::string method;
  // The params' JSON text; empty when absent.
  std::string params;
};

// Decodes one JSON-RPC 2.0 message (an object with "jsonrpc": "2.0", a
// string "method", an optional string or number "id" and optional object
// or array "params"); nesting is limited to 64 levels.
base::Result<JsonRpcMessage> DecodeJsonRpc(std::string_view body);

struct McpParameter {
  std::string name;
  std::string in;  // "path" or "query"
  bool is_string = false;
};

struct McpTool {
  std::string name;
  std::string description;
  bool read_only = false;
  std::string method;  // upper case
  std::string path;    // under /api/v1, with {name} wildcards
  std::vector<McpParameter> parameters;
  base::json::Value input_schema;
  std::string input_schema_json;
};

// The input schema of one operation: its parameters (descriptions set,
// empty when absent) and, with `body`, its request body schema, the
// component schemas they reference collected under "$defs". "required" and
// "$defs" are left out when empty.
base::Result<base::json::Value> McpInputSchema(
    const base::json::Value& operation, const base::json::Value* body,
    const base::json::Value& components);

class Mcp {
 public:
  // Builds the tools from the API definition; `with_cluster` keeps the
  // worker tools and those that need the cluster manager.
  static base::Result<std::unique_ptr<Mcp>> Build(std::string_view definition,
                                                  bool with_cluster);

  // The tools of a key's permission ("read": GET only; "write": all).
  const std::vector<const McpTool*>& Tools(std::string_view permission) const;

  // Serves one request that passed the entry checks: POST with a JSON-RPC
  // message; tool calls go to `api` as requests cloned from `r`.
  void Serve(http::Request& r, http::Response& w, std::string_view permission,
             const http::Handler& api) const;

  // One tool call's replay: the result text and whether it is an error.
  struct CallResult {
    std::string text;
    bool is_error = false;
  };
  CallResult Call(const McpTool& tool, std::string_view raw_arguments,
                  const http::Request& incoming,
                  const http::Handler& api) const;

 private:
  Mcp() = default;
  std::string Answer(const JsonRpcMessage& m, std::string_view permission,
                     const http::Request& r, const http::Handler& api,
                     bool* ok) const;

  std::vector<McpTool> tools_;
  std::vector<const McpTool*> read_;
  std::vector<const McpTool*> write_;
};

}  // namespace quorvane::server
