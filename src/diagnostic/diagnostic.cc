/*
 * Carries out one diagnostic request against a source or a destination and gathers the outcome as
 * named checks in a Report. Run first rejects invalid requests, then hands over to the source or
 * destination routine, and both validate the configuration before they touch the remote side. A
 * source request ends either in a connection probe or in one batch that AddSample decodes into
 * display text. Each check feeds two flags in the report, and the overall state is derived from
 * those. The JSON functions at the end read requests and write both requests and reports.
 */
#include "src/diagnostic/diagnostic.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "src/base/json/value.h"
#include "src/destination/validate.h"
#include "src/diagnostic/probe.h"
#include "src/kind/config.h"
#include "src/model/json.h"
#include "src/pipeline/decode.h"
#include "src/point/json.h"
#include "src/source/config.h"
#include "src/source/kind.h"
#include "src/source/platform.h"
#include "src/source/registry.h"
#include "src/source/sample.h"

namespace quorvane::diagnostic {
namespace {

using kind::CheckState;

constexpr std::string_view kRunSourceHint =
    "请发布并运行来源，选择实际执行 Worker，再由上游发送真实数据";
// TakeSample returns this sentinel when no path applies, and SampleHint uses its text as a table
// key, so both follow a change of the wording.
constexpr base::ErrorSentinel kNeedsRunningSource{"需运行来源并由上游发送数据"};

// The hint for a sampling error, by its whole text.
std::string_view SampleHint(std::string_view error) {
  struct Row {
    std::string_view error;
    std::string_view hint;
  };
  // Keys are compared with the complete error message, so a reworded or prefixed message drops
  // through to the general hint below. The views refer to static text and stay valid after the
  // return.
  static constexpr Row kHints[] = {
      {"来源尚未运行", kRunSourceHint},
      {"试采样仅支持只读 GET", "此来源配置为非 GET 请求；只读试采样不会执行它"},
      {"运行来源与诊断配置不同，请先发布配置",
       "当前表单与运行来源不同，请先发布配置，再在实际执行 Worker 上试采样"},
      {"Worker 未接受该任务的新输入", kRunSourceHint},
      {"已有试采样请求，请稍后重试", "该来源已有试采样请求，请稍后重试"},
      {"运行来源已停止或配置已切换", "等待期间来源停止或切换，请重新试采样"},
      {kNeedsRunningSource.text, kRunSourceHint},
  };
  for (const Row& row : kHints) {
    if (row.error == error) return row.hint;
  }
  return "未取得试样：请检查只读 GET、读取权限，或运行来源并等待真实输入；"
         "试采样不新增消息消费";
}

// Matches the complete text as well: a 404 in the same wording is not a refusal and ends up as an
// unknown sample check.
bool RefusedStatus(std::string_view error) {
  return error == "远端 HTTP 401" || error == "远端 HTTP 403";
}

// A shallow copy of a configuration map, an object even when absent.
base::json::Value WorkingCopy(const base::json::Value& config) {
  // A null, array or scalar config also yields an empty object, so callers can use Set without
  // testing the kind first.
  if (config.is_object()) return config;
  return base::json::Value::MakeObject();
}

// The batch of a sample request, by the first path that applies.
base::Result<model::Batch> TakeSample(const base::Context& ctx,
                                      const SampleFunc& sample,
                                      const Request& request,
                                      const base::json::Value& copy,
                                      const Environment& env) {
  const source::Kind& row = source::KindOf(request.source.type);
  // Pull kinds end here, whether the snapshot succeeds or not. The platform pointer is
  // dereferenced, so env.platform must be set.
  if (row.row.mode == source::kModePull) {
    return source::SnapshotSample(ctx, request.source.type,
                                  request.source.config, *env.platform);
  }
  if (row.read_newest != nullptr) {
    // An empty optional means this reader does not apply and the search goes on. A contained error
    // counts as an answer and is returned without trying the running source.
    std::optional<base::Result<model::Batch>> read = row.read_newest(ctx, copy);
    if (read.has_value()) return std::move(*read);
  }
  // Asking the running source needs both a callback and a flow id; a request without a flow id
  // gets the sentinel error.
  if (sample && !request.flow_id.empty()) {
    return sample(ctx, request.flow_id, request.source);
  }
  return base::Error(kNeedsRunningSource);
}

void RunSource(const base::Context& ctx, const SampleFunc& sample,
               const Request& request, const Environment& env, Report& report) {
  const source::Kind& row = source::KindOf(request.source.type);
  base::json::Value copy = WorkingCopy(request.source.config);
  // For kinds with this flag, a configured CA is enough to turn TLS on in the copy that the probe
  // and read_newest receive.
  if (row.tls_implied_by_ca && !kind::String(copy, "tls_ca").empty()) {
    copy.Set("tls", base::json::Value(true));
  }
  // Validation takes a whole flow, so the source is wrapped in a temporary one with a name and a
  // queue size of 1,048,576 bytes.
  model::Flow flow;
  flow.name = "诊断";
  flow.queue_bytes = 1 << 20;
  flow.source = request.source;
  if (!source::Validate(flow, env.platform->load_tls).ok()) {
    report.Add("configuration", CheckState::kFailed,
               "来源参数或 Worker 证书配置无效，请检查配置与兼容性说明");
    return;
  }
  report.Add("configuration", CheckState::kPassed,
             "协议参数与当前 Worker 的证书文件检查通过");
  // Connect mode stops after the probe and never takes a batch.
  if (request.mode == kModeConnect) {
    ProbeSource(ctx, request.source.type, copy, report);
    return;
  }
  base::Result<model::Batch> batch =
      TakeSample(ctx, sample, request, copy, env);
  // Only a refused request counts as failed. A timeout or another error says nothing definite
  // about the source, so it is recorded as unknown and the report becomes partial rather than
  // failed.
  if (!batch.ok()) {
    const std::string& text = batch.error().message();
    if (RefusedStatus(text)) {
      report.Add("authorization", CheckState::kFailed,
                 "试采样请求被拒绝，请检查认证和读取权限");
    } else if (batch.error().Is(base::ErrDeadlineExceeded)) {
      report.Add(
          "sample", CheckState::kUnknown,
          "等待超时，8 秒内未取得试样；请检查读取权限或由上游发送真实数据");
    } else {
      report.Add("sample", CheckState::kUnknown, std::string(SampleHint(text)));
    }
    return;
  }
  // Without a measurement string in the config, the source type serves as the measurement name for
  // decoding.
  const std::string* measurement = kind::FindString(copy, "measurement");
  AddSample(report, measurement != nullptr ? *measurement : request.source.type,
            *batch, env.clock ? *env.clock : base::SystemClock());
  // Added whatever AddSample recorded, so a successful sample from such a kind still gives
  // "partial", not "passed".
  if (row.sample_covers_one_target) {
    report.Add("scope", CheckState::kUnknown,
               "试样来自一处成功抓取的目标，不代表全部服务发现目标已通过");
  }
}

void RunDestination(const base::Context& ctx, const Request& request,
                    Report& report) {
  const model::Destination& d = request.destination;
  if (!destination::Validate(d).ok()) {
    report.Add("configuration", CheckState::kFailed,
               "目标参数或 Worker 证书配置无效，请检查必填项、地址与证书");
    return;
  }
  base::json::Value copy = WorkingCopy(d.config);
  // The probe receives only the map, so the separate url and token fields are written into it.
  // Non-empty fields take precedence over the same keys in the config; empty ones leave those keys
  // alone.
  if (!d.url.empty()) copy.Set("url", base::json::Value(d.url));
  if (!d.token.empty()) copy.Set("token", base::json::Value(d.token));
  report.Add("configuration", CheckState::kPassed,
             "协议参数与当前 Worker 的证书文件检查通过");
  ProbeDestination(ctx, d.Kind(), copy, report);
}

}  // namespace

bool Request::Valid() const {
  if (target != kTargetSource && target != kTargetDestination) return false;
  if (mode != kModeConnect && mode != kModeSample) return false;
  // Sampling applies to sources only, which leaves three accepted pairs: source with connect,
  // source with sample, and destination with connect.
  return !(mode == kModeSample && target != kTargetSource);
}

void Report::Add(std::string_view name, CheckState state, std::string message) {
  // The flags are only ever raised, so a later passed check cannot hide an earlier failure.
  if (state == CheckState::kFailed) failed_ = true;
  if (state == CheckState::kUnknown) partial_ = true;
  checks_.push_back({std::string(name), state, std::move(message)});
}

std::string_view Report::State() const {
  // Failure outranks unknown: passed, unknown and failed together give "failed". A report with no
  // checks gives "passed".
  if (failed_) return "failed";
  if (partial_) return "partial";
  return "passed";
}

Report Run(const base::Context& ctx, const SampleFunc& sample,
           const Request& request, const Environment& env) {
  // The monotonic clock keeps the elapsed time right when the wall clock is adjusted. Without a
  // clock in env, the system clock is used.
  const base::Clock& clock = env.clock ? *env.clock : base::SystemClock();
  const base::Clock::MonoTime start = clock.MonoNow();
  Report report;
  if (!request.Valid()) {
    report.Add("configuration", CheckState::kFailed,
               std::string(kInvalidRequest));
  } else if (request.target == kTargetSource) {
    RunSource(ctx, sample, request, env, report);
  } else {
    RunDestination(ctx, request, report);
  }
  // The cast truncates, so 1.9 ms is reported as 1. The time covers validation as well as remote
  // work.
  report.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          clock.MonoNow() - start)
                          .count();
  return report;
}

