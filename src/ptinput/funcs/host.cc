// Built-ins that need a store the host supplies or reach outside the
// record, and that the delivery side removes from its tables: agg_create,
// agg_metric, cache_get, cache_set, geoip, http_request, point_window,
// window_hit, use.

#include <fmt/format.h>

#include <algorithm>
#include <any>
#include <climits>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/strings.h"
#include "src/pelidra/ast/conv.h"
#include "src/pelidra/engine/runtime/interp.h"
#include "src/pelidra/engine/runtime/script.h"
#include "src/ptinput/funcs/families.h"
#include "src/ptinput/funcs/funcs_log.h"
#include "src/ptinput/funcs/host_docs.h"
#include "src/ptinput/funcs/http_request.h"
#include "src/ptinput/funcs/keyref.h"
#include "src/ptinput/funcs/node_kind.h"
#include "src/ptinput/funcs/point_funcs.h"
#include "src/ptinput/funcs/text_funcs.h"
#include "src/ptinput/funcs/wrap.h"
#include "src/timeutil/duration.h"

namespace quorvane::ptinput::funcs {
namespace {

using pelidra::ast::CallExpr;
using pelidra::ast::NodePtr;
using pelidra::ast::NodeType;
using pelidra::engine::runtime::Eval;
using pelidra::engine::runtime::KeyRef;
using pelidra::engine::runtime::RunStmt;

// The slot of a normalised call, or null when the call has fewer.
const NodePtr& Slot(const CallExpr& call, size_t i) {
  // Static, so that the reference returned for a missing slot does not dangle.
  static const NodePtr kNone;
  return i < call.param_normalized.size() ? call.param_normalized[i] : kNone;
}

// Check-time test for an optional argument that must be a literal. An omitted argument has a null
// node and passes, so callers test for null again before they read the literal. `kind_name` is the
// wording for the message and may differ from the node kind's own name: on_count tests for
// kIntLiteral but reports IntegerLiteral.
PlErrorPtr ExpectLiteral(Task& task, const NodePtr& node, std::string_view name,
                         NodeType kind, std::string_view kind_name) {
  if (node == nullptr || KindOf(node) == kind) return nullptr;
  return ArgError(task, node,
                  fmt::format("param `{}` expect {}, got {}", name, kind_name,
                              KindName(node)));
}

// The category argument of the aggregation built-ins: nullopt ends the call
// without effect, `*err` stops the script.
std::optional<point::Category> EvalCategory(Task& task, const NodePtr& node,
                                            PlErrorPtr* err) {
  // An omitted category and one that evaluates to nil, tested further down, both mean metric.
  if (node == nullptr) return point::Category::kMetric;
  Eval e = RunStmt(task, node);
  // `*err` stays unset here, so the caller returns its own null error: the aggregation call is
  // dropped and the script goes on. A value of the wrong type, by contrast, sets `*err` and stops
  // the script.
  if (e.err) return std::nullopt;
  if (e.dtype == DType::kNil) return point::Category::kMetric;
  if (e.dtype != DType::kStr) {
    *err = ArgError(task, node,
                    fmt::format("type of parameter expected to be str, got {}",
                                ValueTypeName(e.dtype)));
    return std::nullopt;
  }
  return ScriptCategory(std::get<std::string>(e.value));
}

// ---- agg_create ----

constexpr std::string_view kAggCreateArgs[] = {
    "bucket", "on_interval", "on_count", "keep_value", "const_tags",
    "category"};

// Settings read from the literals at check time and kept on the call node, so a run does not parse
// them again. The initial values are what an omitted argument means: a 60 second interval, no
// count limit and keep off.
struct AggCreateData {
  std::chrono::nanoseconds interval{std::chrono::seconds(60)};
  int64_t count = 0;
  bool keep = false;
};

// Relies on normalisation leaving one slot per name in kAggCreateArgs, null where the argument was
// omitted; the indexes below follow the order of that array. const_tags and category are not
// checked here because they may be expressions, which are evaluated at run time.
PlErrorPtr AggCreateChecking(Task& task, CallExpr& call) {
  if (PlErrorPtr err =
          NormalizeFuncArgsDeprecated(task, call, kAggCreateArgs, 1)) {
    return err;
  }
  const auto& a = call.param_normalized;
  if (KindOf(a[0]) != NodeType::kStringLiteral) {
    return ArgError(task, a[0],
                    "param `bucket` expect StringLiteral, got " + KindName(a[0]));
  }
  AggCreateData data;
  if (PlErrorPtr err = ExpectLiteral(task, a[1], "on_interval",
                                     NodeType::kStringLiteral, "StringLiteral")) {
    return err;
  }
  if (a[1] != nullptr) {
    base::Result<int64_t> d = timeutil::ParseDuration(a[1]->StringLiteral().val);
    if (!d.ok()) {
      return ArgError(task, a[1], "parse on_interval: " + d.error().message());
    }
    // The parsed number is taken as nanoseconds, so 30000000000 is half a minute.
    data.interval = std::chrono::nanoseconds(*d);
  }
  if (PlErrorPtr err = ExpectLiteral(task, a[2], "on_count",
                                     NodeType::kIntLiteral, "IntegerLiteral")) {
    return err;
  }
  if (a[2] != nullptr) data.count = a[2]->IntegerLiteral().val;
  // One of the two triggers has to be positive. on_count = 0 alone passes because the interval
  // keeps its 60 seconds, and a zero interval passes with on_count = 10, but a zero interval with
  // on_count omitted leaves 0 and 0 and is refused.
  if (data.interval.count() <= 0 && data.count <= 0) {
    return ArgError(task, a[0],
                    "param `on_interval` and `on_count` cannot be less than or "
                    "equal to 0 at the same time");
  }
  if (PlErrorPtr err = ExpectLiteral(task, a[3], "keep_value",
                                     NodeType::kBoolLiteral, "BoolLiteral")) {
    return err;
  }
  if (a[3] != nullptr) data.keep = a[3]->BoolLiteral().val;
  // Stored last, so a call that fails any check above gets no settings from here.
  call.private_data = data;
  return nullptr;
}

// Runs for each record that reaches the call, but creates a bucket only when the category has none
// of that name. Without a record, settings or a bucket store it ends quietly and the script goes
// on.
PlErrorPtr AggCreate(Task& task, const CallExpr& call) {
  base::Result<PlInputPt*> input = GetPoint(task.InData());
  // The pointer form of any_cast gives null on an empty or different content instead of throwing,
  // and the next line turns that into a call without effect.
  const auto* data = std::any_cast<AggCreateData>(&call.private_data);
  if (!input.ok() || data == nullptr) return nullptr;
  plmap::AggBuckets* buckets = (*input)->GetAggBuckets();
  if (buckets == nullptr) return nullptr;
  PlErrorPtr err;
  std::optional<point::Category> category =
      EvalCategory(task, Slot(call, 5), &err);
  if (!category) return err;
  const std::string& name = Slot(call, 0)->StringLiteral().val;
  // The first creation wins: later calls for the same category and name leave the bucket and its
  // settings as they are. The test comes before the tags are evaluated, so the const_tags
  // expression is not run for a bucket that exists.
  if (buckets->GetBucket(*category, name) != nullptr) return nullptr;
  plmap::Tags tags;
  if (const NodePtr& node = Slot(call, 4)) {
    Eval e = RunStmt(task, node);
    if (!e.err && e.dtype == DType::kMap) {
      for (const auto& [k, v] : *std::get<pelidra::ast::MapRef>(e.value)) {
        // Tags are text, so map entries holding another kind are left out without an error.
        if (const auto* s = std::get_if<std::string>(&v)) tags.emplace(k, *s);
      }
    }
  }
  buckets->CreateBucket(*category, name, data->interval,
                        static_cast<int>(data->count), data->keep,
                        std::move(tags));
  return nullptr;
}

// ---- agg_metric ----

constexpr std::string_view kAggMetricArgs[] = {
    "bucket", "new_field", "agg_fn", "agg_by", "agg_field", "category"};

// The by-key names, settled at compile time.
using AggByNames = std::vector<std::string>;

// The by-keys must be string literals in a list literal, so their names are fixed once here and a
// run only has to look up their values. `agg_field` is the name of a key, not its value, and has
// to be a literal too.
PlErrorPtr AggAddMetricChecking(Task& task, CallExpr& call) {
  if (PlErrorPtr err =
          NormalizeFuncArgsDeprecated(task, call, kAggMetricArgs, 5)) {
    return err;
  }
  const auto& a = call.param_normalized;
  constexpr std::string_view kNames[] = {"bucket", "new_field", "agg_fn"};
  for (size_t i = 0; i < 3; ++i) {
    if (KindOf(a[i]) != NodeType::kStringLiteral) {
      return ArgError(task, a[i],
                      fmt::format("param `{}` expect StringLiteral, got {}",
                                  kNames[i], KindName(a[i])));
    }
  }
  if (KindOf(a[3]) != NodeType::kListLiteral) {
    return ArgError(task, a[3],
                    "param `agg_by` expect ListLiteral, got " + KindName(a[3]));
  }
  AggByNames names;
  for (const NodePtr& elem : a[3]->ListLiteral().list) {
    if (KindOf(elem) != NodeType::kStringLiteral) {
      // The error is placed at the whole list, though the message names the kind of the offending
      // element.
      return ArgError(task, a[3],
                      "agg_by elem expect StringLiteral, got " + KindName(elem));
    }
    names.push_back(elem->StringLiteral().val);
  }
  // An empty list would give the metric nothing to group by, so it is refused at check time.
  if (names.empty()) return ArgError(task, a[3], "size of param `agg_by` is 0");
  if (KindOf(a[4]) != NodeType::kStringLiteral) {
    return ArgError(task, a[4],
                    "param `agg_field` expect StringLiteral, got " +
                        KindName(a[4]));
  }
  call.private_data = std::move(names);
  return nullptr;
}

// Adds this record's value to a metric of an existing bucket. Category, by-values and field are
// settled first and the bucket is looked up last; a gap in any of them ends the call without
// adding anything.
PlErrorPtr AggAddMetric(Task& task, const CallExpr& call) {
  base::Result<PlInputPt*> input = GetPoint(task.InData());
  const auto* names = std::any_cast<AggByNames>(&call.private_data);
  if (!input.ok() || names == nullptr) return nullptr;
  plmap::AggBuckets* buckets = (*input)->GetAggBuckets();
  if (buckets == nullptr) return nullptr;
  PlErrorPtr err;
  std::optional<point::Category> category =
      EvalCategory(task, Slot(call, 5), &err);
  if (!category) return err;
  std::vector<std::string> values;
  values.reserve(names->size());
  // Builds `values` in step with `names`, so position i of one belongs to position i of the other.
  // A by-key that is missing or not a str drops the record from the metric altogether: with agg_by
  // ["host", "app"] and an integer app, nothing is added, not even under host.
  for (const std::string& name : *names) {
    base::Result<KeyRef> ref = task.GetKey(name);
    if (!ref.ok() || ref->get().dtype != DType::kStr) return nullptr;
    values.push_back(std::get<std::string>(ref->get().value));
  }
  // Unlike the by-keys, the aggregated field may be of any kind; it only has to exist.
  base::Result<KeyRef> field =
      task.GetKey(Slot(call, 4)->StringLiteral().val);
  if (!field.ok()) return nullptr;
  std::shared_ptr<plmap::Bucket> bucket =
      buckets->GetBucket(*category, Slot(call, 0)->StringLiteral().val);
  // A missing bucket is not created here, so agg_create must have run before with the same name
  // and category.
  if (bucket != nullptr) {
    (void)bucket->AddMetric(Slot(call, 1)->StringLiteral().val,
                            Slot(call, 2)->StringLiteral().val, *names, values,
                            field->get().value);
  }
  return nullptr;
}

// ---- cache_get, cache_set ----

// The key argument of both: a str, else the run stops.
PlErrorPtr EvalCacheKey(Task& task, const NodePtr& node, std::string* key) {
  // `*key` is written only on success. Numbers are not converted to text, so cache_get(1) stops
  // the run with an error.
  Eval e = RunStmt(task, node);
  if (e.err) return e.err;
  if (e.dtype != DType::kStr) {
    return ArgError(task, node, "param data type expect string");
  }
  *key = std::get<std::string>(std::move(e.value));
  return nullptr;
}

// The arguments are only counted, not normalised, which is why the run reads call.param while the
// other cache built-in reads its normalised slots.
PlErrorPtr CacheGetChecking(Task& task, CallExpr& call) {
  if (call.param.size() != 1) {
    return CallError(task, call,
                     fmt::format("func {} expects 1 arg", call.name));
  }
  return nullptr;
}

// Gives the cached value as a str, or nil when there is no cache, no entry, or a value that has no
// text form. An integer 5 put in with cache_set comes back as the text 5.
PlErrorPtr CacheGet(Task& task, const CallExpr& call) {
  if (call.param.size() != 1) return nullptr;
  std::string key;
  if (PlErrorPtr err = EvalCacheKey(task, call.param[0], &key)) return err;
  base::Result<PlInputPt*> input = GetPoint(task.InData());
  plcache::Cache* cache = input.ok() ? (*input)->GetCache() : nullptr;
  Value v;
  bool found = false;
  // The order matters: `found` and `v` are looked at only after Get has reported success.
  if (cache != nullptr && cache->Get(key, &v, &found).ok() && found &&
      !v.is_absent()) {
    // cache_set() stores any kind; the answer is a str, so another kind
    // comes back as its text, never as a value that claims to be a str.
    auto [value, kind] = pelidra::ast::DectDataType(v);
    base::Result<std::string> text = pelidra::ast::Conv2String(value, kind);
    if (text.ok()) {
      task.Regs().ReturnAppend(Value(*std::move(text)), DType::kStr);
      return nullptr;
    }
  }
  task.Regs().ReturnAppend(Value(), DType::kNil);
  return nullptr;
}

constexpr std::string_view kCacheSetArgs[] = {"key", "value", "exp"};

PlErrorPtr CacheSetChecking(Task& task, CallExpr& call) {
  return NormalizeFuncArgsDeprecated(task, call, kCacheSetArgs, 2);
}

// Evaluates key, value and expiry before it looks for the cache, so a faulty argument stops the
// script even where the host supplies no cache.
PlErrorPtr CacheSet(Task& task, const CallExpr& call) {
  if (call.param_normalized.size() != 3) return nullptr;
  std::string key;
  if (PlErrorPtr err = EvalCacheKey(task, Slot(call, 0), &key)) return err;
  Eval value = RunStmt(task, Slot(call, 1));
  if (value.err) return value.err;
  // Seconds an entry is kept when exp is omitted.
  int64_t exp = 100;
  if (const NodePtr& node = Slot(call, 2)) {
    Eval e = RunStmt(task, node);
    if (e.err) return e.err;
    if (e.dtype != DType::kInt) {
      return ArgError(task, node, "param data type expect int or nil");
    }
    // Any integer is accepted here and limited when the entry is stored, to the range -1 to
    // 4294967296 seconds: 5000000000 becomes 4294967296 and -7 becomes -1. The upper limit is
    // about 4.3e18 nanoseconds, which still fits a signed 64-bit count should the duration be
    // converted.
    exp = std::get<int64_t>(e.value);
  }
  base::Result<PlInputPt*> input = GetPoint(task.InData());
  plcache::Cache* cache = input.ok() ? (*input)->GetCache() : nullptr;
  if (cache == nullptr) return nullptr;
  // A list or map is kept as its text: the cache is read by the runs of
  // other records on other threads, which must not share a container this
  // run may still change.
  Value stored = std::move(value.value);
  if (value.dtype == DType::kList || value.dtype == DType::kMap) {
    base::Result<std::string> text =
        pelidra::ast::Conv2String(stored, value.dtype);
    // A container without a text form is not cached, and the script goes on.
    if (!text.ok()) return nullptr;
    stored = Value(*std::move(text));
  }
  (void)cache->Set(key, std::move(stored),
                   std::chrono::seconds(std::max<int64_t>(
                       std::min<int64_t>(exp, int64_t{1} << 32), -1)));
  return nullptr;
}

// ---- geoip ----

constexpr std::string_view kGeoIPArgs[] = {"ip", "prefix"};

// The first argument must name a key, since the run looks the address up by name instead of
// evaluating an expression.
PlErrorPtr GeoIPChecking(Task& task, CallExpr& call) {
  if (PlErrorPtr err = NormalizeFuncArgsDeprecated(task, call, kGeoIPArgs, 1)) {
    return err;
  }
  if (PlErrorPtr err = CheckKeyRef(task, call.param_normalized[0])) return err;
  return CheckPrefixArg(task, call.param_normalized[1]);
}

// Looks up the address held under a key and writes what the database knows as four fields. Only a
// faulty prefix stops the script; a missing key, database or record leaves the data as it was.
PlErrorPtr GeoIP(Task& task, const CallExpr& call) {
  if (call.param_normalized.size() != 2) return nullptr;
  std::string prefix;
  if (PlErrorPtr err = EvalStrArg(task, Slot(call, 1), &prefix)) return err;
  const std::string key = CheckedKeyName(Slot(call, 0));
  // Reads the key's value in text form, which is what the database lookup takes.
  base::Result<std::string> ip = task.GetKeyConv2Str(key);
  if (!ip.ok()) {
    BuiltinLog().Debugf("key `{}' not exist, ignored", key);
    return nullptr;
  }
  base::Result<PlInputPt*> input = GetPoint(task.InData());
  if (!input.ok()) return nullptr;
  ipdb::IPdb* db = (*input)->GetIPDB();
  if (db == nullptr) return nullptr;
  base::Result<ipdb::IPdbRecord> rec = db->Geo(*ip);
  if (!rec.ok()) {
    BuiltinLog().Debugf("GeoIPHandle: {}, ignored", rec.error().message());
    return nullptr;
  }
  // Pairs each output field name with the record member that fills it; note that `region` is
  // written as province. With the prefix geo_ the fields are geo_city, geo_province, geo_country
  // and geo_isp. The pointers let the loop move the strings out of `rec`, which is not read
  // afterwards.
  const std::pair<std::string_view, std::string*> out[] = {
      {"city", &rec->city},
      {"province", &rec->region},
      {"country", &rec->country},
      {"isp", &rec->isp}};
  for (const auto& [name, text] : out) {
    // Written even when the text is empty, so after a successful lookup the script finds all four
    // fields.
    AddKey2PtWithVal(task.InData(), prefix + std::string(name),
                     Value(std::move(*text)), DType::kStr, KeyKind::kField);
  }
  return nullptr;
}

// ---- http_request ----

constexpr std::string_view kHTTPRequestArgs[] = {"method", "url", "headers",
                                                 "body", "prefix"};

// Only the prefix is checked beyond the argument list itself; the other arguments may be
// expressions and have their types tested during the run.
PlErrorPtr HTTPRequestChecking(Task& task, CallExpr& call) {
  if (PlErrorPtr err =
          NormalizeFuncArgsDeprecated(task, call, kHTTPRequestArgs, 2)) {
    return err;
  }
  return CheckPrefixArg(task, call.param_normalized[4]);
}

// Returns a map with the status code and body, or nil when the url is refused or no answer comes.
// Those two cases do not stop the script, while an argument of the wrong type does.
PlErrorPtr HTTPRequest(Task& task, const CallExpr& call) {
  if (call.param_normalized.size() != 5) return nullptr;
  std::string method, url, prefix;
  if (PlErrorPtr err = EvalStrArg(task, Slot(call, 0), &method)) return err;
  if (PlErrorPtr err = EvalStrArg(task, Slot(call, 1), &url)) return err;
  if (PlErrorPtr err = EvalStrArg(task, Slot(call, 4), &prefix)) return err;
  // Tested before the headers and body are evaluated, so for a refused url those expressions do
  // not run. The addresses in the verdict are handed to the send together with the url.
  FilterVerdict verdict = FilterURL(url);
  if (!verdict.allowed) {
    task.Regs().ReturnAppend(Value(), DType::kNil);
    return nullptr;
  }
  std::vector<transport::HttpHeader> headers;
  if (const NodePtr& node = Slot(call, 2)) {
    Eval e = RunStmt(task, node);
    if (e.err) return e.err;
    if (e.dtype != DType::kMap) {
      return ArgError(task, node, "param data type expect map");
    }
    for (const auto& [k, v] : *std::get<pelidra::ast::MapRef>(e.value)) {
      // Header values must be text; entries of another kind are left out. Names are brought to
      // canonical form, so content-type is sent as Content-Type.
      if (const auto* s = std::get_if<std::string>(&v)) {
        headers.push_back({base::CanonicalHeaderKey(k), *s});
      }
    }
  }
  std::string body;
  if (const NodePtr& node = Slot(call, 3)) {
    Eval e = RunStmt(task, node);
    if (e.err) return e.err;
    // A value that BuildBody cannot turn into a body is sent as an empty one, not reported as an
    // error.
    body = BuildBody(e.value, e.dtype).value_or("");
  }
  // Takes over the argument strings by move, so method, url, headers and body must not be used
  // below this call.
  std::optional<HTTPAnswer> answer =
      SendHTTPRequest(std::move(method), std::move(url),
                      std::move(verdict.addresses), std::move(headers),
                      std::move(body));
  if (!answer) {
    task.Regs().ReturnAppend(Value(), DType::kNil);
    return nullptr;
  }
  auto result = std::make_shared<pelidra::ast::Map>();
  // The prefix goes on the keys of the returned map, not on fields of the record: with r_ the
  // script reads r_status_code and r_body. The status is stored as an int and the body as a str.
  result->emplace(prefix + "status_code", Value(int64_t{answer->status}));
  result->emplace(prefix + "body", Value(std::move(answer->body)));
  task.Regs().ReturnAppend(Value(pelidra::ast::MapRef(result)), DType::kMap);
  return nullptr;
}

// ---- point_window, window_hit ----

constexpr std::string_view kPointWindowArgs[] = {"before", "after",
                                                 "stream_tags"};

PlErrorPtr PtWindowChecking(Task& task, CallExpr& call) {
  return NormalizeFuncArgsDeprecated(task, call, kPointWindowArgs, 2);
}

// Accepts an int only; a float or a numeric string stops the script. `*out` is left alone on
// failure.
PlErrorPtr EvalIntArg(Task& task, const NodePtr& node, int64_t* out) {
  Eval e = RunStmt(task, node);
  if (e.err) return e.err;
  if (e.dtype != DType::kInt) {
    return ArgError(task, node, "param data type expect int");
  }
  *out = std::get<int64_t>(e.value);
  return nullptr;
}

// Registers a window around this record for the stream it belongs to, where the stream is told by
// the values of the stream tags. Arguments of the wrong type stop the script, but a record that
// lacks one of the tags just registers nothing.
PlErrorPtr PtWindow(Task& task, const CallExpr& call) {
  if (call.param_normalized.size() != 3) return nullptr;
  int64_t before = 0, after = 0;
  if (PlErrorPtr err = EvalIntArg(task, Slot(call, 0), &before)) return err;
  if (PlErrorPtr err = EvalIntArg(task, Slot(call, 1), &after)) return err;
  std::vector<std::string> names;
  if (const NodePtr& node = Slot(call, 2)) {
    Eval e = RunStmt(task, node);
    if (e.err) return e.err;
    if (e.dtype != DType::kList) {
      return ArgError(task, node, "param data type expect array");
    }
    for (const Value& v : *std::get<pelidra::ast::ListRef>(e.value)) {
      const auto* s = std::get_if<std::string>(&v);
      // A list with an element that is not text ends the call quietly, in contrast to an argument
      // that is no list at all, which is an error.
      if (s == nullptr) return nullptr;
      names.push_back(*s);
    }
  }
  // Reached both when stream_tags is omitted and when the list given is empty.
  if (names.empty()) names = {"filepath", "host"};
  std::vector<std::string> values;
  values.reserve(names.size());
  for (const std::string& name : names) {
    base::Result<KeyRef> ref = task.GetKey(name);
    // Every tag has to be present as a str, because names and values are passed on as parallel
    // lists and a gap would shift the pairs.
    if (!ref.ok() || ref->get().dtype != DType::kStr) return nullptr;
    values.push_back(std::get<std::string>(ref->get().value));
  }
  base::Result<PlInputPt*> input = GetPoint(task.InData());
  if (!input.ok()) return nullptr;
  // The window takes int bounds, so larger numbers stop at the 32-bit limits instead of wrapping:
  // 5000000000 becomes 2147483647.
  auto clamp = [](int64_t n) {
    return static_cast<int>(std::clamp<int64_t>(n, INT32_MIN, INT32_MAX));
  };
  (*input)->PtWinRegister(clamp(before), clamp(after), std::move(names),
                          std::move(values));
  return nullptr;
}

// Accepts any argument list, since the run does not look at its arguments.
PlErrorPtr PtWindowHitChecking(Task&, CallExpr&) { return nullptr; }

PlErrorPtr PtWindowHit(Task& task, const CallExpr&) {
  base::Result<PlInputPt*> input = GetPoint(task.InData());
  if (input.ok()) (*input)->PtWinHit();
  return nullptr;
}

// ---- use ----

PlErrorPtr Use(Task& task, const CallExpr& call) {
  // Repeated at run time because the next line reads the first argument as a string literal
  // without testing it.
  if (PlErrorPtr err = CheckUseArgs(task, call)) return err;
  const std::string& name = call.param[0]->StringLiteral().val;
  // Set once the named script has been linked to this call; the name itself is used only for the
  // log lines below.
  if (const auto* script = pelidra::engine::runtime::LinkedScript(call)) {
    if (PlErrorPtr err = script->RefRun(task)) {
      // Adds the place of this call to the error that came out of the other script, so the message
      // leads from the failure back through its callers.
      err->ChainAppend(task.Name(), call.name_pos);
      return err;
    }
    return nullptr;
  }
  // Without a linked script the call does nothing and the caller goes on; the two messages only
  // tell a call node that holds something else from one that holds nothing.
  if (call.private_data.has_value()) {
    BuiltinLog().Debugf("unknown error: {}", name);
  } else {
    BuiltinLog().Debugf("script not found: {}", name);
  }
  return nullptr;
}

constexpr CategoryLabel kCategoryAgg{"聚合", "Aggregation"};
constexpr CategoryLabel kCategoryOther{"其他", "Other"};
constexpr CategoryLabel kCategoryNetwork{"网络", "Network"};

// Pairs the check and run functions under the name scripts use. Both functions of an entry must
// agree on the argument order and on the type kept in private_data. Entries stand in name order,
// which does not follow the order of the sections above.
constexpr Function kFuncs[] = {
    {.name = "agg_create",
     .call = AggCreate,
     .check = AggCreateChecking,
     .doc_zh = docs::kAggCreateZh,
     .doc_en = docs::kAggCreateEn,
     .category = kCategoryAgg},
    {.name = "agg_metric",
     .call = AggAddMetric,
     .check = AggAddMetricChecking,
     .doc_zh = docs::kAggMetricZh,
     .doc_en = docs::kAggMetricEn,
     .category = kCategoryAgg},
    {.name = "cache_get",
     .call = CacheGet,
     .check = CacheGetChecking,
     .doc_zh = docs::kCacheGetZh,
     .doc_en = docs::kCacheGetEn,
     .category = kCategoryOther},
    {.name = "cache_set",
     .call = CacheSet,
     .check = CacheSetChecking,
     .doc_zh = docs::kCacheSetZh,
     .doc_en = docs::kCacheSetEn,
     .category = kCategoryOther},
    {.name = "geoip",
     .call = GeoIP,
     .check = GeoIPChecking,
     .doc_zh = docs::kGeoIPZh,
     .doc_en = docs::kGeoIPEn,
     .category = kCategoryNetwork},
    {.name = "http_request",
     .call = HTTPRequest,
     .check = HTTPRequestChecking,
     .doc_zh = docs::kHTTPRequestZh,
     .doc_en = docs::kHTTPRequestEn,
     .category = kCategoryNetwork},
    {.name = "point_window",
     .call = PtWindow,
     .check = PtWindowChecking,
     .doc_zh = docs::kPointWindowZh,
     .doc_en = docs::kPointWindowEn,
     .category = kCategoryOther},
    {.name = "use",
     .call = Use,
     .check = UseChecking,
     .doc_zh = docs::kUseZh,
     .doc_en = docs::kUseEn,
     .category = kCategoryOther},
    {.name = "window_hit",
     .call = PtWindowHit,
     .check = PtWindowHitChecking,
     .doc_zh = docs::kWindowHitZh,
     .doc_en = docs::kWindowHitEn,
     .category = kCategoryOther},
};
// A new entry put out of order, or under a name already taken, fails the build here.
static_assert(SortedUniqueNames(kFuncs));

}  // namespace

// Names InitHTTPRequest as the family's init step, beside the table. The table has static storage,
// so it outlives the returned Family.
Family RegisterHostFuncs() {
  return Family{.funcs = kFuncs, .init = InitHTTPRequest};
}

}  // namespace quorvane::ptinput::funcs
