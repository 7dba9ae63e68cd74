/*
 * Takes a script from text to a comparable result: `RunOver` compiles it, builds a point from
 * key/values, runs the script over a wrapper of that point and turns the point into one line of
 * text. A compile error ends this early with an empty point text, while a run error still comes
 * with a dump of the point as the script left it. The test built-ins let scripts write fields and
 * record the order of evaluation.
 */
#include "src/ptinput/funcs/funcs_test_util.h"

#include <gtest/gtest.h>

#include "src/pelidra/ast/conv.h"
#include "src/pelidra/engine/engine.h"
#include "src/pelidra/engine/runtime/interp.h"
#include "src/ptinput/funcs/keyref.h"

namespace quorvane::ptinput::funcs::testing {

namespace {

using pelidra::ast::CallExpr;
using pelidra::engine::runtime::Eval;
using pelidra::engine::runtime::RunStmt;
using pelidra::engine::runtime::Task;

PlErrorPtr PutCheck(Task& task, CallExpr& call) {
  if (call.param.size() != 2) return CallError(task, call, "put: 2 args");
  base::Result<std::string> key = GetKeyName(call.param[0]);
  if (!key.ok()) return ArgError(task, call.param[0], key.error().message());
  return nullptr;
}

PlErrorPtr Put(Task& task, const CallExpr& call) {
  // `PutCheck` accepted the same argument at compile time, so the key is used below without
  // another test.
  base::Result<std::string> key = GetKeyName(call.param[0]);
  Eval e = RunStmt(task, call.param[1]);
  // Leaving here means that `put` writes nothing when its value fails to evaluate.
  if (e.err) return e.err;
  AddKey2PtWithVal(task.InData(), *key, std::move(e.value), e.dtype,
                   KeyKind::kField);
  return nullptr;
}

PlErrorPtr NoCheck(Task&, CallExpr&) { return nullptr; }

// An `order` that is absent or not a string counts as empty, so `t()` followed by `m()` on a fresh
// point leaves `order` as "tm".
PlErrorPtr Trace(Task& task, std::string letter) {
  Value v;
  DType k;
  std::string order;
  if (GetPtKey(task.InData(), "order", &v, &k).ok() && k == DType::kStr) {
    order = std::get<std::string>(v);
  }
  AddKey2PtWithVal(task.InData(), "order", Value(order + letter), DType::kStr,
                   KeyKind::kField);
  (void)task.Regs().ReturnAppend(Value(letter), DType::kStr);
  return nullptr;
}
PlErrorPtr T(Task& task, const CallExpr&) { return Trace(task, "t"); }
PlErrorPtr M(Task& task, const CallExpr&) { return Trace(task, "m"); }

constexpr Function kTestFuncs[] = {
    {.name = "m", .call = M, .check = NoCheck},
    {.name = "put", .call = Put, .check = PutCheck},
    {.name = "t", .call = T, .check = NoCheck},
};
static_assert(SortedUniqueNames(kTestFuncs));

}  // namespace

Family TestFamily() { return Family{.funcs = kTestFuncs}; }

const Tables* NewTablesWithTestFamily(std::vector<Family> families) {
  families.push_back(TestFamily());
  base::Result<Tables> t = BuildTables(families);
  EXPECT_TRUE(t.ok()) << t.error().message();
  // After a failed build the caller still gets a valid pointer, to empty tables.
  return new Tables(t.ok() ? std::move(t).value() : Tables{});
}

std::shared_ptr<const pelidra::engine::runtime::Script> Compile(
    std::string_view text, const Tables& tables, std::string* err) {
  // The script is parsed under the name "t", and both its error and its result are looked up by
  // that name; `*err` is written only on failure.
  pelidra::engine::ParsedScripts parsed = pelidra::engine::ParseScript(
      {{"t", std::string(text)}}, tables.run, tables.check);
  if (auto it = parsed.errors.find("t"); it != parsed.errors.end()) {
    *err = it->second.Error();
    return nullptr;
  }
  return parsed.scripts.at("t");
}

std::shared_ptr<point::Point> MakePoint(
    std::vector<std::pair<std::string, point::Value>> kvs) {
  auto pt = std::make_shared<point::Point>();
  pt->SetName("m");
  for (auto& kv : kvs) {
    // The emptiness test protects the index, so an empty key goes to the field branch. A key
    // `#host` becomes the tag `host`.
    if (!kv.first.empty() && kv.first[0] == '#') {
      point::AddKV(pt->KVs(),
                   point::NewKV(kv.first.substr(1), std::move(kv.second),
                                {point::WithKVTagSet(true)}));
    } else {
      pt->KVs().push_back(point::NewKV(kv.first, std::move(kv.second)));
    }
  }
  return pt;
}

std::string Dump(point::Point& pt) {
  // Values are read through the wrapper, as a script's input would give them, while the loop below
  // follows the order of the point's own list.
  std::shared_ptr<PlInputPt> in = PtWrap(point::Category::kLogging, &pt);
  std::string out;
  for (const auto& f : pt.KVs()) {
    if (!out.empty()) out += " ";
    if (f.is_tag) out += "#";
    out += f.key;
    Value v;
    DType k;
    if (in->Get(f.key, &v, &k).ok() && k != DType::kNil) {
      out += "=" + PlainText(v);
    }
  }
  return out;
}

Outcome RunOver(std::string_view text, const Tables& tables,
                std::vector<std::pair<std::string, point::Value>> kvs) {
  Outcome o;
  std::shared_ptr<const pelidra::engine::runtime::Script> script =
      Compile(text, tables, &o.err);
  if (script == nullptr) return o;
  std::shared_ptr<point::Point> pt = MakePoint(std::move(kvs));
  // This wraps the same point that is dumped below, so the script's writes show in the text.
  std::shared_ptr<PlInputPt> in = PtWrap(point::Category::kLogging, pt);
  if (PlErrorPtr err = script->Run(in.get(), nullptr)) o.err = err->Error();
  o.point = Dump(*pt);
  return o;
}

}  // namespace quorvane::ptinput::funcs::testing