void AddSample(Report& report, std::string_view measurement,
               const model::Batch& batch, const base::Clock& clock) {
  // A batch without a data buffer is treated like an empty one. Exactly kMaxSampleData bytes are
  // still accepted.
  const size_t size = batch.data ? batch.data->size() : 0;
  if (size == 0 || size > kMaxSampleData) {
    report.Add("sample", CheckState::kUnknown,
               "本次数据为空或超过 1 MiB 试采样上限，请缩小源端批次");
    return;
  }
  base::Result<std::vector<point::Point>> points =
      pipeline::Decode(measurement, batch, clock);
  if (!points.ok()) {
    report.Add("decode", CheckState::kFailed,
               "已取得响应，但当前格式无法解码，请检查格式和数据路径");
    return;
  }
  // Set as soon as decoding succeeds, so the category is present even if a later step rejects the
  // sample text.
  report.category = batch.category.empty() ? "logging" : batch.category;
  // Limits the points before any are written. With five points more than kMaxSamplePoints, the
  // limit is shown and truncated becomes true.
  const size_t shown = std::min(points->size(), kMaxSamplePoints);
  base::JsonWriter w;
  w.BeginArray();
  for (size_t i = 0; i < shown; ++i) {
    point::WriteDisplayObject(w, (*points)[i], "timestamp");
  }
  w.EndArray();
  // Errors from writing the points surface here, for instance a field value that JSON cannot
  // represent.
  base::Result<std::string> compact = w.Finish();
  if (!compact.ok()) {
    report.Add("decode", CheckState::kFailed,
               "试样含无法用 JSON 表示的字段值，请检查数值与数据格式");
    return;
  }
  // The limit applies to the indented text, which is what the report stores, not to the shorter
  // compact form. Text over the limit is dropped whole, never cut, so the stored sample stays
  // complete JSON.
  std::string text = base::IndentJson(*compact, "  ");
  if (text.size() > kMaxSampleText) {
    report.Add("sample", CheckState::kUnknown,
               "解码后的试样超过 64 KiB 展示上限，请缩小记录");
    return;
  }
  report.sample = std::move(text);
  report.points = static_cast<int>(shown);
  report.truncated = shown < points->size();
  // A valid response without points keeps its empty array as the sample, with points at 0 and
  // truncated false, but counts as unknown.
  if (shown == 0) {
    report.Add("sample", CheckState::kUnknown,
               "上游响应有效，但当前没有数据点");
    return;
  }
  report.Add("sample", CheckState::kPassed,
             fmt::format("取得并解码 {} 个真实数据点；诊断未执行 Pipeline、"
                         "额外入队或推进游标",
                         shown));
}

