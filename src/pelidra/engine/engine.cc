/*
 * Compiles a set of scripts in two stages. Each text is first parsed and checked on its own; those
 * that pass are then linked by a depth-first walk from every one of them, which stores in each
 * use() call node the script it names. The walks share the table of linked scripts, so finished
 * work is not repeated, but each has its own path, which is what reveals a cycle. A failure
 * unwinds its whole walk and is recorded only under the script the walk began at; the scripts in
 * between get their error from their own walk.
 */
#include "src/pelidra/engine/engine.h"

#include <fmt/format.h>

#include <utility>

#include "src/pelidra/parser/parser.h"
#include "src/pelidra/token/pos.h"

namespace quorvane::pelidra::engine {

namespace {

// What one walk from a top-level script carries.
struct LinkCtx {
  // The use() call being followed, and the script that holds it: where a
  // cycle closes.
  std::string_view call_file;
  // Stays invalid until a first call is followed. It can't reach an error in that state, because
  // the first push goes onto an empty path and so succeeds.
  token::LnColPos call_pos = token::kInvalidLnColPos;
  const ScriptMap& parsed;
  // Shared by every walk of one linking.
  ScriptMap& linked;
  // Parse and check errors only. Link failures aren't added, so a script that failed to link is
  // walked again from each of its users, which gives each user an error whose path starts at that
  // user.
  const ScriptErrors& errors;
};

// `err` as seen from the use() call at `pos` of script `file`: a script
// error gets that call site appended, on a copy, for the error may be
// another script's own.
ScriptError ThroughCall(const ScriptError& err, std::string_view file,
                        const token::LnColPos& pos) {
  // A plain error has no chain of positions to extend, so it passes through as it is.
  if (err.pl_error() == nullptr) return err;
  errchain::PlErrorPtr copy = err.pl_error()->Copy();
  copy->ChainAppend(file, pos);
  return copy;
}

// Links `script` and, recursively, every script it uses.
ScriptError Dfs(const std::string& name,
                const std::shared_ptr<runtime::Script>& script,
                SearchPath& path, LinkCtx& ctx) {
  // An error return leaves names on the path. Nothing pushes onto it afterwards: the error ends
  // the whole walk, and the next one starts with a new path.
  if (base::Error err = path.Push(name); !err.ok()) {
    return errchain::NewErr(ctx.call_file, ctx.call_pos, err.message());
  }
  // Everything below a linked script is linked as well. In a diamond where b and c both use d, the
  // walk through c stops here at d.
  if (ctx.linked.contains(name)) {
    path.Pop();
    return ScriptError();
  }
  for (ast::CallExpr* call : script->call_ref) {
    base::Result<std::string> ref = GetParamRefScript(call);
    if (!ref.ok()) return ref.error();
    // Set anew for every call, because the walk into an earlier call has overwritten both fields
    // with positions further down.
    ctx.call_file = name;
    ctx.call_pos = call->name_pos;
    if (const auto it = ctx.parsed.find(*ref); it != ctx.parsed.end()) {
      call->private_data = runtime::ScriptRef(it->second);
      if (ScriptError err = Dfs(it->first, it->second, path, ctx); !err.ok()) {
        return ThroughCall(err, name, call->name_pos);
      }
    } else if (const auto e = ctx.errors.find(*ref); e != ctx.errors.end()) {
      return ThroughCall(e->second, name, call->name_pos);
    } else {
      return errchain::NewErr(name, call->name_pos,
                              fmt::format("script {} not found", *ref));
    }
  }
  // Added only once all its calls have succeeded, so for a using b using c the order is c, b, a.
  // Adding it sooner would let a script count as linked while a call in it can still fail.
  ctx.linked.emplace(name, script);
  path.Pop();
  return ScriptError();
}

}  // namespace

// The name goes onto the path before the duplicate test so that the message can show it twice:
// pushing a onto a, b reads "a -> b -> a". The set then still holds its one a, so only the vector
// has to be put back.
base::Error SearchPath::Push(std::string_view name) {
  path_.emplace_back(name);
  if (on_path_.emplace(name).second) return base::Error();
  base::Error err =
      base::Error::New(fmt::format("circular dependency: {}", String()));
  path_.pop_back();
  return err;
}

void SearchPath::Pop() {
  if (path_.empty()) return;
  // The set is updated first, while the last name still exists to look it up by.
  on_path_.erase(path_.back());
  path_.pop_back();
}

std::string SearchPath::String() const {
  std::string out;
  for (const std::string& name : path_) {
    if (!out.empty()) out += " -> ";
    out += name;
  }
  return out;
}

base::Result<std::string> GetParamRefScript(const ast::CallExpr* call) {
  if (call == nullptr) return base::Error::New("nil ptr");
  if (call->name != "use") {
    return base::Error::New("function name is not 'use'");
  }
  if (call->param.size() != 1) {
    return base::Error::New("the number of parameters is not 1");
  }
  const ast::NodePtr& arg = call->param[0];
  // An absent argument is reported as an invalid node rather than dereferenced.
  const ast::NodeType kind =
      arg == nullptr ? ast::NodeType::kInvalid : arg->type();
  if (kind != ast::NodeType::kStringLiteral) {
    return base::Error::New(fmt::format(
        "param type expects StringLiteral got `{}`", ast::String(kind)));
  }
  return arg->StringLiteral().val;
}

LinkResult EngineCallRefLinkAndCheck(const ScriptMap& parsed,
                                     const ScriptErrors& errors) {
  LinkResult out;
  for (const auto& [name, script] : parsed) {
    SearchPath path;
    LinkCtx ctx{name, token::kInvalidLnColPos, parsed, out.linked, errors};
    if (ScriptError err = Dfs(name, script, path, ctx); !err.ok()) {
      // Keyed by the script this walk started from, whichever script the error arose in.
      out.errors.emplace(name, std::move(err));
    }
  }
  // Only failed scripts hold failed ones, so emptying their use() call
  // nodes breaks every cycle.
  for (const auto& [name, script] : parsed) {
    if (out.linked.contains(name)) continue;
    // This also lets go of linked scripts that a failed one had already reached before its error.
    for (ast::CallExpr* call : script->call_ref) call->private_data.reset();
  }
  return out;
}

ParsedScripts ParseScript(const ScriptContents& contents,
                          const runtime::FuncCallMap& func_call,
                          const runtime::FuncCheckMap& func_check) {
  ParsedScripts out;
  ScriptMap parsed;
  for (const auto& [name, text] : contents) {
    parser::ParseResult r = parser::ParsePipeline(name, text);
    if (!r.ok()) {
      // A parse fails either with a script error, which carries positions, or with a plain fault;
      // a null `error` means the latter.
      if (r.error != nullptr) {
        out.errors.emplace(name, std::move(r.error));
      } else {
        out.errors.emplace(name, std::move(r.fault));
      }
      continue;
    }
    auto script = std::make_shared<runtime::Script>();
    script->func_call = func_call;
    script->name = name;
    script->content = text;
    script->ast = std::move(r.stmts);
    if (errchain::PlErrorPtr err = script->Check(func_check)) {
      out.errors.emplace(name, std::move(err));
      continue;
    }
    // Linking finds a script either here or in `out.errors`. A name in neither table is reported
    // as not found.
    parsed.emplace(name, std::move(script));
  }
  LinkResult link = EngineCallRefLinkAndCheck(parsed, out.errors);
  // Waits until linking has returned, as linking reads `out.errors` by reference. The names added
  // come from `parsed` and so have no entry there yet.
  for (auto& [name, err] : link.errors) {
    out.errors.insert_or_assign(name, std::move(err));
  }
  // From here on the scripts are held through pointers to const.
  for (auto& [name, script] : link.linked) {
    out.scripts.emplace(name, std::move(script));
  }
  return out;
}

}  // namespace quorvane::pelidra::engine
