// Fuzzes the typed and grok built-ins through a script: the script text is
// compiled with their tables (argument checks, filter lists, grok patterns
// and added patterns) and run once over a point whose message is the rest
// of the input (grok matching, typed captures, key reads and writes,
// digests, character slices). Checked for every input: a compile error is
// positioned inside the script, a compiled script's run ends, and what the
// run wrote can be read back.
//
// Input: the script, a NUL byte, the message; at most 8 KiB in all.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "src/pelidra/engine/engine.h"
#include "src/pelidra/engine/runtime/script.h"
#include "src/pelidra/engine/runtime/task.h"
#include "src/point/point.h"
#include "src/ptinput/funcs/families.h"
#include "src/ptinput/funcs/funcs.h"
#include "src/ptinput/ptinput.h"

namespace {

namespace funcs = quorvane::ptinput::funcs;
namespace runtime = quorvane::pelidra::engine::runtime;

constexpr size_t kMaxInput = 8 << 10;

// Ends a run after a fixed number of polls, as the delivery side's deadline
// would.
class Budget final : public runtime::Signal {
 public:
  bool ExitSignal() override { return ++polls_ > 10000; }

 private:
  int polls_ = 0;
};

const funcs::Tables& Tables() {
  static const funcs::Tables* const tables = [] {
    const funcs::Family families[] = {funcs::RegisterTypedFuncs(),
                                      funcs::RegisterGrokFuncs()};
    auto t = funcs::BuildTables(families);
    if (!t.ok()) {
      std::fprintf(stderr, "tables: %s\n", t.error().message().c_str());
      std::abort();
    }
    return new funcs::Tables(std::move(t).value());
  }();
  return *tables;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string script(input.substr(0, nul));
  const std::string message(nul == std::string_view::npos
                                ? std::string_view()
                                : input.substr(nul + 1));

  quorvane::pelidra::engine::ParsedScripts parsed =
      quorvane::pelidra::engine::ParseScript({{"f", script}}, Tables().run,
                                             Tables().check);
  auto err = parsed.errors.find("f");
  if (err != parsed.errors.end()) {
    if (err->second.pl_error() == nullptr) return 0;
    for (const auto& pos : err->second.pl_error()->pos_chain()) {
      if (pos.file != "f" || pos.pos < 0 ||
          static_cast<size_t>(pos.pos) > script.size()) {
        std::fprintf(stderr, "position outside the script: %s\n",
                     err->second.Error().c_str());
        std::abort();
      }
    }
    return 0;
  }
  auto pt = std::make_shared<quorvane::point::Point>();
  pt->SetName("m");
  pt->KVs().push_back(quorvane::point::NewKV("message", message));
  std::shared_ptr<quorvane::ptinput::PlInputPt> in =
      quorvane::ptinput::PtWrap(quorvane::point::Category::kLogging, pt);
  Budget budget;
  (void)parsed.scripts.at("f")->Run(in.get(), &budget);
  for (const auto& kv : pt->KVs()) {
    quorvane::pelidra::ast::Value v;
    quorvane::pelidra::ast::DType k;
    (void)in->Get(kv.key, &v, &k);
  }
  return 0;
}