// --- JSON ---

base::Error ReadJson(const base::json::Value& v, Request* out, bool strict) {
  // Members are stored as they are met, so an error can leave out partly filled. Absent members
  // keep the value out already had, and of duplicate keys the last non-null string wins. The
  // messages follow the wording of Go's JSON decoder.
  if (!v.is_object()) {
    return base::Error::New("json: cannot unmarshal " +
                            std::string(base::json::KindName(v.kind())) +
                            " into Go value of type diagnostic.Request");
  }
  for (const base::json::Member& member : v.object()) {
    const std::string& key = member.first;
    const base::json::Value& value = member.second;
    auto text = [&](std::string* field) -> base::Error {
      // Null is accepted and leaves the field as it was, rather than clearing it.
      if (value.is_null()) return base::Error();
      if (!value.is_string()) {
        return base::Error::New(
            "json: cannot unmarshal " +
            std::string(base::json::KindName(value.kind())) +
            " into Go struct field Request." + key + " of type string");
      }
      *field = value.string_value();
      return base::Error();
    };
    // Key matching ignores ASCII case, so "Flow_ID" fills flow_id, while error messages repeat the
    // key as it was sent.
    if (base::json::EqualFoldASCII(key, "target")) {
      QV_RETURN_IF_ERROR(text(&out->target));
    } else if (base::json::EqualFoldASCII(key, "mode")) {
      QV_RETURN_IF_ERROR(text(&out->mode));
    } else if (base::json::EqualFoldASCII(key, "flow_id")) {
      QV_RETURN_IF_ERROR(text(&out->flow_id));
    } else if (base::json::EqualFoldASCII(key, "worker_id")) {
      QV_RETURN_IF_ERROR(text(&out->worker_id));
    } else if (base::json::EqualFoldASCII(key, "source")) {
      if (value.is_null()) continue;
      // Strictness is passed down, so the nested model is read under the same mode as the request.
      QV_RETURN_IF_ERROR(strict ? model::ReadJsonStrict(value, &out->source)
                                : model::ReadJson(value, &out->source));
    } else if (base::json::EqualFoldASCII(key, "destination")) {
      if (value.is_null()) continue;
      QV_RETURN_IF_ERROR(strict
                             ? model::ReadJsonStrict(value, &out->destination)
                             : model::ReadJson(value, &out->destination));
    } else if (strict) {
      return base::Error::New("json: unknown field \"" + key + "\"");
    }
  }
  return base::Error();
}

