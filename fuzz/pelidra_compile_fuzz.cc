// Fuzzes the whole compile of a Pelidra script set: parse, static check and
// linking of use() calls, with stand-ins for the built-in functions (use,
// add_pattern and grok check their calls as the library's do).
//
// Input: up to four script texts separated by NUL bytes, named "a" to "d"
// in order; at most 64 KiB in all. Checked for every input:
//  - every name is either compiled or has an error, never both;
//  - every error is a script error whose positions are in scripts of the
//    set, at lines and columns from 1 and offsets within the text;
//  - every use() call of a compiled script is linked to the compiled script
//    it names;
//  - what a failed compile built is released (the leak check sees the
//    scripts of a cycle otherwise).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/pelidra/ast/ast.h"
#include "src/pelidra/engine/engine.h"
#include "src/pelidra/engine/runtime/script.h"
#include "src/pelidra/engine/runtime/task.h"
#include "src/testing/pelidra/builtins.h"

namespace {

namespace engine = quorvane::pelidra::engine;
namespace runtime = quorvane::pelidra::engine::runtime;
namespace doubles = quorvane::testing::pelidra;

constexpr size_t kMaxInput = 64 << 10;
constexpr size_t kMaxScripts = 4;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  static const auto* funcs = new runtime::FuncCallMap(doubles::Funcs());
  static const auto* checks = new runtime::FuncCheckMap(doubles::Checks());

  std::string_view in(reinterpret_cast<const char*>(data), size);
  engine::ScriptContents contents;
  for (size_t i = 0; i < kMaxScripts; ++i) {
    const size_t nul = i + 1 < kMaxScripts ? in.find('\0') : in.npos;
    contents.emplace(std::string(1, static_cast<char>('a' + i)),
                     std::string(in.substr(0, nul)));
    if (nul == in.npos) break;
    in.remove_prefix(nul + 1);
  }

  const engine::ParsedScripts r =
      engine::ParseScript(contents, *funcs, *checks);
  if (r.scripts.size() + r.errors.size() != contents.size()) {
    Fail("names lost or doubled", std::to_string(r.scripts.size()));
  }
  for (const auto& [name, err] : r.errors) {
    if (r.scripts.contains(name)) Fail("compiled and failed", name);
    if (err.pl_error() == nullptr) Fail("plain error", err.Error());
    const auto& chain = err.pl_error()->pos_chain();
    if (chain.empty()) Fail("error without position", err.Error());
    for (const auto& pos : chain) {
      const auto text = contents.find(pos.file);
      if (text == contents.end()) Fail("position in no script", err.Error());
      if (pos.ln < 1 || pos.col < 1 || pos.pos < 0 ||
          pos.pos > static_cast<int64_t>(text->second.size())) {
        Fail("bad position", err.Error());
      }
    }
  }
  for (const auto& [name, script] : r.scripts) {
    for (const quorvane::pelidra::ast::CallExpr* call : script->call_ref) {
      const runtime::Script* linked = runtime::LinkedScript(*call);
      if (linked == nullptr) Fail("use() call not linked", name);
      const auto it = r.scripts.find(linked->name);
      if (it == r.scripts.end() || it->second.get() != linked) {
        Fail("linked to a script outside the set", name);
      }
    }
  }
  return 0;
}
