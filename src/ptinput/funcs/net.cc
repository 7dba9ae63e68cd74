// Network, URL, user-agent and SQL functions: cidr, url_parse,
// url_decode, user_agent, sql_cover.

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/netaddr.h"
#include "src/base/url.h"
#include "src/pelidra/engine/runtime/interp.h"
#include "src/ptinput/funcs/families.h"
#include "src/ptinput/funcs/funcs_log.h"
#include "src/ptinput/funcs/keyref.h"
#include "src/ptinput/funcs/node_kind.h"
#include "src/ptinput/funcs/sql_obfuscate.h"
#include "src/ptinput/funcs/text_funcs.h"
#include "src/ptinput/funcs/useragent.h"
#include "src/ptinput/funcs/wrap.h"

namespace quorvane::ptinput::funcs {

namespace {

using pelidra::ast::CallExpr;
using pelidra::ast::NodePtr;
using pelidra::ast::NodeType;
using pelidra::engine::runtime::Eval;
using pelidra::engine::runtime::RunStmt;

void WriteField(Task& task, std::string_view key, Value v, DType kind) {
  AddKey2PtWithVal(task.InData(), key, std::move(v), kind, KeyKind::kField);
}

// ---- cidr ----

bool CIDRArgKind(const NodePtr& n) {
  // Used by both the check and the run, so the two stages accept the same node kinds.
  return KindIn(n, {NodeType::kIdentifier, NodeType::kAttrExpr,
                    NodeType::kCallExpr, NodeType::kStringLiteral});
}

PlErrorPtr CIDRChecking(Task& task, CallExpr& call) {
  if (call.param.size() != 2) {
    return CallError(task, call,
                     fmt::format("func {} expects 2 args", call.name));
  }
  for (const NodePtr& n : call.param) {
    if (!CIDRArgKind(n)) {
      return ArgError(task, n,
                      "expect StringLiteral, Identifier or AttrExpr, got " +
                          KindName(n));
    }
  }
  return nullptr;
}

// The prefix is parsed first, so if both texts are malformed the error returned is the one about
// the prefix.
base::Result<bool> CIDRContains(std::string_view ip, std::string_view prefix) {
  base::Result<base::IPPrefix> p = base::ParsePrefix(prefix);
  if (!p.ok()) return p.error();
  base::Result<base::IPAddr> a = base::ParseAddr(ip);
  if (!a.ok()) return a.error();
  return base::PrefixContains(*p, *a);
}

PlErrorPtr CIDR(Task& task, const CallExpr& call) {
  if (call.param.size() != 2 || !CIDRArgKind(call.param[0]) ||
      !CIDRArgKind(call.param[1])) {
    return nullptr;
  }
  // Stays false when an argument cannot be read or parsed. Such failures go to the debug log and
  // the script continues with false instead of stopping.
  bool in = false;
  base::Result<std::string> ip = GetStrArg(task, call.param[0]);
  // The second argument is read only if the first succeeded. Otherwise the first error is carried
  // over into prefix, so the single test below covers both arguments.
  base::Result<std::string> prefix =
      ip.ok() ? GetStrArg(task, call.param[1]) : ip;
  if (!prefix.ok()) {
    LogDebug(prefix.error().message());
  } else {
    base::Result<bool> r = CIDRContains(*ip, *prefix);
    if (r.ok()) {
      in = *r;
    } else {
      LogDebug(r.error().message());
    }
  }
  task.Regs().ReturnAppend(Value(in), DType::kBool);
  return nullptr;
}

// ---- url_parse, user_agent: (key, prefix) ----

constexpr std::string_view kKeyPrefixArgs[] = {"key", "prefix"};

// The size test protects the index below. The prefix is the second name in kKeyPrefixArgs, hence
// slot 1.
PlErrorPtr CheckPrefixSlot(Task& task, const CallExpr& call) {
  if (call.param_normalized.size() < 2) return nullptr;
  return CheckPrefixArg(task, call.param_normalized[1]);
}

// The evaluated prefix, or the error that stops the run.
PlErrorPtr EvalPrefix(Task& task, const CallExpr& call, std::string* out) {
  return EvalStrArg(task, call.param_normalized[1], out);
}

PlErrorPtr URLParseChecking(Task& task, CallExpr& call) {
  if (PlErrorPtr err =
          NormalizeFuncArgsDeprecated(task, call, kKeyPrefixArgs, 1)) {
    return err;
  }
  const NodePtr& key = call.param_normalized[0];
  // The key has to be a name or an attribute, so a string literal is refused here, although cidr
  // accepts one.
  if (!KindIn(key, {NodeType::kIdentifier, NodeType::kAttrExpr})) {
    return ArgError(task, key,
                    "expect Identifier or AttrExpr, got " + KindName(key));
  }
  return CheckPrefixSlot(task, call);
}

// Puts commas between the values only: "1" and "2" give "1,2", a single value is unchanged and an
// empty list gives an empty string.
std::string Joined(const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += values[i];
  }
  return out;
}

PlErrorPtr URLParse(Task& task, const CallExpr& call) {
  if (call.param_normalized.size() != 2) return nullptr;
  base::Result<std::string> key = GetKeyName(call.param_normalized[0]);
  if (!key.ok()) return nullptr;
  std::string prefix;
  // Evaluated before the key is read, so an error in the prefix expression ends the call even when
  // the key does not exist.
  if (PlErrorPtr err = EvalPrefix(task, call, &prefix)) return err;
  base::Result<std::string> text = task.GetKeyConv2Str(*key);
  // A missing key is only logged, and the call then ends without appending a return value. A text
  // that is present but does not parse as a URL returns an error to the script instead.
  if (!text.ok()) {
    LogDebug(text.error().message());
    return nullptr;
  }
  base::Result<base::URL> u = base::ParseURL(*text);
  if (!u.ok()) {
    return CallError(task, call,
                     fmt::format("failed to parse url {}: {}", *text,
                                 u.error().message()));
  }
  auto params = std::make_shared<pelidra::ast::Map>();
  // Map values are single texts, so a parameter that occurs with the values 1 and 2 is stored as
  // "1,2".
  for (auto& [name, values] : base::ParseQuery(u->raw_query)) {
    params->emplace(name, Value(Joined(values)));
  }
  auto result = std::make_shared<pelidra::ast::Map>();
  // The prefix applies to the five outer keys only. With "u_" the result has "u_host" and
  // "u_params", while the names inside the params map stay as they are in the query. A URL without
  // a query still gets a params entry, holding an empty map.
  result->emplace(prefix + "scheme", Value(u->scheme));
  result->emplace(prefix + "host", Value(u->host));
  result->emplace(prefix + "port", Value(u->Port()));
  result->emplace(prefix + "path", Value(u->path));
  result->emplace(prefix + "params", Value(pelidra::ast::MapRef(params)));
  task.Regs().ReturnAppend(Value(pelidra::ast::MapRef(result)), DType::kMap);
  return nullptr;
}

// ---- url_decode ----

PlErrorPtr URLDecodeChecking(Task& task, CallExpr& call) {
  return CheckOneKeyRef(task, call,
                        fmt::format("func `{}' expected 1 args", call.name));
}

PlErrorPtr URLDecode(Task& task, const CallExpr& call) {
  if (call.param.size() != 1) return nullptr;
  std::optional<KeyText> in =
      ReadKeyText(task, call.param[0], MissingKeyLog::kNotExist);
  if (!in) return nullptr;
  base::Result<std::string> decoded = base::QueryUnescape(in->text);
  // A text that cannot be decoded returns an error before the write, so the key keeps its old
  // value.
  if (!decoded.ok()) return CallError(task, call, decoded.error().message());
  // The decoded text goes back under the key it was read from, replacing the input rather than
  // being returned.
  WriteStrField(task, in->key, *std::move(decoded));
  return nullptr;
}

// ---- user_agent ----

PlErrorPtr UserAgentChecking(Task& task, CallExpr& call) {
  // Only the key is required. Normalizing also brings named and positional arguments into the same
  // two slots that the run reads.
  if (PlErrorPtr err =
          NormalizeFuncArgsDeprecated(task, call, kKeyPrefixArgs, 1)) {
    return err;
  }
  if (PlErrorPtr err = CheckKeyRef(task, call.param_normalized[0])) return err;
  return CheckPrefixSlot(task, call);
}

PlErrorPtr UserAgent(Task& task, const CallExpr& call) {
  if (call.param_normalized.size() != 2) return nullptr;
  // The name is not needed here, as ReadKeyText finds the key again. The test makes a node that
  // names no key end the call before the prefix expression is evaluated.
  if (!GetKeyName(call.param_normalized[0]).ok()) return nullptr;
  std::string prefix;
  if (PlErrorPtr err = EvalPrefix(task, call, &prefix)) return err;
  std::optional<KeyText> in =
      ReadKeyText(task, call.param_normalized[0], MissingKeyLog::kNotExist);
  // Without a text to parse, none of the eight fields is written, so a script cannot count on them
  // being present.
  if (!in) return nullptr;
  UserAgentInfo ua = ParseUserAgent(in->text);
  // Each field name is the prefix followed by a fixed suffix, so "c_" gives "c_isMobile", and an
  // empty prefix leaves the bare names. The strings are moved out of ua, which must not be read
  // again after its member has been written.
  WriteField(task, prefix + "isMobile", Value(ua.is_mobile), DType::kBool);
  WriteField(task, prefix + "isBot", Value(ua.is_bot), DType::kBool);
  WriteField(task, prefix + "os", Value(std::move(ua.os)), DType::kStr);
  WriteField(task, prefix + "browser", Value(std::move(ua.browser)),
             DType::kStr);
  WriteField(task, prefix + "browserVer", Value(std::move(ua.browser_ver)),
             DType::kStr);
  WriteField(task, prefix + "engine", Value(std::move(ua.engine)),
             DType::kStr);
  WriteField(task, prefix + "engineVer", Value(std::move(ua.engine_ver)),
             DType::kStr);
  // The "ua" field receives the parsed platform, not the full User-Agent text.
  WriteField(task, prefix + "ua", Value(std::move(ua.platform)), DType::kStr);
  return nullptr;
}

// ---- sql_cover ----

PlErrorPtr SQLCoverChecking(Task& task, CallExpr& call) {
  return CheckOneKeyRef(task, call,
                        fmt::format("func {} expects 1 args", call.name));
}

PlErrorPtr SQLCover(Task& task, const CallExpr& call) {
  if (call.param.size() != 1) return nullptr;
  std::optional<KeyText> in =
      ReadKeyText(task, call.param[0], MissingKeyLog::kNotExist);
  if (!in) return nullptr;
  base::Result<std::string> covered = ObfuscateSQL(in->text);
  // A failure here is logged and not returned, unlike in url_decode: the script continues and the
  // field is left as it was.
  if (!covered.ok()) {
    // The statement itself would put its secrets into the log: only its
    // length goes there.
    BuiltinLog().Debugf(
        "error obfuscating stats group resource of {} bytes: {}",
        in->text.size(), covered.error().message());
    return nullptr;
  }
  WriteStrField(task, in->key, *std::move(covered));
  return nullptr;
}

// Expands to the two designated initializers .doc_zh and .doc_en, joined from adjacent string
// literals at compile time. The arguments must therefore be literals, and in a row the macro has
// to keep its place between .check and .category, because designators must follow the order of the
// members. It leaves out the final comma, which the row supplies.
#define QV_DOC(name, proto, zh, en)                                    \
  .doc_zh = "### `" name "()`\n\n函数原型：`" proto "`\n\n函数说明：" zh \
            "\n",                                                      \
  .doc_en = "### `" name "()`\n\nPrototype: `" proto                   \
            "`\n\nDescription: " en "\n"

constexpr CategoryLabel kCategoryNetwork{"网络", "Network"};
constexpr CategoryLabel kCategoryOther{"其他", "Other"};

// Each row pairs a run function with the check that prepares its call node. For url_parse and
// user_agent the check also fills param_normalized, without which their run functions return at
// once.
constexpr Function kFuncs[] = {
    {.name = "cidr",
     .call = CIDR,
     .check = CIDRChecking,
     QV_DOC("cidr", "fn cidr(ip: str, prefix: str) bool",
            "判断 IP 地址是否在网段内。",
            "tells whether an IP address lies in a network prefix."),
     .category = kCategoryNetwork},
    {.name = "sql_cover",
     .call = SQLCover,
     .check = SQLCoverChecking,
     QV_DOC("sql_cover", "fn sql_cover(sql_test: str)",
            "把 SQL 语句中的字面值替换为 ?。",
            "replaces the literal values of an SQL statement by ?."),
     .category = kCategoryOther},
    {.name = "url_decode",
     .call = URLDecode,
     .check = URLDecodeChecking,
     QV_DOC("url_decode", "fn url_decode(key: str)",
            "对 URL 编码的文本解码。", "decodes a percent-encoded text."),
     .category = kCategoryEncodeDecode},
    {.name = "url_parse",
     .call = URLParse,
     .check = URLParseChecking,
     QV_DOC("url_parse", "fn url_parse(key, prefix: str = \"\") map",
            "解析 URL，返回 scheme、host、port、path 与 params。",
            "takes a URL apart into scheme, host, port, path and params."),
     .category = kCategoryNetwork},
    {.name = "user_agent",
     .call = UserAgent,
     .check = UserAgentChecking,
     QV_DOC("user_agent", "fn user_agent(key: str, prefix: str = \"\")",
            "解析 User-Agent，写出 8 个字段。",
            "parses a User-Agent text into eight fields."),
     .category = kCategoryNetwork},
};
// A row out of name order or a repeated name stops the build. Putting url_parse before url_decode
// would fail here, since "p" sorts after "d".
static_assert(SortedUniqueNames(kFuncs));

#undef QV_DOC

}  // namespace

// The table has static storage, so it stays valid for as long as the returned family is used.
Family RegisterNetFuncs() { return Family{.funcs = kFuncs}; }

}  // namespace quorvane::ptinput::funcs
