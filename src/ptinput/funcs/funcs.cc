/*
 * Collects the families of built-ins into tables for checking, running and documenting functions.
 * InitFuncs runs the families' preparation steps, builds the tables from their rows and publishes
 * them once; the accessors read what is published. Before that, or after a failed initialisation,
 * they return empty tables, so InitFuncs has to succeed before a lookup can find a function.
 */
#include "src/ptinput/funcs/funcs.h"

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include "src/ptinput/funcs/families.h"
#include "src/ptinput/funcs/wrap.h"

namespace quorvane::ptinput::funcs {

namespace {

constexpr std::string_view kLangZh = "zh-CN";
constexpr std::string_view kLangEn = "en-US";

PLDoc MakeDoc(const Function& f, std::string_view lang, std::string_view doc) {
  PLDoc d;
  // The language is filled in only for functions that declare `args`; otherwise it stays empty.
  if (!f.args.empty()) d.language = std::string(lang);
  d.doc = std::string(doc);
  d.deprecated = f.deprecated;
  d.fn_category[std::string(kLangZh)] = {std::string(f.category.zh)};
  d.fn_category[std::string(kLangEn)] = {std::string(f.category.en)};
  return d;
}

// Written once by InitFuncs, under the once flag; read-only afterwards.
std::once_flag g_init_once;
base::Error* g_init_error = nullptr;
// Null until published. The release store pairs with the acquire load in Current, so a thread that
// sees the pointer also sees the finished tables.
std::atomic<const Tables*> g_tables{nullptr};
std::atomic<const logger::Logger*> g_logger{nullptr};

const Tables& EmptyTables() {
  // Allocated and not deleted, so the reference stays valid during static destruction too.
  static const Tables* const kEmpty = new Tables();
  return *kEmpty;
}

const Tables& Current() {
  const Tables* t = g_tables.load(std::memory_order_acquire);
  return t != nullptr ? *t : EmptyTables();
}

}  // namespace

base::Result<Tables> BuildTables(std::span<const Family> families) {
  Tables t;
  for (const Family& family : families) {
    for (const Function& f : family.funcs) {
      const std::string name(f.name);
      if (f.call == nullptr || f.check == nullptr) {
        return base::Error::New("function " + name +
                                ": missing check or run half");
      }
      if (!f.args.empty()) {
        if (base::Error err = ValidateParams(f.args); !err.ok()) {
          return base::Error::New("function " + name + ": " + err.message());
        }
      }
      // Names must be unique across the families, not just within one. The run table gets the same
      // names, so its emplace cannot collide.
      if (!t.check.emplace(name, f.check).second) {
        return base::Error::New("duplicate function name: " + name);
      }
      t.run.emplace(name, f.call);
      // Documentation is keyed with parentheses, `b64enc` under "b64enc()", and text in one
      // language is enough to add an entry to both tables.
      if (!f.doc_zh.empty() || !f.doc_en.empty()) {
        t.doc_zh.emplace(name + "()", MakeDoc(f, kLangZh, f.doc_zh));
        t.doc_en.emplace(name + "()", MakeDoc(f, kLangEn, f.doc_en));
      }
    }
  }
  return t;
}

base::Error InitFuncs() {
  // The body runs once even when it fails: later calls return the same stored error and do not try
  // again.
  std::call_once(g_init_once, [] {
    // Stored before the preparation steps, so FuncLogger already returns it while they run.
    g_logger.store(new logger::Logger(*logger::Slogger("pl-funcs", 1)),
                   std::memory_order_release);
    auto* err = new base::Error();
    for (const Family& family : LibraryFamilies()) {
      if (family.init == nullptr) continue;
      *err = family.init();
      // The first failing step skips the remaining ones and leaves the tables unpublished.
      if (!err->ok()) break;
    }
    if (err->ok()) {
      base::Result<Tables> tables = BuildTables(LibraryFamilies());
      if (tables.ok()) {
        g_tables.store(new Tables(std::move(tables).value()),
                       std::memory_order_release);
      } else {
        *err = tables.error();
      }
    }
    g_init_error = err;
  });
  return *g_init_error;
}

const pelidra::engine::runtime::FuncCheckMap& FuncCheckTable() {
  return Current().check;
}
const pelidra::engine::runtime::FuncCallMap& FuncRunTable() {
  return Current().run;
}
const logger::Logger& FuncLogger() {
  static const logger::Logger* const kSilent = new logger::Logger();
  const logger::Logger* l = g_logger.load(std::memory_order_acquire);
  return l != nullptr ? *l : *kSilent;
}

const DocTable& PLDocsZh() { return Current().doc_zh; }
const DocTable& PLDocsEn() { return Current().doc_en; }

std::span<const Family> LibraryFamilies() {
  // Static, so the registrations run once and the returned span stays valid.
  static const std::array<Family, 14> kFamilies = {
      RegisterTypedFuncs(),      RegisterKeyFuncs(),
      RegisterVarFuncs(),        RegisterGrokFuncs(),
      RegisterJsonFuncs(),       RegisterJsonQueryFuncs(),
      RegisterKvXmlFuncs(),      RegisterTimeParseFuncs(),
      RegisterTimeFormatFuncs(), RegisterEncodingFuncs(),
      RegisterTextFuncs(),       RegisterNetFuncs(),
      RegisterPointFuncs(),      RegisterHostFuncs(),
  };
  return kFamilies;
}

}  // namespace quorvane::ptinput::funcs
