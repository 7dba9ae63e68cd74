#pragma once

// Points to OTLP export requests: one resource entry per point, metrics as
// gauges of the numeric fields, logs with the point's message line as body,
// traces as one span per point read from its identifier keys. The reverse
// direction (OTLP to points) lives beside this in the same package.
//
// Thread-safety: pure functions; each call builds its own messages.

#include <google/protobuf/message.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "src/base/result.h"
#include "src/point/point.h"

namespace quorvane::otlp {

// The builder's refusals (plain errors with these texts).
inline constexpr std::string_view kBeforeEpoch =
    "OTLP 时间戳不能早于 Unix 纪元";
inline constexpr std::string_view kUnsupportedCategory =
    "OTLP 不支持此数据类型";
inline constexpr std::string_view kNoMetrics = "没有可发送的数值指标";
inline constexpr std::string_view kBadTraceID =
    "OTLP trace_id 必须为 32 位十六进制";
inline constexpr std::string_view kBadSpanID =
    "OTLP span_id 必须为 16 位十六进制";
inline constexpr std::string_view kBadParentID = "OTLP parent_id 无效";
inline constexpr std::string_view kNegativeDuration =
    "OTLP duration 不能为负数";
inline constexpr std::string_view kBadAnswer = "OTLP 确认响应格式无效";

struct ExportRequest {
  // An ExportMetricsServiceRequest, ExportLogsServiceRequest or
  // ExportTraceServiceRequest.
  std::unique_ptr<google::protobuf::Message> message;
  // "metrics", "logs" or "traces".
  std::string_view signal;
};

// The export request of the category ("metric", "logging", "tracing") for
// `points`; `now_ns` is the observed time of log records. Either the whole
// request or an error.
//
// Tracing points as the OTLP intake writes them travel back intact: their
// "duration" is in microseconds, a root span's parent_id is "0", and the
// span's name may sit under "resource" rather than "span_name".
base::Result<ExportRequest> Request(std::string_view category,
                                    std::span<const point::Point> points,
                                    int64_t now_ns);

// The request's binary form with its signal path.
struct EncodedRequest {
  std::string body;
  std::string_view signal;
};
base::Result<EncodedRequest> Encode(std::string_view category,
                                    std::span<const point::Point> points,
                                    int64_t now_ns);

// The rejected count of a 2xx export answer of the category (data points,
// log records or spans); 0 for an empty body and for another category.
// Error: kBadAnswer when the body does not decode.
base::Result<int64_t> Rejected(std::string_view category,
                               std::string_view answer);

// The count of a partial success already decoded from an export response.
int64_t Rejected(const google::protobuf::Message& response);

}  // namespace quorvane::otlp
