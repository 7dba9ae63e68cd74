#pragma once

// The diagnostic run a worker performs for the console: a source or
// destination configuration as edited (never saved) is checked, probed
// once read-only, or, for a source, sampled from real upstream data. Every
// outcome, a rejected request included, is a check inside the report: the
// run never fails as an operation.
//
//   diagnostic::Report report = diagnostic::Run(ctx, sampler, request, env);
//
// Thread-safety: a run keeps no state beyond its report; any number may
// run at once (their callers bound how many).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/json/value.h"
#include "src/base/json_writer.h"
#include "src/base/result.h"
#include "src/kind/probe.h"
#include "src/model/model.h"

namespace quorvane::source {
struct Platform;
}  // namespace quorvane::source

namespace quorvane::diagnostic {

inline constexpr std::string_view kTargetSource = "source";
inline constexpr std::string_view kTargetDestination = "destination";
inline constexpr std::string_view kModeConnect = "connect";
inline constexpr std::string_view kModeSample = "sample";

inline constexpr std::string_view kInvalidRequest = "诊断类型无效";

// The sample shown is bounded: raw data, points rendered, rendered text.
inline constexpr size_t kMaxSampleData = size_t{1} << 20;
inline constexpr size_t kMaxSamplePoints = 10;
inline constexpr size_t kMaxSampleText = size_t{64} << 10;

struct Request {
  std::string target{};
  std::string mode{};
  std::string flow_id{};
  std::string worker_id{};
  model::Source source{};
  model::Destination destination{};

  // Whether target, mode and their combination are one the run accepts.
  bool Valid() const;
};

// Reads a request; `strict` refuses members it does not know, at any
// level, as the management API does.
base::Error ReadJson(const base::json::Value& v, Request* out, bool strict);
// `source` and `destination` are always written.
void WriteJson(base::JsonWriter& w, const Request& r);
base::json::Value ToValue(const Request& r);

struct Check {
  std::string name;
  kind::CheckState state;
  std::string message;
};

class Report final : public kind::Checks {
 public:
  // Appends a check: "failed" makes the report failed for good, "unknown"
  // makes it partial unless it failed.
  void Add(std::string_view name, kind::CheckState state,
           std::string message) override;

  // "passed", "partial" or "failed".
  std::string_view State() const;
  const std::vector<Check>& checks() const { return checks_; }

  int64_t elapsed_ms = 0;
  std::string worker_id{};
  std::string category{};
  std::string sample{};
  int points = 0;
  bool truncated = false;

 private:
  bool failed_ = false;
  bool partial_ = false;
  std::vector<Check> checks_;
};

void WriteJson(base::JsonWriter& w, const Report& r);
base::json::Value ToValue(const Report& r);

// One batch that the flow's running source durably accepted, when the
// running source is the given one.
using SampleFunc = std::function<base::Result<model::Batch>(
    const base::Context&, std::string_view flow_id, const model::Source&)>;

// What a run takes from the worker it runs on.
struct Environment {
  // The source readers (snapshot samples) and the TLS file loader of
  // source checks; required.
  const source::Platform* platform = nullptr;
  // The elapsed time and sample times; null: the system clock.
  const base::Clock* clock = nullptr;
};

// The whole diagnostic under `ctx`, whose deadline is its only time limit
// (probes add shorter ones). `sample` may be empty.
Report Run(const base::Context& ctx, const SampleFunc& sample,
           const Request& request, const Environment& env);

// Decodes a sampled batch and records it in the report: at most
// kMaxSamplePoints points as indented JSON, or the check that says why
// nothing is shown.
// Records without a receipt time are stamped with `clock`'s wall time.
void AddSample(Report& report, std::string_view measurement,
               const model::Batch& batch, const base::Clock& clock);

}  // namespace quorvane::diagnostic
