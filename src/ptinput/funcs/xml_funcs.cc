/*
 * Checks and runs a function that copies text selected by an XPath expression into a field.
 * XMLChecking settles the argument count and node kinds, and XML relies on that when it reads the
 * names and the literal without testing them again. Run-time failures are logged and return null,
 * so the script goes on.
 */
#include "src/ptinput/funcs/xml_funcs.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "src/base/xml/xml.h"
#include "src/ptinput/funcs/funcs_log.h"
#include "src/ptinput/funcs/keyref.h"
#include "src/ptinput/funcs/node_kind.h"

namespace quorvane::ptinput::funcs {

namespace {

using pelidra::ast::CallExpr;
using pelidra::ast::NodePtr;
using pelidra::ast::NodeType;

}  // namespace

PlErrorPtr XMLChecking(Task& task, CallExpr& call) {
  if (call.param.size() != 3) {
    return CallError(task, call,
                     fmt::format("func {} expects 3 args", call.name));
  }
  const NodePtr& input = call.param[0];
  const NodePtr& xpath = call.param[1];
  const NodePtr& key = call.param[2];
  // Done only to learn whether the node can name a key; the name itself is worked out again at
  // each run.
  base::Result<std::string> src = GetKeyName(input);
  if (!src.ok()) return ArgError(task, input, src.error().message());
  if (KindOf(xpath) != NodeType::kStringLiteral) {
    return ArgError(task, xpath,
                    "expect StringLiteral, got " + KindName(xpath));
  }
  const NodeType k = KindOf(key);
  if (k != NodeType::kIdentifier && k != NodeType::kStringLiteral &&
      k != NodeType::kAttrExpr) {
    return ArgError(
        task, key,
        "expect AttrExpr or Identifier or StringLiteral, got " + KindName(key));
  }
  return nullptr;
}

PlErrorPtr XML(Task& task, const CallExpr& call) {
  // Guards the indexing below.
  if (call.param.size() != 3) return nullptr;
  base::Result<std::string> src = GetKeyName(call.param[0]);
  base::Result<std::string> text = task.GetKeyConv2Str(*src);
  if (!text.ok()) {
    LogDebug(text.error().message());
    return nullptr;
  }
  const std::string& xpath = call.param[1]->StringLiteral().val;
  base::Result<std::optional<std::string>> found =
      base::xml::FirstNodeText(*text, xpath);
  if (!found.ok()) {
    LogDebug(found.error().message());
    return nullptr;
  }
  // An error above means a bad document or expression; an empty optional means that both were fine
  // and nothing matched.
  if (!found->has_value()) {
    BuiltinLog().Debugf(
        "can't find any XML Node that matches the XPath expr: {}", xpath);
    return nullptr;
  }
  // Always stored as a string: an attribute of 5 becomes str(5), not an int.
  AddKey2PtWithVal(task.InData(), *GetKeyName(call.param[2]),
                   Value(std::move(**found)), DType::kStr, KeyKind::kField);
  return nullptr;
}

}  // namespace quorvane::ptinput::funcs