void WriteJson(base::JsonWriter& w, const Request& r) {
  w.BeginObject();
  w.StringMember("target", r.target);
  w.StringMember("mode", r.mode);
  // The two ids are left out when empty, while target, mode, source and destination are always
  // written.
  if (!r.flow_id.empty()) w.StringMember("flow_id", r.flow_id);
  if (!r.worker_id.empty()) w.StringMember("worker_id", r.worker_id);
  w.Key("source");
  model::WriteJson(w, r.source);
  w.Key("destination");
  model::WriteJson(w, r.destination);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Report& r) {
  w.BeginObject();
  // The state is worked out from the flags at the time of writing, so all checks must be added
  // before this.
  w.StringMember("state", r.State());
  w.Key("checks");
  w.BeginArray();
  for (const Check& c : r.checks()) {
    w.BeginObject();
    w.StringMember("name", c.name);
    w.StringMember("state", kind::CheckStateName(c.state));
    w.StringMember("message", c.message);
    w.EndObject();
  }
  w.EndArray();
  w.IntMember("elapsed_ms", r.elapsed_ms);
  if (!r.worker_id.empty()) w.StringMember("worker_id", r.worker_id);
  if (!r.category.empty()) w.StringMember("category", r.category);
  if (!r.sample.empty()) w.StringMember("sample", r.sample);
  // Written even when 0 or false, unlike the optional strings above, so a reader always finds both
  // members.
  w.IntMember("points", r.points);
  w.Key("truncated");
  w.Bool(r.truncated);
  w.EndObject();
}

namespace {
// Builds the value by writing JSON text and parsing it again, so it has the same names and
// omissions as WriteJson. If either step fails, the result is a default-constructed value and the
// error is not passed on.
template <typename T>
base::json::Value AsValue(const T& v) {
  base::JsonWriter w;
  WriteJson(w, v);
  base::Result<std::string> text = w.Finish();
  if (!text.ok()) return base::json::Value();
  base::Result<base::json::Value> parsed = model::ParseJson(*text);
  return parsed.ok() ? std::move(*parsed) : base::json::Value();
}
}  // namespace

base::json::Value ToValue(const Request& r) { return AsValue(r); }
base::json::Value ToValue(const Report& r) { return AsValue(r); }

}  // namespace quorvane::diagnostic
