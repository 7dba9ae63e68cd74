/*
 * Turns an API definition into a table of tools and answers JSON-RPC requests that list or call
 * them. Build parses the definition, keeps chosen operations and stores for each an input schema
 * plus the parameter list needed to rebuild its HTTP request. Serve checks and decodes a message,
 * Answer picks the tool from the list the caller's permission allows, and Call replays it through
 * the handler passed in. Ids, params and request bodies travel as raw JSON text beside a parsed
 * copy used for checking, so they come out exactly as they went in.
 */
#include "src/server/mcp.h"

#include <algorithm>
#include <utility>

#include "src/base/json/parse.h"
#include "src/base/json/text.h"
#include "src/base/json_writer.h"
#include "src/base/strconv.h"
#include "src/base/strings.h"
#include "src/base/unicode.h"
#include "src/base/url.h"
#include "src/server/body.h"
#include "src/server/json_schema.h"

namespace quorvane::server {

namespace {

using base::json::Value;

// Limits message decoding and argument parsing, and also the recursion of CollectDefs over the API
// definition.
constexpr int kMaxRpcDepth = 64;
// Build rewrites this prefix to the next one, because a tool's schema stands alone and carries the
// schemas it references under its own "$defs".
constexpr std::string_view kRefPrefix = "#/components/schemas/";
constexpr std::string_view kDefsPrefix = "#/$defs/";

// Protocol revisions this endpoint speaks, newest first.
constexpr std::string_view kProtocolVersions[] = {
    "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

// JSON-RPC error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

// Resumes the search after each match, so text inserted from `to` is not searched again. `from`
// must not be empty: find would match at the same position forever and the loop would not end.
std::string ReplaceAll(std::string_view s, std::string_view from,
                       std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t at = s.find(from, pos);
    if (at == std::string_view::npos) break;
    out.append(s.substr(pos, at - pos));
    out.append(to);
    pos = at + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

// `id` is JSON text, written as is. An empty one becomes null, which Serve uses when no message
// could be decoded.
std::string ErrorReply(std::string_view id, int code, std::string_view msg) {
  base::JsonWriter jw;
  jw.BeginObject();
  jw.StringMember("jsonrpc", "2.0");
  jw.Key("id");
  if (id.empty()) {
    jw.Null();
  } else {
    jw.Raw(id);
  }
  jw.Key("error");
  jw.BeginObject();
  jw.IntMember("code", code);
  jw.StringMember("message", msg);
  jw.EndObject();
  jw.EndObject();
  return jw.str();
}

// Both arguments must already be complete JSON text, since they are pasted in raw: a string id
// brings its own quotes. The id must not be empty here; Serve ends notifications before Answer
// runs.
std::string ResultReply(std::string_view id, std::string_view result) {
  base::JsonWriter jw;
  jw.BeginObject();
  jw.StringMember("jsonrpc", "2.0");
  jw.Key("id");
  jw.Raw(id);
  jw.Key("result");
  jw.Raw(result);
  jw.EndObject();
  return jw.str();
}

// Collects, once each, the component schemas `v` references, and those
// they reference in turn.
base::Error CollectDefs(const Value& v, const Value& components, Value* defs,
                        int depth) {
  // Each nested value and each followed reference adds one level, so this bounds the recursion
  // over long reference chains too.
  if (depth > kMaxRpcDepth) return base::Error::New("schema nested too deeply");
  if (v.is_array()) {
    for (const Value& e : v.array()) {
      QV_RETURN_IF_ERROR(CollectDefs(e, components, defs, depth + 1));
    }
    return base::Error();
  }
  if (!v.is_object()) return base::Error();
  if (const Value* ref = v.Find("$ref"); ref != nullptr && ref->is_string()) {
    std::string name = ref->string_value();
    // "#/$defs/Flow" is looked up as "Flow". A reference of another form keeps its whole text as
    // the name and normally ends in the unresolved error below.
    if (name.substr(0, kDefsPrefix.size()) == kDefsPrefix) {
      name = name.substr(kDefsPrefix.size());
    }
    if (defs->Find(name) == nullptr) {
      const Value* schema = components.Find(name);
      if (schema == nullptr) {
        return base::Error::New("unresolved reference " + ref->string_value());
      }
      // The schema is recorded before its own references are followed. One that refers back to
      // itself, directly or through others, then finds its name present and stops; otherwise the
      // walk would run into the depth limit and fail.
      defs->Set(name, *schema);
      QV_RETURN_IF_ERROR(CollectDefs(*schema, components, defs, depth + 1));
    }
  }
  // Members beside a "$ref" are walked as well, since they may hold references of their own.
  for (const auto& [key, member] : v.object()) {
    QV_RETURN_IF_ERROR(CollectDefs(member, components, defs, depth + 1));
  }
  return base::Error();
}

// Null, a value of another type and an empty string all give an empty view, so callers cannot tell
// them apart. The view borrows from `v` and must not outlive it.
std::string_view TextOf(const Value* v) {
  return v != nullptr && v->is_string() ? std::string_view(v->string_value())
                                        : std::string_view();
}

}  // namespace

// Reads the body twice: the parsed value serves to check the shape, the raw text to cut out id and
// params unchanged. The two error texts are part of the contract, because Serve compares them to
// choose the error code.
base::Result<JsonRpcMessage> DecodeJsonRpc(std::string_view body) {
  if (!base::json::ValidText(body, kMaxRpcDepth)) {
    return base::Error::New("parse error");
  }
  base::Result<Value> parsed =
      base::json::Parse(body, {.max_depth = kMaxRpcDepth});
  if (!parsed.ok()) return base::Error::New("parse error");
  // An array of messages also ends here, so batches are refused.
  if (!parsed->is_object()) return base::Error::New("invalid request");
  const Value* version = parsed->Find("jsonrpc");
  const Value* method = parsed->Find("method");
  if (TextOf(version) != "2.0" || method == nullptr || !method->is_string()) {
    return base::Error::New("invalid request");
  }
  JsonRpcMessage m;
  m.method = method->string_value();
  const base::json::RawValue root = base::json::ValidatedValue(body);
  const base::json::RawValue id = base::json::FindMember(root, "id");
  // An explicit null id is an error, while an absent one leaves m.id empty and marks a
  // notification. A string id keeps its quotes, so even "" is two characters long and still counts
  // as a request.
  if (id.exists()) {
    if (id.kind != base::json::TextKind::kString &&
        id.kind != base::json::TextKind::kNumber) {
      return base::Error::New("invalid request");
    }
    m.id = std::string(id.raw);
  }
  const base::json::RawValue params = base::json::FindMember(root, "params");
  if (params.exists()) {
    if (params.kind != base::json::TextKind::kObject &&
        params.kind != base::json::TextKind::kArray) {
      return base::Error::New("invalid request");
    }
    m.params = std::string(params.raw);
  }
  return m;
}

// Path parameters, query parameters and the body become members of one flat object. Call relies on
// these same names, and on "body", to take the arguments apart again.
base::Result<Value> McpInputSchema(const Value& operation, const Value* body,
                                   const Value& components) {
  Value properties = Value::MakeObject();
  Value required = Value::MakeArray();
  if (const Value* params = operation.Find("parameters");
      params != nullptr && params->is_array()) {
    for (const Value& p : params->array()) {
      const std::string name(TextOf(p.Find("name")));
      Value schema = Value::MakeObject();
      if (const Value* s = p.Find("schema"); s != nullptr && s->is_object()) {
        // Works on a copy, so that setting the description leaves the definition untouched. The
        // parameter's description takes the place of one inside the schema.
        schema = *s;
      }
      schema.Set("description", Value(TextOf(p.Find("description"))));
      properties.Set(name, std::move(schema));
      if (const Value* req = p.Find("required");
          req != nullptr && req->is_bool() && req->bool_value()) {
        required.Append(Value(name));
      }
    }
  }
  if (body != nullptr) {
    properties.Set("body", *body);
    required.Append(Value("body"));
  }
  Value defs = Value::MakeObject();
  // Runs over the finished properties, so references from parameters and from the body land in the
  // same set.
  QV_RETURN_IF_ERROR(CollectDefs(properties, components, &defs, 0));
  Value schema = Value::MakeObject();
  schema.Set("type", Value("object"));
  schema.Set("properties", std::move(properties));
  // Clients take "required" only as a list: an empty one is left out.
  if (!required.empty()) schema.Set("required", std::move(required));
  // Makes validation in Call refuse arguments the operation does not declare, such as a "body" for
  // a GET without one.
  schema.Set("additionalProperties", Value(false));
  if (!defs.empty()) schema.Set("$defs", std::move(defs));
  // Has to come after "$defs" is set, since the references point into it.
  QV_RETURN_IF_ERROR(CheckSchemaRefs(schema));
  return schema;
}

// One operation whose schema cannot be built fails the whole build, rather than leaving its tool
// out.
base::Result<std::unique_ptr<Mcp>> Mcp::Build(std::string_view definition,
                                              bool with_cluster) {
  // Replacing in the text before parsing reaches references at every depth:
  // "#/components/schemas/Flow" becomes "#/$defs/Flow".
  QV_ASSIGN_OR_RETURN(
      Value doc,
      base::json::Parse(ReplaceAll(definition, kRefPrefix, kDefsPrefix)));
  const Value* paths = doc.Find("paths");
  const Value* components = doc.Find("components");
  const Value* schemas =
      components != nullptr ? components->Find("schemas") : nullptr;
  if (paths == nullptr || !paths->is_object() || schemas == nullptr ||
      !schemas->is_object()) {
    return base::Error::New("MCP: definition without paths or schemas");
  }
  std::unique_ptr<Mcp> mcp(new Mcp());
  for (const auto& [path, item] : paths->object()) {
    std::string_view rest = path;
    if (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
    // "/flows/{id}/deployment" gives "flows". Without a further slash, find returns npos and the
    // whole rest is taken.
    const std::string_view first = rest.substr(0, rest.find('/'));
    bool keep = false;
    // A list of what is allowed: a path in a new area of the API gets no tool until its first
    // segment is added here.
    for (std::string_view s :
         {"flows", "status", "pipeline", "audit-logs", "diagnostics",
          "destinations", "source-types", "destination-types"}) {
      keep = keep || first == s;
    }
    keep = keep || (first == "workers" && with_cluster);
    keep = keep || (first == "settings" &&
                    (path == "/settings/workspace" || path == "/settings/ingress"));
    if (!keep || !item.is_object()) continue;
    for (const auto& [method_key, op] : item.object()) {
      const std::string method = base::ToUpper(method_key);
      // A path item may also hold keys that are not methods, such as shared "parameters"; they are
      // passed over.
      if (method != "GET" && method != "PUT" && method != "POST" &&
          method != "DELETE" && method != "PATCH") {
        continue;
      }
      if (!with_cluster &&
          (path == "/flows/{id}/deployment" || path == "/settings/ingress")) {
        continue;
      }
      McpTool tool;
      tool.name = std::string(TextOf(op.Find("operationId")));
      tool.method = method;
      tool.path = path;
      tool.read_only = method == "GET";
      // The trim removes the blank left by a missing description: summary "List" alone gives
      // "List.".
      tool.description = std::string(base::TrimSpace(
          std::string(TextOf(op.Find("summary"))) + ". " +
          std::string(TextOf(op.Find("description")))));
      // Stays null if a link of the chain below is missing, and the schema then gets no "body"
      // property.
      const Value* body = nullptr;
      if (const Value* rb = op.Find("requestBody")) {
        if (const Value* content = rb->Find("content")) {
          if (const Value* json = content->Find("application/json")) {
            body = json->Find("schema");
          }
        }
      }
      base::Result<Value> schema = McpInputSchema(op, body, *schemas);
      if (!schema.ok()) {
        return base::Error::Wrap(
            "MCP " + method + " " + path + " schema: " + schema.error().message(),
            schema.error());
      }
      tool.input_schema = std::move(*schema);
      // Serialized once here, so that tools/list only pastes the text.
      QV_ASSIGN_OR_RETURN(tool.input_schema_json,
                          base::json::Marshal(tool.input_schema));
      if (const Value* params = op.Find("parameters");
          params != nullptr && params->is_array()) {
        for (const Value& p : params->array()) {
          McpParameter mp;
          mp.name = std::string(TextOf(p.Find("name")));
          mp.in = std::string(TextOf(p.Find("in")));
          const Value* s = p.Find("schema");
          // Decides how Call reads the argument: a string is unquoted, anything else keeps its
          // JSON text. Only a "type" written directly in the parameter's schema counts, not one
          // behind a reference.
          mp.is_string = s != nullptr && TextOf(s->Find("type")) == "string";
          tool.parameters.push_back(std::move(mp));
        }
      }
      mcp->tools_.push_back(std::move(tool));
    }
  }
  // Pointers are taken only once tools_ is complete, because a push_back could move its elements
  // and leave them dangling. For the same reason tools_ must not change afterwards.
  for (const McpTool& t : mcp->tools_) {
    mcp->write_.push_back(&t);
    if (t.read_only) mcp->read_.push_back(&t);
  }
  return mcp;
}

// Any value other than "write" gets the read list, so an unknown permission falls to the smaller
// set.
const std::vector<const McpTool*>& Mcp::Tools(
    std::string_view permission) const {
  return permission == "write" ? write_ : read_;
}

// Checks the arguments against the tool's schema, then builds the request from their raw text.
// Every failure comes back as a CallResult with is_error set, which Answer sends as an ordinary
// result, so the client sees the reason as tool output.
Mcp::CallResult Mcp::Call(const McpTool& tool, std::string_view raw_arguments,
                          const http::Request& incoming,
                          const http::Handler& api) const {
  auto fail = [](std::string text) { return CallResult{std::move(text), true}; };
  // Lets a tool without required parameters be called with no arguments; for the others the schema
  // check reports what is missing.
  if (raw_arguments.empty()) raw_arguments = "{}";
  base::Result<Value> args =
      base::json::Parse(raw_arguments, {.max_depth = kMaxRpcDepth});
  if (!args.ok() || !args->is_object()) {
    return fail("arguments must be a JSON object");
  }
  if (base::Error err = ValidateSchema(tool.input_schema, *args); !err.ok()) {
    return fail("invalid arguments: " + err.message());
  }
  // Values are taken from the text instead of `args`, so large numbers keep all their digits.
  const base::json::RawValue raw = base::json::FirstValue(raw_arguments);
  std::string path = tool.path;
  base::URLValues query;
  for (const McpParameter& p : tool.parameters) {
    const base::json::RawValue v = base::json::FindMember(raw, p.name);
    if (!v.exists()) continue;
    // For a non-string the JSON text is the value itself: 20 becomes "20" and true becomes "true".
    std::string text(v.raw);
    if (p.is_string) {
      if (v.kind != base::json::TextKind::kString) {
        return fail("parameter " + p.name + " must be a string");
      }
      text = base::json::StringValue(v);
    }
    if (p.in == "path") {
      // Such a value could change which route the path names: ".." climbs a level and "a/b" adds a
      // segment. An empty one would leave a segment blank. Other characters are escaped below, so
      // "a b" becomes "a%20b".
      if (text.empty() || text == "." || text == ".." ||
          text.find('/') != std::string::npos ||
          text.find('\\') != std::string::npos) {
        return fail("invalid path parameter " + p.name);
      }
      path = ReplaceAll(path, "{" + p.name + "}", base::PathEscape(text));
    } else {
      query[p.name] = {text};
    }
  }
  base::Result<base::URL> target = base::ParseURL("/api/v1" + path);
  if (!target.ok()) return fail(target.error().message());

  http::Request req;
  req.method = tool.method;
  req.path = target->path;
  req.raw_query = base::EncodeQuery(query);
  req.target = "/api/v1" + path;
  if (!req.raw_query.empty()) req.target += "?" + req.raw_query;
  req.host = incoming.host;
  // Only the key and the content type go along: no cookie, no Origin, so
  // the protection chain takes the API key branch.
  for (std::string_view a : incoming.headers.Values("Authorization")) {
    req.headers.Add("Authorization", std::string(a));
  }
  req.headers.Set("Content-Type", "application/json");
  if (const base::json::RawValue body = base::json::FindMember(raw, "body");
      body.exists()) {
    req.body = std::string(body.raw);
  }
  // Must follow the body assignment above; without a body the length is 0.
  req.headers.Set("Content-Length", base::FormatInt(
                                        static_cast<int64_t>(req.body.size())));
  // The handler sees the connection and context of the MCP client, as if that client had sent this
  // request itself.
  req.remote_addr = incoming.remote_addr;
  req.tls = incoming.tls;
  req.peer_verified = incoming.peer_verified;
  req.ctx = incoming.ctx;

  http::Response resp;
  api(req, resp);
  // Status 0 means the handler set none, which counts as 200.
  const int status = resp.status() == 0 ? 200 : resp.status();
  if (status >= 400) {
    return fail("HTTP " + base::FormatInt(status) + ": " + resp.body());
  }
  return CallResult{resp.body(), false};
}

// Expects a message with an id. An unknown method or tool gives a JSON-RPC error and clears `ok`;
// a tool that ran and failed is still a result and leaves it true.
std::string Mcp::Answer(const JsonRpcMessage& m, std::string_view permission,
                        const http::Request& r, const http::Handler& api,
                        bool* ok) const {
  *ok = true;
  const base::json::RawValue params = base::json::FirstValue(m.params);
  if (m.method == "initialize") {
    const std::string asked = base::json::StringValue(
        base::json::FindMember(params, "protocolVersion"));
    // A listed revision is echoed, so a client asking for "2025-03-26" gets it. One that is not
    // listed gets the newest.
    std::string_view version = kProtocolVersions[0];
    for (std::string_view v : kProtocolVersions) {
      if (v == asked) version = v;
    }
    base::JsonWriter jw;
    jw.BeginObject();
    jw.Key("capabilities");
    jw.Raw(R"({"tools":{}})");
    jw.StringMember("instructions", kMcpInstructions);
    jw.StringMember("protocolVersion", version);
    jw.Key("serverInfo");
    jw.BeginObject();
    jw.StringMember("name", kMcpServerName);
    jw.StringMember("version", kMcpServerVersion);
    jw.EndObject();
    jw.EndObject();
    return ResultReply(m.id, jw.str());
  }
  if (m.method == "ping") return ResultReply(m.id, "{}");
  if (m.method == "tools/list") {
    base::JsonWriter jw;
    jw.BeginObject();
    jw.Key("tools");
    jw.BeginArray();
    for (const McpTool* t : Tools(permission)) {
      jw.BeginObject();
      jw.StringMember("name", t->name);
      jw.StringMember("description", t->description);
      jw.Key("inputSchema");
      jw.Raw(t->input_schema_json);
      jw.Key("annotations");
      jw.BeginObject();
      jw.BoolMember("readOnlyHint", t->read_only);
      jw.EndObject();
      jw.EndObject();
    }
    jw.EndArray();
    jw.EndObject();
    return ResultReply(m.id, jw.str());
  }
  if (m.method == "tools/call") {
    const base::json::RawValue name = base::json::FindMember(params, "name");
    if (name.kind != base::json::TextKind::kString) {
      *ok = false;
      return ErrorReply(m.id, kInvalidParams, "missing tool name");
    }
    const std::string tool_name = base::json::StringValue(name);
    const McpTool* tool = nullptr;
    // Only the permission's own list is searched, so a write tool asked for with a read key is
    // reported as unknown, like a name that does not exist.
    for (const McpTool* t : Tools(permission)) {
      if (t->name == tool_name) tool = t;
    }
    if (tool == nullptr) {
      *ok = false;
      return ErrorReply(m.id, kInvalidParams,
                        "unknown tool \"" + tool_name + "\"");
    }
    const base::json::RawValue args =
        base::json::FindMember(params, "arguments");
    // Absent and null arguments are both passed as empty text, which Call reads as "{}". Call
    // itself would refuse the text "null".
    const CallResult result =
        Call(*tool,
             args.exists() && args.kind != base::json::TextKind::kNull
                 ? args.raw
                 : std::string_view(),
             r, api);
    base::JsonWriter jw;
    jw.BeginObject();
    jw.Key("content");
    jw.BeginArray();
    jw.BeginObject();
    jw.StringMember("type", "text");
    jw.StringMember("text", result.text);
    jw.EndObject();
    jw.EndArray();
    if (result.is_error) jw.BoolMember("isError", true);
    jw.EndObject();
    return ResultReply(m.id, jw.str());
  }
  *ok = false;
  return ErrorReply(m.id, kMethodNotFound, "method not found");
}

// The method and content type are checked before the body is read.
void Mcp::Serve(http::Request& r, http::Response& w,
                std::string_view permission, const http::Handler& api) const {
  if (r.method != "POST") {
    // Stateless: no event stream to open and no session to end.
    w.headers().Set("Allow", "POST");
    http::WriteError(w, "method not allowed", 405);
    return;
  }
  const std::string type =
      base::ToLower(base::TrimSpace(r.headers.Get("Content-Type")));
  // A prefix match, so "application/json; charset=utf-8" passes too.
  if (type.rfind("application/json", 0) != 0) {
    http::WriteError(w, "Content-Type must be application/json", 415);
    return;
  }
  if (!TakeBody(r, w, kMaxMcpBodyBytes)) return;
  if (r.body_too_large) {
    http::WriteError(w, "request body too large", 413);
    return;
  }
  auto reply = [&w](int status, std::string body) {
    w.headers().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    w.Write(body);
  };
  base::Result<JsonRpcMessage> m = DecodeJsonRpc(r.body);
  if (!m.ok()) {
    // Depends on the exact text set in DecodeJsonRpc; a change there alone would send the invalid
    // request code for broken JSON.
    const bool parse = m.error().message() == "parse error";
    // A response or a notification of the client needs no answer.
    if (!parse) {
      const base::json::RawValue root = base::json::FirstValue(r.body);
      if (root.kind == base::json::TextKind::kObject &&
          !base::json::FindMember(root, "method").exists() &&
          (base::json::FindMember(root, "result").exists() ||
           base::json::FindMember(root, "error").exists())) {
        w.WriteHeader(202);
        return;
      }
    }
    reply(400, ErrorReply("", parse ? kParseError : kInvalidRequest,
                          m.error().message()));
    return;
  }
  // Nothing is executed for a notification: even a "tools/call" without an id is only
  // acknowledged.
  if (m->id.empty()) {
    w.WriteHeader(202);
    return;
  }
  bool ok = true;
  std::string body = Answer(*m, permission, r, api, &ok);
  // JSON-RPC errors from Answer also go out with HTTP 200; the 400 above is for messages that
  // could not be decoded.
  reply(200, std::move(body));
}

}  // namespace quorvane::server
