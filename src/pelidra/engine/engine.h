#pragma once

// The script set: named Pelidra scripts compiled together, so that they can
// run each other with use('name'). `ParseScript` parses each text, runs the
// static check pass over it, and links every use() call to the script it
// names, refusing cycles; it answers the scripts that are ready to run and,
// for every other one, the error that stopped it.
//
// A script fails linking when anything it uses, directly or through other
// scripts, failed to parse, check or link, or when it takes part in a
// cycle. Its error is then the innermost error with one more position per
// use() call on the way out, innermost first, each in the script that holds
// the call.
//
// Thread-safety: `ParseScript` runs on the caller's thread and shares
// nothing with other compilations but the parser's and the tasks' pools.
// The check halves and linking write into the call nodes of the scripts
// being built, before `ParseScript` answers; the scripts it answers are
// read-only and may be run by any number of threads at once.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/base/result.h"
#include "src/pelidra/ast/ast.h"
#include "src/pelidra/engine/runtime/script.h"
#include "src/pelidra/engine/runtime/task.h"
#include "src/pelidra/engine/script_error.h"

namespace quorvane::pelidra::engine {

// Script name to script text.
using ScriptContents = std::map<std::string, std::string, std::less<>>;
// Script name to its error.
using ScriptErrors = std::map<std::string, ScriptError, std::less<>>;
// Scripts being built, by name.
using ScriptMap =
    std::map<std::string, std::shared_ptr<runtime::Script>, std::less<>>;

struct ParsedScripts {
  // The scripts that are ready to run, by name.
  std::map<std::string, std::shared_ptr<const runtime::Script>, std::less<>>
      scripts;
  // Every other script's error, by name.
  ScriptErrors errors;
};

// Compiles a script set with the run and check tables of the built-ins.
// Every name of `contents` is in exactly one of the two results; an empty
// set gives two empty tables. Never fails as a whole.
ParsedScripts ParseScript(const ScriptContents& contents,
                          const runtime::FuncCallMap& func_call,
                          const runtime::FuncCheckMap& func_check);

struct LinkResult {
  ScriptMap linked;
  ScriptErrors errors;
};

// Links the use() calls of checked scripts (`parsed`) to each other; the
// names in `errors` are the scripts that failed to parse or check. Every
// name of `parsed` ends up in exactly one of the two results.
//
// A use() call node holds the script it names as an owning reference, and
// linking stores it before it walks into that script, so a cycle of scripts
// is a cycle of references. The call nodes of the scripts that fail are
// therefore emptied before this answers; a failed script is never run.
LinkResult EngineCallRefLinkAndCheck(const ScriptMap& parsed,
                                     const ScriptErrors& errors);

// The script name that a use() call node names: "nil ptr" for an absent
// node, "function name is not 'use'", "the number of parameters is not 1",
// or "param type expects StringLiteral got `<kind>`".
base::Result<std::string> GetParamRefScript(const ast::CallExpr* call);

// The path of one depth-first walk of linking.
class SearchPath {
 public:
  // Appends the name; "circular dependency: <path>" when it is on the path
  // already, the path text ending with the repeated name, and the path
  // then as it was.
  base::Error Push(std::string_view name);
  // Takes the last name off the path; nothing on an empty path.
  void Pop();
  // The names on the path joined by " -> ".
  std::string String() const;

 private:
  std::vector<std::string> path_;
  std::set<std::string, std::less<>> on_path_;
};

}  // namespace quorvane::pelidra::engine
