#pragma once

// The function tables of the Pelidra language: every built-in's check half
// and run half by script name, and the two documentation tables beside
// them.
//
// `InitFuncs` builds them once, from the rows every family registers
// (families.h); it must run, after the library logger is set up and before
// any script compiles, in the process's start-up. From then on the tables
// are read-only and shared by every compilation and run without locks. A
// host that must keep some built-ins from its scripts compiles with copies
// from which it removed those names.
//
// Thread-safety: `InitFuncs` may be called from several threads (the first
// call builds, the others wait and get its result); the tables it returns
// are immutable.

#include <map>
#include <span>
#include <string>
#include <vector>

#include "src/base/error.h"
#include "src/base/result.h"
#include "src/logger/logger.h"
#include "src/pelidra/engine/runtime/task.h"
#include "src/ptinput/funcs/function.h"

namespace quorvane::ptinput::funcs {

// One documentation record. Typed built-ins fill `language`, `doc` and
// `fn_category`, the others `doc` and `fn_category`. Nothing in the service
// reads them; they are there for documentation tools.
struct PLDoc {
  std::string language;
  std::string doc;
  std::string prototype;
  std::string description;
  bool deprecated = false;
  std::string required_version;
  // Language tag ("zh-CN", "en-US") to category labels.
  std::map<std::string, std::vector<std::string>> fn_category;
};

// "<name>()" to its record.
using DocTable = std::map<std::string, PLDoc, std::less<>>;

struct Tables {
  pelidra::engine::runtime::FuncCheckMap check;
  pelidra::engine::runtime::FuncCallMap run;
  DocTable doc_zh;
  DocTable doc_en;
};

// The tables of `families`: every row under its name in both function
// tables, and every documented row in both documentation tables. Refuses a
// name given twice ("duplicate function name: <name>"), a row without both
// halves ("function <name>: missing check or run half") and a typed
// declaration that breaks a rule (`ValidateParams`, as
// "function <name>: <rule>").
base::Result<Tables> BuildTables(std::span<const Family> families);

// Takes the library's logger ("pl-funcs"), prepares every family's shared
// values, then builds the library's tables. Only the first call does the
// work; every call returns its result. A process must not start on a
// failure.
base::Error InitFuncs();

// The library's logger, for the data problems built-ins meet: debug lines
// (and the few error lines a built-in's description names). A logger that
// writes nothing until `InitFuncs` ran.
const logger::Logger& FuncLogger();

// The library's tables; empty until `InitFuncs` succeeded.
const pelidra::engine::runtime::FuncCheckMap& FuncCheckTable();
const pelidra::engine::runtime::FuncCallMap& FuncRunTable();
const DocTable& PLDocsZh();
const DocTable& PLDocsEn();

}  // namespace quorvane::ptinput::funcs
