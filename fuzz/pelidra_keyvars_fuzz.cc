// Fuzzes the key, field and variable built-ins through whole scripts: the
// input is compiled with those built-ins' check halves and, when it
// compiles, run once over a point with tags, fields, an array and a
// message, under a statement budget (scripts may loop forever).
//
// Input: one script text of at most 4 KiB. Checked for every input: the
// check halves refuse or accept without crashing, and every accepted call
// runs on the argument list its check left (no run half reads an argument
// the check did not vouch for).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
namespace point = quorvane::point;

constexpr size_t kMaxInput = 4 << 10;

// Stops a run after a fixed number of statements.
class Budget : public runtime::Signal {
 public:
  bool ExitSignal() override { return ++polls_ > 20000; }

 private:
  int polls_ = 0;
};

const funcs::Tables& KeyVarTables() {
  static const funcs::Tables* const tables = [] {
    const funcs::Family families[] = {funcs::RegisterKeyFuncs(),
                                      funcs::RegisterVarFuncs()};
    return new funcs::Tables(*funcs::BuildTables(families));
  }();
  return *tables;
}

std::shared_ptr<point::Point> SamplePoint() {
  auto pt = std::make_shared<point::Point>();
  pt->SetName("m");
  point::AddKV(pt->KVs(), point::NewKV("host", point::Value(std::string("h")),
                                       {point::WithKVTagSet(true)}));
  pt->KVs().push_back(
      point::NewKV("message", point::Value(std::string("a=1 b=2"))));
  pt->KVs().push_back(point::NewKV("status", point::Value(int64_t{200})));
  pt->KVs().push_back(point::NewKV("ratio", point::Value(0.5)));
  pt->KVs().push_back(
      point::NewKV("arr", point::Value(std::vector<int64_t>{1, 2})));
  return pt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const funcs::Tables& tables = KeyVarTables();
  quorvane::pelidra::engine::ScriptContents contents;
  contents.emplace("s", std::string(reinterpret_cast<const char*>(data), size));
  const quorvane::pelidra::engine::ParsedScripts parsed =
      quorvane::pelidra::engine::ParseScript(contents, tables.run,
                                             tables.check);
  auto it = parsed.scripts.find("s");
  if (it == parsed.scripts.end()) return 0;
  std::shared_ptr<point::Point> pt = SamplePoint();
  std::shared_ptr<quorvane::ptinput::PlInputPt> in =
      quorvane::ptinput::PtWrap(point::Category::kLogging, pt);
  Budget budget;
  (void)it->second->Run(in.get(), &budget);
  return 0;
}
